// Maintenance of a database file: conversion from format version 3, compression of
// real-valued data sets into change entries, and defragmentation.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/kvb_storage.h"
#include "core/kvb_walk.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "platform/env/env.h"
#include "platform/fs/vfs.h"
#include "platform/out_of_memory.h"
#include "platform/storage/format.h"
#include "platform/text/codepage.h"

namespace kovard {

namespace {

constexpr int32_t kOldVersion = 3;
constexpr int32_t kNewVersion = 4;
// The defragmentation counter runs 0, 1, ..., kDefragCycleLast, 0: the size check
// runs when it stood at 0.
constexpr unsigned kDefragCycleLast = 10;
// Content bytes counted for every element of a storage.
constexpr uint64_t kElementOverhead = 321;
// A file this much larger than its content is worth defragmenting.
constexpr double kDefragSlack = 1.05;
// Modes of the block reader and writer: dense samples expanded from change
// entries, dense samples written as change entries, the table's bytes as they are.
constexpr uint32_t kExpandMode = 1;
constexpr uint32_t kChangeEntriesMode = 3;
constexpr uint32_t kRawMode = 2;
constexpr size_t kRealSize = sizeof(double);
constexpr size_t kRealEntrySize = CKVBStreamDataSet::kRealEntrySize;
// Offset of the major version in a compound-file header.
constexpr uint64_t kHeaderMajorVersion = 0x1A;

// Sets a database's mode for the length of a scope.
class ScopedMode {
 public:
  ScopedMode(CKVBase& db, eKVBModeType mode) : m_db(db), m_previous(db.GetMode()) {
    db.SetMode(mode);
  }
  ~ScopedMode() { m_db.SetMode(m_previous); }
  ScopedMode(const ScopedMode&) = delete;
  ScopedMode& operator=(const ScopedMode&) = delete;

 private:
  CKVBase& m_db;
  eKVBModeType m_previous;
};

// Switches a database's progress display off for the length of a scope.
class ScopedNoProgress {
 public:
  explicit ScopedNoProgress(CKVBase& db) : m_db(db), m_previous(db.GetProgressDialogMode()) {
    db.SetProgressDialogMode(0);
  }
  ~ScopedNoProgress() { m_db.SetProgressDialogMode(m_previous); }
  ScopedNoProgress(const ScopedNoProgress&) = delete;
  ScopedNoProgress& operator=(const ScopedNoProgress&) = delete;

 private:
  CKVBase& m_db;
  int m_previous;
};

// A read-only database object on a path, given back when the scope ends.
class ReaderOf {
 public:
  ReaderOf(const std::string& path, Env& env)
      : m_db(OpenVorandelDataBaseROIn(path.c_str(), &env)) {}
  ~ReaderOf() { CloseVorandelDataBase(m_db); }
  ReaderOf(const ReaderOf&) = delete;
  ReaderOf& operator=(const ReaderOf&) = delete;
  CKVBase* get() const { return m_db; }

