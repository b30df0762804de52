// One open sub-storage of a results database ("Exp", "Run", ...). The owning
// database's mode bits decide how it is opened; the database keeps one wrapper per
// sub-storage while its file is open.
#pragma once

#include <string>
#include <string_view>

#include "kovard/error_codes.h"
#include "kovard/storage.h"
#include "kovard/text.h"  // KVBTableKey (exported)

namespace kovard {

class CKVBase;

// A table name the file can hold: the name of a compound-file element, which is at
// most 31 UTF-16 units in the file's code page and has none of / \ : !. The
// registry refuses other names at once, before anything is recorded under them
// (a name the file cannot hold would make every later flush fail).
bool IsKVBTableName(const char* name);

// KVBTableKey (kovard/text.h): names with one key are one table of the file, so the
// registry, the deletions and the walks compare table names by it.
inline bool IsSameKVBTable(std::string_view a, std::string_view b) {
  return a == b || KVBTableKey(a) == KVBTableKey(b);
}

// The last-error code of a commit that failed: a full medium, or any other failure
// of the file (as for a write open).
inline uint32_t KVBCommitError(HRESULT hr) {
  return hr == STG_E_MEDIUMFULL ? kKVBErrMediumFull : kKVBErrOpenWFailed;
}

// What structured storage is handed for a converted name: an empty name is null.
inline const char16_t* KVBWideName(const std::u16string& wide) {
  return wide.empty() ? nullptr : wide.c_str();
}

class CKVBStorage {
 public:
  explicit CKVBStorage(CKVBase* owner) : m_pOwner(owner) {}
  // Does what Close does.
  ~CKVBStorage();
  CKVBStorage(const CKVBStorage&) = delete;
  CKVBStorage& operator=(const CKVBStorage&) = delete;

  // Creates (replacing) the sub-storage name under parent; needs the owner's Write bit.
  int Create(IStorage* parent, const char* name);
  // Opens the sub-storage name under parent: read-only when the owner has the Read
  // bit, read-write when it has the Write bit.
  int Open(IStorage* parent, const char* name);
  // Commits (overwrite) and releases what the wrapper holds; 1.
  int Close();
  // Commits without releasing; 1.
  int Commit();
  // Like Close, but reports the result of the commit.
  HRESULT CloseAndCommit();
  // Releases what the wrapper holds without committing.
  void Release();

  IStorage* GetStorage() const { return m_pStorage; }
  const std::string& GetName() const { return m_strName; }
  CKVBase* GetOwner() const { return m_pOwner; }

 private:
  IStorage* m_pStorage = nullptr;
  std::string m_strName;
  CKVBase* m_pOwner;
};

}  // namespace kovard
