// Conversion between automation value types (VariantChangeType).
#include <cfloat>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "kovard/variant.h"

namespace kovard {
namespace {

// These are the targets Convert accepts once empty, identical and array types have been dealt
// with.
bool IsScalarType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_BSTR:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UI1: return true;
    default: return false;
  }
}

bool IsNumberType(VARTYPE vt) {
  return vt == VT_I2 || vt == VT_I4 || vt == VT_R4 || vt == VT_R8 || vt == VT_UI1 || vt == VT_BOOL;
}

// The value behind a reference (one step), as a plain value. False for a null
// reference or a reference to a type this module does not hold.
bool ReadThrough(const VARIANT& src, VARIANT* out) {
  if (!src.IsByRef()) {
    *out = src;
    return true;
  }
  if (const VARIANT* v = src.pvarVal()) {
    // A reference leads to a VARIANT that may itself be a reference; stopping here keeps the
    // result a plain value, which Convert expects.
    if (v->IsByRef()) return false;  // references to references are not followed
    *out = *v;
    return true;
  }
  if (const int32_t* p = src.plVal()) {
    *out = VARIANT(*p);
    return true;
  }
  if (const int16_t* p = src.piVal()) {
    *out = VARIANT(*p);
    return true;
  }
  if (const double* p = src.pdblVal()) {
    *out = VARIANT(*p);
    return true;
  }
  if (const BSTR* p = src.pbstrVal()) {
    *out = VARIANT(*p);
    return true;
  }
  return false;
}

// Every integer type here fits a double exactly, so one numeric path serves all types. A Boolean
// gives its raw stored number, so the usual VARIANT_TRUE counts as -1, not 1.
double NumberOf(const VARIANT& v) {
  switch (v.vt()) {
    case VT_I2: return v.iVal();
    case VT_I4: return v.lVal();
    case VT_R4: return v.fltVal();
    case VT_R8: return v.dblVal();
    case VT_UI1: return v.bVal();
    case VT_BOOL: return v.boolVal();
    default: return 0.0;
  }
}

// Strips spaces and tabs only; a text of nothing else becomes empty, which ParseNumber refuses.
std::string Trimmed(const std::string& s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Folds only ASCII letters, so the result does not depend on the locale. Both texts must end
// together, hence "tru" does not match "true".
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char d = b[i];
    if (d >= 'A' && d <= 'Z') d = static_cast<char>(d - 'A' + 'a');
    if (c != d) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// A decimal number in the C locale: sign, digits, point, exponent.
HRESULT ParseNumber(const std::string& text, double* out) {
  std::string s = Trimmed(text);
  if (s.empty()) return DISP_E_TYPEMISMATCH;
  bool negative = false;
  // The sign is removed by hand because from_chars accepts no leading plus. " -12.5 " is trimmed,
  // parsed as 12.5 and then negated.
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  // The character filter keeps out "inf" and "nan", which from_chars would accept, and the sign
  // test refuses a second sign as in "+-5".
  if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string::npos || s[0] == '+' ||
      s[0] == '-') {
    return DISP_E_TYPEMISMATCH;
  }
  double value = 0.0;
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (ec == std::errc::result_out_of_range) return DISP_E_OVERFLOW;
  // The whole text must be consumed: in "1.2.3" parsing stops after "1.2", so it is a mismatch.
  if (ec != std::errc() || ptr != end) return DISP_E_TYPEMISMATCH;
  *out = negative ? -value : value;
  return S_OK;
}

std::u16string AsciiToBstr(const char* begin, const char* end) {
  std::u16string out;
  for (const char* p = begin; p != end; ++p) {
    // Exponents are shown with a capital letter, so 1e+20 becomes 1E+20.
    const char c = *p == 'e' ? 'E' : *p;
    out.push_back(static_cast<char16_t>(c));
  }
  return out;
}

template <typename T>
std::u16string FormatReal(T value, int digits) {
  char buf[64];
  // At most digits significant digits are kept, which hides binary noise: 0.1 + 0.2 prints as 0.3
  // with 15 digits. The buffer is ample for that many digits plus sign, point and exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, digits);
  return AsciiToBstr(buf, r.ptr);
}

std::u16string FormatNumber(const VARIANT& v) {
  switch (v.vt()) {
    case VT_R8: return FormatReal(v.dblVal(), 15);
    case VT_R4: return FormatReal(v.fltVal(), 7);
    case VT_BOOL: return v.boolVal() != VARIANT_FALSE ? u"True" : u"False";
    default: {
      const std::string s = std::to_string(static_cast<int64_t>(NumberOf(v)));
      return AsciiToBstr(s.data(), s.data() + s.size());
    }
  }
}