 private:
  CKVBase* m_db;
};

// Table keys seen by a walk: each table of the file once, in whatever letter case
// its records name it.
using SeenTables = std::unordered_set<std::u16string>;

// Appends name to names unless it is empty or its table is already there.
void AddOnce(std::vector<std::string>& names, SeenTables& seen, const std::string& name) {
  if (!name.empty() && seen.insert(KVBTableKey(name)).second) names.push_back(name);
}

// What the conversion and the compression take from one channel record.
struct ChannelRecord {
  std::string name, unit, info, dataTypeName, tableName;
  int32_t dataType = 0;
  int32_t id = 0;
  int32_t initSize = 0;
};

// The live channel records of every channel table named down the tree of a database
// whose file is open in maintenance mode (records straight from the file): the
// experiments of "Main", the run table each names, the analysis table of each run,
// the channel table of each analysis, each table once, in the order of the walk.
// Channel records are read in the layout of channelVersion. False when a table
// could not be read to its end (the kind's code x08 is set).
using ChannelTableList = std::vector<std::pair<std::string, std::vector<ChannelRecord>>>;
bool ChannelTablesInFile(CKVBase& db, int32_t channelVersion, ChannelTableList* out) {
  bool readAll = true;
  auto named = [&](auto* stream) {
    std::vector<std::string> names;
    SeenTables seen;
    if (!stream) {
      readAll = false;
      return names;
    }
    readAll = WalkTable(stream,
                        [&](uint64_t, uint64_t) {
                          if (stream->GetID() != 0) AddOnce(names, seen, stream->GetTableName());
                        }) &&
              readAll;
    return names;
  };
  SeenTables seenAnalyses, seenChannels;
  for (const std::string& runs : named(db.OpenStreamExp("Main", 0))) {
    for (const std::string& analyses : named(db.OpenStreamRun(runs.c_str(), 0))) {
      if (!seenAnalyses.insert(KVBTableKey(analyses)).second) continue;
      for (const std::string& table : named(db.OpenStreamAnalysis(analyses.c_str(), 0))) {
        if (!seenChannels.insert(KVBTableKey(table)).second) continue;
        CKVBStreamChannel* c = db.OpenStreamChannel(table.c_str(), 0);
        if (!c) {
          readAll = false;
          continue;
        }
        const int32_t current = db.GetVersion();
        db.SetVersion(channelVersion);
        auto read = [&](std::vector<ChannelRecord>* records) {
          return WalkTable(c, [&](uint64_t, uint64_t) {
            if (c->GetID() == 0) return;
            records->push_back({c->GetName(), c->GetUnit(), c->GetInfo(), c->GetDataTypeName(),
                                c->GetTableName(), c->GetDataType(), c->GetID(),
                                c->GetChannelInitSize()});
          });
        };
        std::vector<ChannelRecord> records;
        if (!read(&records)) {
          // Bytes after the last record that reads in the layout stay behind as they
          // always did; a walk that a read error cut short ends elsewhere the second
          // time.
          std::vector<ChannelRecord> again;
          read(&again);
          if (again.size() != records.size()) {
            SetLastKVBError(KVBTableError(kKVBKindChannel, kKVBStepLoad));
            readAll = false;
          }
        }
        db.SetVersion(current);
        if (!records.empty()) out->emplace_back(table, std::move(records));
      }
    }
  }
  return readAll;
}

// A new, empty file beside path (same directory) whose name is not in use; empty
// on failure.
std::string ReserveNameBeside(fs::Vfs& vfs, const std::string& path) {
  static std::atomic<uint32_t> serial{0};
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string leaf =
        ".kvb-defrag-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
    // Not const: it is moved out, as a copy could fail once the file is made.
    std::string candidate = dir + leaf;
    std::unique_ptr<fs::File> file;
    const fs::Err e =
        vfs.Open(candidate, fs::kOpenWrite | fs::kOpenCreate | fs::kOpenExclusiveCreate, &file);
    if (e == 0) return candidate;
    if (e != EEXIST) break;
  }
  return {};
}

// The major version of the compound file at path (3 or 4); 4 when it cannot be read.
uint16_t MajorVersionOf(fs::Vfs& vfs, const std::string& path) {
  std::unique_ptr<fs::File> file;
  unsigned char bytes[2] = {0, 0};
  size_t got = 0;
  if (vfs.Open(path, fs::kOpenRead, &file) != 0 ||
      file->Read(kHeaderMajorVersion, bytes, sizeof bytes, &got) != 0 || got != sizeof bytes) {
    return 4;
  }
  const auto major = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  return major == 3 ? 3 : 4;
}

// Makes the bytes of the file at path durable.
bool SyncFile(fs::Vfs& vfs, const std::string& path) {
  std::unique_ptr<fs::File> file;
  return vfs.Open(path, fs::kOpenRead, &file) == 0 && file->Sync() == 0;
}

}  // namespace

void CKVBase::TellMaintenanceProgress(uint64_t done, uint64_t total) const {
  if (m_maintenanceProgress) m_maintenanceProgress(done, total);
}

// ---- conversion ----

