// The entry functions through which callers obtain and give back a database object,
// and the write lock.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "core/kvb_storage.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/last_error.h"
#include "module/last_error.h"
#include "platform/env/env.h"
#include "platform/fs/vfs.h"
#include "platform/out_of_memory.h"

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

// Runs the body of an entry function that gives a database object. Memory running
// out gives null with code 100, also where a step that ran out of it set no code.
template <class Body>
CKVBase* WithEntryCode(Body body) {
  const uint32_t earlier = GetLastKVBError();
  std::string earlierText;
  CKVBase* db = nullptr;
  try {
    KOVARD_EDGE;
    earlierText = GetLastKVBErrorText();
    SetLastKVBError(0);
    db = body();
  } catch (const std::bad_alloc&) {
    if (EdgeDepth() > 0) throw;  // called from inside: the outer entry point answers
    db = nullptr;
    SetLastKVBError(kKVBErrNoDatabaseObject);
  }
  if (GetLastKVBError() == 0) {
    if (db) {
      SetLastKVBError(earlier, std::move(earlierText));  // as it was: success sets none
    } else {
      SetLastKVBError(kKVBErrNoDatabaseObject);
    }
  }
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

CKVBase* CreateVorandelDataBase(const char* path) {
  return CreateVorandelDataBaseIn(path, nullptr);
}

CKVBase* CreateNewVorandelDataBase(const char* path) {
  return CreateNewVorandelDataBaseIn(path, nullptr);
}

CKVBase* OpenVorandelDataBaseRO(const char* path) {
  return OpenVorandelDataBaseROIn(path, nullptr);
}

CKVBase* OpenVorandelDataBase(const char* path) { return OpenVorandelDataBaseIn(path, nullptr); }

CKVBase* OpenVorandelDataBase(const char* path, KvbOpenRefusal* why) {
  return OpenVorandelDataBaseIn(path, nullptr, why);
}

CKVBase* CreateVorandelDataBaseIn(const char* path, Env* environment) {
  return WithEntryCode([&]() -> CKVBase* {
    std::unique_ptr<CKVBase> db(NewDatabase(path, KVB_MODE_DB_WRITE, environment));
    if (!db || !db->iCreateFile(true)) return nullptr;
    return db.release();
  });
}

CKVBase* CreateNewVorandelDataBaseIn(const char* path, Env* environment) {
  return WithEntryCode([&]() -> CKVBase* {
    std::unique_ptr<CKVBase> db(NewDatabase(path, KVB_MODE_DB_WRITE, environment));
    if (!db || !db->iCreateFile(false)) return nullptr;
    return db.release();
  });
}

int CKVBase::iCreateFile(bool replace) {
  Env& env = GetEnvironment();
  fs::Vfs& vfs = env.Files();
  // A symbolic link stays: the file it names is the one made anew.
  std::string path;
  if (vfs.ResolveLink(m_strName, &path) != 0) {
    SetLastKVBError(kKVBErrOpenWFailed);
    return 0;
  }
  // The new database is made whole under another name beside the file and takes its
  // place in one step (a rename) only then: until that moment an existing database
  // stays as it was, and a failure or a kill leaves no half-made file at path.
  // The existing file stays open here, shared with nobody, until the new one is in
  // its place: while another process has it open, the creation is refused as an open
  // for writing would be (a damaged file that does not open is replaced).
  CKVBase existing(path.c_str(), KVB_MODE_DB_READ);
  existing.SetEnvironment(&env);
  if (vfs.Exists(path)) {
    if (!replace) {
      SetLastKVBError(kKVBErrOpenWFailed);
      return 0;
    }
    HRESULT hr = S_OK;
    if (!existing.iOpenRetry(false, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, &hr) &&
        (hr == STG_E_LOCKVIOLATION || hr == STG_E_SHAREVIOLATION)) {
      SetLastKVBError(kKVBErrOpenWLocked);
      return 0;
    }
  }
  const std::string name = m_strName;
  const std::string creating = CreationName(vfs, path);
  SetKVBName(creating.c_str());
  // Until it takes its place, the new file goes on every way out (an exception too).
  bool placed = false;
  const AtScopeExit removing([&] {
    if (placed) return;
    CloseAndCommit(false);
    vfs.Remove(creating);
  });
  auto fail = [&]() {
    SetKVBName(name.c_str());
    return 0;
  };
  if (!CreateWEx()) return fail();
  if (const HRESULT hr = CloseAndCommit(); FAILED(hr)) {
    SetLastKVBError(KVBCommitError(hr));
    return fail();
  }
  CKVBStreamVersion* version = OpenStreamVersion("Version", 0);
  if (!version) return fail();
  version->Store(GetVersion());
  const int mode = GetProgressDialogMode();
  SetProgressDialogMode(0);
  const int flushed = Flush(1);
  SetProgressDialogMode(mode);
  if (!flushed) return fail();
  // Without replace, a file that appeared meanwhile stays as it is.
  if (const fs::Err e = replace ? vfs.Rename(creating, path) : vfs.RenameNoReplace(creating, path);
      e != 0) {
    SetLastKVBError(kKVBErrOpenWFailed);
    return fail();
  }
  placed = true;
  if (env.Durable()) vfs.SyncDirectory(path);
  SetKVBName(name.c_str());
  return 1;
}

CKVBase* OpenVorandelDataBaseROIn(const char* path, Env* env) {
  return WithEntryCode([&]() -> CKVBase* {
    std::unique_ptr<CKVBase> db(NewDatabase(path, KVB_MODE_DB_READ, env));
    if (!db) return nullptr;
    CKVBStreamVersion* version = db->OpenStreamVersion("Version", 0);
    if (!version) {
      // The version table's object not made means memory ran out: no database then.
      if (GetLastKVBError() == kKVBErrVersionNoObject || GetLastKVBError() == 0)
        return FailWith<CKVBase*>(kKVBErrNoDatabaseObject, nullptr);
      db->SetVersion(0);
      return db.release();
    }
    version->SeekToBegin();
    const int loaded = version->Load();
    // Every other failure of the load says why: one without a code is memory.
    if (!loaded && GetLastKVBError() == 0) return nullptr;
    db->SetVersion(loaded ? version->GetVersion() : 0);
    version->SeekToBegin();
    return db.release();
  });
}

CKVBase* OpenVorandelDataBaseIn(const char* path, Env* env) {
  return OpenVorandelDataBaseIn(path, env, nullptr);
}

CKVBase* OpenVorandelDataBaseIn(const char* path, Env* env, KvbOpenRefusal* why) {
  return WithEntryCode([&]() -> CKVBase* {
    std::unique_ptr<CKVBase> writer(NewDatabase(path, KVB_MODE_DB_WRITE, env));
    if (!writer) return nullptr;
    KvbOpenRefusal found;
    // A caller that asks why is told whether the file opened at all (another writer
    // holding it through every retry, or no compound file): the file is opened once
    // first, since the version's table reports any failed open alike. The code in
    // place before stays when everything succeeds.
    const uint32_t before = GetLastKVBError();
    const std::string beforeText = GetLastKVBErrorText();
    SetLastKVBError(0);
    bool opens = true;
    if (why) {
      CKVBase probe(path, KVB_MODE_DB_READ);
      probe.SetEnvironment(env);
      opens = probe.OpenREx(1) != 0;
      probe.CloseEx();
    }
    CKVBase* reader = opens ? OpenVorandelDataBaseROIn(path, env) : nullptr;
    // No reader for want of memory: no database either (its code stands).
    if (opens && !reader && GetLastKVBError() == kKVBErrNoDatabaseObject) return nullptr;
    found.version = reader ? reader->GetVersion() : 0;
    found.readError = found.version != 0 ? 0 : GetLastKVBError();
    if (GetLastKVBError() == 0) SetLastKVBError(before, beforeText);
    CloseVorandelDataBase(reader);
    // A file of the previous version is converted in place; the reader is given back
    // first, so that the conversion finds the file free.
    bool accepted = found.version == writer->GetVersion();
    if (!accepted && found.version == 3 && writer->GetVersion() == 4) {
      accepted = writer->ConvertKVBFrom3() != 0;
      if (!accepted) found.convertError = GetLastKVBError();
    }
    if (accepted && why) {
      // A reader sees the last commit even while another writer is at work: whether
      // this database can write is known only once it has opened the file for writing.
      if (!writer->OpenWEx(nullptr)) {
        found.version = 0;
        found.readError = GetLastKVBError();
        accepted = false;
      }
      writer->CloseEx();
      if (accepted && GetLastKVBError() == 0) SetLastKVBError(before, beforeText);
    }
    if (accepted) return writer.release();
    if (why) *why = found;
    SetLastKVBError(kKVBErrOpenVersion);
    return nullptr;
  });
}

std::string DescribeOpenRefusal(const KvbOpenRefusal& why) {
  if (why.version == 3 && why.convertError != 0) {
    return "a results database of format version 3 that could not be converted (error " +
           std::to_string(why.convertError) + ")";
  }
  if (why.version != 0) {
    return "a results database of format version " + std::to_string(why.version) +
           ", which is not written here (version 4 is, and version 3 is converted)";
  }
  switch (why.readError) {
    case kKVBErrOpenRExLocked:
    case kKVBErrOpenWLocked:
      return "another program kept the file open for writing through every retry (10 s)";
    case kKVBErrOpenWFailed:
      return "the file cannot be opened for writing (no permission, or its file system "
             "refuses)";
    case kKVBErrOpenRExFailed:
    case kKVBErrOpenRFailed:
      return "not a results database, or not readable (no compound file could be opened)";
    case kKVBErrOpenRExStorages:
      return "not a results database (a compound file without the tables of one)";
    default:
      return "not a results database (no version record could be read, error " +
             std::to_string(why.readError) + ")";
  }
}

int CloseVorandelDataBase(CKVBase*& db) {
  if (!db) return 1;
  // The object goes however the flush ends (out of memory is a failed flush).
  const std::unique_ptr<CKVBase> owned(db);
  db = nullptr;
  int result = 1;
  if (!owned->IsModeRead()) {
    // What waits in the buffers of a locked database still goes to the file: the
    // lock is given up first.
    if (owned->IsLocked()) UnlockVorandelDataBase(owned.get());
    result = owned->Flush(1) ? 1 : 0;
  }
  return result;
}

int LockVorandelDataBase(CKVBase* db) try {
  KOVARD_EDGE;
  if (!db || db->m_bLock) return 0;
  db->Flush(1);
  if (!db->OpenWEx(nullptr)) {
    db->CloseEx();
    return 0;
  }
  db->m_bLock = 1;
  return 1;
} catch (const std::bad_alloc&) {
  if (EdgeDepth() > 0) throw;
  if (db) db->iOutOfMemory();  // not locked: the file it may have opened goes back
  return 0;
}

int UnlockVorandelDataBase(CKVBase* db) {
  if (!db || !db->m_bLock) return 0;
  const int result = db->CloseEx();
  db->m_bLock = 0;
  return result;
}

}  // namespace kovard
