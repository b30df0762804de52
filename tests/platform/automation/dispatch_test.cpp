/*
 * Exercises late-bound calls on one small object, from name lookup through argument checks and
 * conversion to the method body and its result. Most tests go through CallMethod, which takes
 * arguments first to last; two call Invoke directly to pin the raw convention, where arguments
 * arrive last first. The remaining tests cover interface queries and the text form of GUIDs.
 */
#include "kovard/dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kovard {
namespace {

constexpr IID kTestIid = {0x5A1E0001, 0x1234, 0x4321, {1, 2, 3, 4, 5, 6, 7, 8}};

// A small automation object: the same table style an automation class uses.
class TestObject : public AutomationObject {
 public:
  // Each row gives name, DISPID, result type, parameter types, number of trailing optional
  // parameters, and body. Describe has three parameters of which two are optional, so one argument
  // is enough. Text declares VT_I4 but returns a string that cannot be converted, which forces the
  // result type check to fail.
  TestObject()
      : AutomationObject(
            kTestIid,
            {
                {"Add",
                 1,
                 VT_I4,
                 {VT_I4, VT_I4},
                 0,
                 [](const DispArgs& a) { return VARIANT(a.I4(0) + a.I4(1)); }},
                // name | type code of the second argument | third argument or "-"
                {"Describe",
                 2,
                 VT_BSTR,
                 {VT_BSTR, VT_VARIANT, VT_I4},
                 2,
                 [](const DispArgs& a) {
                   // Shows what the body receives. For "a", 5, 7 the second argument keeps its own
                   // type, VT_I4 = 3, giving "a|3|7". An optional argument left out arrives as
                   // VT_ERROR = 10, and the third then prints as "-".
                   return VARIANT::FromAnsi(a.Ansi(0) + "|" + std::to_string(a[1].vt()) + "|" +
                                            (a.Omitted(2) ? "-" : std::to_string(a.I4(2))));
                 }},
                {"Fail",
                 3,
                 VT_I4,
                 {},
                 0,
                 [](const DispArgs&) -> VARIANT { throw std::runtime_error("boom"); }},
                {"Odd", 4, VT_I4, {}, 0, [](const DispArgs&) -> VARIANT { throw 42; }},
                {"Negate",
                 5,
                 VT_BOOL,
                 {VT_BOOL},
                 0,
                 [](const DispArgs& a) { return VARIANT::Bool(!a.Bool(0)); }},
                {"Text", 6, VT_I4, {}, 0, [](const DispArgs&) { return VARIANT::FromAnsi("x"); }},
            }) {}

