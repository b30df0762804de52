// Sample readers: the number of samples of a run, the values of a channel (or of
// one element of a composite channel) and the values of an experiment parameter
// across the runs of a task.
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "automation/auto_kvb_frame.h"
#include "automation/auto_kvb_walk.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvb_types.h"
#include "kovard/kvbase.h"
#include "module/string_table.h"

namespace kovard {

namespace {

constexpr uint32_t kDecodeMode = 3;
// The read cache never grows beyond this; a larger channel is "Insufficient memory!".
constexpr uint64_t kMaxCacheBytes = uint64_t{1} << 30;

// Run data or experiment parameters, and the run asked for.
struct RunChoice {
  bool runMode = false;
  int32_t run = -1;  // -1 when the run selector is not used
};

RunChoice ChooseRun(AutoKvbWalk& walk, const TaskEntry& task, const VARIANT& run) {
  RunChoice choice;
  int32_t value = -1;
  const bool given = walk.IntegerSelector(run, &value) && value != -1;
  if (task.type == kSingleRunTask) {
    choice.runMode = true;
  } else if (given) {
    choice.runMode = true;
    choice.run = value;
  }
  return choice;
}

// Opens the data set of a channel; null when it cannot be opened.
CKVBStreamDataSet* OpenDataSet(CKVBase& db, const ChannelEntry& channel) {
  return db.OpenStreamDataSet(channel.dataSetTable.c_str(), channel.dataType, channel.valueSize, 0);
}

// Where the element a path addresses lies in one sample of a composite channel.
struct ElementPlace {
  EQXDataTypes type = eQXUndefined;
  uint64_t start = 0;
};

uint32_t LeafSize(EQXDataTypes type) {
  switch (type) {
    case eQXReal: return 8;
    case eQXComplex: return 16;
    case eQXInteger:
    case eQXEnum: return 4;
    case eQXChar: return 1;
    default: return 0;
  }
}

// Descends one index per array or record level down to a scalar element. An
// array or record reached with the path used up throws (a composite value cannot be
// returned as one array of numbers); a path that does not end on a scalar element
// gives false.
bool PlaceElement(const CQXChannel& root, const CUIntArray& path, ElementPlace* place) {
  const CQXChannel* node = &root;
  size_t used = 0;
  uint64_t offset = 0;
  for (;;) {
    const EQXDataTypes type = node->GetDataType();
    if (LeafSize(type) > 0) {
      if (used != path.size()) return false;
      place->type = type;
      place->start = offset;
      return true;
    }
    if (type != eQXArray && type != eQXRecord) return false;
    if (used == path.size()) throw std::invalid_argument("composite element without index");
    const uint32_t p = path[used++];
    if (p >= static_cast<uint32_t>(node->GetChannelCount())) return false;
    for (int32_t i = 0; i < static_cast<int32_t>(p); ++i) {
      const int32_t size = node->GetChannelAt(i)->GetDataSize();
      if (size < 0) return false;
      offset += static_cast<uint64_t>(size);
    }
    node = node->GetChannelAt(static_cast<int32_t>(p));
  }
}

template <class T>
T Load(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Memory for n values of a typed column of that kind: what the caller's place gives,
// else values (resized). Throws std::bad_alloc when there is none.
template <class T>
T* ColumnValues(AutoKvbColumn& out, AutoKvbColumn::Kind kind, std::vector<T>& values, uint32_t n) {
  out.kind = kind;
  if (!out.place) {
    values.resize(n);
    return values.data();
  }
  void* memory = out.place(kind, n);
  if (!memory) throw std::bad_alloc();
  return static_cast<T*>(memory);
}

// The number of experiment parameter tables of the task (runs 1, 2, ... up to the
// first that is not there).
int32_t ParameterTableCount(CKVBase& db, const TaskEntry& task) {
  int32_t tables = 0;
  while (tables < INT32_MAX) {
    const std::string name = AutoKvbWalk::ExpDataTableName(task, tables + 1);
    TableReader<CKVBStreamExpData> params(db.OpenStreamExpData(name.c_str(), 0));
    if (!params.IsOpen()) break;
    ++tables;
  }
  return tables;
}

// One value per run, from the experiment parameter tables of runs 1, 2, ...
bool ReadRunParameters(AutoKvbWalk& walk, const TaskEntry& task, const std::string& channel,
                       AutoKvbColumn& out) {
  std::vector<VARIANT> values;
  int32_t tables = 0;
  while (tables < INT32_MAX) {
    const std::string name = AutoKvbWalk::ExpDataTableName(task, tables + 1);
    TableReader<CKVBStreamExpData> params(walk.Database().OpenStreamExpData(name.c_str(), 0));
    if (!params.IsOpen()) break;
    ++tables;
    while (params.Next()) {
      if (params->GetName() != channel) continue;
      values.resize(static_cast<size_t>(tables));
      values.back() = VARIANT(params->GetVal());
      break;
    }
  }
  if (tables == 0) {
    walk.SetError(kMsgNoRunNumber);
    return false;
  }
  if (values.empty()) {
    walk.SetError(kMsgNoChannelName);
    return false;
  }
  walk.ClearError();
  out.variants = std::move(values);
  out.kind = AutoKvbColumn::Kind::kVariants;
  return true;
}

// A plain channel: one block read into exactly samples values (samples < 0: the
// count could not be read).
bool ReadPlainChannel(AutoKvbWalk& walk, const ChannelEntry& target, int32_t samples, bool imag,
                      AutoKvbColumn& out) {
  using Kind = AutoKvbColumn::Kind;
  CKVBase& db = walk.Database();
  TableReader<CKVBStreamDataSet> data(OpenDataSet(db, target));
  if (!data.IsOpen()) {
    walk.SetError(kMsgNoChannelData);
    return false;
  }
  if (samples < 0) throw std::runtime_error("no sample count");
  const auto n = static_cast<uint32_t>(samples);
  if (n > kSafeArrayMaxElements) {
    walk.SetError(kMsgNoMemory);
    return false;
  }
  const int32_t setType = data->GetDataType();
  bool read = true;
  try {
    if (setType == kKVBTypeReal || setType == kKVBTypeComplex) {
      double* reals = ColumnValues(out, Kind::kReal, out.reals, n);
      if (setType == kKVBTypeReal) {
        read = db.ReadDataSetBlock(reals, data.Get(), kDecodeMode, n) != 0;
      } else if (imag) {
        read = db.ReadDataSetBlock_Cplx(nullptr, reals, data.Get(), n) != 0;
      } else {
        read = db.ReadDataSetBlock_Cplx(reals, nullptr, data.Get(), n) != 0;
      }
    } else if (setType == kKVBTypeEnum || setType == kKVBTypeInteger) {
      int32_t* integers = ColumnValues(out, Kind::kInteger, out.integers, n);
      read = db.ReadDataSetBlock(integers, data.Get(), kDecodeMode, n) != 0;
    } else if (setType == kKVBTypeChar) {
      uint8_t* bytes = ColumnValues(out, Kind::kByte, out.bytes, n);
      read = db.ReadDataSetBlock(bytes, data.Get(), kDecodeMode, n) != 0;
    } else {
      // Tables of other kinds give as many empty samples.
      out.variants.resize(n);
      out.kind = Kind::kVariants;
    }
  } catch (const std::bad_alloc&) {
    walk.SetError(kMsgNoMemory);
    return false;
  }
  if (!read) {
    walk.SetError(kMsgReadError);
    return false;
  }
  walk.ClearError();
  return true;
}

}  // namespace

int32_t CAutoKVBAccess::GetNumberOfSamples(int32_t handle, const std::string& task,
                                           const VARIANT& run, const VARIANT& analysis) {
  return AutoKvbWalk::InTask<int32_t>(
      *this, handle, task, -1, [] { return -1; },
      [&](AutoKvbWalk& walk, const TaskEntry& entry) -> int32_t {
        const RunChoice choice = ChooseRun(walk, entry, run);
        if (!choice.runMode) {
          const int32_t tables = ParameterTableCount(walk.Database(), entry);
          if (tables == 0) {
            SetError(kMsgNoRunNumber);
            return 0;
          }
          ClearError();
          return tables;
        }
        RunEntry runEntry;
        eStep step = walk.RunByNumber(entry, choice.run, &runEntry);
        if (step == eStep::kFailed) return -1;
        if (step == eStep::kMissing) {
          SetError(kMsgNoRunNumber);
          return -1;
        }
        std::string table;
        if (!walk.ResolveChannelTable(runEntry, analysis, &table)) return -1;
        if (table.empty()) {
          SetError(kMsgNoAnalysisType);
          return -1;
        }
        int32_t count = -1;
        step = walk.SampleCount(table, &count);
        if (step == eStep::kFailed) return -1;
        ClearError();
        return count;
      });
}

VARIANT CAutoKVBAccess::ReadData(int32_t handle, const std::string& task,
                                 const std::string& channel, const VARIANT& run,
                                 const VARIANT& analysis, const VARIANT& index) {
  return ReadValues(handle, task, channel, run, analysis, index, false);
}

VARIANT CAutoKVBAccess::ReadImagData(int32_t handle, const std::string& task,
                                     const std::string& channel, const VARIANT& run,
                                     const VARIANT& analysis, const VARIANT& index) {
  return ReadValues(handle, task, channel, run, analysis, index, true);
}

VARIANT CAutoKVBAccess::ReadValues(int32_t handle, const std::string& task,
                                   const std::string& channel, const VARIANT& run,
                                   const VARIANT& analysis, const VARIANT& index, bool imag) {
  AutoKvbColumn column;
  ReadColumn(handle, task, channel, run, analysis, index, imag, &column);
  return Frame<VARIANT>(VARIANT(), kMsgFatalError, [&]() -> VARIANT {
    using Kind = AutoKvbColumn::Kind;
    if (column.kind == Kind::kEmpty) return VARIANT();
    if (column.kind == Kind::kVariants) return ArrayOf(column.variants);
    std::vector<VARIANT> values;
    if (column.kind == Kind::kReal) {
      values.assign(column.reals.begin(), column.reals.end());
    } else if (column.kind == Kind::kInteger) {
      values.assign(column.integers.begin(), column.integers.end());
    } else {
      values.assign(column.bytes.begin(), column.bytes.end());
    }
    return ArrayOf(values);
  });
}

void CAutoKVBAccess::ReadColumn(int32_t handle, const std::string& task, const std::string& channel,
                                const VARIANT& run, const VARIANT& analysis, const VARIANT& index,
                                bool imag, AutoKvbColumn* out) {
  auto empty = [out] {
    out->kind = AutoKvbColumn::Kind::kEmpty;
    out->reals.clear();
    out->integers.clear();
    out->bytes.clear();
    out->variants.clear();
  };
  empty();
  // The reads of one call (task, run, channel tables, samples) open the file once.
  const auto it = m_mapHandles.find(handle);
  const KvbReadSessionScope session(it != m_mapHandles.end() ? it->second : nullptr);
  if (!iReadColumn(handle, task, channel, run, analysis, index, imag, *out)) empty();
}

AutoKvbTables* CAutoKVBAccess::KeptTables(int32_t handle, CKVBase& db) {
  // Tables read from the file in another state may name other tables, channels
  // or sample counts: they are dropped, not patched.
  KvbFileState state;
  std::shared_ptr<AutoKvbTables>& kept = m_mapTables[handle];
  if (!db.GetFileState(&state)) {
    kept.reset();
    return nullptr;
  }
  if (!kept || !(kept->state == state)) {
    kept = std::make_shared<AutoKvbTables>();
    kept->state = state;
  }
  return kept.get();
}

bool CAutoKVBAccess::iReadColumn(int32_t handle, const std::string& task,
                                 const std::string& channel, const VARIANT& run,
                                 const VARIANT& analysis, const VARIANT& index, bool imag,
                                 AutoKvbColumn& out) {
  return Frame<bool>(false, kMsgFatalError, [&]() -> bool {
    CKVBase* db = Lookup(handle);
    if (!db) return false;
    AutoKvbWalk walk(*this, *db, KeptTables(handle, *db));
    TaskEntry entry;
    if (walk.Task(task, &entry) != eStep::kFound) return false;
    const RunChoice choice = ChooseRun(walk, entry, run);
    if (!choice.runMode) return ReadRunParameters(walk, entry, channel, out);

    ChannelWalk found;
    const eWalk outcome = walk.WalkToChannel(task, &choice.run, analysis, channel, &found);
    walk.ReportMissing(outcome, true);
    if (outcome != eWalk::kFound) return false;
    const int32_t dataType = found.channel.dataType;
    if (dataType == kKVBTypeFree ||
        (imag && dataType != kKVBTypeComplex && !IsKVBStructType(dataType))) {
      SetError(kMsgUnsupportedFormat);
      return false;
    }
    // Every channel of a run holds as many samples as its first.
    int32_t samples = -1;
    if (walk.SampleCount(found.channelTable, &samples) != eStep::kFound) samples = -1;
    if (!IsKVBStructType(dataType))
      return ReadPlainChannel(walk, found.channel, samples, imag, out);
    return ReadElementColumn(walk, handle, task, channel, choice.run, analysis, index,
                             found.channel, samples, imag, out);
  });
}

// One element of every sample of a composite channel, from the read cache.
bool CAutoKVBAccess::ReadElementColumn(AutoKvbWalk& walk, int32_t handle, const std::string& task,
                                       const std::string& channel, int32_t run,
                                       const VARIANT& analysis, const VARIANT& index,
                                       const ChannelEntry& target, int32_t samples, bool imag,
                                       AutoKvbColumn& out) {
  using Kind = AutoKvbColumn::Kind;
  CKVBase* db = &walk.Database();
  CUIntArray path;
  if (!walk.IndexPath(index, &path)) return false;
  if (!target.description) {
    SetError(kMsgReadError);
    return false;
  }
  TableReader<CKVBStreamDataSet> data(OpenDataSet(*db, target));
  if (!data.IsOpen()) {
    SetError(kMsgNoChannelData);
    return false;
  }
  const int32_t sampleSize = target.description->GetDataSize();
  // The block read writes samples of the data set's value size.
  if (sampleSize <= 0 || sampleSize != data->GetChannelValSize()) {
    SetError(kMsgReadError);
    return false;
  }
  ElementPlace place;
  if (!PlaceElement(*target.description, path, &place) || (imag && place.type != eQXComplex)) {
    SetError(kMsgUnsupportedFormat);
    return false;
  }
  const auto s = static_cast<uint64_t>(sampleSize);
  if (samples < 0 || static_cast<uint32_t>(samples) > kSafeArrayMaxElements ||
      s * static_cast<uint64_t>(samples) > kMaxCacheBytes) {
    SetError(kMsgNoMemory);
    return false;
  }
  const auto n = static_cast<uint32_t>(samples);
  // The element lies inside one sample, or the description does not fit its data.
  if (place.start + LeafSize(place.type) > s) {
    SetError(kMsgReadError);
    return false;
  }
  int32_t analysisKey = -1;
  if (!SelectorValue(analysis, &analysisKey)) analysisKey = -1;
  // The cache belongs to the state of the file it was read from: a file that grew,
  // shrank or was recorded again since holds other samples under the same names.
  // The state is taken before the samples are read, so that a commit in between
  // makes the next request read again.
  KvbFileState state;
  if (!db->GetFileState(&state)) {
    m_bCacheValid = false;
    SetError(kMsgReadError);
    return false;
  }
  const bool hit = m_bCacheValid && m_lCacheHandle == handle && m_strCacheTask == task &&
                   m_strCacheChannel == channel && m_lCacheRun == run &&
                   m_lCacheAnalysis == analysisKey && m_cacheState == state &&
                   m_nCacheSamples == n && m_nCacheSampleSize == s && m_aCache.size() == s * n;
  if (!hit) {
    m_bCacheValid = false;
    m_lCacheHandle = handle;
    m_strCacheTask = task;
    m_strCacheChannel = channel;
    m_lCacheRun = run;
    m_lCacheAnalysis = analysisKey;
    m_cacheState = state;
    m_nCacheSamples = n;
    m_nCacheSampleSize = s;
    try {
      m_aCache.assign(static_cast<size_t>(s * n), 0);
    } catch (const std::bad_alloc&) {
      ResetCache();
      SetError(kMsgNoMemory);
      return false;
    }
    ++m_nCacheFills;
    if (!db->ReadDataSetBlock(m_aCache.data(), data.Get(), kDecodeMode, n)) {
      SetError(kMsgReadError);
      return false;
    }
    m_bCacheValid = true;
  }
  const uint64_t part = imag && place.type == eQXComplex ? 8 : 0;
  const unsigned char* at = m_aCache.data() + place.start;
  switch (place.type) {
    case eQXReal:
    case eQXComplex: {
      double* reals = ColumnValues(out, Kind::kReal, out.reals, n);
      for (uint32_t i = 0; i < n; ++i) reals[i] = Load<double>(at + i * s + part);
      break;
    }
    case eQXInteger:
    case eQXEnum: {
      int32_t* integers = ColumnValues(out, Kind::kInteger, out.integers, n);
      for (uint32_t i = 0; i < n; ++i) integers[i] = Load<int32_t>(at + i * s);
      break;
    }
    case eQXChar: {
      uint8_t* bytes = ColumnValues(out, Kind::kByte, out.bytes, n);
      for (uint32_t i = 0; i < n; ++i) bytes[i] = Load<uint8_t>(at + i * s);
      break;
    }
    default:
      out.variants.resize(n);
      out.kind = Kind::kVariants;
      break;
  }
  ClearError();
  return true;
}

}  // namespace kovard
