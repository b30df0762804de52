/*
 * Serves and makes late-bound automation calls, and converts GUIDs to and from text. An
 * AutomationObject answers IDispatch from a table of methods: GetIDsOfNames turns a name into an
 * id, and Invoke converts the arguments to the declared types, runs the method's body and converts
 * its result. CallMethod is the client side of the same path. Arguments lie in DISPPARAMS last
 * first, so CallMethod reverses them and Invoke reads them backwards. Exceptions from a body come
 * back as DISP_E_EXCEPTION with details in EXCEPINFO.
 */
#include "kovard/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <new>

#include "platform/automation/module_counts.h"
#include "platform/out_of_memory.h"
#include "platform/storage/names.h"

namespace kovard {

std::string DispArgs::Path(size_t i) const { return storage::Utf16ToUtf8(args_.at(i).bstrVal()); }

// ---- GUID text ----

std::string GuidToString(const GUID& g) {
  // The text is 38 characters long, so it fits with its terminating null.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads count hex digits of text at *pos.
bool ReadHex(std::string_view text, size_t* pos, int count, uint32_t* value) {
  // On failure *value is untouched and *pos stays at the offending character. Up to eight digits
  // fit; "1F" gives 1, then 16 + 15 = 31.
  uint32_t v = 0;
  for (int i = 0; i < count; ++i, ++*pos) {
    const int d = *pos < text.size() ? HexDigit(text[*pos]) : -1;
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *value = v;
  return true;
}

bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

bool GuidFromString(std::string_view text, GUID* guid) {
  // Only the braced form of exactly 38 characters is accepted, in either letter case. The result
  // is built in a local, so *guid keeps its value when a later part fails.
  if (guid == nullptr || text.size() != 38) return false;
  GUID g;
  size_t pos = 0;
  uint32_t v = 0;
  if (!Expect(text, &pos, '{') || !ReadHex(text, &pos, 8, &g.Data1) || !Expect(text, &pos, '-'))
    return false;
  if (!ReadHex(text, &pos, 4, &v) || !Expect(text, &pos, '-')) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, &pos, 4, &v) || !Expect(text, &pos, '-')) return false;
  g.Data3 = static_cast<uint16_t>(v);
  for (int i = 0; i < 8; ++i) {
    // The last eight bytes are written as two, a dash, then six.
    if (i == 2 && !Expect(text, &pos, '-')) return false;
    if (!ReadHex(text, &pos, 2, &v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  if (!Expect(text, &pos, '}')) return false;
  *guid = g;
  return true;
}

// ---- AutomationObject ----

namespace {

char AsciiLower(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char>(c - u'A' + 'a');
  return c < 0x80 ? static_cast<char>(c) : '\0';
}

// Method names are ASCII; other units never match.
bool NameMatches(const std::string& name, const char16_t* wanted) {
  size_t i = 0;
  for (; i < name.size(); ++i) {
    const char16_t c = wanted[i];
    // Stopping at the terminator keeps the loop from reading past a wanted name that is shorter
    // than the method's. The test after the loop refuses one that is longer.
    if (c == 0 || c >= 0x80) return false;
    char n = name[i];
    if (n >= 'A' && n <= 'Z') n = static_cast<char>(n - 'A' + 'a');
    if (AsciiLower(c) != n) return false;
  }
  return wanted[i] == 0;
}

void SetException(EXCEPINFO* info, const DispMethod& method, SCODE scode, const char* what) {
  if (info == nullptr) return;
  *info = EXCEPINFO();
  // The code is set before the strings, which may fail to allocate. Such a failure is swallowed
  // here, so Invoke still reports DISP_E_EXCEPTION rather than an error of its own.
  info->scode = scode;
  try {
    info->bstrSource = AnsiToBstr(method.name);
    info->bstrDescription = AnsiToBstr(what);
  } catch (...) {
    // the codes alone must do
  }
}

}  // namespace

uint32_t LiveObjectCount() { return ModuleCounts::Objects().load(); }

AutomationObject::AutomationObject(const IID& dispatchIid, std::vector<DispMethod> methods)
    : iid_(dispatchIid), methods_(std::move(methods)) {
  // Each object counts from construction to destruction, whatever its reference count, and
  // LiveObjectCount reports the sum.
  ++ModuleCounts::Objects();
}

AutomationObject::~AutomationObject() { --ModuleCounts::Objects(); }

HRESULT AutomationObject::QueryInterface(const IID& iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // All three interfaces get the same pointer, so clients can compare it to tell whether two
  // references name one object.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == iid_) {
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

uint32_t AutomationObject::AddRef() { return ++refs_; }

uint32_t AutomationObject::Release() {
  // The count is kept in a local because refs_ no longer exists after delete. OnFinalRelease runs
  // first, while the object is still whole.
  const uint32_t left = --refs_;
  if (left == 0) {
    try {
      OnFinalRelease();
    } catch (...) {
      // the object goes all the same
    }
    delete this;
  }
  return left;
}

HRESULT AutomationObject::GetTypeInfoCount(uint32_t* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}

// names[0] is the method and any further names would be its parameters, which are not supported.
// Asking for those yields DISP_E_UNKNOWNNAME, though ids[0] is still filled in when the method is
// known.
HRESULT AutomationObject::GetIDsOfNames(const IID& iid, const char16_t* const* names,
                                        uint32_t count, LCID /*lcid*/, DISPID* ids) {
  if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (count == 0) return S_OK;
  if (names == nullptr || ids == nullptr) return E_POINTER;
  for (uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (names[0] == nullptr) return DISP_E_UNKNOWNNAME;
  for (const DispMethod& m : methods_) {
    if (NameMatches(m.name, names[0])) {
      ids[0] = m.dispid;
      return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

const DispMethod* AutomationObject::Find(DISPID id) const {
  for (const DispMethod& m : methods_) {
    if (m.dispid == id) return &m;
  }
  return nullptr;
}

HRESULT AutomationObject::Invoke(DISPID id, const IID& iid, LCID /*lcid*/, uint16_t flags,
                                 DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                                 uint32_t* argErr) {
  if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  const DispMethod* method = Find(id);
  if (method == nullptr || (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) == 0)
    return DISP_E_MEMBERNOTFOUND;
  const uint32_t given = params != nullptr ? params->cArgs : 0;
  if (params != nullptr && params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  if (given != 0 && params->rgvarg == nullptr) return E_POINTER;
  const size_t declared = method->params.size();
  if (given > declared) return DISP_E_BADPARAMCOUNT;
  // Optional parameters are the last ones. The min keeps the subtraction from wrapping if more are
  // marked optional than declared.
  const size_t required = declared - std::min<size_t>(method->optional, declared);

  try {
    std::vector<VARIANT> args;
    args.reserve(declared);
    for (size_t i = 0; i < declared; ++i) {
      // With three arguments given, parameter 0 lies in slot 2 and parameter 2 in slot 0. For i >=
      // given the value wraps and must not be used, which the tests below see to.
      const uint32_t slot = static_cast<uint32_t>(given - 1 - i);  // index into rgvarg
      if (i >= given || params->rgvarg[slot].IsOmitted()) {
        if (i < required) {
          // argErr can name only a slot that exists. For an argument missing at the end it stays
          // untouched, and CallMethod recognises the case by that.
          if (i < given && argErr != nullptr) *argErr = slot;
          return DISP_E_PARAMNOTFOUND;
        }
        // An omitted optional argument is passed as this error value, so the body receives one
        // entry for every declared parameter.
        args.push_back(VARIANT::Error(DISP_E_PARAMNOTFOUND));
        continue;
      }
      VARIANT arg;
      const HRESULT hr = VariantChangeType(&arg, params->rgvarg[slot], method->params[i]);
      if (FAILED(hr)) {
        if (argErr != nullptr) *argErr = slot;
        // Overflow is passed on as such, and every other conversion failure is reported as a type
        // mismatch.
        return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
      }
      args.push_back(std::move(arg));
    }

    VARIANT value;
    // The inner try separates exceptions of the body, which fill in excepInfo, from failures while
    // preparing arguments, which become plain error codes.
    try {
      value = method->body ? method->body(DispArgs(std::move(args))) : VARIANT();
    } catch (const std::bad_alloc&) {
      SetException(excepInfo, *method, E_OUTOFMEMORY, "out of memory");
      return DISP_E_EXCEPTION;
    } catch (const std::exception& e) {
      SetException(excepInfo, *method, E_FAIL, e.what());
      return DISP_E_EXCEPTION;
    } catch (...) {
      SetException(excepInfo, *method, E_FAIL, "unknown exception");
      return DISP_E_EXCEPTION;
    }

    if (result != nullptr) {
      if (method->result == VT_EMPTY) {
        result->Clear();
        return S_OK;
      }
      // The body has already run at this point, so an error here does not mean that the call had
      // no effect.
      return VariantChangeType(result, value, method->result);
    }
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// ---- CallMethod ----

HRESULT CallMethod(IDispatch* disp, DISPID id, std::vector<VARIANT> args, VARIANT* result,
                   uint32_t* argErr, EXCEPINFO* excepInfo) try {
  KOVARD_EDGE;
  if (disp == nullptr) return E_POINTER;
  std::vector<VARIANT> reversed(std::make_move_iterator(args.rbegin()),
                                std::make_move_iterator(args.rend()));
  DISPPARAMS params;
  params.rgvarg = reversed.data();
  params.cArgs = static_cast<uint32_t>(reversed.size());
  // UINT32_MAX marks a slot that Invoke did not report.
  uint32_t slot = UINT32_MAX;
  const HRESULT hr =
      disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, excepInfo, &slot);
  // Slots are turned back into the caller's order: with three arguments, slot 2 is argument 0. A
  // missing argument has no slot and is reported as the position after the last one given.
  if (argErr != nullptr && FAILED(hr)) {
    if (slot < params.cArgs) {
      *argErr = params.cArgs - 1 - slot;
    } else if (hr == DISP_E_PARAMNOTFOUND) {
      *argErr = params.cArgs;  // the first missing argument follows the given ones
    }
  }
  return hr;
}
KOVARD_OUT_OF_MEMORY(E_OUTOFMEMORY)

HRESULT CallMethod(IDispatch* disp, std::string_view name, std::vector<VARIANT> args,
                   VARIANT* result, uint32_t* argErr, EXCEPINFO* excepInfo) try {
  KOVARD_EDGE;
  if (disp == nullptr) return E_POINTER;
  const BSTR wide = AnsiToBstr(name);
  const char16_t* names[] = {wide.c_str()};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = disp->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  // If the name is unknown nothing is invoked, and result, argErr and excepInfo stay as the caller
  // left them.
  if (FAILED(hr)) return hr;
  return CallMethod(disp, id, std::move(args), result, argErr, excepInfo);
}
KOVARD_OUT_OF_MEMORY(E_OUTOFMEMORY)

}  // namespace kovard
