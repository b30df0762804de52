// Deleting entries: removing streams from their storages, with everything their
// records point to, and marking records as deleted in place.
#include <string>
#include <vector>

#include "core/kvb_storage.h"
#include "core/kvb_walk.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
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

// Closes the file stream that a registered object holds on the table name (in any
// letter case: the file's element is the same): an open stream cannot be
// destroyed. The object itself stays registered.
template <class T>
void ReleaseTable(const std::vector<T*>& list, const std::string& name) {
  for (T* s : list) {
    if (s && IsSameKVBTable(s->GetStreamName(), name)) {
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

// Marks the record that the walk just loaded as deleted. Experiment, run and
// analysis records end with their 32-bit identifier, so only those four bytes are
// rewritten: the record keeps its length whatever string form the file used.
// False when the rewrite failed.
template <class T>
bool MarkDeleted(T* stream, uint64_t begin, uint64_t end) {
  stream->SetID(0);
  CStreamFile* file = stream->GetStream();
  if (!file || !file->IsOpen() || end - begin < 4) return true;
  if (stream->GetDatabase() && stream->GetDatabase()->GetVersion() < kFirstVersionWithID) {
    return true;
  }
  COleStreamFile* f = file->GetFile();
  static const unsigned char kZero[4] = {0, 0, 0, 0};
  bool written = SUCCEEDED(f->Seek(static_cast<int64_t>(end - 4), STREAM_SEEK_SET, nullptr)) &&
                 SUCCEEDED(f->Write(kZero, sizeof kZero));
  written = SUCCEEDED(f->Seek(static_cast<int64_t>(end), STREAM_SEEK_SET, nullptr)) && written;
  return written;
}

// Marks every record of the walked table that names the table tableName names in
// the file (in any letter case), and calls marked() for each. A record that could
// not be read or rewritten sets the kind's code (x08 or x07) and gives false.
template <class T, class Marked>
bool MarkByTableName(T* stream, const std::string& tableName, eKVBTableKind kind, Marked marked) {
  bool rewritten = true;
  const bool walked = WalkTable(stream, [&](uint64_t begin, uint64_t end) {
    if (!IsSameKVBTable(tableName, stream->GetTableName())) return;
    marked();
    rewritten = MarkDeleted(stream, begin, end) && rewritten;
  });
  if (!walked) SetLastKVBError(KVBTableError(kind, kKVBStepLoad));
  else if (!rewritten) SetLastKVBError(KVBTableError(kind, kKVBStepStore));
  return walked && rewritten;
}
template <class T>
bool MarkByTableName(T* stream, const std::string& tableName, eKVBTableKind kind) {
  return MarkByTableName(stream, tableName, kind, [] {});
}

// A walk that stopped before the end of its table sets the kind's code x08.
bool Walked(bool whole, eKVBTableKind kind) {
  if (!whole) SetLastKVBError(KVBTableError(kind, kKVBStepLoad));
  return whole;
}

template <class T>
T* FindRegistered(const std::vector<T*>& list, const std::string& name) {
  for (T* s : list) {
    if (s && IsSameKVBTable(s->GetStreamName(), name)) return s;
  }
  return nullptr;
}

}  // namespace

template <class Work>
int CKVBase::iDeleteFrame(bool maintenance, Work work, bool wholeOrNothing) {
  if (m_bLock) return 0;
  if (!OpenWEx(nullptr) || !FlushEx(nullptr)) {
    CloseEx();
    return 0;
  }
  // The mode comes back and the file is closed on every way out.
  struct Scope {
    CKVBase& db;
    eKVBModeType previous;
    bool closed = false;
    ~Scope() {
      db.m_eMode = previous;
      if (!closed) db.CloseEx();
    }
  } scope{*this, m_eMode};
  if (maintenance) m_eMode = KVB_MODE_DB_MAINTENANCE;
  const int result = work();
  m_eMode = scope.previous;
  scope.closed = true;
  // The work is done only once it is committed; work that must be whole is not
  // committed in part.
  const HRESULT hr = CloseAndCommit(result || !wholeOrNothing);
  if (FAILED(hr)) {
    if (result) SetLastKVBError(KVBCommitError(hr));
    return 0;
  }
  return result;
}

// ---- removing one stream ----

int CKVBase::iDeleteStreamExp(const char* name) {
  return DestroyTable(m_pStorageExp, m_pStreamExp, name);
}
int CKVBase::iDeleteStreamRun(const char* name) {
  return DestroyTable(m_pStorageRun, m_aRun, name);
}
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
  if (!Walked(WalkTable(channels,
                        [&](uint64_t, uint64_t) { dataSets.push_back(channels->GetTableName()); }),
              kKVBKindChannel)) {
    return 0;
  }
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
  if (!Walked(WalkTable(analyses,
                        [&](uint64_t, uint64_t) {
                          channelTables.emplace_back(analyses->GetTableName());
                        }),
              kKVBKindAnalysis)) {
    return 0;
  }
  for (const std::string& channels : channelTables) {
    if (!iRemoveChannelTable(channels, true)) return 0;
  }
  return 1;
}

// ---- public operations ----

int CKVBase::DeleteStreamRun(const char* name, unsigned flags) try {
  KOVARD_EDGE;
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
      if (!Walked(WalkTable(runs,
                            [&](uint64_t, uint64_t) {
                              below.push_back({runs->GetTableName(), runs->GetExpData()});
                            }),
                  kKVBKindRun)) {
        return 0;
      }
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
      if (!MarkByTableName(exp, table, kKVBKindExp,
                           [&] { taskData.push_back(exp->GetTaskData()); })) {
        return 0;
      }
      for (const std::string& t : taskData) iDeleteStreamTaskData(t.c_str());
    }
    return 1;
  });
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::DeleteStreamAnalysis(const char* name, unsigned flags) try {
  KOVARD_EDGE;
  const std::string table = Copy(name);
  return iDeleteFrame(true, [&]() -> int {
    if ((flags & kDeleteBelow) && !iRemoveAnalysisTable(table)) return 0;
    if (flags & kDeleteSelf) iDeleteStreamAnalysis(table.c_str());
    return 1;
  });
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::DeleteStreamChannel(const char* name, unsigned flags) try {
  KOVARD_EDGE;
  const std::string table = Copy(name);
  return iDeleteFrame(true, [&]() -> int {
    if ((flags & kDeleteBelow) && !iRemoveChannelTable(table, false)) return 0;
    if (flags & kDeleteSelf) iDeleteStreamChannel(table.c_str());
    return 1;
  });
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::DeleteStreamDataSet(const char* name, unsigned flags) try {
  KOVARD_EDGE;
  const std::string table = Copy(name);
  return iDeleteFrame(false, [&]() -> int {
    if (flags & kDeleteSelf) iDeleteStreamDataSet(table.c_str());
    return 1;
  });
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::DeleteStreamExpData(const char* name, unsigned flags) try {
  KOVARD_EDGE;
  const std::string table = Copy(name);
  return iDeleteFrame(true, [&]() -> int {
    if (flags & kDeleteSelf) iDeleteStreamExpData(table.c_str());
    return 1;
  });
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::DeleteStreamTaskData(const char* name, unsigned flags) try {
  KOVARD_EDGE;
  const std::string table = Copy(name);
  return iDeleteFrame(true, [&]() -> int {
    if (flags & kDeleteSelf) iDeleteStreamTaskData(table.c_str());
    return 1;
  });
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::DeleteEntryByTableNameExp(const char* tableName, unsigned flags) try {
  KOVARD_EDGE;
  const std::string table = Copy(tableName);
  const int done = iDeleteFrame((flags & kDeleteMark) != 0, [&]() -> int {
    if (!(flags & kDeleteMark)) return 1;
    // "Main" is there in every file: an object is registered for it when there is
    // none yet, so that a call made before any other finds the records too.
    CKVBStreamExp* exp = OpenStreamExp("Main", 0);
    if (!exp) return 0;
    return MarkByTableName(exp, table, kKVBKindExp) ? 1 : 0;
  });
  if (!done) return 0;
  if (flags & kDeleteSelf) return DeleteStreamRun(table.c_str(), 15) ? 1 : 0;
  return 1;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

void CKVBase::iReplaceExpRecord(const std::string& tableName, const std::string& taskName,
                                const std::string& typeName, int32_t type) {
  CKVBStreamExp* exp = OpenStreamExp("Main", 0);
  if (!exp) return;
  const eKVBModeType normal = m_eMode;
  bool found = false;
  bool stored = false;
  uint64_t pendingBefore = 0;
  const int replaced = iDeleteFrame(
      true,
      [&]() -> int {
        if (!MarkByTableName(exp, tableName, kKVBKindExp, [&] { found = true; })) return 0;
        if (!found) return 1;
        m_eMode = normal;
        pendingBefore = exp->GetPendingSize();
        exp->Set(taskName.c_str(), typeName.c_str(), type);
        stored = exp->Store() != 0;
        return stored && FlushEx(nullptr) ? 1 : 0;
      },
      true);
  if (replaced && found) return;
  if (found) {
    // Nothing of the replacement was committed: the earlier record is still in the
    // file, unmarked, and the task keeps it; the new one, pending again, would be a
    // second.
    if (stored) exp->TruncatePending(pendingBefore);
    return;
  }
  exp->Set(taskName.c_str(), typeName.c_str(), type);
  exp->Store();
}

bool CKVBase::iFindOtherOwner(const std::string& tableName, const std::string& typeName,
                              const std::string& taskName, KvbTableOwner* other) {
  bool found = false;
  auto look = [&]() -> int {
    CKVBStreamExp* exp = OpenStreamExp("Main", 0);
    if (!exp) return 0;
    WalkTable(exp, [&](uint64_t, uint64_t) {
      if (found || exp->GetID() == 0 || !IsSameKVBTable(exp->GetTableName(), tableName)) return;
      if (exp->GetTypeName() == typeName && exp->GetTaskName() == taskName) return;  // the task
      found = true;
      *other = {exp->GetTypeName(), exp->GetTaskName(), exp->GetTableName()};
    });
    return 1;
  };
  if (!m_bLock) {
    iDeleteFrame(true, look);
  } else {
    // The file stays open while the lock is held: the records are read in it.
    const eKVBModeType normal = m_eMode;
    m_eMode = KVB_MODE_DB_MAINTENANCE;
    look();
    m_eMode = normal;
  }
  return found;
}

int CKVBase::DeleteEntryByTableNameRun(const char* streamName, const char* tableName,
                                       unsigned flags) try {
  KOVARD_EDGE;
  const std::string stream = Copy(streamName);
  const std::string table = Copy(tableName);
  return iDeleteFrame((flags & kDeleteMark) != 0, [&]() -> int {
    if (!(flags & kDeleteMark)) return 1;
    CKVBStreamRun* runs = FindRegistered(m_aRun, stream);
    if (!runs) return 0;
    return MarkByTableName(runs, table, kKVBKindRun) ? 1 : 0;
  });
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::DeleteEntryByTableNameAnalysis(const char* streamName, const char* tableName,
                                            unsigned flags) try {
  KOVARD_EDGE;
  const std::string stream = Copy(streamName);
  const std::string table = Copy(tableName);
  return iDeleteFrame((flags & kDeleteMark) != 0, [&]() -> int {
    if (!(flags & kDeleteMark)) return 1;
    CKVBStreamAnalysis* analyses = FindRegistered(m_aAnalysis, stream);
    if (!analyses) return 0;
    return MarkByTableName(analyses, table, kKVBKindAnalysis) ? 1 : 0;
  });
}
KOVARD_KVB_OUT_OF_MEMORY(0)

}  // namespace kovard
