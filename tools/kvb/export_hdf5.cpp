// kvb export to HDF5: /<task>/run_<n>/<analysis>/<channel>, one dataset per
// channel with one value per step.
//
// Sample types: real float64, complex a compound {r, i} of float64 (read as complex
// by h5py), integer and enumeration int32, character uint8; records are compounds
// of their fields at their packed offsets, arrays of equal elements add one
// dimension per level (a channel that is such an array gets them as dataset
// dimensions after the steps). The layout is the dense sample layout of the
// database, so samples are written as they are read.
//
// For netCDF tools (xarray's h5netcdf and netcdf4 engines, ncdump): the base
// channel of an analysis is the dimension scale of the steps of every channel, the
// further dimensions of array channels get scales <name>_dim<i> of their indices
// (the dimension names the xarray backend of the Python package gives them), units
// are in the attribute "units" and info texts in "long_name", and enumerations with
// meanings have a named HDF5 enumeration type <name>_enum (netCDF-C reads only
// named ones) and the attributes flag_values and flag_meanings. Groups track the
// order in which their members were made, so that runs list as 0, 1, 2, ..., 10.
#include <hdf5.h>
#include <hdf5_hl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/export.h"
#include "tools/kvb/export_output.h"
#include "tools/kvb/numbers.h"
#include "tools/kvb/progress.h"
#include "tools/kvb/samples.h"
#include "tools/kvb/select.h"
#include "tools/kvb/text.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {
namespace {

// Largest dense block that one channel may expand to.
constexpr uint64_t kMaxChannelBytes = uint64_t{1} << 30;

// A failed HDF5 call, with what was being done.
struct H5Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The description of the innermost entry of the HDF5 error stack.
herr_t FirstError(unsigned n, const H5E_error2_t* e, void* text) {
  if (n == 0 && e->desc) *static_cast<std::string*>(text) = e->desc;
  return 0;
}

[[noreturn]] void ThrowH5(const std::string& what) {
  std::string detail;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, FirstError, &detail);
  H5Eclear2(H5E_DEFAULT);
  throw H5Failure(what + (detail.empty() ? "" : " (" + detail + ")"));
}

// An HDF5 identifier, closed with its kind's close function.
class Hid {
 public:
  Hid() = default;
  Hid(hid_t id, herr_t (*close)(hid_t)) : m_id(id), m_close(close) {}
  Hid(Hid&& o) noexcept : m_id(o.m_id), m_close(o.m_close) { o.m_id = -1; }
  Hid& operator=(Hid&& o) noexcept {
    if (this != &o) {
      Reset();
      m_id = o.m_id;
      m_close = o.m_close;
      o.m_id = -1;
    }
    return *this;
  }
  ~Hid() { Reset(); }
  hid_t get() const { return m_id; }
  bool valid() const { return m_id >= 0; }
  // Closes now, reporting a failure (a file's close writes what is pending).
  void Close(const std::string& what) {
    const hid_t id = m_id;
    m_id = -1;
    if (id >= 0 && m_close(id) < 0) ThrowH5(what);
  }

 private:
  void Reset() {
    if (m_id >= 0) m_close(m_id);
    m_id = -1;
  }
  hid_t m_id = -1;
  herr_t (*m_close)(hid_t) = nullptr;
};

Hid Checked(hid_t id, herr_t (*close)(hid_t), const std::string& what) {
  if (id < 0) ThrowH5(what);
  return Hid(id, close);
}

void Check(herr_t status, const std::string& what) {
  if (status < 0) ThrowH5(what);
}

Hid TypeCopy(hid_t type) { return Checked(H5Tcopy(type), H5Tclose, "copying a type"); }

// The complex type: h5py reads a compound of two doubles named r and i as complex.
Hid ComplexType() {
  Hid t = Checked(H5Tcreate(H5T_COMPOUND, 16), H5Tclose, "creating the complex type");
  Check(H5Tinsert(t.get(), "r", 0, H5T_IEEE_F64LE), "creating the complex type");
  Check(H5Tinsert(t.get(), "i", 8, H5T_IEEE_F64LE), "creating the complex type");
  return t;
}

