// Maintenance of a database file: conversion from format version 3, compression of
// real-valued data sets into change entries, and defragmentation.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "platform/fs/vfs.h"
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
// Delete every stream below a data set too (a data set has none; all bits set).
constexpr unsigned kDeleteAll = 15;
constexpr unsigned kDeleteSelf = 1;
// Modes of the block reader and writer: dense samples expanded from change
// entries, dense samples written as change entries, the table's bytes as they are.
constexpr uint32_t kExpandMode = 1;
constexpr uint32_t kChangeEntriesMode = 3;
constexpr uint32_t kRawMode = 2;
constexpr int32_t kRealType = 1;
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
  explicit ReaderOf(const std::string& path) : m_db(OpenVorandelDataBaseRO(path.c_str())) {}
  ~ReaderOf() { CloseVorandelDataBase(m_db); }
  ReaderOf(const ReaderOf&) = delete;
  ReaderOf& operator=(const ReaderOf&) = delete;
  CKVBase* get() const { return m_db; }

 private:
  CKVBase* m_db;
};

// Appends name to names unless it is empty or already there.
void AddOnce(std::vector<std::string>& names, std::unordered_set<std::string>& seen,
             const std::string& name) {
  if (!name.empty() && seen.insert(name).second) names.push_back(name);
}

// The table names that the live records of a stream name, each once.
template <class T>
std::vector<std::string> NamedTables(T* stream) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  if (!stream) return names;
  stream->SeekToBegin();
  while (stream->Load() == 1) AddOnce(names, seen, stream->GetTableName());
  return names;
}

// Every channel table of a read-only database, each once, in the order of the walk
// down its tree: the experiments of "Main", the run table each names, the analysis
// table of each run, the channel table of each analysis. The channel tables
// themselves are not opened.
std::vector<std::string> ChannelTables(CKVBase& reader) {
  std::vector<std::string> channelTables;
  std::unordered_set<std::string> seenChannels;
  std::unordered_set<std::string> seenAnalyses;
  for (const std::string& runs : NamedTables(reader.OpenStreamExp("Main", 0))) {
    for (const std::string& analyses : NamedTables(reader.OpenStreamRun(runs.c_str(), 0))) {
      if (!seenAnalyses.insert(analyses).second) continue;
      for (const std::string& channels :
           NamedTables(reader.OpenStreamAnalysis(analyses.c_str(), 0))) {
        AddOnce(channelTables, seenChannels, channels);
      }
    }
  }
  return channelTables;
}

// What the conversion and the compression take from one channel record.
struct ChannelRecord {
  std::string name, unit, info, dataTypeName, tableName;
  int32_t dataType = 0;
  int32_t id = 0;
  int32_t initSize = 0;
};

// The live records of a channel table of a read-only database (none when the table
// is missing).
std::vector<ChannelRecord> ChannelRecords(CKVBase& reader, const std::string& table) {
  std::vector<ChannelRecord> records;
  CKVBStreamChannel* channels = reader.OpenStreamChannel(table.c_str(), 0);
  if (!channels) return records;
  channels->SeekToBegin();
  while (channels->Load() == 1) {
    records.push_back({channels->GetName(), channels->GetUnit(), channels->GetInfo(),
                       channels->GetDataTypeName(), channels->GetTableName(),
                       channels->GetDataType(), channels->GetID(),
                       channels->GetChannelInitSize()});
  }
  return records;
}