int CKVBase::ConvertKVBFrom3() try {
  KOVARD_EDGE;
  if (m_bLock) return 0;
  // Everything pending is committed before the file is read.
  if (!OpenWEx(nullptr) || !FlushEx(nullptr)) {
    CloseEx();
    return 0;
  }
  if (const HRESULT hr = CloseAndCommit(); FAILED(hr)) {
    SetLastKVBError(KVBCommitError(hr));
    return 0;
  }
  // The version records and the channel tables change in one commit of a transacted
  // open: a file never says version 4 while its channel tables have the old layout.
  ScopedMode transacted(*this, static_cast<eKVBModeType>(m_eMode | KVB_MODE_TRANSACTED));
  if (!OpenWEx(nullptr)) {
    CloseAndCommit(false);
    return 0;
  }
  // The channel records of every channel table down the tree, in the layout of
  // version 3, read in the open file.
  ChannelTableList tables;
  bool readAll = false;
  {
    ScopedMode maintenance(*this, KVB_MODE_DB_MAINTENANCE);
    readAll = ChannelTablesInFile(*this, kOldVersion, &tables);
  }
  if (!readAll) {
    CloseAndCommit(false);
    return 0;
  }
  // Every version record must say 3 and the table must read to its end; only then
  // is each record rewritten as version 4 where it stands, with its counter. Any
  // other table leaves the file as it is.
  int converted = 0;
  bool written = true;  // no record failed to be rewritten
  {
    ScopedMode maintenance(*this, KVB_MODE_DB_MAINTENANCE);
    CKVBStreamVersion* version = OpenStreamVersion("Version", 0);
    if (version && version->OpenStream()) {
      CStreamFile* file = version->GetStream();
      struct Record {
        int32_t at;
        unsigned counter;
      };
      std::vector<Record> records;
      bool allOld = true;
      version->SeekToBegin();
      int32_t at = 0;
      while (version->Load() == 1) {
        if (version->GetVersion() != kOldVersion) allOld = false;
        records.push_back({at, version->GetDefragCnt()});
        at = version->GetPos();
      }
      // A walk that ended before the end of the table met a record it could not read.
      const bool whole = static_cast<uint64_t>(at) >= file->GetSize();
      converted = allOld && whole && !records.empty() ? 1 : 0;
      for (size_t i = 0; converted && i < records.size(); ++i) {
        version->Set(kNewVersion, records[i].counter);
        version->SetPos(records[i].at);
        if (!version->StoreDirect()) {
          converted = 0;
          written = false;
        }
      }
      file->Close();
    }
  }
  std::vector<CKVBStreamChannel*> rewritten;
  // Memory running out on the way is a failed conversion like any other: what it
  // stored is given up below. One unit of progress per channel table, and one for the
  // commit.
  const uint64_t units = tables.size() + 1;
  if (converted) try {
      TellMaintenanceProgress(0, units);
      rewritten.reserve(tables.size());
      m_bLock = 1;  // the channel tables are looked up in the file open here
      const AtScopeExit unlock([this] { m_bLock = 0; });
      for (const auto& [table, records] : tables) {
        if (MaintenanceStopped()) {
          converted = 0;
          break;
        }
        // The old table goes first so that the new records are numbered from 1 again;
        // the data sets stay. Without that, new records would follow old ones.
        CKVBStreamChannel* channels = OpenStreamChannel(table.c_str(), 0);
        if (!channels || !iDeleteStreamChannel(table.c_str())) {
          SetLastKVBError(KVBTableError(kKVBKindChannel, kKVBStepNoTable));
          converted = 0;
          break;
        }
        rewritten.push_back(channels);
        for (const ChannelRecord& r : records) {
          if (!converted) break;
          if (!channels->Set(r.name.c_str(), r.unit.c_str(), r.info.c_str(), r.dataTypeName.c_str(),
                             r.dataType)) {
            continue;  // a data type that no table accepts
          }
          // A record keeps the data set it named, also where the old identifiers had
          // gaps (records that were marked deleted).
          if (r.id > 0 && !r.tableName.empty()) {
            channels->SetID(r.id);
            channels->GetTableName() = r.tableName;
          }
          if (!channels->Store()) converted = 0;  // the store's code stands
        }
        if (!converted) break;
        TellMaintenanceProgress(rewritten.size(), units);
      }
    } catch (const std::bad_alloc&) {
      converted = 0;
    }
  if (converted) try {
      if (!FlushEx(nullptr)) converted = 0;
    } catch (const std::bad_alloc&) {
      converted = 0;
    }
  // Nothing of a conversion that did not happen whole is committed.
  written = written && converted;
  const HRESULT hr = CloseAndCommit(written);
  if (written && FAILED(hr)) {
    SetLastKVBError(KVBCommitError(hr));
    converted = 0;
  }
  if (!converted) {
    // The new records of a conversion that did not happen are not kept.
    for (CKVBStreamChannel* channels : rewritten) channels->EmptyWriteBufferTemporary();
    return 0;
  }
  TellMaintenanceProgress(units, units);
  return 1;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

// ---- compression ----

int CKVBase::Compress() try {
  KOVARD_EDGE;
  if (m_bLock) return 0;
  // Everything pending is committed before the file is read.
  if (!OpenWEx(nullptr) || !FlushEx(nullptr)) {
    CloseEx();
    return 0;
  }
  if (const HRESULT hr = CloseAndCommit(); FAILED(hr)) {
    SetLastKVBError(KVBCommitError(hr));
    return 0;
  }
  ScopedNoProgress quiet(*this);
  // Every open of this operation is transacted: what it changes becomes part of the
  // file in one commit, or not at all.
  ScopedMode transacted(*this, static_cast<eKVBModeType>(m_eMode | KVB_MODE_TRANSACTED));
  // The number of samples of a table's data set in the open file.
  auto entries = [&](const std::string& name) -> uint32_t {
    CKVBStreamDataSet* set = OpenStreamDataSet(name.c_str(), kKVBTypeReal, 0, 0);
    if (!set || !set->OpenStream()) return 0;
    const int32_t size = set->GetSizeOfEntry();
    const uint64_t n = size > 0 ? set->GetStream()->GetSize() / static_cast<uint64_t>(size) : 0;
    set->GetStream()->Close();
    return static_cast<uint32_t>(std::min<uint64_t>(n, INT32_MAX));
  };

  // The real channels that follow a channel "t" in their table, with the number of
  // samples of "t": read in the open file before anything changes.
  struct Candidate {
    std::string dataSet;
    uint32_t samples;
  };
  std::vector<Candidate> candidates;
  if (!OpenWEx(nullptr)) {
    CloseAndCommit(false);
    return 0;
  }
  bool complete = false;
  {
    ScopedMode maintenance(*this, KVB_MODE_DB_MAINTENANCE);
    ChannelTableList tables;
    complete = ChannelTablesInFile(*this, m_lVersion, &tables);
    for (const auto& [table, records] : tables) {
      uint32_t n = 0;
      for (const ChannelRecord& channel : records) {
        if (channel.dataType == kKVBTypeReal && channel.name == "t") {
          n = entries(channel.tableName);
        } else if (n != 0 && channel.dataType == kKVBTypeReal && channel.initSize == 0 &&
                   uint64_t{n} * kRealSize <= static_cast<uint64_t>(INT32_MAX)) {
          // (the block writer takes the dense samples' byte count as a 32-bit value)
          candidates.push_back({channel.tableName, n});
        }
      }
    }
  }
  CloseAndCommit(false);
  if (!complete) return 0;

  // One data set: its entries are read, the stored table gives way to the change
  // entries, and one commit makes that part of the file; a set that cannot be
  // expanded stays as it is. False (with the code of the step) when a step failed.
  auto compress = [&](const Candidate& c) {
    if (!OpenWEx(nullptr)) {
      CloseAndCommit(false);
      return false;
    }
    m_bLock = 1;  // the block reader and writer work in the file open here
    AtScopeExit unlock([this] { m_bLock = 0; });
    bool ok = true;
    bool change = false;
    CKVBStreamDataSet* set = OpenStreamDataSet(c.dataSet.c_str(), kKVBTypeReal, 0, 0);
    if (!set) ok = false;  // no object for the table (its code stands)
    const uint32_t stored = set ? entries(c.dataSet) : 0;
    std::unique_ptr<unsigned char[]> raw(
        new (std::nothrow) unsigned char[size_t{stored} * kRealEntrySize]);
    std::unique_ptr<double[]> dense(new (std::nothrow) double[c.samples]);
    if (set && stored > 0 && (!raw || !dense)) {
      // No room for the samples: the set stays, and the compression is not complete.
      SetLastKVBError(KVBTableError(kKVBKindDataSet, kKVBStepReadBlock));
      ok = false;
    }
    if (set && stored > 0 && raw && dense) {
      ok = ReadDataSetBlock(raw.get(), set, kRawMode, stored) != 0;
      // A sample beyond the time channel's count would be lost, and a set whose first
      // entry is not sample 1 cannot be expanded: such sets stay.
      bool keep = !ok || storage::Get32(raw.get() + kRealSize) != 1;
      for (uint32_t i = 0; i < stored && !keep; ++i) {
        keep = storage::Get32(raw.get() + size_t{i} * kRealEntrySize + kRealSize) > c.samples;
      }
      if (!keep) ok = ReadDataSetBlock(dense.get(), set, kExpandMode, c.samples) != 0;
      if (!ok) SetLastKVBError(KVBTableError(kKVBKindDataSet, kKVBStepReadBlock));
      change = ok && !keep;
    }
    if (change && !iDeleteStreamDataSet(c.dataSet.c_str())) {
      SetLastKVBError(KVBTableError(kKVBKindDataSet, kKVBStepNoTable));
      ok = change = false;
    }
    if (change && !WriteDataSetBlock(dense.get(), static_cast<int32_t>(c.samples * kRealSize), set,
                                     kChangeEntriesMode)) {
      SetLastKVBError(KVBTableError(kKVBKindDataSet, kKVBStepStore));
      ok = change = false;
    }
    m_bLock = 0;
    const HRESULT hr = CloseAndCommit(change);
    if (change && FAILED(hr)) {
      SetLastKVBError(KVBCommitError(hr));
      ok = false;
    }
    return ok;
  };
  // One unit per data set looked at.
  TellMaintenanceProgress(0, candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (MaintenanceStopped()) return 0;  // the data sets done so far stay compressed
    if (!compress(candidates[i])) complete = false;
    TellMaintenanceProgress(i + 1, candidates.size());
  }
  return complete ? 1 : 0;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

// ---- defragmentation ----

int CKVBase::Defrag() try {
  KOVARD_EDGE;
  if (m_bLock) return 0;
  fs::Vfs& vfs = GetEnvironment().Files();
  // The copy is built beside the database, so that one rename on the same file
  // system replaces it; until then the database is not touched. Where the name is a
  // symbolic link, the file it names is replaced, and the link stays.
  std::string target;
  if (vfs.ResolveLink(m_strName, &target) != 0) {
    SetLastKVBError(kKVBErrOpenWFailed);
    return 0;
  }
  const std::string copyPath = ReserveNameBeside(vfs, target);
  if (copyPath.empty()) {
    SetLastKVBError(kKVBErrOpenWFailed);
    return 0;
  }
  // The copy goes on every way out until it is in place (memory running out too).
  bool placed = false;
  const AtScopeExit removing([&] {
    if (!placed) vfs.Remove(copyPath);
  });
  StgOptions options;
  options.env = &GetEnvironment();
  options.majorVersion = MajorVersionOf(vfs, m_strName);
  const std::u16string wideCopy = StgPathName(copyPath);
  ComPtr<IStorage> copy;
  HRESULT hr = StgCreateDocfileEx(
      wideCopy.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, options, copy.Out());
  // Every failure leaves the database as it was and says why: a full medium, or a
  // file that could not be written (the code of a failed open stands as it is).
  auto fail = [&]() {
    if (FAILED(hr)) SetLastKVBError(KVBCommitError(hr));
    copy.Reset();
    vfs.Remove(copyPath);
    CloseEx();
    return 0;
  };
  if (hr != S_OK) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
    return fail();
  }
  if (!OpenWEx(nullptr)) return fail();
  // Progress in bytes: those of the copy as it goes, then its commit to the medium
  // and the move over the file, each weighed as a sixty-fourth of the copy (at least
  // one unit).
  uint64_t copyBytes = 0;
  auto step = [&copyBytes] { return std::max<uint64_t>(1, copyBytes / 64); };
  auto total = [&] { return copyBytes + 2 * step(); };
  hr = m_pRootStorage->CopyTo(copy.get(), [&](uint64_t done, uint64_t bytes) {
    copyBytes = bytes;
    TellMaintenanceProgress(done, total());
    return !MaintenanceStopped();
  });
  if (SUCCEEDED(hr)) hr = copy->Commit(STGC_DEFAULT);
  if (FAILED(hr)) return fail();
  copy.Reset();
  // The copy takes over the access rights of the file it replaces (a file the
  // storage does not keep on disk has none to give).
  if (fs::PathInfo info; vfs.Stat(m_strName, &info) == 0)
    vfs.SetPermissions(copyPath, info.permissions);
  // The database stays open for writing until the copy is in place: no other
  // process can add to it in between and lose what it added.
  if (!SyncFile(vfs, copyPath)) {
    hr = STG_E_WRITEFAULT;
    return fail();
  }
  TellMaintenanceProgress(copyBytes + step(), total());
  if (MaintenanceStopped()) {
    hr = E_ABORT;
    return fail();
  }
  if (vfs.Rename(copyPath, target) != 0) {
    hr = STG_E_WRITEFAULT;
    return fail();
  }
  placed = true;
  vfs.SyncDirectory(target);
  CloseEx();  // releases the replaced file
  TellMaintenanceProgress(total(), total());
  return 1;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::Defrag(int check) try {
  KOVARD_EDGE;
  if (!check) return Defrag();
  // A locked database cannot be replaced, and the check could not open the file.
  if (m_bLock) return 0;
  int needed = 0;
  {
    ReaderOf reader(m_strName, GetEnvironment());
    if (!reader.get()) return 0;
    needed = reader.get()->NeedsToBeDefragmented();
  }
  return needed ? Defrag() : 0;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::NeedsToBeDefragmented() try {
  KOVARD_EDGE;
  const std::unique_ptr<CKVBase> writer(
      OpenVorandelDataBaseIn(m_strName.c_str(), &GetEnvironment()));
  if (!writer) return 0;
  if (!writer->OpenWEx(nullptr) || !writer->FlushEx(nullptr)) {
    writer->CloseEx();
    return 0;
  }
  unsigned counter = 0;
  {
    ScopedMode maintenance(*writer, KVB_MODE_DB_MAINTENANCE);
    CKVBStreamVersion* version = writer->OpenStreamVersion("Version", 0);
    if (version && version->OpenStream()) {
      version->SeekToBegin();
      if (version->Load() == 1) {
        counter = version->GetDefragCnt();
        version->SetPos(0);
        version->Set(m_lVersion, counter >= kDefragCycleLast ? 0 : counter + 1);
        version->StoreDirect();
      }
      version->GetStream()->Close();
    }
  }
  writer->Close();
  if (counter != 0) return 0;

  if (!OpenREx(0)) {
    CloseEx();
    return 0;
  }
  uint64_t content = 0;
  DetermineTheoreticalSize(content, m_pRootStorage);
  CloseEx();
  fs::Vfs& vfs = GetEnvironment().Files();
  std::unique_ptr<fs::File> file;
  uint64_t fileSize = 0;
  if (vfs.Open(m_strName, fs::kOpenRead, &file) != 0 || file->Size(&fileSize) != 0) return 0;
  return static_cast<double>(fileSize) > kDefragSlack * static_cast<double>(content) ? 1 : 0;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::DetermineTheoreticalSize(uint64_t& size, IStorage* storage) try {
  KOVARD_EDGE;
  if (!storage) return 1;
  // Depth first with a stack of its own: a deeply nested file cannot exhaust the
  // call stack. A storage stays open while its sub-storages are walked.
  struct Level {
    ComPtr<IStorage> storage;
    std::vector<STATSTG> elements;
    size_t next = 0;
  };
  std::vector<Level> stack;
  auto enter = [&](ComPtr<IStorage> s) {
    Level level;
    level.storage = std::move(s);
    if (FAILED(level.storage->EnumElements(&level.elements))) level.elements.clear();
    stack.push_back(std::move(level));
  };
  storage->AddRef();
  enter(ComPtr<IStorage>::Adopt(storage));
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.elements.size()) {
      stack.pop_back();
      continue;
    }
    const STATSTG& e = top.elements[top.next++];
    size += kElementOverhead;
    if (e.type == STGTY_STREAM) {
      size += e.size;
    } else if (e.type == STGTY_STORAGE) {
      ComPtr<IStorage> sub;
      if (SUCCEEDED(top.storage->OpenStorage(e.name.c_str(), STGM_SHARE_EXCLUSIVE | STGM_READ,
                                             sub.Out()))) {
        enter(std::move(sub));  // top is not used after this
      }
    }
  }
  return 1;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

}  // namespace kovard