// The type of one part of a sample; invalid for a part that holds no bytes or
// cannot be described (nesting or dimensions beyond what HDF5 allows).
Hid PartType(const CQXChannel& c, int depth) {
  switch (c.GetDataType()) {
    case eQXReal: return TypeCopy(H5T_IEEE_F64LE);
    case eQXComplex: return ComplexType();
    case eQXInteger:
    case eQXEnum: return TypeCopy(H5T_STD_I32LE);
    case eQXChar: return TypeCopy(H5T_STD_U8LE);
    case eQXArray:
    case eQXRecord: break;
    default: return {};
  }
  if (depth > CQXChannel::kMaxNesting) return {};
  std::vector<Hid> parts;
  std::vector<std::string> names;
  std::set<std::string> taken;
  bool same = true;
  for (int32_t i = 0; i < c.GetChannelCount(); ++i) {
    const CQXChannel* child = c.GetChannelAt(i);
    if (!child) continue;
    Hid part = PartType(*child, depth + 1);
    if (!part.valid()) continue;
    if (!parts.empty() && H5Tequal(part.get(), parts.front().get()) <= 0) same = false;
    // Fields are named after their channels (f<position> without a name); a
    // repeated name gets a trailing "_".
    std::string name =
        child->GetName().empty() ? "f" + std::to_string(i) : FromFile(child->GetName());
    while (!taken.insert(name).second) name += "_";
    names.push_back(std::move(name));
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return {};
  if (c.GetDataType() == eQXArray && same) {
    // Nested arrays of equal elements become one array of more dimensions.
    std::vector<hsize_t> dims{parts.size()};
    Hid base = std::move(parts.front());
    if (H5Tget_class(base.get()) == H5T_ARRAY) {
      const int rank = H5Tget_array_ndims(base.get());
      if (rank <= 0 || rank >= H5S_MAX_RANK) return {};
      std::vector<hsize_t> inner(static_cast<size_t>(rank));
      H5Tget_array_dims2(base.get(), inner.data());
      dims.insert(dims.end(), inner.begin(), inner.end());
      base = Checked(H5Tget_super(base.get()), H5Tclose, "reading an array type");
    }
    const hid_t array =
        H5Tarray_create2(base.get(), static_cast<unsigned>(dims.size()), dims.data());
    if (array < 0) {
      H5Eclear2(H5E_DEFAULT);
      return {};
    }
    return Hid(array, H5Tclose);
  }
  size_t size = 0;
  for (const Hid& p : parts) size += H5Tget_size(p.get());
  Hid t = Checked(H5Tcreate(H5T_COMPOUND, size), H5Tclose, "creating a record type");
  size_t offset = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    Check(H5Tinsert(t.get(), names[i].c_str(), offset, parts[i].get()), "creating a record type");
    offset += H5Tget_size(parts[i].get());
  }
  return t;
}

// Names of the members of one group or the attributes of one object, made unique
// (a repeated name gets the suffix _2, _3, ...). A member name cannot hold "/"
// (it would make a path) or be "." (the group itself); no name can be empty or hold
// a NUL. Returns the name to use.
class Names {
 public:
  explicit Names(bool members = true) : m_members(members) {}

  std::string Take(const std::string& wanted) {
    std::string name;
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i] == '/' && m_members) name += "\u2215";  // division slash
      else if (wanted[i] == '\0') name += '_';
      else name += wanted[i];
    }
    if (name.empty() || (m_members && name == ".")) name += "_";
    if (m_taken.insert(name).second) return name;
    for (int n = 2;; ++n) {
      const std::string next = name + "_" + std::to_string(n);
      if (m_taken.insert(next).second) return next;
    }
  }

 private:
  bool m_members;
  std::set<std::string> m_taken;
};

