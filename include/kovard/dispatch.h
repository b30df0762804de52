// Automation objects: interface identities, the dispatch interface over a table of
// methods, class factories and their process-wide registry.
//
// Argument order. As in automation, DISPPARAMS::rgvarg holds the arguments last
// first: for a call f(a, b, c), rgvarg[0] is c and rgvarg[2] is a, and the
// argument-error index that Invoke reports is an index into rgvarg. Callers in C++
// use CallMethod, which takes the arguments first to last and reports positions in
// that order.
//
// Methods are described by a table of DispMethod entries (name, DISPID, result
// type, parameter types, number of optional trailing parameters, body). Invoke
// converts every argument to its declared type before the body runs, so a body
// reads plain values from DispArgs:
//
//   class CExample : public AutomationObject {
//    public:
//     CExample() : AutomationObject(kExampleIid, {
//         {"Open", 1, VT_I4, {VT_BSTR}, 0,
//          [this](const DispArgs& a) { return VARIANT(Open(a.Ansi(0))); }},
//         {"Count", 2, VT_I4, {VT_I4, VT_VARIANT}, 1,  // the selector may be omitted
//          [this](const DispArgs& a) { return VARIANT(Count(a.I4(0), a[1])); }},
//     }) {}
//   };
//
// An omitted optional argument reaches the body as VT_ERROR / DISP_E_PARAMNOTFOUND
// (DispArgs::Omitted); a VT_VARIANT parameter receives the argument exactly as the
// client passed it, references (VT_BYREF) included.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kovard/export.h"
#include "kovard/variant.h"

KOVARD_API_BEGIN
namespace kovard {

struct KOVARD_API GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  bool operator==(const GUID& other) const = default;
};
using IID = GUID;
using CLSID = GUID;

inline constexpr IID IID_NULL = {};
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// "{01234567-89AB-CDEF-0123-456789ABCDEF}" (upper-case hex digits).
std::string GuidToString(const GUID& guid);
// Reads the form GuidToString writes, in either letter case; false for anything else.
bool GuidFromString(std::string_view text, GUID* guid);

inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHr(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHr(0x80040111u);
inline constexpr HRESULT SELFREG_E_CLASS = MakeHr(0x80040201u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);

class KOVARD_API IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

using DISPID = int32_t;
using LCID = uint32_t;
inline constexpr DISPID DISPID_UNKNOWN = -1;

enum : uint16_t {
  DISPATCH_METHOD = 0x1,
  DISPATCH_PROPERTYGET = 0x2,
  DISPATCH_PROPERTYPUT = 0x4,
  DISPATCH_PROPERTYPUTREF = 0x8,
};

struct KOVARD_API DISPPARAMS {
  VARIANT* rgvarg = nullptr;  // the arguments, last argument first
  const DISPID* rgdispidNamedArgs = nullptr;
  uint32_t cArgs = 0;
  uint32_t cNamedArgs = 0;  // named arguments are not supported: must be 0
};

// What Invoke reports when a method body fails with an exception (DISP_E_EXCEPTION).
struct KOVARD_API EXCEPINFO {
  uint16_t wCode = 0;
  BSTR bstrSource;       // the method's name
  BSTR bstrDescription;  // the exception's text
  SCODE scode = 0;       // E_FAIL, or E_OUTOFMEMORY when memory ran out
};

class KOVARD_API IDispatch : public IUnknown {
 public:
  // No type information is offered: always 0.
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  // names[0] is a method name, found in any letter case; further names would be
  // parameter names, which are not known (DISPID_UNKNOWN, DISP_E_UNKNOWNNAME).
  virtual HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, uint32_t count,
                                LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* excepInfo, uint32_t* argErr) = 0;
};

// The arguments of one call in declared order, each of its declared type, or
// VT_ERROR / DISP_E_PARAMNOTFOUND for an omitted optional argument.
class KOVARD_API DispArgs {
 public:
  explicit DispArgs(std::vector<VARIANT> args) : args_(std::move(args)) {}

  size_t size() const { return args_.size(); }
  const VARIANT& operator[](size_t i) const { return args_.at(i); }
  bool Omitted(size_t i) const { return args_.at(i).IsOmitted(); }
  // Shorthands for parameters declared VT_I4, VT_BSTR (as 8-bit text), VT_BOOL, VT_R8.
  int32_t I4(size_t i) const { return args_.at(i).lVal(); }
  std::string Ansi(size_t i) const { return args_.at(i).Ansi(); }
  // A VT_BSTR parameter that names a file: the bytes of the system's file name
  // (UTF-8), not 8-bit text of the code page, which serves names inside a database.
  std::string Path(size_t i) const;
  bool Bool(size_t i) const { return args_.at(i).boolVal() != VARIANT_FALSE; }
  double R8(size_t i) const { return args_.at(i).dblVal(); }

 private:
  std::vector<VARIANT> args_;
};

// One dispatch method.
struct KOVARD_API DispMethod {
  std::string name;
  DISPID dispid = DISPID_UNKNOWN;
  VARTYPE result = VT_EMPTY;    // VT_EMPTY: no result; VT_VARIANT: as the body returns it
  std::vector<VARTYPE> params;  // VT_VARIANT: the argument as the client passed it
  uint32_t optional = 0;        // how many of the last params may be omitted
  std::function<VARIANT(const DispArgs&)> body;
};

