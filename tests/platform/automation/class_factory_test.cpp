/*
 * Takes class factories from construction to unloading of the module. Factories built on the stack
 * are published, reached through DllGetClassObject, asked for objects and withdrawn again. The
 * factory list, the live object count and the server lock belong to the whole process, so a test
 * has to release its objects and drop its locks, or the counts checked by the next one are wrong.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kovard/dispatch.h"

namespace kovard {
namespace {

constexpr CLSID kClassA = {0x5A1E0A00, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr CLSID kClassB = {0x5A1E0B00, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr IID kCounterIid = {0x5A1E0C00, 0x0001, 0x0002, {3, 4, 5, 6, 7, 8, 9, 10}};

// Each object counts its own calls, so independent objects are visible.
class Counter : public AutomationObject {
 public:
  // The body captures this, so the table must not be used after the object is gone. calls_ is
  // initialised after the base constructor has received the table, which works because the body
  // runs only when it is invoked.
  Counter()
      : AutomationObject(
            kCounterIid,
            {{"Next", 1, VT_I4, {}, 0, [this](const DispArgs&) { return VARIANT(++calls_); }}}) {}

 private:
  // Private, so code outside the class cannot delete a Counter or put one on the stack; its life
  // ends through Release.
  ~Counter() override = default;
  int32_t calls_ = 0;
};

IUnknown* NewCounter() { return static_cast<IDispatch*>(new Counter); }

// Asks for "next" although the table says "Next", so it also relies on lookup ignoring case.
int32_t Next(IDispatch* d) {
  VARIANT r;
  EXPECT_EQ(CallMethod(d, "next", {}, &r), S_OK);
  return r.lVal();
}

TEST(ClassFactory, ServesRegisteredClassesAndCountsWhatKeepsTheModule) {
  ASSERT_EQ(DllCanUnloadNow(), S_OK);
  COleObjectFactory factory(kClassA, "Counter", false, "Test.Counter", NewCounter);
  void* out = nullptr;
  // Constructing a factory does not publish it; the class is served only after registration.
  EXPECT_EQ(DllGetClassObject(kClassA, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_TRUE(COleObjectFactory::RegisterAll());
  EXPECT_EQ(COleObjectFactory::Find(kClassA), &factory);
  EXPECT_EQ(DllGetClassObject(kClassB, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(DllGetClassObject(kClassA, IID_IDispatch, &out), E_NOINTERFACE);
  ASSERT_EQ(DllGetClassObject(kClassA, IID_IClassFactory, &out), S_OK);
  auto* cf = static_cast<IClassFactory*>(out);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a client holds the factory

  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cf->CreateInstance(nullptr, IID_IDispatch, &a), S_OK);
  ASSERT_EQ(cf->CreateInstance(nullptr, kCounterIid, &b), S_OK);
  // cf is still held here, yet the count is 2: factory references are tracked apart from live
  // objects.
  EXPECT_EQ(LiveObjectCount(), 2u);
  auto* da = static_cast<IDispatch*>(a);
  auto* db = static_cast<IDispatch*>(b);
  EXPECT_EQ(Next(da), 1);
  EXPECT_EQ(Next(da), 2);
  EXPECT_EQ(Next(db), 1);  // a new, independent object

  cf->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // objects alive
  da->Release();
  db->Release();
  EXPECT_EQ(LiveObjectCount(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  EXPECT_EQ(factory.LockServer(true), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(factory.LockServer(false), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  // An unbalanced unlock must not hide a later lock.
  EXPECT_EQ(factory.LockServer(false), S_OK);
  // Had the extra unlock taken the count to -1, this lock would only bring it back to 0 and the
  // module would look unloadable.
  EXPECT_EQ(factory.LockServer(true), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(factory.LockServer(false), S_OK);
  factory.Revoke();
  EXPECT_EQ(DllGetClassObject(kClassA, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
}

TEST(ClassFactory, FailedCreationsLeaveNothingBehind) {
  COleObjectFactory counters(kClassA, "Counter", false, "Test.Counter", NewCounter);
  COleObjectFactory none(kClassB, "CNone", false, "Test.None", [] { return nullptr; });
  // Shares kClassB with the factory above. That causes no clash because neither is registered;
  // both are called directly.
  COleObjectFactory thrower(kClassB, "CThrow", false, "Test.Throw",
                            []() -> IUnknown* { throw std::runtime_error("no"); });
  struct Case {
    const char* what;
    COleObjectFactory* factory;
    bool aggregate;
    IID iid;
    HRESULT hr;
  };
  for (const Case& c : {
           Case{"aggregation", &counters, true, IID_IDispatch, CLASS_E_NOAGGREGATION},
           Case{"unknown interface", &counters, false, IID_IClassFactory, E_NOINTERFACE},
           Case{"creator gives nothing", &none, false, IID_IDispatch, E_OUTOFMEMORY},
           Case{"creator throws", &thrower, false, IID_IDispatch, E_OUTOFMEMORY},
       }) {
    SCOPED_TRACE(c.what);
    // Starts non-null, so the null check below proves that a failed call clears the output.
    void* out = &counters;
    IUnknown* outerPtr = c.aggregate ? static_cast<IUnknown*>(&counters) : nullptr;
    EXPECT_EQ(c.factory->CreateInstance(outerPtr, c.iid, &out), c.hr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(LiveObjectCount(), 0u);
  }
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(ClassFactory, OneRegisteredFactoryPerClassId) {
  COleObjectFactory first(kClassA, "Counter", false, "Test.Counter", NewCounter);
  {
    COleObjectFactory second(kClassA, "Counter", false, "Test.Counter2", NewCounter);
    EXPECT_TRUE(first.Register());
    EXPECT_FALSE(second.Register());
    EXPECT_FALSE(COleObjectFactory::RegisterAll());
    EXPECT_EQ(COleObjectFactory::Find(kClassA), &first);
    // The list holds constructed factories, not just registered ones: second was refused but still
    // counts.
    EXPECT_EQ(COleObjectFactory::Factories().size(), 2u);
  }
  EXPECT_EQ(COleObjectFactory::Factories().size(), 1u);  // a destroyed factory leaves the list
  COleObjectFactory::RevokeAll();
  EXPECT_EQ(COleObjectFactory::Find(kClassA), nullptr);
}

}  // namespace
}  // namespace kovard
