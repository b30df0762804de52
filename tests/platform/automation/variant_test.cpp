/*
 * Pins the behaviour of the VARIANT value type, its BSTR text and its SAFEARRAY arrays:
 * conversions, copies and moves, accessors, code page mapping, index bounds and growth. Tables of
 * cases cover the conversions and bounds, while ownership is tested by changing one value and
 * looking at another. A rule that runs through the tests is that a failed operation reports an
 * HRESULT and leaves its target as it was.
 */
#include "kovard/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kovard {
namespace {

// Builds an array whose first element has index lower, not 0. Values pass through PutElement, so
// they are converted to vt on the way in.
SAFEARRAY ArrayOf(VARTYPE vt, std::vector<VARIANT> values, int32_t lower = 0) {
  SAFEARRAY a;
  EXPECT_EQ(a.Create(vt, static_cast<uint32_t>(values.size()), lower), S_OK);
  for (size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(a.PutElement(lower + static_cast<int32_t>(i), values[i]), S_OK);
  return a;
}

struct Coercion {
  const char* what;
  VARIANT from;
  VARTYPE to;
  HRESULT hr;
  VARIANT expected;  // when hr is S_OK
};

TEST(VariantChangeType, ConvertsAsAutomationDoes) {
  // The table stores pointers to these three, so they must live as long as it does. refRef refers
  // to a VARIANT that is itself a reference, a second level that conversion must refuse to follow.
  static int32_t refI4 = 41;
  static VARIANT refText = VARIANT::FromAnsi(" 5 ");
  static VARIANT refRef = VARIANT::ByRef(&refText);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Reals round half to even: 2.5 gives 2, 3.5 gives 4. Range is checked after rounding, so
  // 2147483647.4 still fits I4 while 2147483648.0 overflows. True is -1, which is why it does not
  // fit UI1. Text may have blanks around it and one sign, but "inf" and a decimal comma are
  // refused whatever the C library or locale would accept. R4 is printed with 7 digits; with 15,
  // 0.1f would read 0.100000001490116.
  const std::vector<Coercion> cases = {
      {"I4 to I2", VARIANT(7), VT_I2, S_OK, VARIANT(int16_t{7})},
      {"I4 above I2", VARIANT(40000), VT_I2, DISP_E_OVERFLOW, {}},
      {"negative to UI1", VARIANT(-1), VT_UI1, DISP_E_OVERFLOW, {}},
      {"I4 to UI1 top", VARIANT(255), VT_UI1, S_OK, VARIANT(uint8_t{255})},
      {"I2 to I4 keeps sign", VARIANT(int16_t{-3}), VT_I4, S_OK, VARIANT(-3)},
      {"half to even down", VARIANT(2.5), VT_I4, S_OK, VARIANT(2)},
      {"half to even up", VARIANT(3.5), VT_I4, S_OK, VARIANT(4)},
      {"negative half", VARIANT(-2.5), VT_I2, S_OK, VARIANT(int16_t{-2})},
      {"real at I4 top", VARIANT(2147483647.4), VT_I4, S_OK, VARIANT(INT32_MAX)},
      {"real above I4", VARIANT(2147483648.0), VT_I4, DISP_E_OVERFLOW, {}},
      {"NaN to I4", VARIANT(nan), VT_I4, DISP_E_OVERFLOW, {}},
      {"R8 above R4", VARIANT(1e39), VT_R4, DISP_E_OVERFLOW, {}},
      {"R8 to R4", VARIANT(0.5), VT_R4, S_OK, VARIANT(0.5f)},
      {"UI1 to R8", VARIANT(uint8_t{200}), VT_R8, S_OK, VARIANT(200.0)},
      {"true to I4", VARIANT::Bool(true), VT_I4, S_OK, VARIANT(-1)},
      {"true to UI1", VARIANT::Bool(true), VT_UI1, DISP_E_OVERFLOW, {}},
      {"zero to bool", VARIANT(0), VT_BOOL, S_OK, VARIANT::Bool(false)},
      {"fraction to bool", VARIANT(0.1), VT_BOOL, S_OK, VARIANT::Bool(true)},
      {"I4 to text", VARIANT(-12), VT_BSTR, S_OK, VARIANT(BSTR(u"-12"))},
      {"R8 to text", VARIANT(0.1), VT_BSTR, S_OK, VARIANT(BSTR(u"0.1"))},
      {"R8 exponent", VARIANT(1e20), VT_BSTR, S_OK, VARIANT(BSTR(u"1E+20"))},
      {"R8 15 digits", VARIANT(1.0 / 3.0), VT_BSTR, S_OK, VARIANT(BSTR(u"0.333333333333333"))},
      {"R4 7 digits", VARIANT(0.1f), VT_BSTR, S_OK, VARIANT(BSTR(u"0.1"))},
      {"bool to text", VARIANT::Bool(true), VT_BSTR, S_OK, VARIANT(BSTR(u"True"))},
      {"text with blanks", VARIANT::FromAnsi(" 42\t"), VT_I4, S_OK, VARIANT(42)},
      {"text exponent", VARIANT::FromAnsi("-1.5e2"), VT_R8, S_OK, VARIANT(-150.0)},
      {"text plus sign", VARIANT::FromAnsi("+7"), VT_I2, S_OK, VARIANT(int16_t{7})},
      {"text rounds", VARIANT::FromAnsi("2.5"), VT_I4, S_OK, VARIANT(2)},
      {"text word", VARIANT::FromAnsi("abc"), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"text empty", VARIANT::FromAnsi(""), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"text comma", VARIANT::FromAnsi("1,5"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"text inf", VARIANT::FromAnsi("inf"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"text two signs", VARIANT::FromAnsi("+-1"), VT_R8, DISP_E_TYPEMISMATCH, {}},
      {"text huge", VARIANT::FromAnsi("1e999"), VT_R8, DISP_E_OVERFLOW, {}},
      {"text above I2", VARIANT::FromAnsi("70000"), VT_I2, DISP_E_OVERFLOW, {}},
      {"text true", VARIANT::FromAnsi("true"), VT_BOOL, S_OK, VARIANT::Bool(true)},
      {"text FALSE", VARIANT::FromAnsi(" FALSE "), VT_BOOL, S_OK, VARIANT::Bool(false)},
      {"text zero to bool", VARIANT::FromAnsi("0"), VT_BOOL, S_OK, VARIANT::Bool(false)},
      {"text yes", VARIANT::FromAnsi("yes"), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
      {"empty to I4", VARIANT(), VT_I4, S_OK, VARIANT(0)},
      {"empty to text", VARIANT(), VT_BSTR, S_OK, VARIANT(BSTR())},
      {"empty to bool", VARIANT(), VT_BOOL, S_OK, VARIANT::Bool(false)},
      {"null to I4", VARIANT::Null(), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"null to empty", VARIANT::Null(), VT_EMPTY, S_OK, VARIANT()},
      {"omitted to I4", VARIANT::Error(), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"omitted to text", VARIANT::Error(), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
      {"array to I4", VARIANT(ArrayOf(VT_I4, {VARIANT(1)})), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"I4 to array", VARIANT(1), VT_ARRAY | VT_VARIANT, DISP_E_TYPEMISMATCH, {}},
      {"through I4 reference", VARIANT::ByRef(&refI4), VT_R8, S_OK, VARIANT(41.0)},
      {"through VARIANT reference", VARIANT::ByRef(&refText), VT_I4, S_OK, VARIANT(5)},
      {"reference to reference", VARIANT::ByRef(&refRef), VT_I4, DISP_E_TYPEMISMATCH, {}},
      {"null reference",
       VARIANT::ByRef(static_cast<VARIANT*>(nullptr)),
       VT_I4,
       DISP_E_TYPEMISMATCH,
       {}},
      {"to a reference type", VARIANT(1), VT_BYREF | VT_I4, DISP_E_BADVARTYPE, {}},
      {"to VARIANT keeps a reference", VARIANT::ByRef(&refI4), VT_VARIANT, S_OK,
       VARIANT::ByRef(&refI4)},
      {"to an unknown type", VARIANT(1), 7, DISP_E_BADVARTYPE, {}},
  };
  for (const Coercion& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker text shows whether a failed conversion wrote to its destination.
    VARIANT out = VARIANT::FromAnsi("untouched");
    EXPECT_EQ(VariantChangeType(&out, c.from, c.to), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(out, c.expected);
    } else {
      EXPECT_EQ(out.Ansi(), "untouched");
    }
  }
}

TEST(VariantChangeType, InPlaceChangeLeavesValueOnFailure) {
  VARIANT v = VARIANT::FromAnsi("12");
  // Source and destination are the same object, so the text has to be read completely before the
  // result replaces it.
  EXPECT_EQ(VariantChangeType(&v, v, VT_I4), S_OK);
  EXPECT_EQ(v, VARIANT(12));
  VARIANT w = VARIANT::FromAnsi("x");
  EXPECT_EQ(w.ChangeType(VT_R8), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(w.Ansi(), "x");
}

TEST(Variant, CopiesAreDeepAndMovesEmpty) {
  SAFEARRAY inner = ArrayOf(VT_VARIANT, {VARIANT::FromAnsi("a"), VARIANT(2)});
  // The outer array starts at index 3 and holds the inner array there, which gives the copy two
  // levels to duplicate.
  VARIANT original(ArrayOf(VT_VARIANT, {VARIANT(std::move(inner)), VARIANT(1.5)}, 3));
  VARIANT copy = original;
  ASSERT_EQ(copy, original);
  VARIANT nested;
  ASSERT_EQ(copy.parray()->GetElement(3, &nested), S_OK);
  ASSERT_EQ(nested.parray()->PutElement(0, VARIANT::FromAnsi("changed")), S_OK);
  // nested is a separate value, so the change reaches copy only when it is put back.
  ASSERT_EQ(copy.parray()->PutElement(3, nested), S_OK);
  EXPECT_FALSE(copy == original);
  // A shallow copy would share the inner array, and this would read "changed".
  EXPECT_EQ(original.parray()->At(3)->parray()->At(0)->Ansi(), "a");

  VARIANT moved = std::move(copy);
  EXPECT_EQ(copy.vt(), VT_EMPTY);  // NOLINT(bugprone-use-after-move): moves leave VT_EMPTY
  EXPECT_EQ(moved.vt(), VT_ARRAY | VT_VARIANT);
  // Assigning through a reference avoids the compiler's self-assignment warning. An assignment
  // that cleared its target first would destroy its own source here.
  VARIANT& self = moved;
  moved = self;
  EXPECT_EQ(moved.parray()->Count(), 2u);
  moved.Clear();
  EXPECT_EQ(moved.vt(), VT_EMPTY);
  EXPECT_EQ(moved.parray(), nullptr);
}

TEST(Variant, AccessorsAnswerOnlyTheirType) {
  const VARIANT text = VARIANT::FromAnsi("7");
  // Accessors do not convert: the text "7" yields 0, not 7. Use ChangeType when a conversion is
  // wanted.
  EXPECT_EQ(text.lVal(), 0);
  EXPECT_EQ(text.parray(), nullptr);
  EXPECT_EQ(VARIANT(7).bstrVal(), BSTR());
  EXPECT_TRUE(VARIANT::Error().IsOmitted());
  // Only the default error code marks an omitted argument; another code is an ordinary error
  // value.
  EXPECT_FALSE(VARIANT::Error(0).IsOmitted());
  VARIANT target(9);
  const VARIANT ref = VARIANT::ByRef(&target);
  EXPECT_EQ(ref.Deref().lVal(), 9);
  // Deref on a value that is not a reference gives the value itself, so callers need not test
  // first.
  EXPECT_EQ(text.Deref().Ansi(), "7");
}

// The literal is split after \xDF because the following "e" is a hex digit and would be read as
// part of the escape. The explicit length of 10 keeps the embedded NUL, where a plain C string
// would end.
TEST(Bstr, RoundTripsWindows1252Text) {
  // G r u-umlaut sharp-s e, euro sign, ellipsis, an embedded NUL, y-diaeresis
  const std::string ansi(
      "Gr\xFC\xDF"
      "e \x80\x85\0\xFF",
      10);
  const BSTR wide = AnsiToBstr(ansi);
  // Bytes 0x80 and 0x85 become the euro sign and the ellipsis; a Latin-1 mapping would turn them
  // into control characters.
  EXPECT_EQ(wide, BSTR(u"Grüße €…\0ÿ", 10));
  EXPECT_EQ(BstrToAnsi(wide), ansi);
  EXPECT_EQ(VARIANT::FromAnsi(ansi).Ansi(), ansi);
}

TEST(SafeArray, BoundsFollowTheLowerBound) {
  struct Case {
    int32_t lower;
    uint32_t count;
  };
  // Includes an empty array and both ends of the int32_t index range.
  for (const Case c :
       {Case{0, 3}, Case{-2, 4}, Case{5, 0}, Case{INT32_MIN, 2}, Case{INT32_MAX, 1}}) {
    SCOPED_TRACE(std::to_string(c.lower) + "/" + std::to_string(c.count));
    COleSafeArray a;
    ASSERT_EQ(a.CreateOneDim(VT_VARIANT, c.count, c.lower), S_OK);
    // Computed in 64 bits because lower + count can pass INT32_MAX before the 1 is subtracted, as
    // with INT32_MAX and 1. For lower 5 and count 0 the upper bound is 4, one below the lower.
    const int64_t upper = int64_t{c.lower} + c.count - 1;
    EXPECT_EQ(a.GetOneDimSize(), c.count);
    EXPECT_EQ(a.GetLBound(), c.lower);
    EXPECT_EQ(a.GetUBound(), static_cast<int32_t>(upper));
    VARIANT out;
    for (int64_t index : {int64_t{c.lower} - 1, upper + 1}) {
      // The neighbours of INT32_MIN and INT32_MAX do not exist as int32_t; casting them would wrap
      // around to other indexes.
      if (index < INT32_MIN || index > INT32_MAX) continue;
      const auto i = static_cast<int32_t>(index);
      EXPECT_EQ(a.GetElement(i, &out), DISP_E_BADINDEX);
      EXPECT_EQ(a.PutElement(i, VARIANT(1)), DISP_E_BADINDEX);
      EXPECT_EQ(a.Array().At(i), nullptr);
    }
    if (c.count > 0) {
      EXPECT_EQ(a.PutElement(static_cast<int32_t>(upper), VARIANT(8)), S_OK);
      EXPECT_EQ(a.GetElement(static_cast<int32_t>(upper), &out), S_OK);
      EXPECT_EQ(out, VARIANT(8));
      EXPECT_EQ(a.GetElement(c.lower, &out), S_OK);
      // With a single element the lower index is also the upper one and holds the 8 just stored;
      // otherwise it is still VT_EMPTY.
      EXPECT_EQ(out.vt(), c.count == 1 ? VT_I4 : VT_EMPTY);
    }
  }
}

TEST(SafeArray, RejectsUnsafeCreation) {
  SAFEARRAY a = ArrayOf(VT_I4, {VARIANT(1)});
  EXPECT_EQ(a.Create(VT_VARIANT, kSafeArrayMaxElements + 1), E_OUTOFMEMORY);
  // These bounds would fit, since the upper one is 2147483646, so the refusal comes from the
  // element limit alone.
  EXPECT_EQ(a.Create(VT_VARIANT, UINT32_MAX, INT32_MIN), E_OUTOFMEMORY);
  // Two elements starting at INT32_MAX would need an index beyond int32_t.
  EXPECT_EQ(a.Create(VT_VARIANT, 2, INT32_MAX), E_INVALIDARG);
  EXPECT_EQ(a.Create(VT_NULL, 1), E_INVALIDARG);
  EXPECT_EQ(a.Create(VT_ARRAY | VT_I4, 1), E_INVALIDARG);
  EXPECT_EQ(a.Resize(kSafeArrayMaxElements + 1), E_OUTOFMEMORY);
  EXPECT_EQ(a, ArrayOf(VT_I4, {VARIANT(1)}));  // failures leave the array as it was
}

TEST(SafeArray, TypedElementsAreConverted) {
  SAFEARRAY a;
  ASSERT_EQ(a.Create(VT_I4, 2, 1), S_OK);
  // Elements of a typed array start as zero of that type, not as VT_EMPTY.
  EXPECT_EQ(*a.At(1), VARIANT(0));
  EXPECT_EQ(a.PutElement(1, VARIANT::FromAnsi("12")), S_OK);
  EXPECT_EQ(a.PutElement(2, VARIANT::FromAnsi("x")), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(a.PutElement(2, VARIANT(1e12)), DISP_E_OVERFLOW);
  EXPECT_EQ(*a.At(1), VARIANT(12));
  // Neither failed store changed the element.
  EXPECT_EQ(*a.At(2), VARIANT(0));
  // Growing keeps the existing elements and fills the new one with zero.
  ASSERT_EQ(a.Resize(3), S_OK);
  EXPECT_EQ(*a.At(1), VARIANT(12));
  EXPECT_EQ(*a.At(3), VARIANT(0));
  ASSERT_EQ(a.Resize(0), S_OK);
  // The lower bound of 1 survives, so an empty array ends at 1 + 0 - 1 = 0.
  EXPECT_EQ(a.UpperBound(), 0);
}

TEST(SafeArray, DetachAndAttachMoveArraysThroughVariants) {
  COleSafeArray built;
  ASSERT_EQ(built.CreateOneDim(VT_VARIANT, 0), S_OK);
  for (int32_t i = 0; i < 3; ++i) {  // grown one element at a time
    ASSERT_EQ(built.ResizeOneDim(static_cast<uint32_t>(i) + 1), S_OK);
    ASSERT_EQ(built.PutElement(i, VARIANT::FromAnsi(std::string(1, static_cast<char>('a' + i)))),
              S_OK);
  }
  // Detach hands the array over to the VARIANT and leaves built empty.
  VARIANT result = built.Detach();
  EXPECT_EQ(result.vt(), VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(built.GetOneDimSize(), 0u);
  ASSERT_NE(result.parray(), nullptr);
  EXPECT_EQ(result.parray()->At(2)->Ansi(), "c");

  COleSafeArray read;
  // Attach also accepts a reference to a VARIANT that holds an array, the form in which
  // by-reference arguments arrive.
  EXPECT_EQ(read.Attach(VARIANT::ByRef(&result)), S_OK);
  EXPECT_EQ(read.GetOneDimSize(), 3u);
  EXPECT_EQ(read.Attach(VARIANT(2)), DISP_E_TYPEMISMATCH);
  // The refused Attach keeps the array that was attached before.
  EXPECT_EQ(read.GetOneDimSize(), 3u);
}

}  // namespace
}  // namespace kovard