// A new, empty file beside path (same directory) whose name is not in use; empty
// on failure.
std::string ReserveNameBeside(fs::Vfs& vfs, const std::string& path) {
  static std::atomic<uint32_t> serial{0};
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string leaf = ".kvb-defrag-" + std::to_string(::getpid()) + "-" +
                             std::to_string(serial.fetch_add(1));
    const std::string candidate = dir.empty() ? leaf : (dir / leaf).string();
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

// ---- conversion ----

int CKVBase::ConvertKVBFrom3() {
  if (m_bLock) return 0;
  if (!OpenWEx(nullptr) || !FlushEx(nullptr)) {
    CloseEx();
    return 0;
  }
  int converted = 0;
  {
    ScopedMode maintenance(*this, KVB_MODE_DB_MAINTENANCE);
    CKVBStreamVersion* version = OpenStreamVersion("Version", 0);
    if (version && version->OpenStream()) {
      CStreamFile* file = version->GetStream();
      version->SeekToBegin();
      converted = 1;
      int records = 0;
      while (converted && version->Load() == 1) {
        if (version->GetVersion() != kOldVersion) {
          converted = 0;
          break;
        }
        const int32_t next = version->GetPos();
        version->Set(kNewVersion, version->GetDefragCnt());
        version->SetPos(0);
        if (!version->StoreDirect()) converted = 0;
        // The walk goes on after the record just read, whatever the rewrite left.
        version->SetPos(std::max(next, version->GetPos()));
        ++records;
      }
      if (records == 0) converted = 0;
      file->Close();
    }
  }
  CloseEx();
  if (!converted) return 0;

  ScopedNoProgress quiet(*this);
  ReaderOf reader(m_strName);
  if (!reader.get()) return 0;
  for (const std::string& table : ChannelTables(*reader.get())) {
    // The stored channel records have the layout of version 3.
    reader.get()->SetVersion(kOldVersion);
    const std::vector<ChannelRecord> records = ChannelRecords(*reader.get(), table);
    if (records.empty()) continue;
    // The old table goes first so that the new records are numbered from 1 again;
    // the data sets stay. Without that, new records would follow old ones.
    if (!DeleteStreamChannel(table.c_str(), kDeleteSelf)) return 0;
    for (const ChannelRecord& r : records) {
      CKVBStreamChannel* channels = OpenStreamChannel(table.c_str(), 0);
      if (!channels) return 0;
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
      channels->Store();
    }
  }
  Flush(1);
  return 1;
}

// ---- compression ----

int CKVBase::Compress() {
  if (m_bLock) return 0;
  if (!OpenWEx(nullptr) || !FlushEx(nullptr)) {
    CloseEx();
    return 0;
  }
  CloseEx();

  ScopedNoProgress quiet(*this);
  ReaderOf reader(m_strName);
  CKVBase* r = reader.get();
  if (!r) return 0;
  r->SetProgressDialogMode(0);
  for (const std::string& table : ChannelTables(*r)) {
    uint32_t n = 0;
    for (const ChannelRecord& channel : ChannelRecords(*r, table)) {
      if (channel.dataType == kRealType && channel.name == "t") {
        CKVBStreamDataSet* time = r->OpenStreamDataSet(channel.tableName.c_str(), kRealType, 0, 0);
        const int32_t entries = time ? time->GetNumberOfEntries() : 0;
        n = entries > 0 ? static_cast<uint32_t>(entries) : 0;
        continue;
      }
      if (n == 0 || channel.dataType != kRealType || channel.initSize != 0) continue;
      // The block writer takes the dense samples' byte count as a 32-bit value.
      if (uint64_t{n} * kRealSize > static_cast<uint64_t>(INT32_MAX)) continue;
      CKVBStreamDataSet* old = r->OpenStreamDataSet(channel.tableName.c_str(), kRealType, 0, 0);
      if (!old) continue;
      const int32_t stored = old->GetNumberOfEntries();
      if (stored <= 0) continue;
      // The stored entries as they are, to put back should the rewrite fail.
      const auto storedCount = static_cast<uint32_t>(stored);
      std::unique_ptr<unsigned char[]> raw(new (std::nothrow)
                                               unsigned char[size_t{storedCount} * kRealEntrySize]);
      std::unique_ptr<double[]> dense(new (std::nothrow) double[n]);
      if (!raw || !dense) continue;
      if (!r->ReadDataSetBlock(raw.get(), old, kRawMode, storedCount)) continue;
      // A sample beyond the time channel's count would be lost: such a set stays.
      bool beyond = false;
      for (uint32_t i = 0; i < storedCount && !beyond; ++i) {
        beyond = storage::Get32(raw.get() + size_t{i} * kRealEntrySize + kRealSize) > n;
      }
      if (beyond) continue;
      if (!r->ReadDataSetBlock(dense.get(), old, kExpandMode, n)) continue;
      // Change entries appended to a table that is still there would corrupt it.
      if (!DeleteStreamDataSet(channel.tableName.c_str(), kDeleteAll) ||
          old->GetNumberOfEntries() != 0) {
        continue;
      }
      CKVBStreamDataSet* fresh = OpenStreamDataSet(channel.tableName.c_str(), kRealType, 0, 0);
      if (!fresh) continue;
      if (!WriteDataSetBlock(dense.get(), static_cast<int32_t>(n * kRealSize), fresh,
                             kChangeEntriesMode)) {
        WriteDataSetBlock(raw.get(), static_cast<int32_t>(storedCount * kRealEntrySize), fresh,
                          kRawMode);
      }
    }
  }
  Flush(1);
  return 1;
}

// ---- defragmentation ----

int CKVBase::Defrag() {
  if (m_bLock) return 0;
  fs::Vfs& vfs = GetDefaultStorageVfs();
  // The copy is built beside the database, so that one rename on the same file
  // system replaces it; until then the database is not touched.
  const std::string copyPath = ReserveNameBeside(vfs, m_strName);
  if (copyPath.empty()) return 0;
  StgOptions options;
  options.majorVersion = MajorVersionOf(vfs, m_strName);
  const std::u16string wideCopy = text::AnsiToUtf16(copyPath);
  ComPtr<IStorage> copy;
  if (StgCreateDocfileEx(wideCopy.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                         options, copy.Out()) != S_OK) {
    vfs.Remove(copyPath);
    return 0;
  }
  auto fail = [&]() {
    copy.Reset();
    vfs.Remove(copyPath);
    CloseEx();
    return 0;
  };
  if (!OpenWEx(nullptr)) return fail();
  if (FAILED(m_pRootStorage->CopyTo(copy.get())) || FAILED(copy->Commit(STGC_DEFAULT))) {
    return fail();
  }
  copy.Reset();
  // The copy takes over the access rights of the file it replaces (a file the
  // storage does not keep on disk has none to give).
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(m_strName, ec);
  if (!ec) std::filesystem::permissions(copyPath, status.permissions(), ec);
  // The database stays open for writing until the copy is in place: no other
  // process can add to it in between and lose what it added.
  if (!SyncFile(vfs, copyPath) || vfs.Rename(copyPath, m_strName) != 0) return fail();
  vfs.SyncDirectory(m_strName);
  CloseEx();  // releases the replaced file
  return 1;
}

int CKVBase::Defrag(int check) {
  if (!check) return Defrag();
  // A locked database cannot be replaced, and the check could not open the file.
  if (m_bLock) return 0;
  int needed = 0;
  {
    ReaderOf reader(m_strName);
    if (!reader.get()) return 0;
    needed = reader.get()->NeedsToBeDefragmented();
  }
  return needed ? Defrag() : 0;
}

int CKVBase::NeedsToBeDefragmented() {
  CKVBase* writer = OpenVorandelDataBase(m_strName.c_str());
  if (!writer) return 0;
  if (!writer->OpenWEx(nullptr) || !writer->FlushEx(nullptr)) {
    writer->CloseEx();
    delete writer;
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
  delete writer;
  if (counter != 0) return 0;

  if (!OpenREx(0)) {
    CloseEx();
    return 0;
  }
  uint64_t content = 0;
  DetermineTheoreticalSize(content, m_pRootStorage);
  CloseEx();
  fs::Vfs& vfs = GetDefaultStorageVfs();
  std::unique_ptr<fs::File> file;
  uint64_t fileSize = 0;
  if (vfs.Open(m_strName, fs::kOpenRead, &file) != 0 || file->Size(&fileSize) != 0) return 0;
  return static_cast<double>(fileSize) > kDefragSlack * static_cast<double>(content) ? 1 : 0;
}

int CKVBase::DetermineTheoreticalSize(uint64_t& size, IStorage* storage) {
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

}  // namespace kovard