class Writer {
 public:
  Writer() {
    m_text = TypeCopy(H5T_C_S1);
    Check(H5Tset_size(m_text.get(), H5T_VARIABLE), "creating the text type");
    Check(H5Tset_cset(m_text.get(), H5T_CSET_UTF8), "creating the text type");
    m_complex = ComplexType();
    m_scalar = Checked(H5Screate(H5S_SCALAR), H5Sclose, "creating a dataspace");
    m_linkNames = Checked(H5Pcreate(H5P_LINK_CREATE), H5Pclose, "creating properties");
    Check(H5Pset_char_encoding(m_linkNames.get(), H5T_CSET_UTF8), "creating properties");
    Check(H5Pset_create_intermediate_group(m_linkNames.get(), 0), "creating properties");
    m_attrNames = Checked(H5Pcreate(H5P_ATTRIBUTE_CREATE), H5Pclose, "creating properties");
    Check(H5Pset_char_encoding(m_attrNames.get(), H5T_CSET_UTF8), "creating properties");
    // Small datasets keep their samples in their object header: no block of their
    // own to place, and one read less for a reader.
    m_compact = Checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "creating properties");
    Check(H5Pset_layout(m_compact.get(), H5D_COMPACT), "creating properties");
    m_ordered = Checked(H5Pcreate(H5P_GROUP_CREATE), H5Pclose, "creating properties");
    Check(
        H5Pset_link_creation_order(m_ordered.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
        "creating properties");
    Check(
        H5Pset_attr_creation_order(m_ordered.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
        "creating properties");
  }

  // The creation properties of a file whose root group tracks the order of its members.
  static Hid OrderedFile() {
    Hid p = Checked(H5Pcreate(H5P_FILE_CREATE), H5Pclose, "creating properties");
    Check(H5Pset_link_creation_order(p.get(), H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED),
          "creating properties");
    return p;
  }

  hid_t Complex() const { return m_complex.get(); }
  hid_t LinkNames() const { return m_linkNames.get(); }

  Hid Group(hid_t parent, const std::string& name) {
    return Checked(
        H5Gcreate2(parent, name.c_str(), m_linkNames.get(), m_ordered.get(), H5P_DEFAULT), H5Gclose,
        "creating group '" + name + "'");
  }

  // Invalid when HDF5 refuses the dataset (a sample type or shape beyond its limits).
  Hid Dataset(hid_t parent, const std::string& name, hid_t type, const std::vector<hsize_t>& dims,
              uint64_t bytes) {
    if (dims != m_dims || !m_space.valid()) {
      m_dims.clear();
      m_space = Hid(dims.size() <= H5S_MAX_RANK
                        ? H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr)
                        : -1,
                    H5Sclose);
      if (m_space.valid()) m_dims = dims;
    }
    const hid_t layout = bytes > 0 && bytes <= kCompactBytes ? m_compact.get() : H5P_DEFAULT;
    Hid ds = m_space.valid() ? Hid(H5Dcreate2(parent, name.c_str(), type, m_space.get(),
                                              m_linkNames.get(), layout, H5P_DEFAULT),
                                   H5Dclose)
                             : Hid();
    if (!ds.valid()) H5Eclear2(H5E_DEFAULT);
    return ds;
  }

  // Attributes of one object, with names made unique.
  void Text(hid_t object, Names& names, const std::string& name, const std::string& value) {
    const Hid a = Attribute(object, names, name, m_text.get());
    const char* text = value.c_str();
    Check(H5Awrite(a.get(), m_text.get(), &text), "writing attribute '" + name + "'");
  }
  void Int(hid_t object, Names& names, const std::string& name, int32_t value) {
    const Hid a = Attribute(object, names, name, H5T_STD_I32LE);
    Check(H5Awrite(a.get(), H5T_NATIVE_INT32, &value), "writing attribute '" + name + "'");
  }
  void Real(hid_t object, Names& names, const std::string& name, double value) {
    const Hid a = Attribute(object, names, name, H5T_IEEE_F64LE);
    Check(H5Awrite(a.get(), H5T_NATIVE_DOUBLE, &value), "writing attribute '" + name + "'");
  }
  // A one-dimensional attribute of int32 values.
  void Ints(hid_t object, Names& names, const std::string& name,
            const std::vector<int32_t>& values) {
    const hsize_t n = values.size();
    const Hid space = Checked(H5Screate_simple(1, &n, nullptr), H5Sclose, "creating a dataspace");
    const Hid a = Checked(H5Acreate2(object, names.Take(name).c_str(), H5T_STD_I32LE, space.get(),
                                     m_attrNames.get(), H5P_DEFAULT),
                          H5Aclose, "creating attribute '" + name + "'");
    Check(H5Awrite(a.get(), H5T_NATIVE_INT32, values.data()), "writing attribute '" + name + "'");
  }

 private:
  // Samples of at most this many bytes are kept in the object header (a message of
  // the header holds at most 64 KiB).
  static constexpr uint64_t kCompactBytes = 16384;

