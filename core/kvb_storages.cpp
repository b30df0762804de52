// The storage tree: the seven sub-storages under the root of a results database.
#include <memory>
#include <new>

#include "core/kvb_storage.h"
#include "kovard/error_codes.h"
#include "kovard/kvbase.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"

namespace kovard {

// A missing root or name returns null without setting a code; a failed open sets one. The
// unique_ptr frees the wrapper on failure, and on success the caller owns it.
CKVBStorage* CKVBase::OpenStorage(const char* name) try {
  KOVARD_EDGE;
  if (!m_pRootStorage || !name || !*name) return nullptr;
  // The nothrow form lets a failed allocation of the wrapper get its own code here instead of
  // going to the handler at the end.
  std::unique_ptr<CKVBStorage> storage(new (std::nothrow) CKVBStorage(this));
  if (!storage) {
    SetLastKVBError(kKVBErrNoStorageObject);
    return nullptr;
  }
  if (!storage->Open(m_pRootStorage, name)) {
    SetLastKVBError(kKVBErrNamedStorage);
    return nullptr;
  }
  return storage.release();
}
KOVARD_KVB_OUT_OF_MEMORY(nullptr)

CKVBStorage* CKVBase::CreateStorage(const char* name) try {
  KOVARD_EDGE;
  if (!m_pRootStorage || !name || !*name) return nullptr;
  std::unique_ptr<CKVBStorage> storage(new (std::nothrow) CKVBStorage(this));
  if (!storage) {
    SetLastKVBError(kKVBErrNoStorageObject);
    return nullptr;
  }
  // Create needs the owner's write bit and refuses a name already present under the root; there is
  // no fallback to opening it.
  if (!storage->Create(m_pRootStorage, name)) {
    SetLastKVBError(kKVBErrNamedStorage);
    return nullptr;
  }
  return storage.release();
}
KOVARD_KVB_OUT_OF_MEMORY(nullptr)

namespace {

// Ties a wrapper member of CKVBase to its element name under the root and to the kind that picks
// its error code. The pointer to member lets one loop serve all the slots.
struct KvbStorageSlot {
  CKVBStorage* CKVBase::*member;
  const char* name;
  eKVBTableKind kind;
};

}  // namespace

// The sub-storages in the order they are opened, created and closed.
#define KVB_STORAGE_SLOTS                                                                         \
  {                                                                                               \
    {&CKVBase::m_pStorageExp, "Exp", kKVBKindExp}, {&CKVBase::m_pStorageRun, "Run", kKVBKindRun}, \
        {&CKVBase::m_pStorageAnalysis, "Analysis", kKVBKindAnalysis},                             \
        {&CKVBase::m_pStorageChannel, "Channel", kKVBKindChannel},                                \
        {&CKVBase::m_pStorageDataSet, "DataSet", kKVBKindDataSet},                                \
        {&CKVBase::m_pStorageExpData, "ExpData", kKVBKindExpData},                                \
        {&CKVBase::m_pStorageTaskData, "TaskData", kKVBKindTaskData},                             \
  }

int CKVBase::OpenStorages() try {
  KOVARD_EDGE;
  if (!m_pRootStorage) return 0;
  const KvbStorageSlot slots[] = KVB_STORAGE_SLOTS;
  for (const KvbStorageSlot& s : slots) {
    // Slots already filled are skipped, so a repeated call tries only the missing ones. A failed
    // open does not stop the loop.
    if (!(this->*s.member)) this->*s.member = OpenStorage(s.name);
  }
  // Runs after all the attempts, so the code set here replaces the general one from OpenStorage
  // and tells of the first empty slot: with "Run" and "Channel" both missing, the caller gets the
  // code for kKVBKindRun. Sub-storages that did open stay in their members.
  for (const KvbStorageSlot& s : slots) {
    if (!(this->*s.member)) {
      SetLastKVBError(KVBTableError(s.kind, kKVBStepOpenStorage));
      return 0;
    }
  }
  return 1;
}
KOVARD_KVB_OUT_OF_MEMORY(0)

int CKVBase::CreateStorages() try {
  KOVARD_EDGE;
  if (!m_pRootStorage) return 0;
  const KvbStorageSlot slots[] = KVB_STORAGE_SLOTS;
  for (const KvbStorageSlot& s : slots) {
    // An open wrapper is kept as it is. If "Exp" is already in the file but its member is null,
    // CreateStorage fails, the other slots are still tried, and the call returns 0 with the code
    // for kKVBKindExp.
    if (!(this->*s.member)) this->*s.member = CreateStorage(s.name);
  }
  for (const KvbStorageSlot& s : slots) {
    if (!(this->*s.member)) {
      SetLastKVBError(KVBTableError(s.kind, kKVBStepCreateStorage));
      return 0;
    }
  }
  return 1;
}
KOVARD_KVB_OUT_OF_MEMORY(0)
#undef KVB_STORAGE_SLOTS

// The single-storage operations set the code of their storage and do nothing else:
// the database opens and creates its storages together.
#define KVB_SINGLE_STORAGE(Name, Kind)                            \
  int CKVBase::CreateStorage##Name() {                            \
    SetLastKVBError(KVBTableError(Kind, kKVBStepCreateStorage));  \
    return 0;                                                     \
  }                                                               \
  int CKVBase::OpenStorage##Name() {                              \
    SetLastKVBError(KVBTableError(Kind, kKVBStepOpenOneStorage)); \
    return 0;                                                     \
  }
KVB_SINGLE_STORAGE(Exp, kKVBKindExp)
KVB_SINGLE_STORAGE(Run, kKVBKindRun)
KVB_SINGLE_STORAGE(Analysis, kKVBKindAnalysis)
KVB_SINGLE_STORAGE(Channel, kKVBKindChannel)
KVB_SINGLE_STORAGE(DataSet, kKVBKindDataSet)
KVB_SINGLE_STORAGE(ExpData, kKVBKindExpData)
KVB_SINGLE_STORAGE(TaskData, kKVBKindTaskData)
#undef KVB_SINGLE_STORAGE

}  // namespace kovard
