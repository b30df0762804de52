// The automation half of _kovard: a dispatch object called as a script calls it.
//
// Python values become VARIANTs (bool VT_BOOL, int VT_I4, float VT_R8, str VT_BSTR,
// None VT_EMPTY, list and tuple a safe array of VARIANTs) and results come back as
// Python values (VT_EMPTY and VT_NULL None, arrays tuples, numbers, text, bool).
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bindings.h"
#include "kovard/auto_kvb_access.h"
#include "kovard/dispatch.h"
#include "kovard/variant.h"

namespace py = pybind11;

namespace kovard::python {

namespace {

// Lists nested deeper than this are refused (a list that holds itself would
// otherwise never end).
constexpr int kMaxNesting = 32;

VARIANT ToVariant(const py::handle& value, int depth) {
  if (value.is_none()) return VARIANT();
  if (py::isinstance<py::bool_>(value)) return VARIANT::Bool(value.cast<bool>());
  if (py::isinstance<py::int_>(value) ||
      (!py::isinstance<py::float_>(value) && PyIndex_Check(value.ptr()))) {
    const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
      throw py::value_error("the integer " + py::str(value).cast<std::string>() +
                            " does not fit an automation argument (32 bits)");
    }
    return VARIANT(static_cast<int32_t>(v));
  }
  if (py::isinstance<py::float_>(value)) return VARIANT(value.cast<double>());
  if (py::isinstance<py::str>(value)) return VARIANT(value.cast<BSTR>());
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    if (depth >= kMaxNesting)
      throw py::value_error("lists nest too deeply for an automation argument");
    const py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    const size_t n = items.size();
    if (n > kSafeArrayMaxElements) throw py::value_error("too many elements for a safe array");
    COleSafeArray array;
    if (FAILED(array.CreateOneDim(VT_VARIANT, static_cast<uint32_t>(n)))) throw std::bad_alloc();
    for (size_t i = 0; i < n; ++i) {
      array.PutElement(static_cast<int32_t>(i), ToVariant(items[i], depth + 1));
    }
    return array.Detach();
  }
  throw py::type_error("a " + py::str(py::type::of(value).attr("__name__")).cast<std::string>() +
                       " cannot be passed to an automation method");
}

py::object FromVariant(const VARIANT& in, int depth) {
  const VARIANT& v = in.Deref();
  if (v.IsArray()) {
    const SAFEARRAY* array = v.parray();
    py::tuple out(array->Count());
    for (uint32_t i = 0; i < array->Count(); ++i) {
      const VARIANT* element = array->At(array->LowerBound() + static_cast<int32_t>(i));
      out[i] = element && depth < kMaxNesting ? FromVariant(*element, depth + 1) : py::none();
    }
    return out;
  }
  switch (v.vt()) {
    case VT_I2: return py::int_(v.iVal());
    case VT_I4: return py::int_(v.lVal());
    case VT_UI1: return py::int_(v.bVal());
    case VT_R4: return py::float_(v.fltVal());
    case VT_R8: return py::float_(v.dblVal());
    case VT_BOOL: return py::bool_(v.boolVal() != VARIANT_FALSE);
    case VT_BSTR: return py::cast(v.bstrVal());
    case VT_ERROR: return py::int_(v.scode());
    default: return py::none();  // VT_EMPTY, VT_NULL and what a script cannot hold
  }
}

// A typed column as the tuple of Python numbers that the VARIANTs of its elements give.
template <class T>
py::object Tuple(const std::vector<T>& values) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(values.size()));
  if (!tuple) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(tuple);
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = nullptr;
    if constexpr (std::is_same_v<T, double>) {
      item = PyFloat_FromDouble(values[i]);
    } else {
      item = PyLong_FromLong(static_cast<long>(values[i]));
    }
    if (!item) throw py::error_already_set();
    PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

// A numpy array of count values of a typed column's kind; none for other kinds or
// when numpy cannot make it (the read then fails as out of memory).
py::object NewColumnArray(AutoKvbColumn::Kind kind, size_t count) {
  using Kind = AutoKvbColumn::Kind;
  const auto n = static_cast<py::ssize_t>(count);
  try {
    switch (kind) {
      case Kind::kReal: return py::array_t<double>(n);
      case Kind::kInteger: return py::array_t<int32_t>(n);
      case Kind::kByte: return py::array_t<uint8_t>(n);
      default: return py::none();
    }
  } catch (const py::error_already_set&) {
    return py::none();
  }
}

// One automation object, holding one reference.
class DispatchObject {
 public:
  explicit DispatchObject(IDispatch* disp) : disp_(disp) {}  // takes the reference
  ~DispatchObject() {
    if (disp_) disp_->Release();
  }
  DispatchObject(const DispatchObject&) = delete;
  DispatchObject& operator=(const DispatchObject&) = delete;