// Integer of the range [lo, hi]; reals round half to even.
HRESULT ToInteger(double x, bool real, double lo, double hi, double* out) {
  // Rounding precedes the range check. In the default rounding mode 2.5 gives 2 and 3.5 gives 4,
  // while 32767.5 becomes 32768 and overflows VT_I2.
  const double r = real ? std::nearbyint(x) : x;
  if (!(r >= lo && r <= hi)) return DISP_E_OVERFLOW;  // also NaN
  *out = r;
  return S_OK;
}

HRESULT NumberTo(double x, bool real, VARTYPE vt, VARIANT* out) {
  double r = 0.0;
  HRESULT hr = S_OK;
  switch (vt) {
    case VT_I2:
      hr = ToInteger(x, real, INT16_MIN, INT16_MAX, &r);
      if (SUCCEEDED(hr)) *out = VARIANT(static_cast<int16_t>(r));
      return hr;
    case VT_I4:
      hr = ToInteger(x, real, INT32_MIN, INT32_MAX, &r);
      if (SUCCEEDED(hr)) *out = VARIANT(static_cast<int32_t>(r));
      return hr;
    case VT_UI1:
      hr = ToInteger(x, real, 0, UINT8_MAX, &r);
      if (SUCCEEDED(hr)) *out = VARIANT(static_cast<uint8_t>(r));
      return hr;
    case VT_R4:
      // Only finite values can overflow; infinities and NaN pass on to float as they are.
      if (std::isfinite(x) && std::fabs(x) > FLT_MAX) return DISP_E_OVERFLOW;
      *out = VARIANT(static_cast<float>(x));
      return S_OK;
    case VT_R8: *out = VARIANT(x); return S_OK;
    case VT_BOOL: *out = VARIANT::Bool(x != 0.0); return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

// The order of tests matters. Any source converts to VT_EMPTY, and an identical type is copied
// before the array test, so an array can still be copied to its own type.
HRESULT Convert(const VARIANT& src, VARTYPE vt, VARIANT* out) {
  if (vt == VT_EMPTY) {
    *out = VARIANT();
    return S_OK;
  }
  if (src.vt() == vt) {
    *out = src;
    return S_OK;
  }
  if (src.IsArray() || (vt & VT_ARRAY) != 0) return DISP_E_TYPEMISMATCH;
  if (!IsScalarType(vt)) return DISP_E_BADVARTYPE;

  switch (src.vt()) {
    // An empty value acts as the neutral value of the target: empty text, Null, zero or False.
    case VT_EMPTY:
      if (vt == VT_BSTR) {
        *out = VARIANT(BSTR());
        return S_OK;
      }
      if (vt == VT_NULL) {
        *out = VARIANT::Null();
        return S_OK;
      }
      return NumberTo(0.0, false, vt, out);
    case VT_BSTR: {
      const std::string text = src.Ansi();
      // Only these two words are understood; other text goes on to the number parser, so "2"
      // becomes True, "0" becomes False and "yes" is a mismatch.
      if (vt == VT_BOOL) {
        const std::string word = Trimmed(text);
        if (EqualsNoCase(word, "true") || EqualsNoCase(word, "false")) {
          *out = VARIANT::Bool(EqualsNoCase(word, "true"));
          return S_OK;
        }
      }
      if (!IsNumberType(vt)) return DISP_E_TYPEMISMATCH;
      double x = 0.0;
      const HRESULT hr = ParseNumber(text, &x);
      // Parsed text counts as real, so "2.5" is rounded to 2 for an integer target.
      return FAILED(hr) ? hr : NumberTo(x, true, vt, out);
    }
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_UI1:
    case VT_BOOL:
      if (vt == VT_BSTR) {
        *out = VARIANT(FormatNumber(src));
        return S_OK;
      }
      return NumberTo(NumberOf(src), src.vt() == VT_R4 || src.vt() == VT_R8, vt, out);
    case VT_NULL:
    case VT_ERROR: return DISP_E_TYPEMISMATCH;
    default: return DISP_E_BADVARTYPE;
  }
}

}  // namespace

// The conversion works on local copies, so dest and src may be the same variable, and dest keeps
// its value when the conversion fails.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT& src, VARTYPE vt) {
  if (dest == nullptr) return E_POINTER;
  if ((vt & VT_BYREF) != 0) return DISP_E_BADVARTYPE;
  try {
    // VT_VARIANT asks for the value as it is, so a reference is copied without being followed.
    if (vt == VT_VARIANT) {
      *dest = src;
      return S_OK;
    }
    VARIANT value;
    if (!ReadThrough(src, &value)) return DISP_E_TYPEMISMATCH;
    VARIANT result;
    const HRESULT hr = Convert(value, vt, &result);
    if (SUCCEEDED(hr)) *dest = std::move(result);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace kovard
