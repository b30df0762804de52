// Sample readers: the number of samples of a run, the values of a channel (or of
// one element of a composite channel) and the values of an experiment parameter
// across the runs of a task.
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "automation/auto_kvb_frame.h"
#include "automation/auto_kvb_walk.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/string_table.h"

namespace kovard {

namespace {

constexpr uint32_t kDecodeMode = 3;
// The read cache never grows beyond this; a larger channel is "Insufficient memory!".
constexpr uint64_t kMaxCacheBytes = uint64_t{1} << 30;

// Run data or experiment parameters, and the run asked for.
struct CRunChoice {
  bool runMode = false;
  int32_t run = -1;  // -1 when the run selector is not used
};

CRunChoice ChooseRun(CAutoKVBWalk& walk, const CTaskEntry& task, const VARIANT& run) {
  CRunChoice choice;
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
CKVBStreamDataSet* OpenDataSet(CKVBase& db, const CChannelEntry& channel) {
  return db.OpenStreamDataSet(channel.dataSetTable.c_str(), channel.dataType, channel.valueSize,
                              0);
}

// Where the element a path addresses lies in one sample of a composite channel.
struct CElementPlace {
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
bool PlaceElement(const CQXChannel& root, const CUIntArray& path, CElementPlace* place) {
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

}  // namespace

int32_t CAutoKVBAccess::GetNumberOfSamples(int32_t handle, const std::string& task,
                                           const VARIANT& run, const VARIANT& analysis) {
  return Frame<int32_t>(-1, kMsgFatalError, [&]() -> int32_t {
    CKVBase* db = Lookup(handle);
    if (!db) return -1;
    CAutoKVBWalk walk(*this, *db);
    CTaskEntry entry;
    eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return -1;
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return -1;
    }
    const CRunChoice choice = ChooseRun(walk, entry, run);
    if (!choice.runMode) {
      int32_t tables = 0;
      while (tables < INT32_MAX) {
        const std::string name = CAutoKVBWalk::ExpDataTableName(entry, tables + 1);
        CTableReader<CKVBStreamExpData> params(db->OpenStreamExpData(name.c_str(), 0));
        if (!params.IsOpen()) break;
        ++tables;
      }
      if (tables == 0) {
        SetError(kMsgNoRunNumber);
        return 0;
      }
      ClearError();
      return tables;
    }
    CRunEntry runEntry;
    step = walk.RunByNumber(entry, choice.run, &runEntry);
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
    CChannelEntry first;
    {
      CTableReader<CKVBStreamChannel> channels(db->OpenStreamChannel(table.c_str(), 0));
      if (!channels.IsOpen()) {
        SetError(kMsgReadError);
        return -1;
      }
      if (!channels.Next()) {
        ClearError();
        return -1;
      }
      first.dataSetTable = channels->GetTableName();
      first.dataType = channels->GetDataType();
      first.valueSize = channels->CalcChannelValSize();
    }
    CTableReader<CKVBStreamDataSet> data(OpenDataSet(*db, first));
    if (!data.IsOpen()) {
      SetError(kMsgNoChannelData);
      return -1;
    }
    const int32_t count = data->GetNumberOfEntries();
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
  CAutoKVBColumn column;
  ReadColumn(handle, task, channel, run, analysis, index, imag, &column);
  return Frame<VARIANT>(VARIANT(), kMsgFatalError, [&]() -> VARIANT {
    using Kind = CAutoKVBColumn::Kind;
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
                                bool imag, CAutoKVBColumn* out) {
  *out = CAutoKVBColumn();
  // The reads of one call (task, run, channel tables, samples) open the file once.
  const auto it = m_mapHandles.find(handle);
  const CKVBReadSessionScope session(it != m_mapHandles.end() ? it->second : nullptr);
  if (!iReadColumn(handle, task, channel, run, analysis, index, imag, *out)) *out = CAutoKVBColumn();
}

bool CAutoKVBAccess::iReadColumn(int32_t handle, const std::string& task,
                                 const std::string& channel, const VARIANT& run,
                                 const VARIANT& analysis, const VARIANT& index, bool imag,
                                 CAutoKVBColumn& out) {
  using Kind = CAutoKVBColumn::Kind;
  const int32_t samples = GetNumberOfSamples(handle, task, run, analysis);
  return Frame<bool>(false, kMsgFatalError, [&]() -> bool {
    CKVBase* db = Lookup(handle);
    if (!db) return false;
    CAutoKVBWalk walk(*this, *db);
    CTaskEntry entry;
    const eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return false;
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return false;
    }
    const CRunChoice choice = ChooseRun(walk, entry, run);

    if (!choice.runMode) {
      // One value per run, from the experiment parameter tables of runs 1, 2, ...
      std::vector<VARIANT> values;
      int32_t tables = 0;
      while (tables < INT32_MAX) {
        const std::string name = CAutoKVBWalk::ExpDataTableName(entry, tables + 1);
        CTableReader<CKVBStreamExpData> params(db->OpenStreamExpData(name.c_str(), 0));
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
        SetError(kMsgNoRunNumber);
        return false;
      }
      if (values.empty()) {
        SetError(kMsgNoChannelName);
        return false;
      }
      ClearError();
      out.variants = std::move(values);
      out.kind = Kind::kVariants;
      return true;
    }

    CChannelWalk found;
    const eWalk outcome =
        walk.WalkToChannel(task, &choice.run, analysis, channel, &found);
    walk.ReportMissing(outcome, true);
    if (outcome != eWalk::kFound) return false;
    const CChannelEntry& target = found.channel;
    const int32_t dataType = target.dataType;
    if (dataType == kKVBTypeFree || (imag && dataType != kKVBTypeComplex && !IsKVBStructType(dataType))) {
      SetError(kMsgUnsupportedFormat);
      return false;
    }

    if (!IsKVBStructType(dataType)) {
      // Plain channel: one block read into exactly N values.
      CTableReader<CKVBStreamDataSet> data(OpenDataSet(*db, target));
      if (!data.IsOpen()) {
        SetError(kMsgNoChannelData);
        return false;
      }
      if (samples < 0) throw std::runtime_error("no sample count");
      const auto n = static_cast<uint32_t>(samples);
      if (n > kSafeArrayMaxElements) {
        SetError(kMsgNoMemory);
        return false;
      }
      const int32_t setType = data->GetDataType();
      bool read = true;
      try {
        if (setType == 1 || setType == 2) {
          std::vector<double>& reals = out.reals;
          reals.resize(n);
          out.kind = Kind::kReal;
          if (setType == 1) {
            read = db->ReadDataSetBlock(reals.data(), data.Get(), kDecodeMode, n) != 0;
          } else if (imag) {
            read = db->ReadDataSetBlock_Cplx(nullptr, reals.data(), data.Get(), n) != 0;
          } else {
            read = db->ReadDataSetBlock_Cplx(reals.data(), nullptr, data.Get(), n) != 0;
          }
        } else if (setType == 5 || setType == 6) {
          out.integers.resize(n);
          out.kind = Kind::kInteger;
          read = db->ReadDataSetBlock(out.integers.data(), data.Get(), kDecodeMode, n) != 0;
        } else if (setType == 7) {
          out.bytes.resize(n);
          out.kind = Kind::kByte;
          read = db->ReadDataSetBlock(out.bytes.data(), data.Get(), kDecodeMode, n) != 0;
        } else {
          // Tables of other kinds give as many empty samples.
          out.variants.resize(n);
          out.kind = Kind::kVariants;
        }
      } catch (const std::bad_alloc&) {
        SetError(kMsgNoMemory);
        return false;
      }
      if (!read) {
        SetError(kMsgReadError);
        return false;
      }
      ClearError();
      return true;
    }

    // Composite channel: one element of every sample, from the read cache.
    CUIntArray path;
    if (!walk.IndexPath(index, &path)) return false;
    if (!target.description) {
      SetError(kMsgReadError);
      return false;
    }
    CTableReader<CKVBStreamDataSet> data(OpenDataSet(*db, target));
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
    CElementPlace place;
    if (!PlaceElement(*target.description, path, &place) ||
        (imag && place.type != eQXComplex)) {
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
    CKVBFileState state;
    if (!db->GetFileState(&state)) {
      m_bCacheValid = false;
      SetError(kMsgReadError);
      return false;
    }
    const bool hit = m_bCacheValid && m_lCacheHandle == handle && m_strCacheTask == task &&
                     m_strCacheChannel == channel && m_lCacheRun == choice.run &&
                     m_lCacheAnalysis == analysisKey && m_cacheState == state &&
                     m_nCacheSamples == n && m_nCacheSampleSize == s &&
                     m_aCache.size() == s * n;
    if (!hit) {
      m_bCacheValid = false;
      m_lCacheHandle = handle;
      m_strCacheTask = task;
      m_strCacheChannel = channel;
      m_lCacheRun = choice.run;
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
    const uint64_t part = imag ? 8 : 0;
    const unsigned char* at = m_aCache.data() + place.start;
    switch (place.type) {
      case eQXReal:
      case eQXComplex:
        out.reals.resize(n);
        out.kind = Kind::kReal;
        for (uint32_t i = 0; i < n; ++i) out.reals[i] = Load<double>(at + i * s + (place.type == eQXComplex ? part : 0));
        break;
      case eQXInteger:
      case eQXEnum:
        out.integers.resize(n);
        out.kind = Kind::kInteger;
        for (uint32_t i = 0; i < n; ++i) out.integers[i] = Load<int32_t>(at + i * s);
        break;
      case eQXChar:
        out.bytes.resize(n);
        out.kind = Kind::kByte;
        for (uint32_t i = 0; i < n; ++i) out.bytes[i] = Load<uint8_t>(at + i * s);
        break;
      default:
        out.variants.resize(n);
        out.kind = Kind::kVariants;
        break;
    }
    ClearError();
    return true;
  });
}

}  // namespace kovard
