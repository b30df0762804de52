/*
 * Implements the tagged value and the one-dimensional array used for automation, plus text
 * conversion between 8-bit and UTF-16. The type tag decides how a value's union is read and what
 * it owns: strings and arrays sit on the heap and belong to the value, while by-reference values
 * only borrow a pointer. Copying, moving and destruction rest on Clear, CopyFrom and MoveFrom,
 * which keep tag and union in step. Arrays hold full values as elements and convert them on the
 * way in.
 */
#include "kovard/variant.h"

#include <new>
#include <utility>

#include "platform/text/codepage.h"

namespace kovard {

BSTR AnsiToBstr(std::string_view ansi) { return text::AnsiToUtf16(ansi); }

std::string BstrToAnsi(std::u16string_view bstr) { return text::Utf16ToAnsi(bstr); }

// ---- VARIANT ----

static_assert(sizeof(VARIANT) == 16, "arrays of values are held by the million");

VARIANT::VARIANT() noexcept = default;
VARIANT::VARIANT(int16_t v) noexcept : vt_(VT_I2) { u_.i2 = v; }
VARIANT::VARIANT(int32_t v) noexcept : vt_(VT_I4) { u_.i4 = v; }
VARIANT::VARIANT(float v) noexcept : vt_(VT_R4) { u_.r4 = v; }
VARIANT::VARIANT(double v) noexcept : vt_(VT_R8) { u_.r8 = v; }
VARIANT::VARIANT(uint8_t v) noexcept : vt_(VT_UI1) { u_.ui1 = v; }
// The text sits behind a pointer so that the union fits the 16-byte size asserted above; Clear
// deletes it.
VARIANT::VARIANT(BSTR v) : vt_(VT_BSTR) { u_.bstr = new BSTR(std::move(v)); }
VARIANT::VARIANT(SAFEARRAY array) : vt_(static_cast<VARTYPE>(VT_ARRAY | array.ElementType())) {
  u_.array = new SAFEARRAY(std::move(array));
}

VARIANT VARIANT::Null() {
  VARIANT v;
  v.vt_ = VT_NULL;
  return v;
}

VARIANT VARIANT::Bool(bool b) {
  VARIANT v;
  v.vt_ = VT_BOOL;
  v.u_.b = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

VARIANT VARIANT::Error(SCODE code) {
  VARIANT v;
  v.vt_ = VT_ERROR;
  v.u_.scode = code;
  return v;
}

VARIANT VARIANT::FromAnsi(std::string_view ansi) { return VARIANT(AnsiToBstr(ansi)); }

// Stores the address without taking ownership, so the target must outlive this value and the
// copies made of it.
VARIANT VARIANT::ByRef(VARIANT* target) {
  VARIANT v;
  v.vt_ = VT_BYREF | VT_VARIANT;
  v.u_.ref = target;
  return v;
}

VARIANT VARIANT::ByRef(int32_t* target) {
  VARIANT v;
  v.vt_ = VT_BYREF | VT_I4;
  v.u_.ref = target;
  return v;
}

VARIANT VARIANT::ByRef(int16_t* target) {
  VARIANT v;
  v.vt_ = VT_BYREF | VT_I2;
  v.u_.ref = target;
  return v;
}

VARIANT VARIANT::ByRef(double* target) {
  VARIANT v;
  v.vt_ = VT_BYREF | VT_R8;
  v.u_.ref = target;
  return v;
}

VARIANT VARIANT::ByRef(BSTR* target) {
  VARIANT v;
  v.vt_ = VT_BYREF | VT_BSTR;
  v.u_.ref = target;
  return v;
}

VARIANT::VARIANT(const VARIANT& other) { CopyFrom(other); }

VARIANT::VARIANT(VARIANT&& other) noexcept { MoveFrom(other); }

VARIANT& VARIANT::operator=(const VARIANT& other) {
  if (this != &other) {
    // Copying first also matters when other is an element of this value's own array, which Clear
    // deletes.
    VARIANT copy(other);  // a throwing copy leaves this value as it was
    Clear();
    MoveFrom(copy);
  }
  return *this;
}

VARIANT& VARIANT::operator=(VARIANT&& other) noexcept {
  if (this != &other) {
    Clear();
    MoveFrom(other);
  }
  return *this;
}

VARIANT::~VARIANT() { Clear(); }

void VARIANT::Clear() noexcept {
  if (vt_ == VT_BSTR) {
    delete u_.bstr;
  } else if (IsArray()) {
    delete u_.array;
  }
  vt_ = VT_EMPTY;
  u_ = {};
}

// Called on an empty value only.
void VARIANT::CopyFrom(const VARIANT& other) {
  // For a string or array this briefly holds the other value's pointer, until an owned copy
  // replaces it. The tag is set last, so if new throws, this value still counts as empty and does
  // not delete what it does not own.
  u_ = other.u_;
  if (other.vt_ == VT_BSTR) {
    u_.bstr = new BSTR(*other.u_.bstr);
  } else if (other.IsArray()) {
    u_.array = new SAFEARRAY(*other.u_.array);
  }
  vt_ = other.vt_;
}

// Called on an empty value only.
void VARIANT::MoveFrom(VARIANT& other) noexcept {
  vt_ = other.vt_;
  u_ = other.u_;
  other.vt_ = VT_EMPTY;
  other.u_ = {};
}

// For other types this refers to a shared empty string, so callers need no type check first. A
// by-reference string has a different tag and reads as empty too.
const BSTR& VARIANT::bstrVal() const {
  static const BSTR kEmpty;
  return vt_ == VT_BSTR ? *u_.bstr : kEmpty;
}

const VARIANT& VARIANT::Deref() const {
  const VARIANT* target = pvarVal();
  return target != nullptr ? *target : *this;
}

HRESULT VARIANT::ChangeType(VARTYPE vt) { return VariantChangeType(this, *this, vt); }

// Compares without conversion, so 5 as VT_I2 differs from 5 as VT_I4. By-reference values are
// equal when they hold the same address, whatever the targets contain, and a floating-point NaN is
// unequal even to itself.
bool VARIANT::operator==(const VARIANT& other) const {
  if (vt_ != other.vt_) return false;
  if (IsArray()) return *u_.array == *other.u_.array;
  if (IsByRef()) return u_.ref == other.u_.ref;
  switch (vt_) {
    case VT_I2: return u_.i2 == other.u_.i2;
    case VT_I4: return u_.i4 == other.u_.i4;
    case VT_R4: return u_.r4 == other.u_.r4;
    case VT_R8: return u_.r8 == other.u_.r8;
    case VT_BOOL: return u_.b == other.u_.b;
    case VT_UI1: return u_.ui1 == other.u_.ui1;
    case VT_ERROR: return u_.scode == other.u_.scode;
    case VT_BSTR: return *u_.bstr == *other.u_.bstr;
    default: return true;  // VT_EMPTY, VT_NULL
  }
}

// ---- SAFEARRAY ----

namespace {

bool IsElementType(VARTYPE vt) {
  switch (vt) {
    case VT_VARIANT:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_BSTR:
    case VT_UI1:
    case VT_ERROR: return true;
    default: return false;
  }
}

// The value a new element of type vt starts with.
VARIANT InitialElement(VARTYPE vt) {
  switch (vt) {
    case VT_I2: return VARIANT(int16_t{0});
    case VT_I4: return VARIANT(int32_t{0});
    case VT_R4: return VARIANT(0.0f);
    case VT_R8: return VARIANT(0.0);
    case VT_BOOL: return VARIANT::Bool(false);
    case VT_BSTR: return VARIANT(BSTR());
    case VT_UI1: return VARIANT(uint8_t{0});
    case VT_ERROR: return VARIANT::Error(0);
    default: return VARIANT();
  }
}

// The upper bound lower + count - 1 must be a 32-bit value.
bool BoundsFit(int32_t lower, uint32_t count) {
  // Computed in 64 bits because the sum can overflow 32: lower bound 2147483647 admits one
  // element, but a second would need index 2147483648.
  return static_cast<int64_t>(lower) + static_cast<int64_t>(count) - 1 <= INT32_MAX;
}

}  // namespace

HRESULT SAFEARRAY::Create(VARTYPE vt, uint32_t count, int32_t lowerBound) {
  if (!IsElementType(vt) || !BoundsFit(lowerBound, count)) return E_INVALIDARG;
  if (count > kSafeArrayMaxElements) return E_OUTOFMEMORY;
  try {
    // Built aside, so a failed allocation leaves the old elements, type and lower bound in place.
    std::vector<VARIANT> elements(count, InitialElement(vt));
    elements_ = std::move(elements);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  vt_ = vt;
  lower_ = lowerBound;
  return S_OK;
}

HRESULT SAFEARRAY::Resize(uint32_t count) {
  if (!BoundsFit(lower_, count)) return E_INVALIDARG;
  if (count > kSafeArrayMaxElements) return E_OUTOFMEMORY;
  try {
    elements_.resize(count, InitialElement(vt_));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

int32_t SAFEARRAY::UpperBound() const {
  return static_cast<int32_t>(static_cast<int64_t>(lower_) +
                              static_cast<int64_t>(elements_.size()) - 1);
}

bool SAFEARRAY::Slot(int32_t index, size_t* slot) const {
  // With lower bound 5 and three elements, indexes 5 to 7 give slots 0 to 2 and 8 is refused. The
  // subtraction is done in 64 bits because it can overflow 32.
  const int64_t offset = static_cast<int64_t>(index) - lower_;
  if (offset < 0 || offset >= static_cast<int64_t>(elements_.size())) return false;
  *slot = static_cast<size_t>(offset);
  return true;
}

const VARIANT* SAFEARRAY::At(int32_t index) const {
  size_t slot = 0;
  return Slot(index, &slot) ? &elements_[slot] : nullptr;
}

HRESULT SAFEARRAY::GetElement(int32_t index, VARIANT* out) const {
  if (out == nullptr) return E_POINTER;
  const VARIANT* element = At(index);
  if (element == nullptr) return DISP_E_BADINDEX;
  *out = *element;
  return S_OK;
}

HRESULT SAFEARRAY::PutElement(int32_t index, const VARIANT& value) {
  size_t slot = 0;
  if (!Slot(index, &slot)) return DISP_E_BADINDEX;
  if (vt_ == VT_VARIANT) {
    elements_[slot] = value;
    return S_OK;
  }
  VARIANT converted;
  // Converted into a local first, so a failed conversion leaves the slot as it was.
  const HRESULT hr = VariantChangeType(&converted, value, vt_);
  if (SUCCEEDED(hr)) elements_[slot] = std::move(converted);
  return hr;
}

bool SAFEARRAY::operator==(const SAFEARRAY& other) const {
  return vt_ == other.vt_ && lower_ == other.lower_ && elements_ == other.elements_;
}

// ---- COleSafeArray ----

HRESULT COleSafeArray::Attach(const VARIANT& value) {
  // Takes an array held directly or through one reference, and copies it, leaving the caller's
  // value untouched.
  const SAFEARRAY* array = value.Deref().parray();
  if (array == nullptr) return DISP_E_TYPEMISMATCH;
  array_ = *array;
  return S_OK;
}

VARIANT COleSafeArray::Detach() {
  VARIANT result(std::move(array_));
  // A moved-from array may keep its type and bound, so a fresh one takes its place.
  array_ = SAFEARRAY();
  return result;
}

}  // namespace kovard
