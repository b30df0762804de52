// _kovard_testing: helpers of the package's tests (not installed).
//
// write(path, simulations) records simulations with the recording API, as the
// simulator's recording component does; the Python tests describe their fixtures
// as data and compare what the reader returns with it. The automation class
// "Kovard.TestEcho" reports how arguments arrive and returns values of every
// automation type.
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kovard/chanvia.h"
#include "kovard/dispatch.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvb_types.h"
#include "kovard/kvbase.h"
#include "kovard/variant.h"

namespace py = pybind11;

namespace kovard::testing {

namespace {

// The descriptions of the composite channels the tests record: a record
// (a: real, b: complex, k: integer), an array of 2 x 2 reals.
std::unique_ptr<CQXChannel> Description(int32_t type) {
  auto leaf = [](EQXDataTypes t, const char* name) {
    auto* c = new CQXChannel(t);
    c->SetName(name);
    return c;
  };
  if (type == kKVBTypeRecord) {
    auto record = std::make_unique<CQXChannel>(eQXRecord);
    record->AddChannel(leaf(eQXReal, "a"));
    record->AddChannel(leaf(eQXComplex, "b"));
    record->AddChannel(leaf(eQXInteger, "k"));
    return record;
  }
  auto array = std::make_unique<CQXChannel>(eQXArray);
  array->SetArrayDims({2, 2});
  array->SetElementChannel(leaf(eQXReal, "e"));
  for (int r = 0; r < 2; ++r) {
    auto* row = leaf(eQXArray, "row");
    row->SetArrayDims({2});
    row->SetElementChannel(leaf(eQXReal, "e"));
    for (int c = 0; c < 2; ++c) row->AddChannel(leaf(eQXReal, "e"));
    array->AddChannel(row);
  }
  return array;
}

// Sets the leaves of a composite sample from nested Python values, depth-first.
void SetLeaves(CQXChannel& c, const py::handle& v, int32_t& leaf) {
  if (py::isinstance<py::sequence>(v)) {
    for (const auto& item : py::reinterpret_borrow<py::sequence>(v)) SetLeaves(c, item, leaf);
    return;
  }
  const int32_t i = leaf++;
  if (py::isinstance<py::int_>(v) && c.SetIntegerValueAt(i, v.cast<int32_t>())) return;
  const auto z = v.cast<std::complex<double>>();
  c.SetRealPartValueAt(i, z.real());
  c.SetImaginaryPartValueAt(i, z.imag());
}

// One sample of a channel in the dense form the tests give it.
void StoreSample(CKVBStreamDataSet& set, int32_t type, const py::handle& v, int32_t index,
                 bool reduce, CQXChannel* description) {
  switch (type) {
    case kKVBTypeArray:
    case kKVBTypeRecord: {
      int32_t leaf = 0;
      SetLeaves(*description, v, leaf);
      set.Set(description, index);
      break;
    }
    case kKVBTypeReal: set.Set(v.cast<double>(), index); break;
    case kKVBTypeComplex: {
      const auto z = v.cast<std::complex<double>>();
      set.Set(z.real(), z.imag(), index);
      break;
    }
    case kKVBTypeEnum:
    case kKVBTypeInteger: set.Set(v.cast<int>(), index); break;
    case kKVBTypeChar: set.Set(static_cast<char>(v.cast<int>()), index); break;
    default: throw std::invalid_argument("data type " + std::to_string(type) + " is not written here");
  }
  if (!(reduce ? set.Store_Reduce() : set.Store())) throw std::runtime_error("sample not stored");
}

// simulations: dicts with task_type, task, analysis_type, run, base, parameters
// ({name: value}) and channels ([(name, unit, info, data type, values, reduce)], an
// enumeration optionally followed by its meanings [(value, text)]).
void Write(const std::string& path, const py::list& simulations) {
  // An existing file is written to, never replaced.
  KVBOpenRefusal why;
  CKVBase* db = OpenVorandelDataBase(path.c_str(), &why);
  if (!db) db = CreateNewVorandelDataBase(path.c_str());
  if (!db) throw std::runtime_error("cannot write " + path + ": " + DescribeOpenRefusal(why));
  try {
    for (const auto& item : simulations) {
      const py::dict sim = py::reinterpret_borrow<py::dict>(item);
      const auto taskType = sim["task_type"].cast<int32_t>();
      const auto task = sim["task"].cast<std::string>();
      const auto run = sim["run"].cast<int32_t>();
      CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(
          taskType, "", task, sim["analysis_type"].cast<int32_t>(), run,
          sim["base"].cast<std::string>());
      if (!table) throw std::runtime_error("simulation not added");
      if (sim.contains("parameters")) {
        std::string name;
        GenerateExpDataTableName(name, CKVBStreamExp::GetTaskTypeName(taskType), task, run);
        CKVBStreamExpData* params = db->OpenStreamExpData(name.c_str(), 0);
        if (!params) throw std::runtime_error("no parameter table");
        int32_t id = 0;
        for (const auto& [k, v] : py::reinterpret_borrow<py::dict>(sim["parameters"])) {
          params->ReInitValues();
          params->SetName(k.cast<std::string>().c_str());
          params->SetVal(v.cast<double>());
          params->SetType(0);
          params->SetID(++id);
          params->Store();
        }
      }
      for (const auto& c : py::reinterpret_borrow<py::list>(sim["channels"])) {
        const py::tuple ch = py::reinterpret_borrow<py::tuple>(c);
        const auto type = ch[3].cast<int32_t>();
        const auto name = ch[0].cast<std::string>();
        const auto unit = ch[1].cast<std::string>();
        const auto info = ch[2].cast<std::string>();
        CKVBStreamDataSet* set = nullptr;
        std::unique_ptr<CQXChannel> description;
        if (type == kKVBTypeFree) {  // a free channel: value size 8, no samples
          set = db->USER_AddChannel(table, name, unit, info, type, 8);
        } else if (HasKVBDescription(type)) {
          description = type == kKVBTypeEnum ? std::make_unique<CQXChannel>(eQXEnum) : Description(type);
          if (type == kKVBTypeEnum && ch.size() > 6) {  // the meanings of an enumeration: [(value, text)]
            for (const auto& m : py::reinterpret_borrow<py::sequence>(ch[6])) {
              const py::tuple meaning = py::reinterpret_borrow<py::tuple>(m);
              description->AddEnumMeaning(
                  new CQXEnumMeaning(meaning[0].cast<int32_t>(), meaning[1].cast<std::string>()));
            }
          }
          set = db->USER_AddChannel(table, name, unit, info, type, description.get());
        } else {
          set = db->USER_AddChannel(table, name, unit, info, type);
        }
        if (!set) throw std::runtime_error("channel not added");
        int32_t index = 0;
        for (const auto& v : py::reinterpret_borrow<py::sequence>(ch[4])) {
          StoreSample(*set, type, v, ++index, ch[5].cast<bool>(), description.get());
        }
      }
      if (!db->Flush(0)) throw std::runtime_error("flush failed");
    }
  } catch (...) {
    CloseVorandelDataBase(db);
    throw;
  }
  if (!CloseVorandelDataBase(db))
    throw std::runtime_error(path + ": not all of it was saved: " + DescribeKVBError(GetLastKVBError()));
}

constexpr IID kEchoIid = {0x7E57EC40, 0x0001, 0x4B1D, {0x9A, 0x11, 0, 0, 0, 0, 0, 1}};
constexpr CLSID kEchoClsid = {0x7E57EC40, 0x0002, 0x4B1D, {0x9A, 0x11, 0, 0, 0, 0, 0, 2}};

// "I4:5", "BSTR:text", "ARRAY(I4:1,EMPTY)"; by reference "REF(...)".
std::string Describe(const VARIANT& v) {
  if (v.IsByRef()) return "REF(" + Describe(v.Deref()) + ")";
  if (v.IsArray()) {
    std::string s = "ARRAY(";
    const SAFEARRAY* a = v.parray();
    for (uint32_t i = 0; i < a->Count(); ++i) {
      if (i) s += ",";
      s += Describe(*a->At(a->LowerBound() + static_cast<int32_t>(i)));
    }
    return s + ")";
  }
  switch (v.vt()) {
    case VT_EMPTY: return "EMPTY";
    case VT_I4: return "I4:" + std::to_string(v.lVal());
    case VT_R8: return "R8:" + std::to_string(v.dblVal());
    case VT_BSTR: return "BSTR:" + v.Ansi();
    case VT_BOOL: return std::string("BOOL:") + (v.boolVal() ? "true" : "false");
    case VT_ERROR: return v.IsOmitted() ? "OMITTED" : "ERROR";
    default: return "VT" + std::to_string(v.vt());
  }
}

VARIANT Array(std::vector<VARIANT> items) {
  COleSafeArray a;
  a.CreateOneDim(VT_VARIANT, static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) a.PutElement(static_cast<int32_t>(i), items[i]);
  return a.Detach();
}

class CEcho : public CDispatchObject {
 public:
  CEcho()
      : CDispatchObject(
            kEchoIid,
            {
                {"Describe", 1, VT_BSTR, {VT_VARIANT}, 0,
                 [](const CDispArgs& a) { return VARIANT::FromAnsi(Describe(a[0])); }},
                {"Echo", 2, VT_VARIANT, {VT_VARIANT}, 0, [](const CDispArgs& a) { return a[0]; }},
                {"Optional", 3, VT_BSTR, {VT_I4, VT_VARIANT, VT_VARIANT}, 2,
                 [](const CDispArgs& a) {
                   return VARIANT::FromAnsi(Describe(a[0]) + "|" + Describe(a[1]) + "|" +
                                            Describe(a[2]));
                 }},
                {"Fail", 4, VT_I4, {}, 0,
                 [](const CDispArgs&) -> VARIANT { throw std::runtime_error("it failed here"); }},
                // Values a script cannot pass but may receive.
                {"Sample", 5, VT_VARIANT, {}, 0,
                 [](const CDispArgs&) {
                   return Array({VARIANT(int16_t{-3}), VARIANT(uint8_t{200}), VARIANT(1.5f),
                                 VARIANT::Null(), VARIANT(), VARIANT::Bool(false),
                                 Array({VARIANT::FromAnsi("in"), VARIANT(int32_t{7})})});
                 }},
                {"Twice", 6, VT_R8, {VT_R8}, 0,
                 [](const CDispArgs& a) { return VARIANT(2 * a.R8(0)); }},
            }) {}

 private:
  ~CEcho() override = default;
};

COleObjectFactory& EchoFactory() {
  static COleObjectFactory factory(kEchoClsid, "CEcho", true, "Kovard.TestEcho",
                                   []() -> IUnknown* { return new CEcho; });
  return factory;
}

}  // namespace

}  // namespace kovard::testing

PYBIND11_MODULE(_kovard_testing, m) {
  using namespace kovard::testing;
  m.def("write", &Write, py::arg("path"), py::arg("simulations"));
  m.def("live_objects", &kovard::LiveObjectCount);
  EchoFactory().Register();
}
