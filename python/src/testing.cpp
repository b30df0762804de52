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
  // Only the order of nested values counts, as field names are not looked up: a record is given as
  // [1.5, 2+3j, 7] for a, b, k, and [[1, 2], [3, 4]] fills leaves 0 to 3 row by row.
  if (py::isinstance<py::sequence>(v)) {
    for (const auto& item : py::reinterpret_borrow<py::sequence>(v)) SetLeaves(c, item, leaf);
    return;
  }
  // The counter is shared by reference through the recursion and advanced before any write, so
  // each scalar uses up exactly one leaf whichever branch stores it.
  const int32_t i = leaf++;
  // A Python int is first offered as an integer. If the leaf refuses it, the value goes on as a
  // complex number, so 3 reaches a real leaf as 3.0 with imaginary part 0. An int outside 32 bits
  // makes the cast throw.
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
    default:
      throw std::invalid_argument("data type " + std::to_string(type) + " is not written here");
  }
  if (!(reduce ? set.Store_Reduce() : set.Store())) throw std::runtime_error("sample not stored");
}

// A database written by the tests, open for writing until Close: Record adds
// simulations, Append adds samples to the channels of the last one, as a recording
// in progress does. simulations: dicts with task_type, task, analysis_type, run,
// base, parameters ({name: value}) and channels ([(name, unit, info, data type,
// values, reduce)], an enumeration optionally followed by its meanings
// [(value, text)]). An existing file is written to, never replaced.
class Writer {
 public:
  explicit Writer(const std::string& path) : path_(path) {
    KvbOpenRefusal why;
    db_ = OpenVorandelDataBase(path.c_str(), &why);
    if (!db_) db_ = CreateNewVorandelDataBase(path.c_str());
    if (!db_) throw std::runtime_error("cannot write " + path + ": " + DescribeOpenRefusal(why));
  }
  ~Writer() {
    if (db_) CloseVorandelDataBase(db_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Record(const py::list& simulations) {
    for (const auto& item : simulations) {
      const py::dict sim = py::reinterpret_borrow<py::dict>(item);
      const auto taskType = sim["task_type"].cast<int32_t>();
      const auto task = sim["task"].cast<std::string>();
      const auto run = sim["run"].cast<int32_t>();
      CKVBStreamChannel* table = Db().USER_AddAndOpenNewSimulation(
          taskType, "", task, sim["analysis_type"].cast<int32_t>(), run,
          sim["base"].cast<std::string>());
      if (!table) throw std::runtime_error("simulation not added");
      if (sim.contains("parameters")) {
        std::string name;
        GenerateExpDataTableName(name, CKVBStreamExp::GetTaskTypeName(taskType), task, run);
        CKVBStreamExpData* params = Db().OpenStreamExpData(name.c_str(), 0);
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
      channels_.clear();
      for (const auto& c : py::reinterpret_borrow<py::list>(sim["channels"])) {
        const py::tuple ch = py::reinterpret_borrow<py::tuple>(c);
        Channel& out = channels_.emplace_back();
        out.type = ch[3].cast<int32_t>();
        out.reduce = ch[5].cast<bool>();
        const auto name = ch[0].cast<std::string>();
        const auto unit = ch[1].cast<std::string>();
        const auto info = ch[2].cast<std::string>();
        if (out.type == kKVBTypeFree) {  // a free channel: value size 8, no samples
          out.set = Db().USER_AddChannel(table, name, unit, info, out.type, 8);
        } else if (HasKVBDescription(out.type)) {
          out.description = out.type == kKVBTypeEnum ? std::make_unique<CQXChannel>(eQXEnum)
                                                     : Description(out.type);
          if (out.type == kKVBTypeEnum && ch.size() > 6) {  // the meanings: [(value, text)]
            for (const auto& m : py::reinterpret_borrow<py::sequence>(ch[6])) {
              const py::tuple meaning = py::reinterpret_borrow<py::tuple>(m);
              out.description->AddEnumMeaning(
                  new CQXEnumMeaning(meaning[0].cast<int32_t>(), meaning[1].cast<std::string>()));
            }
          }
          out.set = Db().USER_AddChannel(table, name, unit, info, out.type, out.description.get());
        } else {
          out.set = Db().USER_AddChannel(table, name, unit, info, out.type);
        }
        if (!out.set) throw std::runtime_error("channel not added");
        Store(out, py::reinterpret_borrow<py::sequence>(ch[4]));
      }
      if (!Db().Flush(0)) throw std::runtime_error("flush failed");
    }
  }

  // samples: for each channel of the last simulation, the values that follow its
  // earlier ones.
  void Append(const py::list& samples) {
    if (samples.size() != channels_.size())
      throw std::invalid_argument("one list of samples per channel of the last simulation");
    for (size_t i = 0; i < channels_.size(); ++i)
      Store(channels_[i], py::reinterpret_borrow<py::sequence>(samples[i]));
    if (!Db().Flush(0)) throw std::runtime_error("flush failed");
  }

  void Close() {
    channels_.clear();
    if (db_ && !CloseVorandelDataBase(db_))
      throw std::runtime_error(path_ +
                               ": not all of it was saved: " + DescribeKVBError(GetLastKVBError()));
  }

 private:
  struct Channel {
    CKVBStreamDataSet* set = nullptr;
    int32_t type = 0;
    bool reduce = false;
    std::unique_ptr<CQXChannel> description;
    int32_t stored = 0;
  };

  CKVBase& Db() {
    if (!db_) throw std::runtime_error(path_ + " is closed");
    return *db_;
  }

  static void Store(Channel& c, const py::sequence& values) {
    for (const auto& v : values)
      StoreSample(*c.set, c.type, v, ++c.stored, c.reduce, c.description.get());
  }

  std::string path_;
  CKVBase* db_ = nullptr;
  std::vector<Channel> channels_;
};

void Write(const std::string& path, const py::list& simulations) {
  Writer writer(path);
  writer.Record(simulations);
  writer.Close();
}

constexpr IID kEchoIid = {0x7E57EC40, 0x0001, 0x4B1D, {0x9A, 0x11, 0, 0, 0, 0, 0, 1}};
constexpr CLSID kEchoClsid = {0x7E57EC40, 0x0002, 0x4B1D, {0x9A, 0x11, 0, 0, 0, 0, 0, 2}};

// "I4:5", "BSTR:text", "ARRAY(I4:1,EMPTY)"; by reference "REF(...)".
std::string Describe(const VARIANT& v) {
  // References and arrays are unwrapped before the switch, which knows scalar types only. A
  // reference to an array reads "REF(ARRAY(...))".
  if (v.IsByRef()) return "REF(" + Describe(v.Deref()) + ")";
  if (v.IsArray()) {
    std::string s = "ARRAY(";
    const SAFEARRAY* a = v.parray();
    for (uint32_t i = 0; i < a->Count(); ++i) {
      if (i) s += ",";
      // Elements are addressed from the array's own lower bound: with bound 1 and two elements,
      // indexes 1 and 2 are read.
      s += Describe(*a->At(a->LowerBound() + static_cast<int32_t>(i)));
    }
    return s + ")";
  }
  switch (v.vt()) {
    case VT_EMPTY: return "EMPTY";
    case VT_I4: return "I4:" + std::to_string(v.lVal());
    // std::to_string writes six decimals, so 1.5 reads "R8:1.500000"; expected strings must be
    // spelled that way.
    case VT_R8: return "R8:" + std::to_string(v.dblVal());
    case VT_BSTR: return "BSTR:" + v.Ansi();
    case VT_BOOL: return std::string("BOOL:") + (v.boolVal() ? "true" : "false");
    case VT_ERROR: return v.IsOmitted() ? "OMITTED" : "ERROR";
    // Types without a form of their own show their numeric code, so a VT_I2 gives "VT2".
    default: return "VT" + std::to_string(v.vt());
  }
}

// Packs the items into a one-dimensional variant array filled from index 0. Detach moves the array
// out of the local wrapper into the returned VARIANT.
VARIANT Array(std::vector<VARIANT> items) {
  COleSafeArray a;
  a.CreateOneDim(VT_VARIANT, static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) a.PutElement(static_cast<int32_t>(i), items[i]);
  return a.Detach();
}

class EchoObject : public AutomationObject {
 public:
  EchoObject()
      : AutomationObject(
            kEchoIid,
            {
                {"Describe",
                 1,
                 VT_BSTR,
                 {VT_VARIANT},
                 0,
                 [](const DispArgs& a) { return VARIANT::FromAnsi(Describe(a[0])); }},
                {"Echo", 2, VT_VARIANT, {VT_VARIANT}, 0, [](const DispArgs& a) { return a[0]; }},
                {"Optional",
                 3,
                 VT_BSTR,
                 {VT_I4, VT_VARIANT, VT_VARIANT},
                 2,
                 [](const DispArgs& a) {
                   return VARIANT::FromAnsi(Describe(a[0]) + "|" + Describe(a[1]) + "|" +
                                            Describe(a[2]));
                 }},
                {"Fail",
                 4,
                 VT_I4,
                 {},
                 0,
                 [](const DispArgs&) -> VARIANT { throw std::runtime_error("it failed here"); }},
                // Values a script cannot pass but may receive.
                {"Sample",
                 5,
                 VT_VARIANT,
                 {},
                 0,
                 [](const DispArgs&) {
                   return Array({VARIANT(int16_t{-3}), VARIANT(uint8_t{200}), VARIANT(1.5f),
                                 VARIANT::Null(), VARIANT(), VARIANT::Bool(false),
                                 Array({VARIANT::FromAnsi("in"), VARIANT(int32_t{7})})});
                 }},
                {"Twice",
                 6,
                 VT_R8,
                 {VT_R8},
                 0,
                 [](const DispArgs& a) { return VARIANT(2 * a.R8(0)); }},
            }) {}

 private:
  ~EchoObject() override = default;
};

COleObjectFactory& EchoFactory() {
  static COleObjectFactory factory(kEchoClsid, "EchoObject", true, "Kovard.TestEcho",
                                   []() -> IUnknown* { return new EchoObject; });
  return factory;
}

}  // namespace

}  // namespace kovard::testing

PYBIND11_MODULE(_kovard_testing, m) {
  using namespace kovard::testing;
  m.def("write", &Write, py::arg("path"), py::arg("simulations"));
  py::class_<Writer>(m, "Writer")
      .def(py::init<const std::string&>(), py::arg("path"))
      .def("record", &Writer::Record, py::arg("simulations"))
      .def("append", &Writer::Append, py::arg("samples"))
      .def("close", &Writer::Close);
  m.def("live_objects", &kovard::LiveObjectCount);
  EchoFactory().Register();
}