  Hid Attribute(hid_t object, Names& names, const std::string& name, hid_t type) {
    return Checked(H5Acreate2(object, names.Take(name).c_str(), type, m_scalar.get(),
                              m_attrNames.get(), H5P_DEFAULT),
                   H5Aclose, "creating attribute '" + name + "'");
  }

  Hid m_text, m_complex, m_scalar, m_linkNames, m_attrNames, m_compact, m_ordered;
  Hid m_space;                  // the dataspace of the last dataset, for the next one
  std::vector<hsize_t> m_dims;  // its dimensions
};

void Warn(const std::string& text) { std::fprintf(stderr, "kvb: warning: %s\n", text.c_str()); }

// Why a channel's samples are not exported, as far as reading them tells.
enum class ReadProblem { None, NoTable, DoesNotFit, TooLarge, Unreadable };

// Reads the samples of the channels of one analysis in a thread of its own, batch by
// batch, while the thread that made it writes the batches before into HDF5 (HDF5
// itself is only ever called from that thread). The thread reads in read sessions
// of the database, which give the file up for a writer that waits for it; it
// releases the file whenever it waits for the writing side.
//
// The samples in flight (read and not yet written) stay within kInFlightBytes, or
// are those of one channel that is larger.
class SampleReader {
 public:
  // The samples of channel i of the batch: bytes at offset in block, unless problem.
  struct Sample {
    ReadProblem problem = ReadProblem::None;
    uint64_t bytes = 0;  // the channel's bytes (also for TooLarge)
    size_t offset = 0;
  };
  struct Batch {
    size_t first = 0;  // the index of its first channel
    std::vector<Sample> samples;
    std::vector<unsigned char> block;
    size_t used = 0;
  };

  // stride[i]: bytes of one sample of channel i; 0 for a channel not to be read.
  SampleReader(CKVBase& db, const AnalysisNode& a, uint32_t count, std::vector<size_t> stride)
      : m_db(db), m_analysis(a), m_count(count), m_stride(std::move(stride)) {
    m_thread = std::thread([this] { Run(); });
  }
  ~SampleReader() {
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  SampleReader(const SampleReader&) = delete;
  SampleReader& operator=(const SampleReader&) = delete;

  // The next batch, in order of the channels; false when all were handed out.
  // Done(batch) tells that its samples are written.
  bool Next(Batch& out) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_ready.empty() || m_finished; });
    if (m_failure) std::rethrow_exception(m_failure);
    if (m_ready.empty()) return false;
    out = std::move(m_ready.front());
    m_ready.pop_front();
    return true;
  }
  void Done(Batch& batch) {
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_inFlight -= batch.used;
      m_spare = std::move(batch.block);
    }
    m_changed.notify_all();
  }

 private:
  // Samples in one batch at most, and in flight at most (read, not yet written).
  static constexpr uint64_t kBatchBytes = uint64_t{16} << 20;
  static constexpr size_t kBatchChannels = 1024;
  static constexpr uint64_t kInFlightBytes = uint64_t{64} << 20;

  void Run() {
    try {
      ReadSessions sessions(m_db);
      Batch batch;
      for (size_t i = 0; i < m_stride.size(); ++i) {
        const uint64_t need = uint64_t{m_count} * m_stride[i];
        const bool takes = m_stride[i] != 0 && need <= kMaxChannelBytes;
        if (batch.samples.size() >= kBatchChannels ||
            (takes && batch.used > 0 && batch.used + need > kBatchBytes)) {
          if (!Hand(batch)) return;
          batch = Batch();
        }
        if (batch.samples.empty()) batch.first = i;
        if (takes && !Room(need)) return;
        sessions.Renew();
        Read(i, need, batch);
      }
      if (!batch.samples.empty()) Hand(batch);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_changed.notify_all();
  }

  // Waits until bytes more may be in flight (or nothing is); false when stopped. The
  // batch being filled is in flight too: it never waits for itself, as a channel
  // that does not fit into it is handed on before.
  bool Room(uint64_t bytes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto fits = [&] {
      return m_stop || m_inFlight == 0 || m_inFlight + bytes <= kInFlightBytes;
    };
    if (!fits()) {
      lock.unlock();
      m_db.EndReadSession();  // the file is free while this thread waits
      lock.lock();
      m_changed.wait(lock, fits);
    }
    return !m_stop;
  }

  bool Hand(Batch& batch) {
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return false;
      m_ready.push_back(std::move(batch));
    }
    m_changed.notify_all();
    return true;
  }

  void Read(size_t i, uint64_t need, Batch& batch) {
    const ChannelNode& c = m_analysis.channels[i];
    Sample& s = batch.samples.emplace_back();
    s.bytes = need;
    if (m_stride[i] == 0) return;
    if (need > kMaxChannelBytes) {
      s.problem = ReadProblem::TooLarge;
      return;
    }
    CKVBStreamDataSet* set = m_db.OpenStreamDataSet(c.table.c_str(), c.dataType, c.valueSize, 0);
    if (!set) {
      s.problem = ReadProblem::NoTable;
      return;
    }
    const int32_t entry = set->GetSizeOfEntry();
    if (entry <= 4 || static_cast<size_t>(entry - 4) != m_stride[i]) {
      set->Close();
      s.problem = ReadProblem::DoesNotFit;
      return;
    }
    if (batch.block.empty()) {
      const std::lock_guard<std::mutex> lock(m_mutex);
      batch.block = std::move(m_spare);
    }
    s.offset = batch.used;
    if (batch.block.size() < batch.used + need)
      batch.block.resize(static_cast<size_t>(batch.used + need));
    const bool ok = ReadDenseSamples(m_db, set, m_count, batch.block.data() + s.offset);
    set->Close();
    if (!ok) {
      s.problem = ReadProblem::Unreadable;
      return;
    }
    batch.used += static_cast<size_t>(need);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_inFlight += need;
  }

  CKVBase& m_db;
  const AnalysisNode& m_analysis;
  const uint32_t m_count;
  const std::vector<size_t> m_stride;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Batch> m_ready;
  std::vector<unsigned char> m_spare;  // a written batch's block, for the next one
  uint64_t m_inFlight = 0;
  bool m_stop = false;
  bool m_finished = false;
  std::exception_ptr m_failure;
  std::thread m_thread;  // last: it starts when everything else is there
};

