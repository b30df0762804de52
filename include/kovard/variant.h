// Automation values: VARIANT, automation strings (BSTR), one-dimensional safe
// arrays, and the coercion rules between the value types.
//
// Type codes and result codes have the values of the automation type system, so
// that values keep their meaning when they cross to an automation client.
//
// Ownership: VARIANT, SAFEARRAY and COleSafeArray are value types. Copying one
// copies its content deeply (strings and arrays); moving leaves the source
// VT_EMPTY. The one exception is a VT_BYREF value, which holds a pointer it does
// not own; copying it copies the pointer.
//
// BSTR: an automation string is UTF-16 text with an explicit length (it may hold
// any unit, also 0). It is represented by std::u16string; a null string of the
// classic interface and the empty string are the same value here. 8-bit text is
// converted in the process's ANSI code page (AnsiToBstr / BstrToAnsi).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovard/export.h"
#include "kovard/storage.h"  // HRESULT, S_OK, E_* codes

KOVARD_API_BEGIN
namespace kovard {

using VARTYPE = uint16_t;
using SCODE = int32_t;
using VARIANT_BOOL = int16_t;
using BSTR = std::u16string;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UI1 = 17,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

inline constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002u);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHr(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHr(0x80020003u);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHr(0x80020004u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHr(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHr(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = MakeHr(0x80020007u);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHr(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeHr(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHr(0x8002000Au);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHr(0x8002000Bu);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHr(0x8002000Eu);

// 8-bit text <-> automation string, in the ANSI code page.
BSTR AnsiToBstr(std::string_view ansi);
std::string BstrToAnsi(std::u16string_view bstr);

class SAFEARRAY;

// One automation value. A default VARIANT is VT_EMPTY.
class KOVARD_API VARIANT {
 public:
  VARIANT() noexcept;
  VARIANT(int16_t v) noexcept;  // VT_I2
  VARIANT(int32_t v) noexcept;  // VT_I4
  VARIANT(float v) noexcept;    // VT_R4
  VARIANT(double v) noexcept;   // VT_R8
  VARIANT(uint8_t v) noexcept;  // VT_UI1
  VARIANT(BSTR v);              // VT_BSTR
  VARIANT(SAFEARRAY array);     // VT_ARRAY | the array's element type
  VARIANT(bool) = delete;       // use Bool(): a bool would otherwise become VT_I4

  static VARIANT Null();
  static VARIANT Bool(bool v);  // VT_BOOL, VARIANT_TRUE or VARIANT_FALSE
  static VARIANT Error(SCODE code = DISP_E_PARAMNOTFOUND);  // default: an omitted argument
  static VARIANT FromAnsi(std::string_view ansi);           // VT_BSTR from 8-bit text
  // References (VT_BYREF): the target must outlive every copy of the value.
  static VARIANT ByRef(VARIANT* target);  // VT_BYREF | VT_VARIANT
  static VARIANT ByRef(int32_t* target);  // VT_BYREF | VT_I4
  static VARIANT ByRef(int16_t* target);  // VT_BYREF | VT_I2
  static VARIANT ByRef(double* target);   // VT_BYREF | VT_R8
  static VARIANT ByRef(BSTR* target);     // VT_BYREF | VT_BSTR

  VARIANT(const VARIANT& other);
  VARIANT(VARIANT&& other) noexcept;
  VARIANT& operator=(const VARIANT& other);
  VARIANT& operator=(VARIANT&& other) noexcept;
  ~VARIANT();

  // Back to VT_EMPTY, freeing what the value owns.
  void Clear() noexcept;

  VARTYPE vt() const { return vt_; }
  VARTYPE BaseType() const { return static_cast<VARTYPE>(vt_ & VT_TYPEMASK); }
  bool IsArray() const { return (vt_ & VT_ARRAY) != 0; }
  bool IsByRef() const { return (vt_ & VT_BYREF) != 0; }
  // VT_ERROR with DISP_E_PARAMNOTFOUND: what a client passes for an omitted
  // optional argument.
  bool IsOmitted() const { return vt_ == VT_ERROR && u_.scode == DISP_E_PARAMNOTFOUND; }

  // The content for the exact type named; 0, empty or null for any other type.
  int16_t iVal() const { return vt_ == VT_I2 ? u_.i2 : 0; }
  int32_t lVal() const { return vt_ == VT_I4 ? u_.i4 : 0; }
  float fltVal() const { return vt_ == VT_R4 ? u_.r4 : 0.0f; }
  double dblVal() const { return vt_ == VT_R8 ? u_.r8 : 0.0; }
  VARIANT_BOOL boolVal() const { return vt_ == VT_BOOL ? u_.b : VARIANT_FALSE; }
  uint8_t bVal() const { return vt_ == VT_UI1 ? u_.ui1 : 0; }
  SCODE scode() const { return vt_ == VT_ERROR ? u_.scode : 0; }
  const BSTR& bstrVal() const;
  std::string Ansi() const { return BstrToAnsi(bstrVal()); }  // VT_BSTR as 8-bit text
  const SAFEARRAY* parray() const { return IsArray() ? u_.array : nullptr; }
  SAFEARRAY* parray() { return IsArray() ? u_.array : nullptr; }
  VARIANT* pvarVal() const {
    return vt_ == (VT_BYREF | VT_VARIANT) ? static_cast<VARIANT*>(u_.ref) : nullptr;
  }
  int32_t* plVal() const {
    return vt_ == (VT_BYREF | VT_I4) ? static_cast<int32_t*>(u_.ref) : nullptr;
  }
  int16_t* piVal() const {
    return vt_ == (VT_BYREF | VT_I2) ? static_cast<int16_t*>(u_.ref) : nullptr;
  }
  double* pdblVal() const {
    return vt_ == (VT_BYREF | VT_R8) ? static_cast<double*>(u_.ref) : nullptr;
  }
  BSTR* pbstrVal() const {
    return vt_ == (VT_BYREF | VT_BSTR) ? static_cast<BSTR*>(u_.ref) : nullptr;
  }

  // The value a VT_BYREF | VT_VARIANT refers to (one step), else this value.
  const VARIANT& Deref() const;

  // Converts this value in place (see VariantChangeType); on failure it is unchanged.
  HRESULT ChangeType(VARTYPE vt);

  // Same type and same content (arrays element by element, references by target).
  bool operator==(const VARIANT& other) const;

 private:
  void CopyFrom(const VARIANT& other);
  void MoveFrom(VARIANT& other) noexcept;

  // 16 bytes: text and arrays live on the heap, owned by the value.
  VARTYPE vt_ = VT_EMPTY;
  union {
    int16_t i2;
    int32_t i4;
    float r4;
    double r8;
    VARIANT_BOOL b;
    uint8_t ui1;
    SCODE scode;
    void* ref;         // VT_BYREF: not owned
    BSTR* bstr;        // VT_BSTR: owned, never null
    SAFEARRAY* array;  // VT_ARRAY: owned, never null
  } u_{};
};

using COleVariant = VARIANT;

// Converts src to type vt as automation does and stores the result in *dest (which
// may be &src). A VT_BYREF source is read through its reference first.
// - VT_EMPTY becomes 0, "" or false; VT_NULL converts only to VT_NULL (and VT_EMPTY);
//   VT_ERROR only to VT_ERROR; arrays only to their own type.
// - Numbers (VT_I2, VT_I4, VT_R4, VT_R8, VT_UI1, VT_BOOL with true = -1) convert to
//   each other; reals round half to even; a value outside the target's range gives
//   DISP_E_OVERFLOW. Anything non-zero becomes VARIANT_TRUE.
// - Numbers become text in the C locale ("-12", "0.5", "1E+20"; reals with 15
//   significant digits, VT_R4 with 7; booleans "True"/"False"). Text becomes a number
//   when it is one in the C locale (surrounding blanks allowed), and a boolean when it
//   is "True"/"False" in any case or a number; else DISP_E_TYPEMISMATCH.
// - vt VT_VARIANT copies the value; a VT_BYREF target type is DISP_E_BADVARTYPE.
// Unsupported types give DISP_E_BADVARTYPE; other mismatches DISP_E_TYPEMISMATCH.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT& src, VARTYPE vt);

// A safe array holds at most this many elements; larger requests fail with
// E_OUTOFMEMORY without allocating.
inline constexpr uint32_t kSafeArrayMaxElements = 1u << 25;

// A one-dimensional array with a lower bound. Element types: VT_VARIANT, VT_I2,
// VT_I4, VT_R4, VT_R8, VT_BOOL, VT_BSTR, VT_UI1, VT_ERROR. Every element is kept as a
// VARIANT of the element type (VT_VARIANT elements: any value).
class KOVARD_API SAFEARRAY {
 public:
  SAFEARRAY() = default;  // empty, VT_VARIANT elements, lower bound 0

  // (Re)creates the array with count elements of type vt (VT_EMPTY values in a
  // VT_VARIANT array, zero / empty values otherwise). E_INVALIDARG for another
  // element type or when the upper bound would not fit in 32 bits; E_OUTOFMEMORY
  // above kSafeArrayMaxElements. On failure the array is unchanged.
  HRESULT Create(VARTYPE vt, uint32_t count, int32_t lowerBound = 0);
  // Keeps the first elements and the lower bound; new elements as in Create.
  HRESULT Resize(uint32_t count);

  VARTYPE ElementType() const { return vt_; }
  uint32_t Count() const { return static_cast<uint32_t>(elements_.size()); }
  int32_t LowerBound() const { return lower_; }
  // LowerBound() + Count() - 1 (LowerBound() - 1 for an empty array).
  int32_t UpperBound() const;

  // The element at index (lower bound based); null outside the bounds.
  const VARIANT* At(int32_t index) const;
  // Copies the element at index to *out; DISP_E_BADINDEX outside the bounds.
  HRESULT GetElement(int32_t index, VARIANT* out) const;
  // Stores value (converted to the element type) at index; DISP_E_BADINDEX outside
  // the bounds, or the conversion's failure.
  HRESULT PutElement(int32_t index, const VARIANT& value);

  bool operator==(const SAFEARRAY& other) const;

 private:
  bool Slot(int32_t index, size_t* slot) const;

  VARTYPE vt_ = VT_VARIANT;
  int32_t lower_ = 0;
  std::vector<VARIANT> elements_;
};

// Builds and reads safe arrays in the manner of the framework class of that name:
// create, fill, then Detach the result into a VARIANT.
class KOVARD_API COleSafeArray {
 public:
  COleSafeArray() = default;

  HRESULT CreateOneDim(VARTYPE vtElement, uint32_t elements, int32_t lowerBound = 0) {
    return array_.Create(vtElement, elements, lowerBound);
  }
  HRESULT ResizeOneDim(uint32_t elements) { return array_.Resize(elements); }
  uint32_t GetOneDimSize() const { return array_.Count(); }
  int32_t GetLBound() const { return array_.LowerBound(); }
  int32_t GetUBound() const { return array_.UpperBound(); }
  VARTYPE GetElementType() const { return array_.ElementType(); }
  HRESULT PutElement(int32_t index, const VARIANT& value) {
    return array_.PutElement(index, value);
  }
  HRESULT GetElement(int32_t index, VARIANT* out) const { return array_.GetElement(index, out); }

  // Copies the array held by value (following a VT_BYREF | VT_VARIANT once);
  // DISP_E_TYPEMISMATCH when it holds no array (this array is then unchanged).
  HRESULT Attach(const VARIANT& value);
  // Moves the array into a VARIANT (VT_ARRAY | element type); this array is left
  // empty with VT_VARIANT elements.
  VARIANT Detach();

  const SAFEARRAY& Array() const { return array_; }

 private:
  SAFEARRAY array_;
};

}  // namespace kovard
KOVARD_API_END
