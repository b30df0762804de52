// The reading half of _kovard: a read-only database object that lists the records
// of its tables and reads the samples of one channel at a time.
//
// Every listing opens its table, copies the records out and closes the table again,
// so the database object holds no table content between calls. Samples are read
// with one block read per channel straight into the array that is returned.
//
// The Python objects above keep a view of the file (the tree and each analysis's
// number of steps, as first read). A read that names its view (the analysis's
// channel table and its steps) is refused when the file changed since it was opened
// and that analysis no longer holds the view's steps: the task was recorded again,
// and reading on would give samples the file does not hold.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bindings.h"
#include "kovard/chanvia.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/last_error.h"
#include "kovard/variant.h"

namespace py = pybind11;

namespace kovard::python {

namespace {

// Failures of the database itself (damaged or unreadable tables).
struct KvbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A read of a view whose task was recorded again since the file was opened.
struct RecordedAgainError : KvbError {
  using KvbError::KvbError;
};

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

[[noreturn]] void ThrowTable(const char* kind, const std::string& table) {
  throw KvbError(std::string("the ") + kind + " table " + Quoted(table) +
                 " cannot be read (error " + std::to_string(GetLastKVBError()) + ")");
}

// The live records of one table, each made into a Python value by row. A table
// that does not exist is an error unless missingIsEmpty is set.
template <class T, class Row>
py::list Rows(T* stream, const char* kind, const std::string& table, bool missingIsEmpty, Row row) {
  py::list out;
  if (!stream) {
    if (missingIsEmpty) return out;
    ThrowTable(kind, table);
  }
  stream->SeekToBegin();
  while (stream->Load()) out.append(row(*stream));
  stream->Close();
  return out;
}

// The numpy form of one sample of a description: leaves as numbers, records as
// structured types with the fields at their packed offsets, arrays of equal
// elements as sub-arrays (so nested arrays get one dimension per level). None for
// a part that occupies no bytes.
py::object SampleDType(const CQXChannel& c, const py::module_& np) {
  switch (c.GetDataType()) {
    case eQXReal: return np.attr("dtype")("<f8");
    case eQXComplex: return np.attr("dtype")("<c16");
    case eQXInteger:
    case eQXEnum: return np.attr("dtype")("<i4");
    case eQXChar: return np.attr("dtype")("u1");
    case eQXArray:
    case eQXRecord: break;
    default: return py::none();
  }
  py::list names, formats, offsets, parts;
  int64_t offset = 0;
  bool same = true;
  for (int32_t i = 0; i < c.GetChannelCount(); ++i) {
    py::object part = SampleDType(*c.GetChannelAt(i), np);
    if (part.is_none()) continue;
    if (parts.size() > 0 && !part.equal(parts[0])) same = false;
    parts.append(part);
    // Fields are named after their channels (f<position> without a name); a
    // repeated name gets a trailing "_".
    const std::string& name = c.GetChannelAt(i)->GetName();
    py::str field = py::cast(AnsiToBstr(name.empty() ? "f" + std::to_string(i) : name));
    while (names.contains(field)) field = py::str(field.cast<std::string>() + "_");
    names.append(field);
    formats.append(part);
    offsets.append(offset);
    offset += part.attr("itemsize").cast<int64_t>();
  }
  if (parts.size() == 0) return py::none();
  if (c.GetDataType() == eQXArray && same) {
    return np.attr("dtype")(py::make_tuple(parts[0], py::make_tuple(parts.size())));
  }
  py::dict layout;
  layout["names"] = names;
  layout["formats"] = formats;
  layout["offsets"] = offsets;
  layout["itemsize"] = offset;
  return np.attr("dtype")(layout);
}

// The sample type of an array or record channel record; None when it has no
// readable description or the description does not give the sample size.
py::object ChannelDType(const CKVBStreamChannel& r, int32_t dataType) {
  if (!IsKVBStructType(dataType)) return py::none();
  const std::unique_ptr<CQXChannel> description(r.GetQXChannelInit());
  if (!description) return py::none();
  try {
    const py::module_ np = py::module_::import("numpy");
    py::object dtype = SampleDType(*description, np);
    if (dtype.is_none() || dtype.attr("itemsize").cast<int64_t>() != description->GetDataSize()) {
      return py::none();
    }
    return dtype;
  } catch (const py::error_already_set&) {
    return py::none();  // more dimensions than numpy allows, for example
  }
}

// The meanings [(value, text)] of an enumeration channel, in stored order; empty
// for other channels and when the description cannot be read.
py::list EnumMeanings(const CKVBStreamChannel& r, int32_t dataType) {
  py::list out;
  if (dataType != 5) return out;
  const std::unique_ptr<CQXChannel> description(r.GetQXChannelInit());
  if (!description) return out;
  for (int32_t i = 0; i < description->GetEnumMeaningCount(); ++i) {
    const CQXEnumMeaning* m = description->GetEnumMeaningAt(i);
    if (m) out.append(py::make_tuple(m->GetValue(), py::cast(AnsiToBstr(m->GetMeaningString()))));
  }
  return out;
}

// What a read of a view names: the channel table of its analysis and the steps the
// view reads.
using View = std::pair<std::u16string, uint32_t>;

class Database {
 public:
  explicit Database(const std::string& path) : path_(path) {
    // The library takes the path as a C string: a NUL inside it would name
    // another file.
    if (path.empty() || path.find('\0') != std::string::npos) {
      throw py::value_error("a database path must be non-empty and hold no NUL character");
    }
    db_ = OpenVorandelDataBaseRO(path.c_str());
    if (!db_) throw std::bad_alloc();
    if (db_->GetVersion() != 0) {
      if (!db_->GetFileState(&opened_)) opened_ = {};
      return;
    }
    CloseVorandelDataBase(db_);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
      throw py::error_already_set();
    }
    throw KvbError(Quoted(path) + " is not a results database (error " +
                   std::to_string(GetLastKVBError()) + ")");
  }
  ~Database() { Close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void Close() {
    if (db_) CloseVorandelDataBase(db_);
  }
  bool Closed() const { return db_ == nullptr; }
  const std::string& Path() const { return path_; }
  int32_t Version() { return Db().GetVersion(); }

  py::list Tasks() {
    return Rows(Db().OpenStreamExp("Main", 0), "task", "Main", false, [](CKVBStreamExp& r) {
      // A single simulation's record names no task-data table; its writer may keep
      // one under the generated name all the same.
      std::string taskData = r.GetTaskData();
      if (taskData.empty() && r.GetType() == 1)
        GenerateTaskDataTableName(taskData, r.GetTypeName(), r.GetTaskName());
      return py::dict(py::arg("name") = Text(r.GetTaskName()), py::arg("type") = r.GetType(),
                      py::arg("type_name") = Text(r.GetTypeName()),
                      py::arg("run_table") = Text(r.GetTableName()),
                      py::arg("task_data") = Text(taskData));
    });
  }

  // The task's named texts; none without a task-data table.
  py::list TaskValues(const std::u16string& name) {
    const std::string table = BstrToAnsi(name);
    if (table.empty()) return py::list();
    return Rows(
        Db().OpenStreamTaskData(table.c_str(), 0), "task-data", table, true,
        [](CKVBStreamTaskData& r) { return py::make_tuple(Text(r.GetName()), Text(r.GetVal())); });
  }

  py::list Runs(const std::u16string& name) {
    const std::string table = BstrToAnsi(name);
    return Rows(Db().OpenStreamRun(table.c_str(), 0), "run", table, false, [](CKVBStreamRun& r) {
      return py::dict(py::arg("number") = r.GetRunNumber(), py::arg("date") = r.GetDate(),
                      py::arg("analysis_table") = Text(r.GetTableName()),
                      py::arg("exp_data") = Text(r.GetExpData()));
    });
  }

  // A run without parameters has no parameter table: no rows, no error.
  py::list Parameters(const std::u16string& name) {
    const std::string table = BstrToAnsi(name);
    if (table.empty()) return py::list();
    return Rows(Db().OpenStreamExpData(table.c_str(), 0), "parameter", table, true,
                [](CKVBStreamExpData& r) {
                  return py::make_tuple(Text(r.GetName()), r.GetVal(), r.GetType());
                });
  }

  py::list Analyses(const std::u16string& name) {
    const std::string table = BstrToAnsi(name);
    return Rows(Db().OpenStreamAnalysis(table.c_str(), 0), "analysis", table, false,
                [](CKVBStreamAnalysis& r) {
                  return py::dict(py::arg("name") = Text(r.GetAnalysisName()),
                                  py::arg("type") = r.GetAnalysisType(),
                                  py::arg("channel_table") = Text(r.GetTableName()),
                                  py::arg("base_channel") = Text(r.GetBaseChannelName()));
                });
  }

  py::list Channels(const std::u16string& name) {
    const std::string table = BstrToAnsi(name);
    return Rows(Db().OpenStreamChannel(table.c_str(), 0), "channel", table, false,
                [](CKVBStreamChannel& r) {
                  return py::dict(py::arg("name") = Text(r.GetName()),
                                  py::arg("unit") = Text(r.GetUnit()),
                                  py::arg("info") = Text(r.GetInfo()),
                                  py::arg("data_type_name") = Text(r.GetDataTypeName()),
                                  py::arg("data_type") = r.GetDataType(),
                                  py::arg("dataset_table") = Text(r.GetTableName()),
                                  py::arg("value_size") = r.CalcChannelValSize(),
                                  py::arg("dtype") = ChannelDType(r, r.GetDataType()),
                                  py::arg("meanings") = EnumMeanings(r, r.GetDataType()));
                });
  }

  // Samples of the channels of a channel table: the stored entries of its first
  // channel (every channel of the table is read with this count); 0 for an empty
  // table.
  uint32_t SampleCount(const std::u16string& name) {
    const std::optional<uint32_t> n = StepsNow(BstrToAnsi(name));
    if (!n) ThrowTable("channel", BstrToAnsi(name));
    return *n;
  }
  // count samples of one data set, expanded from its change entries.
  // Array and record channels need the sample type of their description.
  py::array Values(const std::u16string& name, int32_t dataType, int32_t valueSize, uint32_t count,
                   const py::object& dtype, const std::optional<View>& view) {
    const std::string table = BstrToAnsi(name);
    py::array out = NewSamples(table, dataType, valueSize, count, dtype);
    Read(out.mutable_data(), table, dataType, valueSize, count, view);
    return out;
  }

  // The samples of the steps first to last - 1 (from 0), as Values gives them but
  // reading only the entries that hold at those steps; into out when given (a
  // C-contiguous writable array of exactly their bytes).
  py::array Window(const std::u16string& name, int32_t dataType, int32_t valueSize, uint32_t first,
                   uint32_t last, const py::object& dtype, const py::object& into,
                   const std::optional<View>& view) {
    const std::string table = BstrToAnsi(name);
    if (first > last) throw py::value_error("a window of steps must not end before it starts");
    // The check of the view and the samples in one open of the file.
    const KvbReadSessionScope session(&Db());
    CheckView(view);
    py::array out;
    if (into.is_none()) {
      out = NewSamples(table, dataType, valueSize, last - first, dtype);
    } else {
      out = py::reinterpret_borrow<py::array>(into);
    }
    CKVBStreamDataSet* set = Db().OpenStreamDataSet(table.c_str(), dataType, valueSize, 0);
    if (!set) ThrowTable("sample", table);
    if (!into.is_none()) {
      const int64_t sample = std::max(set->GetSizeOfEntry() - 4, 0);
      const auto bytes = static_cast<py::ssize_t>(int64_t{last - first} * sample);
      if (!(out.flags() & py::array::c_style) || !out.writeable() || out.nbytes() != bytes) {
        set->Close();
        throw py::value_error("out= must be a C-contiguous writable array of the window's " +
                              std::to_string(bytes) + " bytes");
      }
      if (dataType == 1 && Db().GetVersion() < 4) {
        auto* p = static_cast<double*>(out.mutable_data());
        for (uint32_t i = 0; i < last - first; ++i) p[i] = std::numeric_limits<double>::quiet_NaN();
      }
    }
    int ok = 0;
    {
      py::gil_scoped_release unlocked;
      ok = Db().ReadDataSetWindow(out.mutable_data(), set, first, last);
    }
    set->Close();
    if (!ok) {
      throw KvbError("the sample table " + Quoted(table) +
                     " cannot be read: it is damaged or does not start at the first step");
    }
    return out;
  }

  // Starts a read session (the file stays open from one read to the next, see
  // CKVBase::BeginReadSession); false when one runs already or none can start.
  bool BeginReadSession() {
    if (Db().IsReadSession()) return false;
    return Db().BeginReadSession() != 0;
  }
  void EndReadSession() { Db().EndReadSession(); }

  // The steps [first, last) of the first count at which a rising or falling real
  // channel lies between the values from and to.
  py::tuple StepWindow(const std::u16string& name, uint32_t count, double from, double to,
                       const std::optional<View>& view) {
    const std::string table = BstrToAnsi(name);
    const KvbReadSessionScope session(&Db());
    CheckView(view);
    CKVBStreamDataSet* set = Db().OpenStreamDataSet(table.c_str(), 1, 0, 0);
    if (!set) ThrowTable("sample", table);
    uint32_t first = 0;
    uint32_t last = 0;
    int ok = 0;
    {
      py::gil_scoped_release unlocked;
      ok = Db().FindDataSetWindow(set, count, from, to, &first, &last);
    }
    set->Close();
    if (!ok) {
      throw KvbError("the steps between two values cannot be found in the sample table " +
                     Quoted(table) + ": it is not real, is damaged or holds NaN");
    }
    return py::make_tuple(first, last);
  }

 private:
  // The steps the channel table's analysis holds now: the stored entries of its
  // first channel (every channel of the table is read with this count); 0 for an
  // empty table, none when a table cannot be opened.
  std::optional<uint32_t> StepsNow(const std::string& table) {
    CKVBStreamChannel* channels = Db().OpenStreamChannel(table.c_str(), 0);
    if (!channels) return std::nullopt;
    channels->SeekToBegin();
    if (!channels->Load()) {
      channels->Close();
      return 0u;
    }
    const std::string dataSet = channels->GetTableName();
    const int32_t type = channels->GetDataType();
    const int32_t size = channels->CalcChannelValSize();
    channels->Close();
    CKVBStreamDataSet* set = Db().OpenStreamDataSet(dataSet.c_str(), type, size, 0);
    if (!set) return std::nullopt;
    const int32_t n = set->GetNumberOfEntries();
    set->Close();
    return n > 0 ? static_cast<uint32_t>(n) : 0u;
  }

  // Refuses a read of the view when the file changed since it was opened and the
  // view's analysis holds fewer steps now than the view reads (or is gone): the
  // task was recorded again. A file only appended to passes. Each analysis is
  // looked at once per state of the file, so reading many channels of a file that
  // a writer changed costs one look per analysis.
  void CheckView(const std::optional<View>& view) {
    if (!view) return;
    KvbFileState now;
    if (!Db().GetFileState(&now) || now == opened_) return;
    const std::string table = BstrToAnsi(view->first);
    const auto seen = checked_.find(table);
    if (seen != checked_.end() && seen->second.first == now && seen->second.second >= view->second)
      return;
    const std::optional<uint32_t> steps = StepsNow(table);
    if (!steps || *steps < view->second) {
      throw RecordedAgainError(
          "the task was recorded again since " + Quoted(path_) +
          " was opened: the analysis of the channel table " + Quoted(table) +
          (steps ? " holds " + std::to_string(*steps) + " steps" : " is gone") +
          " where this view reads " + std::to_string(view->second) +
          "; open the file again to read the new recording");
    }
    checked_[table] = {now, *steps};
  }

  // Names in the file are 8-bit text in the ANSI code page.
  static py::str Text(const std::string& s) { return py::cast(AnsiToBstr(s)); }

  CKVBase& Db() {
    if (!db_) throw py::value_error("I/O operation on a closed database");
    return *db_;
  }

  // Samples whose size comes from a description: the table must hold at least one
  // whole entry of that size before an array of count of them is made (a damaged
  // description could otherwise ask for far more memory than the file holds).
  void RequireEntries(const std::string& table, int32_t dataType, int32_t valueSize) {
    CKVBStreamDataSet* set = Db().OpenStreamDataSet(table.c_str(), dataType, valueSize, 0);
    if (!set) ThrowTable("sample", table);
    const int32_t entries = set->GetNumberOfEntries();
    set->Close();
    if (entries <= 0) {
      throw KvbError("the sample table " + Quoted(table) + " holds no samples of " +
                     std::to_string(valueSize) + " bytes");
    }
  }

  // An array for count samples of a data set, in the numpy type of its data type;
  // NaN where a real table of an older file names no sample.
  py::array NewSamples(const std::string& table, int32_t dataType, int32_t valueSize,
                       uint32_t count, const py::object& dtype) {
    const auto n = static_cast<py::ssize_t>(count);
    switch (dataType) {
      case 1: {
        py::array_t<double> out(n);
        // Tables of older files hold only the samples they name.
        if (Db().GetVersion() < 4) {
          double* p = out.mutable_data();
          for (uint32_t i = 0; i < count; ++i) p[i] = std::numeric_limits<double>::quiet_NaN();
        }
        return out;
      }
      // A dense complex sample is the real part followed by the imaginary part,
      // which is the layout of std::complex<double>.
      case 2: return py::array_t<std::complex<double>>(n);
      case 5:
      case 6: return py::array_t<int32_t>(n);
      case 7: return py::array_t<uint8_t>(n);
      case 4:
      case 8:
        if (dtype.is_none() || dtype.attr("itemsize").cast<int64_t>() != valueSize) {
          throw KvbError("the description of the channel with the sample table " + Quoted(table) +
                         " cannot be read or does not fit its samples");
        }
        RequireEntries(table, dataType, valueSize);
        return py::module_::import("numpy").attr("zeros")(n, dtype);
      case 0:
        // Free channels name no structure for their samples: each is its bytes.
        if (valueSize <= 0) {
          throw KvbError("the free channel with the sample table " + Quoted(table) +
                         " names no size for its samples");
        }
        RequireEntries(table, dataType, valueSize);
        return py::array_t<uint8_t>({n, static_cast<py::ssize_t>(valueSize)});
      default: throw KvbError("data type " + std::to_string(dataType) + " has no samples");
    }
  }

  void Read(void* out, const std::string& table, int32_t dataType, int32_t valueSize,
            uint32_t count, const std::optional<View>& view) {
    // The check of the view, the table's load and its samples in one open of the file.
    const KvbReadSessionScope session(&Db());
    CheckView(view);
    CKVBStreamDataSet* set = Db().OpenStreamDataSet(table.c_str(), dataType, valueSize, 0);
    if (!set) ThrowTable("sample", table);
    int ok = 0;
    {
      py::gil_scoped_release unlocked;
      ok = Db().ReadDataSetBlock(out, set, 3, count);
    }
    // Only on failure: counting the entries opens the file once more.
    const bool empty = !ok && set->GetNumberOfEntries() <= 0;
    set->Close();
    if (empty) throw KvbError("the sample table " + Quoted(table) + " holds no samples");
    if (!ok) {
      throw KvbError("the sample table " + Quoted(table) +
                     " cannot be read: it is damaged or does not start at the first step");
    }
  }

  std::string path_;
  CKVBase* db_ = nullptr;
  // The state of the file when it was opened, and for each analysis (by channel
  // table) the state it was last looked at in and the steps it held then.
  KvbFileState opened_;
  std::map<std::string, std::pair<KvbFileState, uint32_t>> checked_;
};

}  // namespace

void BindReader(py::module_& m) {
  const auto& kvbError = py::register_exception<KvbError>(m, "KvbError");
  // Registered after KvbError, so that it is the one raised for its own kind.
  py::register_exception<RecordedAgainError>(m, "RecordedAgainError", kvbError);
  py::class_<Database>(m, "Database", "A results database opened read-only.")
      .def(py::init<const std::string&>(), py::arg("path"))
      .def("close", &Database::Close)
      .def_property_readonly("closed", &Database::Closed)
      .def_property_readonly("path", &Database::Path)
      .def_property_readonly("version", &Database::Version)
      .def("tasks", &Database::Tasks)
      .def("runs", &Database::Runs, py::arg("run_table"))
      .def("parameters", &Database::Parameters, py::arg("exp_data"))
      .def("task_values", &Database::TaskValues, py::arg("task_data"))
      .def("analyses", &Database::Analyses, py::arg("analysis_table"))
      .def("channels", &Database::Channels, py::arg("channel_table"))
      .def("sample_count", &Database::SampleCount, py::arg("channel_table"))
      .def("values", &Database::Values, py::arg("dataset_table"), py::arg("data_type"),
           py::arg("value_size"), py::arg("count"), py::arg("dtype") = py::none(),
           py::arg("view") = py::none())
      .def("window", &Database::Window, py::arg("dataset_table"), py::arg("data_type"),
           py::arg("value_size"), py::arg("first"), py::arg("last"), py::arg("dtype") = py::none(),
           py::arg("out") = py::none(), py::arg("view") = py::none())
      .def("begin_read_session", &Database::BeginReadSession)
      .def("end_read_session", &Database::EndReadSession)
      .def("step_window", &Database::StepWindow, py::arg("dataset_table"), py::arg("count"),
           py::arg("from_value"), py::arg("to_value"), py::arg("view") = py::none());
}

}  // namespace kovard::python