  // The DISPID of a method name in any letter case; None when there is no such method.
  py::object Lookup(const std::u16string& name) {
    const char16_t* names[] = {name.c_str()};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(Disp()->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return py::none();
    return py::int_(id);
  }

  // Calls method id with the arguments first to last. Returns (hresult, result,
  // position of the failing argument or None, description of an exception).
  py::tuple Invoke(DISPID id, const py::sequence& args) {
    std::vector<VARIANT> in;
    in.reserve(args.size());
    for (const auto& a : args) in.push_back(ToVariant(a, 0));
    VARIANT result;
    uint32_t argErr = UINT32_MAX;
    EXCEPINFO info;
    const HRESULT hr = CallMethod(Disp(), id, std::move(in), &result, &argErr, &info);
    py::object position = argErr == UINT32_MAX ? py::object(py::none()) : py::int_(argErr);
    return py::make_tuple(static_cast<uint32_t>(hr), FromVariant(result, 0), position,
                          py::cast(info.bstrDescription));
  }

  // ReadData (imag: ReadImagData) of the automation reader without one VARIANT a
  // sample: (True, result) with a numpy array (array) or the tuple invoke gives, or
  // (False, None) when this is no automation reader or the arguments are not the
  // plain ones (int handle, str task and channel, at most three more), which invoke
  // then converts as for any method.
  py::tuple ReadColumn(const py::sequence& args, bool imag, bool array) {
    auto* reader = dynamic_cast<CAutoKVBAccess*>(Disp());
    const size_t n = args.size();
    if (!reader || n < 3 || n > 6 || !py::isinstance<py::int_>(args[0]) ||
        py::isinstance<py::bool_>(args[0]) || !py::isinstance<py::str>(args[1]) ||
        !py::isinstance<py::str>(args[2]))
      return py::make_tuple(false, py::none());
    const auto handle = args[0].cast<long long>();
    if (handle < INT32_MIN || handle > INT32_MAX) return py::make_tuple(false, py::none());
    VARIANT optional[3] = {VARIANT::Error(DISP_E_PARAMNOTFOUND),
                           VARIANT::Error(DISP_E_PARAMNOTFOUND),
                           VARIANT::Error(DISP_E_PARAMNOTFOUND)};
    for (size_t i = 3; i < n; ++i) optional[i - 3] = ToVariant(args[i], 0);
    AutoKvbColumn column;
    // Arrays are made by numpy and read into where they lie: no copy of the samples.
    py::object placed = py::none();
    if (array) {
      column.place = [&placed](AutoKvbColumn::Kind kind, size_t count) -> void* {
        placed = NewColumnArray(kind, count);
        if (placed.is_none()) return nullptr;
        return py::reinterpret_borrow<py::array>(placed).mutable_data();
      };
    }
    reader->ReadColumn(static_cast<int32_t>(handle), ToVariant(args[1], 0).Ansi(),
                       ToVariant(args[2], 0).Ansi(), optional[0], optional[1], optional[2], imag,
                       &column);
    using Kind = AutoKvbColumn::Kind;
    switch (column.kind) {
      case Kind::kEmpty: return py::make_tuple(true, py::none());
      case Kind::kReal: return py::make_tuple(true, array ? placed : Tuple(column.reals));
      case Kind::kInteger: return py::make_tuple(true, array ? placed : Tuple(column.integers));
      case Kind::kByte: return py::make_tuple(true, array ? placed : Tuple(column.bytes));
      case Kind::kVariants: break;
    }
    py::tuple out(column.variants.size());
    for (size_t i = 0; i < column.variants.size(); ++i) out[i] = FromVariant(column.variants[i], 1);
    return py::make_tuple(true, std::move(out));
  }

  void Release() {
    if (disp_) disp_->Release();
    disp_ = nullptr;
  }

 private:
  IDispatch* Disp() const {
    if (!disp_) throw py::value_error("the automation object has been released");
    return disp_;
  }

  IDispatch* disp_;
};

bool SameProgID(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A class served in this process (its factory registered here) comes first; then
// the library's creation by ProgID (registration file, then its own classes).
std::unique_ptr<DispatchObject> Create(const std::string& progId) {
  IDispatch* disp = nullptr;
  HRESULT hr = REGDB_E_CLASSNOTREG;
  for (COleObjectFactory* f : COleObjectFactory::Factories()) {
    if (f->IsRegistered() && SameProgID(f->GetProgID(), progId)) {
      hr = f->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&disp));
      break;
    }
  }
  if (hr == REGDB_E_CLASSNOTREG) hr = CreateObjectByProgID(progId, &disp);
  if (FAILED(hr) || !disp) {
    std::string what =
        hr == REGDB_E_CLASSNOTREG ? "class not registered" : "the object could not be made";
    throw py::value_error("cannot create \"" + progId + "\": " + what + " (0x" +
                          [](uint32_t v) {
                            char buf[9];
                            std::snprintf(buf, sizeof buf, "%08X", v);
                            return std::string(buf);
                          }(static_cast<uint32_t>(hr)) +
                          ")");
  }
  return std::make_unique<DispatchObject>(disp);
}

}  // namespace

void BindDispatch(py::module_& m) {
  py::class_<DispatchObject>(m, "DispatchObject", "An automation object called by DISPID.")
      .def(py::init(&Create), py::arg("progid"))
      .def("lookup", &DispatchObject::Lookup, py::arg("name"))
      .def("invoke", &DispatchObject::Invoke, py::arg("dispid"), py::arg("args"))
      .def("read_column", &DispatchObject::ReadColumn, py::arg("args"), py::arg("imag"),
           py::arg("array"))
      .def("release", &DispatchObject::Release);
}

}  // namespace kovard::python