// Writes the channels of one analysis into group; a channel that cannot be read is
// skipped with a warning. The samples are read in a thread of their own while the
// datasets of the channels before them are written.
class ChannelExport {
 public:
  ChannelExport(CKVBase& db, Writer& writer) : m_db(db), m_writer(writer) {}

  void Analysis(const AnalysisNode& a, hid_t group, const std::string& where, Progress* progress) {
    std::vector<size_t> stride(a.channels.size(), 0);
    for (size_t i = 0; i < a.channels.size(); ++i) stride[i] = StrideOf(a.channels[i]);
    const uint32_t count = StepsOf(m_db, a);
    Names names;
    m_base = SIZE_MAX;
    for (size_t i = 0; i < a.channels.size(); ++i) {
      if (a.channels[i].name == a.base && a.channels[i].dataType == kKVBTypeReal) {
        m_base = i;
        break;
      }
    }
    m_scale = Hid();
    m_unscaled.clear();
    SampleReader reader(m_db, a, count, std::move(stride));
    SampleReader::Batch batch;
    while (reader.Next(batch)) {
      for (size_t k = 0; k < batch.samples.size(); ++k) {
        const size_t i = batch.first + k;
        Write(a.channels[i], i == m_base, batch.samples[k], batch, count, group, names, where);
        if (progress) progress->Step();
      }
      reader.Done(batch);
    }
    // Channels written before the base channel get its scale now.
    if (m_scale.valid()) {
      for (const std::string& link : m_unscaled) {
        const Hid ds =
            Checked(H5Dopen2(group, link.c_str(), H5P_DEFAULT), H5Dclose, "opening '" + link + "'");
        Check(H5DSattach_scale(ds.get(), m_scale.get(), 0),
              "attaching the base channel to '" + link + "'");
      }
    }
    m_scale = Hid();
    m_unscaled.clear();
  }

 private:
  // Bytes of one sample of the dataset of c; 0 when it gets none.
  size_t StrideOf(const ChannelNode& c) {
    if (const size_t size = NumberSize(c.dataType)) return size;
    switch (c.dataType) {
      case kKVBTypeArray:
      case kKVBTypeRecord: {
        if (!c.description) return 0;
        const Hid type = PartType(*c.description, 0);
        return type.valid() ? H5Tget_size(type.get()) : 0;
      }
      default: return 0;
    }
  }

