// How callers obtain and give back a results database object.
#pragma once

#include "kovard/kvbase.h"
#include "kovard/last_error.h"

namespace kovard {

// Creates (or replaces) the file with its seven sub-storages and a version record;
// null on failure (empty path: 1103).
CKVBase* CreateVorandelDataBase(const char* path);
// A read-only database; null only for an empty path (1103) or when memory is
// exhausted (100). GetVersion() is 0 when the file is missing or unreadable.
CKVBase* OpenVorandelDataBaseRO(const char* path);
// A database for writing; null (1102) unless the file exists in the current version.
CKVBase* OpenVorandelDataBase(const char* path);
// Flushes a writing database, deletes the object and sets db to null; always 1.
int CloseVorandelDataBase(CKVBase*& db);
// Flushes, then keeps the file open for writing until Unlock; 0 when already locked
// or the file cannot be opened.
int LockVorandelDataBase(CKVBase* db);
// Commits and releases the file held by the lock; 0 when not locked.
int UnlockVorandelDataBase(CKVBase* db);

// The same as the three above, for a database that lives in the environment env
// (null: the process's; see CKVBase::SetEnvironment).
CKVBase* CreateVorandelDataBaseIn(const char* path, Env* env);
CKVBase* OpenVorandelDataBaseROIn(const char* path, Env* env);
CKVBase* OpenVorandelDataBaseIn(const char* path, Env* env);

}  // namespace kovard
