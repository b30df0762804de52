// Deleting entries: removing streams from their storages, with everything their
// records point to, and marking records as deleted in place.
#include <string>
#include <vector>

#include "core/kvb_storage.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "platform/text/codepage.h"

namespace kovard {

namespace {

constexpr unsigned kDeleteSelf = 1;
constexpr unsigned kDeleteExpRecords = 2;
constexpr unsigned kDeleteBelow = 4;
constexpr unsigned kDeleteMark = 8;

// Files before version 3 have no identifier in their records.
constexpr int32_t kFirstVersionWithID = 3;

std::string Copy(const char* name) { return name ? name : ""; }

// Closes the file stream that a registered object holds on the table name: an open
// stream cannot be destroyed. The object itself stays registered.
template <class T>
void ReleaseTable(const std::vector<T*>& list, const std::string& name) {
  for (T* s : list) {
    if (s && s->GetStreamName() == name) {
      if (CStreamFile* file = s->GetStream()) file->Close();
    }
  }
}

template <class T>
void ReleaseTable(T* single, const std::string& name) {
  if (single) ReleaseTable(std::vector<T*>{single}, name);
}

// Destroys the element name in the sub-storage of the open file; 1 when it was
// there and is gone.
template <class Registered>
int DestroyTable(CKVBStorage* storage, const Registered& registered, const char* name) {
  if (!storage || !storage->GetStorage() || !name || !*name) return 0;
  const std::string table = name;
  ReleaseTable(registered, table);
  const std::u16string wide = text::AnsiToUtf16(table);
  return storage->GetStorage()->DestroyElement(KVBWideName(wide)) == S_OK ? 1 : 0;
}

// Walks a table with its registered object, deleted records included: opens its
// stream (a missing table has no records), rewinds it and calls visit(begin, end)
// with the byte range of each record loaded; the object's fields are reset at the
// end and its stream is closed.
template <class T, class Visit>
void WalkTable(T* stream, Visit visit) {
  if (!stream->OpenStream()) return;
  stream->SeekToBegin();
  uint64_t begin = 0;
  while (stream->Load() == 1) {
    CStreamFile* file = stream->GetStream();
    if (!file || !file->IsOpen()) break;
    const uint64_t end = file->GetPos();
    if (end <= begin) break;  // no progress: never loop on a damaged table
    visit(begin, end);
    begin = end;
  }
  stream->ReInitValues();
  if (CStreamFile* file = stream->GetStream()) file->Close();
}

// Marks the record that the walk just loaded as deleted. Experiment, run and
// analysis records end with their 32-bit identifier, so only those four bytes are
// rewritten: the record keeps its length whatever string form the file used.
template <class T>
void MarkDeleted(T* stream, uint64_t begin, uint64_t end) {
  stream->SetID(0);
  CStreamFile* file = stream->GetStream();
  if (!file || !file->IsOpen() || end - begin < 4) return;
  if (stream->GetDatabase() && stream->GetDatabase()->GetVersion() < kFirstVersionWithID) return;
  COleStreamFile* f = file->GetFile();
  static const unsigned char kZero[4] = {0, 0, 0, 0};
  if (SUCCEEDED(f->Seek(static_cast<int64_t>(end - 4), STREAM_SEEK_SET, nullptr))) {
    f->Write(kZero, sizeof kZero);
  }
  f->Seek(static_cast<int64_t>(end), STREAM_SEEK_SET, nullptr);
}

// Marks every record of the walked table whose table name is tableName.
template <class T>
void MarkByTableName(T* stream, const std::string& tableName) {
  WalkTable(stream, [&](uint64_t begin, uint64_t end) {
    if (tableName == stream->GetTableName()) MarkDeleted(stream, begin, end);
  });
}

template <class T>
T* FindRegistered(const std::vector<T*>& list, const std::string& name) {
  for (T* s : list) {
    if (s && s->GetStreamName() == name) return s;
  }
  return nullptr;
}

}  // namespace

template <class Work>
int CKVBase::iDeleteFrame(bool maintenance, Work work) {
  if (m_bLock) return 0;
  if (!OpenWEx(nullptr) || !FlushEx(nullptr)) {
    CloseEx();
    return 0;
  }
  // The mode comes back and the file is closed on every way out.
  struct Scope {
    CKVBase& db;
    eKVBModeType previous;
    ~Scope() {
      db.m_eMode = previous;
      db.CloseEx();
    }
  } scope{*this, m_eMode};
  if (maintenance) m_eMode = KVB_MODE_DB_MAINTENANCE;
  return work();
}

// ---- removing one stream ----

int CKVBase::iDeleteStreamExp(const char* name) {
  return DestroyTable(m_pStorageExp, m_pStreamExp, name);
}
int CKVBase::iDeleteStreamRun(const char* name) { return DestroyTable(m_pStorageRun, m_aRun, name); }
int CKVBase::iDeleteStreamAnalysis(const char* name) {
  return DestroyTable(m_pStorageAnalysis, m_aAnalysis, name);
}
int CKVBase::iDeleteStreamChannel(const char* name) {
  return DestroyTable(m_pStorageChannel, m_aChannel, name);
}
int CKVBase::iDeleteStreamDataSet(const char* name) {
  return DestroyTable(m_pStorageDataSet, m_aDataSet, name);
}
int CKVBase::iDeleteStreamExpData(const char* name) {
  return DestroyTable(m_pStorageExpData, m_aExpData, name);
}
int CKVBase::iDeleteStreamTaskData(const char* name) {
  return DestroyTable(m_pStorageTaskData, m_aTaskData, name);
}
int CKVBase::iDeleteStreamVersion(const char*) { return 0; }

// ---- walks down the tree ----

int CKVBase::iRemoveChannelTable(const std::string& table, bool removeTable) {
  CKVBStreamChannel* channels = OpenStreamChannel(table.c_str(), 0);
  if (!channels) {
    SetLastKVBError(KVBTableError(kKVBKindChannel, kKVBStepNoTable));
    return 0;
  }
  std::vector<std::string> dataSets;
  WalkTable(channels, [&](uint64_t, uint64_t) { dataSets.push_back(channels->GetTableName()); });
  for (const std::string& dataSet : dataSets) iDeleteStreamDataSet(dataSet.c_str());
  if (removeTable) iDeleteStreamChannel(table.c_str());
  return 1;
}

int CKVBase::iRemoveAnalysisTable(const std::string& table) {
  CKVBStreamAnalysis* analyses = OpenStreamAnalysis(table.c_str(), 0);
  if (!analyses) {
    SetLastKVBError(KVBTableError(kKVBKindAnalysis, kKVBStepNoTable));
    return 0;
  }
  std::vector<std::string> channelTables;
  WalkTable(analyses,
            [&](uint64_t, uint64_t) { channelTables.emplace_back(analyses->GetTableName()); });
  for (const std::string& channels : channelTables) {
    if (!iRemoveChannelTable(channels, true)) return 0;
  }
  return 1;
}

// ---- public operations ----

int CKVBase::DeleteStreamRun(const char* name, unsigned flags) {
  const std::string table = Copy(name);
  return iDeleteFrame(true, [&]() -> int {
    if (flags & kDeleteBelow) {
      CKVBStreamRun* runs = OpenStreamRun(table.c_str(), 0);
      if (!runs) {
        SetLastKVBError(KVBTableError(kKVBKindRun, kKVBStepNoTable));
        return 0;
      }
      struct Below {
        std::string analyses, expData;
      };
      std::vector<Below> below;
      WalkTable(runs, [&](uint64_t, uint64_t) {
        below.push_back({runs->GetTableName(), runs->GetExpData()});
      });
      for (const Below& b : below) {
        if (!iRemoveAnalysisTable(b.analyses)) return 0;
        iDeleteStreamAnalysis(b.analyses.c_str());
        iDeleteStreamExpData(b.expData.c_str());
      }
    }
    if (flags & kDeleteSelf) iDeleteStreamRun(table.c_str());
    if (flags & kDeleteExpRecords) {
      CKVBStreamExp* exp = OpenStreamExp("Main", 0);
      if (!exp) return 0;  // the registry's code stands
      std::vector<std::string> taskData;
      WalkTable(exp, [&](uint64_t begin, uint64_t end) {
        if (exp->GetTableName() != table) return;
        taskData.push_back(exp->GetTaskData());
        MarkDeleted(exp, begin, end);
      });
      for (const std::string& t : taskData) iDeleteStreamTaskData(t.c_str());
    }
    return 1;
  });
}

int CKVBase::DeleteStreamAnalysis(const char* name, unsigned flags) {
  const std::string table = Copy(name);
  return iDeleteFrame(true, [&]() -> int {
    if ((flags & kDeleteBelow) && !iRemoveAnalysisTable(table)) return 0;
    if (flags & kDeleteSelf) iDeleteStreamAnalysis(table.c_str());
    return 1;
  });
}

int CKVBase::DeleteStreamChannel(const char* name, unsigned flags) {
  const std::string table = Copy(name);
  return iDeleteFrame(true, [&]() -> int {
    if ((flags & kDeleteBelow) && !iRemoveChannelTable(table, false)) return 0;
    if (flags & kDeleteSelf) iDeleteStreamChannel(table.c_str());
    return 1;
  });
}

int CKVBase::DeleteStreamDataSet(const char* name, unsigned flags) {
  const std::string table = Copy(name);
  return iDeleteFrame(false, [&]() -> int {
    if (flags & kDeleteSelf) iDeleteStreamDataSet(table.c_str());
    return 1;
  });
}

int CKVBase::DeleteStreamExpData(const char* name, unsigned flags) {
  const std::string table = Copy(name);
  return iDeleteFrame(true, [&]() -> int {
    if (flags & kDeleteSelf) iDeleteStreamExpData(table.c_str());
    return 1;
  });
}

int CKVBase::DeleteStreamTaskData(const char* name, unsigned flags) {
  const std::string table = Copy(name);
  return iDeleteFrame(true, [&]() -> int {
    if (flags & kDeleteSelf) iDeleteStreamTaskData(table.c_str());
    return 1;
  });
}

int CKVBase::DeleteEntryByTableNameExp(const char* tableName, unsigned flags) {
  const std::string table = Copy(tableName);
  const int done = iDeleteFrame((flags & kDeleteMark) != 0, [&]() -> int {
    if (!(flags & kDeleteMark)) return 1;
    // "Main" is there in every file: an object is registered for it when there is
    // none yet, so that a call made before any other finds the records too.
    CKVBStreamExp* exp = OpenStreamExp("Main", 0);
    if (!exp) return 0;
    MarkByTableName(exp, table);
    return 1;
  });
  if (!done) return 0;
  if (flags & kDeleteSelf) DeleteStreamRun(table.c_str(), 15);
  return 1;
}

int CKVBase::DeleteEntryByTableNameRun(const char* streamName, const char* tableName,
                                       unsigned flags) {
  const std::string stream = Copy(streamName);
  const std::string table = Copy(tableName);
  return iDeleteFrame((flags & kDeleteMark) != 0, [&]() -> int {
    if (!(flags & kDeleteMark)) return 1;
    CKVBStreamRun* runs = FindRegistered(m_aRun, stream);
    if (!runs) return 0;
    MarkByTableName(runs, table);
    return 1;
  });
}

int CKVBase::DeleteEntryByTableNameAnalysis(const char* streamName, const char* tableName,
                                            unsigned flags) {
  const std::string stream = Copy(streamName);
  const std::string table = Copy(tableName);
  return iDeleteFrame((flags & kDeleteMark) != 0, [&]() -> int {
    if (!(flags & kDeleteMark)) return 1;
    CKVBStreamAnalysis* analyses = FindRegistered(m_aAnalysis, stream);
    if (!analyses) return 0;
    MarkByTableName(analyses, table);
    return 1;
  });
}

}  // namespace kovard