  // The named enumeration type of an enumeration channel with meanings, committed in
  // group as <name>_enum; invalid for one without meanings.
  Hid EnumType(const ChannelNode& c, hid_t group, Names& names, const std::string& name) {
    if (!c.description || c.description->GetEnumMeaningCount() == 0) return {};
    Hid t = Checked(H5Tenum_create(H5T_STD_I32LE), H5Tclose, "creating an enumeration type");
    std::set<int32_t> values;
    Names labels(false);
    for (int32_t i = 0; i < c.description->GetEnumMeaningCount(); ++i) {
      const CQXEnumMeaning* m = c.description->GetEnumMeaningAt(i);
      if (!m || !values.insert(m->GetValue()).second) continue;
      const int32_t value = m->GetValue();
      const std::string label = labels.Take(FromFile(m->GetMeaningString()));
      Check(H5Tenum_insert(t.get(), label.c_str(), &value), "creating an enumeration type");
    }
    const std::string link = names.Take(name + "_enum");
    Check(H5Tcommit2(group, link.c_str(), t.get(), m_writer.LinkNames(), H5P_DEFAULT, H5P_DEFAULT),
          "naming the enumeration type of '" + name + "'");
    return t;
  }

  // CF's flag_values and flag_meanings of an enumeration channel with meanings (the
  // meanings' blanks made underscores, as the attribute separates them by blanks).
  void Flags(const ChannelNode& c, hid_t ds, Names& attributes) {
    if (!c.description || c.description->GetEnumMeaningCount() == 0) return;
    std::vector<int32_t> values;
    std::string meanings;
    for (int32_t i = 0; i < c.description->GetEnumMeaningCount(); ++i) {
      const CQXEnumMeaning* m = c.description->GetEnumMeaningAt(i);
      if (!m) continue;
      values.push_back(m->GetValue());
      std::string text = FromFile(m->GetMeaningString());
      std::replace_if(
          text.begin(), text.end(), [](char ch) { return ch == ' ' || ch == '\t'; }, '_');
      if (text.empty()) text = std::to_string(m->GetValue());
      meanings += (meanings.empty() ? "" : " ") + text;
    }
    m_writer.Ints(ds, attributes, "flag_values", values);
    m_writer.Text(ds, attributes, "flag_meanings", meanings);
  }

  // The scales of the dimensions after the steps of an array channel: the indices
  // 0 to n - 1 in a dataset <name>_dim<i> each.
  void ArrayScales(hid_t ds, hid_t group, Names& names, const std::string& name,
                   const std::vector<hsize_t>& dims) {
    for (size_t d = 1; d < dims.size(); ++d) {
      const std::string link = names.Take(name + "_dim" + std::to_string(d - 1));
      std::vector<int32_t> index(static_cast<size_t>(dims[d]));
      for (size_t i = 0; i < index.size(); ++i) index[i] = static_cast<int32_t>(i);
      const std::vector<hsize_t> one{dims[d]};
      const Hid scale = m_writer.Dataset(group, link, H5T_STD_I32LE, one, index.size() * 4);
      if (!scale.valid()) ThrowH5("creating the scale '" + link + "'");
      Check(H5Dwrite(scale.get(), H5T_NATIVE_INT32, H5S_ALL, H5S_ALL, H5P_DEFAULT, index.data()),
            "writing the scale '" + link + "'");
      Check(H5DSset_scale(scale.get(), link.c_str()), "making '" + link + "' a scale");
      Check(H5DSattach_scale(ds, scale.get(), static_cast<unsigned>(d)),
            "attaching '" + link + "' to '" + name + "'");
    }
  }

  Hid ElementType(const ChannelNode& c, const std::string& what, std::string& skipped) {
    switch (c.dataType) {
      case kKVBTypeFree:
        skipped = what + ": data type free has no known structure; skipped";
        return {};
      case kKVBTypeReal: return TypeCopy(H5T_IEEE_F64LE);
      case kKVBTypeComplex: return TypeCopy(m_writer.Complex());
      case kKVBTypeEnum:
      case kKVBTypeInteger: return TypeCopy(H5T_STD_I32LE);
      case kKVBTypeChar: return TypeCopy(H5T_STD_U8LE);
      case kKVBTypeArray:
      case kKVBTypeRecord: {
        if (!c.description) {
          skipped = what + ": the description of its samples cannot be read; skipped";
          return {};
        }
        Hid type = PartType(*c.description, 0);
        if (!type.valid()) skipped = what + ": its samples hold nothing HDF5 can describe; skipped";
        return type;
      }
      default:
        skipped = what + ": data type " + std::to_string(c.dataType) + " holds no samples; skipped";
        return {};
    }
  }

