// The entry functions through which callers obtain and give back a database object,
// and the write lock.
#include <new>

#include "core/kvb_storage.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "module/last_error.h"
#include "platform/fs/vfs.h"

namespace kovard {

namespace {

// The object for path, or null with the code of the failure.
CKVBase* NewDatabase(const char* path, eKVBModeType mode) {
  if (!path || !*path) {
    SetLastKVBError(kKVBErrEmptyPath);
    return nullptr;
  }
  auto* db = new (std::nothrow) CKVBase(path, mode);
  if (!db) SetLastKVBError(kKVBErrNoDatabaseObject);
  return db;
}

}  // namespace

CKVBase* CreateVorandelDataBase(const char* path) {
  CKVBase* db = NewDatabase(path, KVB_MODE_DB_WRITE);
  if (!db) return nullptr;
  // A database that could not be made whole is not handed out, and a file this call
  // made for it does not stay behind.
  fs::Vfs& vfs = GetDefaultStorageVfs();
  const bool existed = vfs.Exists(path);
  auto fail = [&]() -> CKVBase* {
    delete db;
    if (!existed) vfs.Remove(path);
    return nullptr;
  };
  if (!db->CreateWEx()) return fail();
  if (const HRESULT hr = db->CloseAndCommit(); FAILED(hr)) {
    SetLastKVBError(KVBCommitError(hr));
    return fail();
  }
  CKVBStreamVersion* version = db->OpenStreamVersion("Version", 0);
  if (!version) return fail();
  version->Store(db->GetVersion());
  const int mode = db->GetProgressDialogMode();
  db->SetProgressDialogMode(0);
  const int flushed = db->Flush(1);
  db->SetProgressDialogMode(mode);
  if (!flushed) return fail();
  return db;
}

CKVBase* OpenVorandelDataBaseRO(const char* path) {
  CKVBase* db = NewDatabase(path, KVB_MODE_DB_READ);
  if (!db) return nullptr;
  CKVBStreamVersion* version = db->OpenStreamVersion("Version", 0);
  if (!version) {
    db->SetVersion(0);
    return db;
  }
  version->SeekToBegin();
  db->SetVersion(version->Load() ? version->GetVersion() : 0);
  version->SeekToBegin();
  return db;
}

CKVBase* OpenVorandelDataBase(const char* path) {
  CKVBase* writer = NewDatabase(path, KVB_MODE_DB_WRITE);
  if (!writer) return nullptr;
  CKVBase* reader = OpenVorandelDataBaseRO(path);
  const int32_t found = reader ? reader->GetVersion() : 0;
  CloseVorandelDataBase(reader);
  // A file of the previous version is converted in place; the reader is given back
  // first, so that the conversion finds the file free.
  const bool accepted = found == writer->GetVersion() ||
                        (found == 3 && writer->GetVersion() == 4 && writer->ConvertKVBFrom3());
  if (accepted) return writer;
  SetLastKVBError(kKVBErrOpenVersion);
  delete writer;
  return nullptr;
}

int CloseVorandelDataBase(CKVBase*& db) {
  if (!db) return 1;
  if (!db->IsModeRead()) db->Flush(1);
  delete db;
  db = nullptr;
  return 1;
}

int LockVorandelDataBase(CKVBase* db) {
  if (!db || db->m_bLock) return 0;
  db->Flush(1);
  if (!db->OpenWEx(nullptr)) {
    db->CloseEx();
    return 0;
  }
  db->m_bLock = 1;
  return 1;
}

int UnlockVorandelDataBase(CKVBase* db) {
  if (!db || !db->m_bLock) return 0;
  const int result = db->CloseEx();
  db->m_bLock = 0;
  return result;
}

}  // namespace kovard