// Number of automation objects (AutomationObject) alive in the process.
uint32_t LiveObjectCount();

// Base of an automation object: reference counting, QueryInterface for IUnknown,
// IDispatch and the object's own dispatch interface id, and IDispatch over a method
// table. Objects live on the heap and are deleted by their last Release; each counts
// as a live object of the module from construction to deletion.
class KOVARD_API AutomationObject : public IDispatch {
 public:
  AutomationObject(const AutomationObject&) = delete;
  AutomationObject& operator=(const AutomationObject&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT GetTypeInfoCount(uint32_t* count) override;
  HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, uint32_t count, LCID lcid,
                        DISPID* ids) override;
  // flags must include DISPATCH_METHOD or DISPATCH_PROPERTYGET; iid must be
  // IID_NULL. Errors: DISP_E_MEMBERNOTFOUND (no such DISPID or flags),
  // DISP_E_NONAMEDARGS, DISP_E_BADPARAMCOUNT (more arguments than parameters),
  // DISP_E_PARAMNOTFOUND (a required argument missing or passed as omitted),
  // DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW (an argument that does not convert;
  // *argErr is its index in rgvarg), DISP_E_EXCEPTION (the body threw; *excepInfo
  // says what). An exception never leaves Invoke.
  HRESULT Invoke(DISPID id, const IID& iid, LCID lcid, uint16_t flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excepInfo, uint32_t* argErr) override;

  const std::vector<DispMethod>& Methods() const { return methods_; }

 protected:
  // The object starts with one reference, which belongs to its creator.
  AutomationObject(const IID& dispatchIid, std::vector<DispMethod> methods);
  ~AutomationObject() override;
  // Called once when the last reference goes, before the object is deleted.
  virtual void OnFinalRelease() {}

 private:
  const DispMethod* Find(DISPID id) const;

  IID iid_;
  std::vector<DispMethod> methods_;
  std::atomic<uint32_t> refs_{1};
};

// Calls method id of disp with args given first to last (DISPATCH_METHOD).
// *argErr, when given, receives the zero-based position (first to last) of the
// argument that failed to convert or of the first missing required one.
HRESULT CallMethod(IDispatch* disp, DISPID id, std::vector<VARIANT> args, VARIANT* result,
                   uint32_t* argErr = nullptr, EXCEPINFO* excepInfo = nullptr);
// The same, finding the method by its name (8-bit text, any letter case) first.
HRESULT CallMethod(IDispatch* disp, std::string_view name, std::vector<VARIANT> args,
                   VARIANT* result, uint32_t* argErr = nullptr, EXCEPINFO* excepInfo = nullptr);

class KOVARD_API IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;
};

// The class factory of one creatable class. Factories are long-lived objects
// (usually static) that join the module's factory list on construction and leave
// it on destruction; RegisterAll makes the listed ones available to
// DllGetClassObject. References a client holds on a factory, like locks, keep the
// module from being unloaded.
class KOVARD_API COleObjectFactory : public IClassFactory {
 public:
  // create returns a new object holding one reference (which CreateInstance hands
  // over to the caller), or null when it cannot make one.
  COleObjectFactory(const CLSID& clsid, std::string runtimeClassName, bool multipleInstance,
                    std::string progId, std::function<IUnknown*()> create);
  ~COleObjectFactory() override;
  COleObjectFactory(const COleObjectFactory&) = delete;
  COleObjectFactory& operator=(const COleObjectFactory&) = delete;

  HRESULT QueryInterface(const IID& iid, void** out) override;
  uint32_t AddRef() override;  // counts client references; never deletes the factory
  uint32_t Release() override;
  // A new, independent object for each request. CLASS_E_NOAGGREGATION when outer
  // is given, E_NOINTERFACE when the object does not answer iid, E_OUTOFMEMORY
  // when it cannot be made.
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
  HRESULT LockServer(bool lock) override;

  const CLSID& GetClassID() const { return clsid_; }
  const std::string& GetProgID() const { return progId_; }
  const std::string& GetRuntimeClassName() const { return runtimeClass_; }
  bool IsMultipleInstance() const { return multipleInstance_; }
  bool IsRegistered() const { return registered_; }

  // Makes this factory available; false when another registered factory serves
  // the same class id.
  bool Register();
  void Revoke();
  // Registers every listed factory; false when one of them could not be.
  static bool RegisterAll();
  static void RevokeAll();
  // The registered factory of clsid, or null.
  static COleObjectFactory* Find(const CLSID& clsid);
  // Every listed factory, in construction order.
  static std::vector<COleObjectFactory*> Factories();

 private:
  CLSID clsid_;
  std::string runtimeClass_;
  bool multipleInstance_;
  std::string progId_;
  std::function<IUnknown*()> create_;
  std::atomic<bool> registered_{false};
};

// The class factory of a registered class, answering iid (usually
// IID_IClassFactory). CLASS_E_CLASSNOTAVAILABLE for a class id no registered
// factory serves.
HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** out);
// S_OK when no automation object is alive, no factory is locked and no client holds
// a factory; else S_FALSE.
HRESULT DllCanUnloadNow();

}  // namespace kovard
KOVARD_API_END