  void Write(const ChannelNode& c, bool isBase, const SampleReader::Sample& s,
             const SampleReader::Batch& batch, uint32_t count, hid_t group, Names& names,
             const std::string& where) {
    const std::string name = FromFile(c.name);
    const std::string what = where + "/" + name;
    std::string skipped;
    Hid elementType = ElementType(c, what, skipped);
    if (!elementType.valid()) return Warn(skipped);
    switch (s.problem) {
      case ReadProblem::None: break;
      case ReadProblem::NoTable: return Warn(what + ": its sample table is missing; skipped");
      case ReadProblem::DoesNotFit:
        return Warn(what + ": the description does not fit its samples; skipped");
      case ReadProblem::TooLarge:
        return Warn(what + ": " + std::to_string(s.bytes) +
                    " bytes of samples are more than one channel may hold; skipped");
      case ReadProblem::Unreadable:
        return Warn(what +
                    ": its samples cannot be read (damaged, or not starting at the first step); "
                    "skipped");
    }
    std::vector<hsize_t> dims{count};
    hid_t type = elementType.get();
    Hid base;
    if (H5Tget_class(type) == H5T_ARRAY) {
      // A channel that is an array: its dimensions follow the steps.
      const int rank = H5Tget_array_ndims(type);
      std::vector<hsize_t> inner(static_cast<size_t>(std::max(rank, 0)));
      H5Tget_array_dims2(type, inner.data());
      dims.insert(dims.end(), inner.begin(), inner.end());
      base = Checked(H5Tget_super(type), H5Tclose, "reading an array type");
      type = base.get();
    }
    const std::string link = names.Take(name);
    if (c.dataType == kKVBTypeEnum) {
      Hid named = EnumType(c, group, names, link);
      if (named.valid()) {
        elementType = std::move(named);
        type = elementType.get();
      }
    }
    const Hid ds = m_writer.Dataset(group, link, type, dims, s.bytes);
    if (!ds.valid()) return Warn(what + ": HDF5 cannot hold its samples; skipped");
    if (s.bytes)
      Check(H5Dwrite(ds.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, batch.block.data() + s.offset),
            "writing the samples of '" + name + "'");
    Names attributes(false);
    m_writer.Text(ds.get(), attributes, "unit", FromFile(c.unit));
    m_writer.Text(ds.get(), attributes, "info", FromFile(c.info));
    m_writer.Text(ds.get(), attributes, "data_type", FromFile(c.dataTypeName));
    if (link != name) m_writer.Text(ds.get(), attributes, "name", name);
    if (!c.unit.empty()) m_writer.Text(ds.get(), attributes, "units", FromFile(c.unit));
    if (!c.info.empty()) m_writer.Text(ds.get(), attributes, "long_name", FromFile(c.info));
    if (c.dataType == kKVBTypeEnum) Flags(c, ds.get(), attributes);
    if (dims.size() > 1) ArrayScales(ds.get(), group, names, link, dims);
    if (isBase && dims.size() == 1) {
      Check(H5DSset_scale(ds.get(), link.c_str()), "making '" + link + "' the scale of the steps");
      m_scale =
          Checked(H5Dopen2(group, link.c_str(), H5P_DEFAULT), H5Dclose, "opening '" + link + "'");
    } else if (m_scale.valid()) {
      Check(H5DSattach_scale(ds.get(), m_scale.get(), 0),
            "attaching the base channel to '" + link + "'");
    } else if (m_base != SIZE_MAX) {
      m_unscaled.push_back(link);
    }
  }

  CKVBase& m_db;
  Writer& m_writer;
  size_t m_base = SIZE_MAX;             // the base channel of the analysis being written
  Hid m_scale;                          // its dataset, once written
  std::vector<std::string> m_unscaled;  // channels written before it
};