 private:
  ~TestObject() override = default;
};

// Holds one reference to a new test object.
struct Held {
  TestObject* object = new TestObject;
  // Gives up the reference the object was created with. A reference leaked by a test would keep
  // the object alive beyond this point.
  ~Held() { object->Release(); }
};

TEST(Dispatch, NamesAreFoundInAnyCase) {
  Held h;
  struct Case {
    std::u16string name;
    HRESULT hr;
    DISPID id;
  };
  // Besides spellings in mixed case, the rows hold near misses: a shorter prefix, a longer name,
  // and a word whose first letter is outside ASCII and must not be folded to "A".
  const std::vector<Case> cases = {
      {u"Add", S_OK, 1},
      {u"add", S_OK, 1},
      {u"ADD", S_OK, 1},
      {u"dEsCrIbE", S_OK, 2},
      {u"Ad", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {u"Addx", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {u"", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
      {u"\u00C4dd", DISP_E_UNKNOWNNAME, DISPID_UNKNOWN},
  };
  for (const Case& c : cases) {
    const char16_t* names[] = {c.name.c_str()};
    // Starts at a value no row expects, so a lookup that fails without writing DISPID_UNKNOWN is
    // noticed.
    DISPID id = 99;
    EXPECT_EQ(h.object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), c.hr);
    EXPECT_EQ(id, c.id);
  }
  // Parameter names are not known: the method is found, the parameter is not.
  const char16_t* two[] = {u"add", u"first"};
  DISPID ids[2] = {};
  EXPECT_EQ(h.object->GetIDsOfNames(IID_NULL, two, 2, 0, ids), DISP_E_UNKNOWNNAME);
  // One unknown name fails the whole call, yet the names that were found still get their ids.
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
}

TEST(Dispatch, ArgumentsAreCheckedAndConverted) {
  Held h;
  // The by-reference row points at this variable, so it has to outlive the table.
  VARIANT target(3);
  // Marks "no argument to blame": the position must stay untouched on success, on a wrong argument
  // count and on a bad result type.
  const uint32_t kNone = 77;
  struct Case {
    const char* what;
    DISPID id;
    std::vector<VARIANT> args;
    HRESULT hr;
    uint32_t argErr;  // position, first to last
    VARIANT result;
  };
  // In "converted", the text "2" becomes 2 and 3.6 rounds to 4, so Add returns 6. VARIANT::Error()
  // without a code stands for an omitted argument: fine for an optional parameter,
  // DISP_E_PARAMNOTFOUND for a required one. A VT_VARIANT parameter is passed on unconverted, so
  // the reference prints as 16396, which is VT_BYREF (16384) plus VT_VARIANT (12).
  const std::vector<Case> cases = {
      {"plain", 1, {VARIANT(2), VARIANT(3)}, S_OK, kNone, VARIANT(5)},
      {"converted", 1, {VARIANT::FromAnsi("2"), VARIANT(3.6)}, S_OK, kNone, VARIANT(6)},
      {"one missing", 1, {VARIANT(2)}, DISP_E_PARAMNOTFOUND, 1, {}},
      {"all missing", 1, {}, DISP_E_PARAMNOTFOUND, 0, {}},
      {"required passed as omitted",
       1,
       {VARIANT::Error(), VARIANT(1)},
       DISP_E_PARAMNOTFOUND,
       0,
       {}},
      {"too many", 1, {VARIANT(1), VARIANT(2), VARIANT(3)}, DISP_E_BADPARAMCOUNT, kNone, {}},
      {"wrong type", 1, {VARIANT(1), VARIANT::FromAnsi("x")}, DISP_E_TYPEMISMATCH, 1, {}},
      {"null argument", 1, {VARIANT::Null(), VARIANT(1)}, DISP_E_TYPEMISMATCH, 0, {}},
      {"overflow", 1, {VARIANT(1), VARIANT(3e10)}, DISP_E_OVERFLOW, 1, {}},
      {"optionals left out", 2, {VARIANT::FromAnsi("a")}, S_OK, kNone, VARIANT::FromAnsi("a|10|-")},
      {"optionals given",
       2,
       {VARIANT::FromAnsi("a"), VARIANT(5), VARIANT(7)},
       S_OK,
       kNone,
       VARIANT::FromAnsi("a|3|7")},
      {"optional passed as omitted",
       2,
       {VARIANT::FromAnsi("a"), VARIANT::Error(), VARIANT(int16_t{7})},
       S_OK,
       kNone,
       VARIANT::FromAnsi("a|10|7")},
      {"VARIANT parameter as given",
       2,
       {VARIANT::FromAnsi("a"), VARIANT::ByRef(&target)},
       S_OK,
       kNone,
       VARIANT::FromAnsi("a|16396|-")},
      {"number as text", 2, {VARIANT(7)}, S_OK, kNone, VARIANT::FromAnsi("7|10|-")},
      {"optional of wrong type",
       2,
       {VARIANT::FromAnsi("a"), VARIANT(), VARIANT::FromAnsi("z")},
       DISP_E_TYPEMISMATCH,
       2,
       {}},
      {"boolean", 5, {VARIANT::FromAnsi("true")}, S_OK, kNone, VARIANT::Bool(false)},
      {"result of wrong type", 6, {}, DISP_E_TYPEMISMATCH, kNone, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VARIANT result;
    uint32_t argErr = kNone;
    EXPECT_EQ(CallMethod(h.object, c.id, c.args, &result, &argErr), c.hr);
    EXPECT_EQ(argErr, c.argErr);
    if (c.hr == S_OK) {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST(Dispatch, InvokeTakesArgumentsLastFirst) {
  Held h;
  // Parameter order is "a", 5, 7; rgvarg holds it backwards, so the first parameter sits at index
  // cArgs - 1 = 2.
  std::vector<VARIANT> reversed = {VARIANT(7), VARIANT(5), VARIANT::FromAnsi("a")};
  DISPPARAMS params;
  params.rgvarg = reversed.data();
  params.cArgs = 3;
  VARIANT result;
  EXPECT_EQ(h.object->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.Ansi(), "a|3|7");

  // The failing argument is reported by its index in rgvarg.
  std::vector<VARIANT> bad = {VARIANT::FromAnsi("x"), VARIANT(1)};
  params.rgvarg = bad.data();
  params.cArgs = 2;
  uint32_t argErr = 9;
  // Method and property-get flags may be combined, as late-bound clients do when they cannot tell
  // the two apart.
  EXPECT_EQ(h.object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                             &result, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  // "x" is Add's second parameter but sits first in rgvarg, hence 0. CallMethod reports the same
  // mistake as position 1, counting from the front: 2 - 1 - 0.
  EXPECT_EQ(argErr, 0u);
}

TEST(Dispatch, InvokeRejectsWhatItDoesNotServe) {
  Held h;
  // Valid arguments for Add, so each row fails only for the reason it names.
  std::vector<VARIANT> args = {VARIANT(1), VARIANT(2)};
  const DISPID named[] = {0};
  struct Case {
    const char* what;
    DISPID id;
    IID iid;
    uint16_t flags;
    uint32_t cNamed;
    HRESULT hr;
  };
  for (const Case& c : {
           Case{"unknown DISPID", 99, IID_NULL, DISPATCH_METHOD, 0, DISP_E_MEMBERNOTFOUND},
           Case{"property put", 1, IID_NULL, DISPATCH_PROPERTYPUT, 0, DISP_E_MEMBERNOTFOUND},
           Case{"named arguments", 1, IID_NULL, DISPATCH_METHOD, 1, DISP_E_NONAMEDARGS},
           Case{"interface id", 1, IID_IDispatch, DISPATCH_METHOD, 0, DISP_E_UNKNOWNINTERFACE},
       }) {
    SCOPED_TRACE(c.what);
    DISPPARAMS params;
    params.rgvarg = args.data();
    params.cArgs = 2;
    // Set in every row; cNamedArgs alone decides whether the call counts as using named arguments.
    params.rgdispidNamedArgs = named;
    params.cNamedArgs = c.cNamed;
    VARIANT result;
    EXPECT_EQ(h.object->Invoke(c.id, c.iid, 0, c.flags, &params, &result, nullptr, nullptr), c.hr);
  }
}

TEST(Dispatch, ThrowingBodiesBecomeExceptionResults) {
  Held h;
  struct Case {
    const char* name;
    const char16_t* description;
  };
  // Fail throws a std::exception, whose what() text becomes the description. Odd throws an int,
  // which carries no text, so a fixed description is used. Neither may escape through the COM
  // call.
  for (const Case& c : {Case{"Fail", u"boom"}, Case{"Odd", u"unknown exception"}}) {
    SCOPED_TRACE(c.name);
    EXCEPINFO info;
    VARIANT result(1);
    EXPECT_EQ(CallMethod(h.object, c.name, {}, &result, nullptr, &info), DISP_E_EXCEPTION);
    EXPECT_EQ(info.scode, E_FAIL);
    // The source is the name of the member that threw.
    EXPECT_EQ(info.bstrSource, AnsiToBstr(c.name));
    EXPECT_EQ(info.bstrDescription, BSTR(c.description));
  }
  // The object stays usable.
  VARIANT result;
  EXPECT_EQ(CallMethod(h.object, "ADD", {VARIANT(1), VARIANT(1)}, &result), S_OK);
  EXPECT_EQ(result, VARIANT(2));
  EXPECT_EQ(CallMethod(h.object, "Nope", {}, &result), DISP_E_UNKNOWNNAME);
}

TEST(Dispatch, AnswersItsInterfacesOnly) {
  Held h;
  for (const IID& iid : {IID_IUnknown, IID_IDispatch, kTestIid}) {
    void* out = nullptr;
    ASSERT_EQ(h.object->QueryInterface(iid, &out), S_OK);
    // All three interfaces must yield the same pointer, since COM clients compare IUnknown
    // pointers to tell whether two references mean one object.
    EXPECT_EQ(out, static_cast<IDispatch*>(h.object));
    // Balances the reference added by QueryInterface; without it, the release in Held would not be
    // the last.
    static_cast<IDispatch*>(out)->Release();
  }
  void* out = &h;
  EXPECT_EQ(h.object->QueryInterface(IID_IClassFactory, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  uint32_t count = 5;
  EXPECT_EQ(h.object->GetTypeInfoCount(&count), S_OK);
  // Zero tells clients that no type information is offered, so they must go through GetIDsOfNames.
  EXPECT_EQ(count, 0u);
}

TEST(Guid, TextFormRoundTrips) {
  EXPECT_EQ(GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
  GUID g;
  // Lower-case digits are accepted, while the text written back is upper case. The last eight
  // bytes are split two and six: 01 02 form the fourth group, 03 to 08 the fifth.
  ASSERT_TRUE(GuidFromString("{5a1e0001-1234-4321-0102-030405060708}", &g));
  EXPECT_EQ(g, kTestIid);
  EXPECT_EQ(GuidToString(g), "{5A1E0001-1234-4321-0102-030405060708}");
  // The malformed texts include missing braces, a digit that is not hexadecimal, hyphens in the
  // wrong place at the correct total length, and a character after the closing brace.
  for (const char* bad :
       {"", "5A1E0001-1234-4321-0102-030405060708", "{5A1E0001-1234-4321-0102-03040506070G}",
        "{5A1E00011-234-4321-0102-030405060708}", "{5A1E0001-1234-4321-010203-0405060708}",
        "{5A1E0001-1234-4321-0102-030405060708}x"}) {
    SCOPED_TRACE(bad);
    // Holds a known value, so the check below proves that a failed parse leaves the output alone.
    GUID out = IID_IUnknown;
    EXPECT_FALSE(GuidFromString(bad, &out));
    EXPECT_EQ(out, IID_IUnknown);
  }
}

}  // namespace
}  // namespace kovard
