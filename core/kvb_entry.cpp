// The entry functions through which callers obtain and give back a database object,
// and the write lock.
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "core/kvb_storage.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "module/last_error.h"
#include "platform/env/env.h"
#include "platform/fs/vfs.h"

namespace kovard {

namespace {

// The object for path, or null with the code of the failure.
CKVBase* NewDatabase(const char* path, eKVBModeType mode, Env* env) {
  if (!path || !*path) {
    SetLastKVBError(kKVBErrEmptyPath);
    return nullptr;
  }
  auto* db = new (std::nothrow) CKVBase(path, mode);
  if (!db) SetLastKVBError(kKVBErrNoDatabaseObject);
  else db->SetEnvironment(env);
  return db;
}

// A name beside path, unused so far, for the database while it is being made:
// "<path>.creating-<process>-<n>" (a stray one is what a killed creation left).
std::string CreationName(fs::Vfs& vfs, const std::string& path) {
  static std::atomic<uint32_t> counter{0};
  std::string name;
  do {
    name = path + ".creating-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
  } while (vfs.Exists(name));
  return name;
}

}  // namespace

CKVBase* CreateVorandelDataBase(const char* path) { return CreateVorandelDataBaseIn(path, nullptr); }

CKVBase* OpenVorandelDataBaseRO(const char* path) { return OpenVorandelDataBaseROIn(path, nullptr); }

CKVBase* OpenVorandelDataBase(const char* path) { return OpenVorandelDataBaseIn(path, nullptr); }

CKVBase* CreateVorandelDataBaseIn(const char* path, Env* environment) {
  CKVBase* db = NewDatabase(path, KVB_MODE_DB_WRITE, environment);
  if (!db) return nullptr;
  // The new database is made whole under another name beside the file and takes its
  // place in one step (a rename) only then: until that moment an existing database
  // stays as it was, and a failure or a kill leaves no half-made file at path.
  // The existing file stays open here, shared with nobody, until the new one is in
  // its place: while another process has it open, the creation is refused as an open
  // for writing would be (a damaged file that does not open is replaced).
  Env& env = db->GetEnvironment();
  fs::Vfs& vfs = env.Files();
  CKVBase existing(path, KVB_MODE_DB_READ);
  existing.SetEnvironment(&env);
  if (vfs.Exists(path)) {
    HRESULT hr = S_OK;
    if (!existing.iOpenRetry(false, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, &hr) &&
        (hr == STG_E_LOCKVIOLATION || hr == STG_E_SHAREVIOLATION)) {
      SetLastKVBError(kKVBErrOpenWLocked);
      delete db;
      return nullptr;
    }
  }
  const std::string creating = CreationName(vfs, path);
  db->SetKVBName(creating.c_str());
  auto fail = [&]() -> CKVBase* {
    delete db;
    vfs.Remove(creating);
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
  if (const fs::Err e = vfs.Rename(creating, path); e != 0) {
    SetLastKVBError(kKVBErrOpenWFailed);
    return fail();
  }
  if (env.Durable()) vfs.SyncDirectory(path);
  db->SetKVBName(path);
  return db;
}

CKVBase* OpenVorandelDataBaseROIn(const char* path, Env* env) {
  CKVBase* db = NewDatabase(path, KVB_MODE_DB_READ, env);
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

CKVBase* OpenVorandelDataBaseIn(const char* path, Env* env) {
  CKVBase* writer = NewDatabase(path, KVB_MODE_DB_WRITE, env);
  if (!writer) return nullptr;
  CKVBase* reader = OpenVorandelDataBaseROIn(path, env);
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