void Export(CKVBase& db, const Tree& tree, const std::string& path, bool progressBar) {
  // The earliest file format that holds all of it: every HDF5 reader takes it, and
  // its groups take members faster than the newer indexed ones.
  const Hid ordered = Writer::OrderedFile();
  Hid file = Checked(H5Fcreate(path.c_str(), H5F_ACC_EXCL, ordered.get(), H5P_DEFAULT), H5Fclose,
                     "creating the file");
  Writer writer;
  Names rootAttributes(false);
  writer.Int(file.get(), rootAttributes, "format_version", tree.version);
  uint64_t total = 0;
  for (const TaskNode& t : tree.tasks)
    for (const RunNode& r : t.runs)
      for (const AnalysisNode& a : r.analyses) total += a.channels.size();
  std::optional<Progress> progress;
  if (progressBar) progress.emplace("export", total);
  ChannelExport channels(db, writer);
  Names tasks;
  for (const TaskNode& t : tree.tasks) {
    const std::string taskName = FromFile(t.name);
    const std::string taskLink = tasks.Take(taskName);
    const Hid task = writer.Group(file.get(), taskLink);
    Names taskAttributes(false);
    writer.Int(task.get(), taskAttributes, "type", t.type);
    writer.Text(task.get(), taskAttributes, "type_name", FromFile(t.typeName));
    if (taskLink != taskName) writer.Text(task.get(), taskAttributes, "name", taskName);
    for (const auto& [name, value] : t.taskValues)
      writer.Text(task.get(), taskAttributes, FromFile(name), FromFile(value));
    Names runs;
    for (const RunNode& r : t.runs) {
      const std::string runLink =
          runs.Take("run_" + std::to_string(static_cast<uint32_t>(r.number)));
      const Hid run = writer.Group(task.get(), runLink);
      Names runAttributes(false);
      writer.Int(run.get(), runAttributes, "number", r.number);
      writer.Text(run.get(), runAttributes, "date", DateText(r.date));
      for (const auto& [name, value] : r.parameters)
        writer.Real(run.get(), runAttributes, FromFile(name), value);
      Names analyses;
      for (const AnalysisNode& a : r.analyses) {
        const std::string analysisName = FromFile(a.name);
        const std::string analysisLink = analyses.Take(analysisName);
        const Hid analysis = writer.Group(run.get(), analysisLink);
        Names analysisAttributes(false);
        writer.Int(analysis.get(), analysisAttributes, "type", a.type);
        writer.Text(analysis.get(), analysisAttributes, "type_name", AnalysisTypeText(a.type));
        writer.Text(analysis.get(), analysisAttributes, "base_channel", FromFile(a.base));
        // What the base channel holds (a DC sweep: the swept source, from the task data).
        const BaseLabel x = BaseLabelOf(t, a);
        writer.Text(analysis.get(), analysisAttributes, "x_name", x.name);
        writer.Text(analysis.get(), analysisAttributes, "x_unit", x.unit);
        if (analysisLink != analysisName)
          writer.Text(analysis.get(), analysisAttributes, "name", analysisName);
        channels.Analysis(a, analysis.get(), "/" + taskLink + "/" + runLink + "/" + analysisLink,
                          progress ? &*progress : nullptr);
      }
    }
  }
  file.Close("writing the file");
}

}  // namespace

int ExportHdf5(const std::string& dbPath, const std::string& out, const ExportOptions& options) {
  OpenedDb db(dbPath, false);
  if (!db.get()) return 1;
  OutputFile output;
  if (!output.Begin(out, dbPath, options.force)) return 1;
  std::vector<std::string> problems;
  const Tree tree = ReadTree(*db.get(), false, &problems);
  if (tree.tasks.empty() && !problems.empty())
    return Fail(dbPath + ": cannot be read: " + problems.front());
  for (const std::string& p : problems) Warn(p);
  // A file whose close failed (a full disk) stays half open in the library, and the
  // library's clean-up at exit would crash on it: the process ends without it.
  H5dont_atexit();
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);  // failures are reported here, once
  try {
    Export(*db.get(), tree, output.TempPathToCreate(), options.progress);
  } catch (const H5Failure& e) {
    return Fail(out + ": cannot be written: " + e.what());
  }
  return output.Commit() ? 0 : 1;
}

}  // namespace kovard::kvb
