// How callers obtain and give back a results database object.
#pragma once

#include <string>

#include "kovard/export.h"
#include "kovard/kvbase.h"
#include "kovard/last_error.h"

KOVARD_API_BEGIN
namespace kovard {

// Creates (or replaces) the file with its seven sub-storages and a version record;
// null on failure (empty path: 1103). Where path is a symbolic link, the file it
// names is replaced and the link stays.
CKVBase* CreateVorandelDataBase(const char* path);
// The same, but only where no file exists: an existing file (also one that appears
// while the new one is made) stays as it is, and the result is null with 904.
CKVBase* CreateNewVorandelDataBase(const char* path);
// A read-only database; null only for an empty path (1103) or when memory is
// exhausted (100). GetVersion() is 0 when the file is missing or unreadable.
CKVBase* OpenVorandelDataBaseRO(const char* path);

// What an open for writing found in a file it refused.
struct KOVARD_API KvbOpenRefusal {
  int32_t version = 0;        // the file's version; 0 when none could be read
  uint32_t readError = 0;     // why the version could not be read (0: it was read)
  uint32_t convertError = 0;  // a version-3 file: why its conversion failed
};
// A database for writing; null (1102) unless the file exists in the current version
// or was converted from version 3. With why, a refusal says what was found.
CKVBase* OpenVorandelDataBase(const char* path);
CKVBase* OpenVorandelDataBase(const char* path, KvbOpenRefusal* why);
// The refusal in words, for messages ("not a results database", ...).
std::string DescribeOpenRefusal(const KvbOpenRefusal& why);

// Flushes what a writing database holds (a write lock is given up first), deletes
// the object and sets db to null. 1 when everything reached the file; 0 when the
// last flush failed: what it held is lost, and the last error is the flush's.
int CloseVorandelDataBase(CKVBase*& db);
// Flushes, then keeps the file open for writing until Unlock; 0 when already locked
// or the file cannot be opened.
int LockVorandelDataBase(CKVBase* db);
// Commits and releases the file held by the lock; 0 when not locked.
int UnlockVorandelDataBase(CKVBase* db);

// The same as the functions above, for a database that lives in the environment env
// (null: the process's; see CKVBase::SetEnvironment).
CKVBase* CreateVorandelDataBaseIn(const char* path, Env* env);
CKVBase* CreateNewVorandelDataBaseIn(const char* path, Env* env);
CKVBase* OpenVorandelDataBaseROIn(const char* path, Env* env);
CKVBase* OpenVorandelDataBaseIn(const char* path, Env* env);
CKVBase* OpenVorandelDataBaseIn(const char* path, Env* env, KvbOpenRefusal* why);

}  // namespace kovard
KOVARD_API_END
