/*
 * Wraps one sub-storage so that the owner's mode bits decide how it is opened and whether it is
 * committed. Create and Open first close what is held, even if they then refuse their arguments,
 * and on success keep the new reference and its name together. Close, CloseAndCommit and the
 * destructor commit before dropping both; Release drops them uncommitted.
 */
#include "core/kvb_storage.h"

#include "kovard/kvbase.h"
#include "platform/text/codepage.h"

namespace kovard {

CKVBStorage::~CKVBStorage() { Close(); }

int CKVBStorage::Create(IStorage* parent, const char* name) {
  Close();
  if (!parent || !name || !*name || !m_pOwner || !m_pOwner->IsModeWrite()) return 0;
  const std::u16string wide = text::AnsiToUtf16(name);
  IStorage* storage = nullptr;
  // Never in place of one that is there: a sub-storage that failed to open for
  // another reason than its absence (memory, a read fault) keeps its tables.
  const HRESULT hr = parent->CreateStorage(
      KVBWideName(wide), STGM_FAILIFTHERE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, &storage);
  // Success codes other than S_OK count as failure too, and a storage returned with one is
  // released.
  if (hr != S_OK || !storage) {
    if (storage) storage->Release();
    return 0;
  }
  m_pStorage = storage;
  m_strName = name;
  return 1;
}

int CKVBStorage::Open(IStorage* parent, const char* name) {
  Close();
  if (!m_pOwner || !parent || !name || !*name) return 0;
  uint32_t mode = 0;
  // Read is tested first, so an owner with both bits opens read-only.
  if (m_pOwner->IsModeRead()) {
    mode = STGM_SHARE_EXCLUSIVE | STGM_READ;
  } else if (m_pOwner->IsModeWrite()) {
    mode = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
  } else {
    return 0;
  }
  const std::u16string wide = text::AnsiToUtf16(name);
  IStorage* storage = nullptr;
  const HRESULT hr = parent->OpenStorage(KVBWideName(wide), mode, &storage);
  if (hr != S_OK || !storage) {
    if (storage) storage->Release();
    return 0;
  }
  m_pStorage = storage;
  m_strName = name;
  return 1;
}

HRESULT CKVBStorage::CloseAndCommit() {
  if (!m_pStorage) return S_OK;
  // A read-only sub-storage has nothing to commit.
  const HRESULT hr = m_pOwner && m_pOwner->IsModeRead() ? S_OK : m_pStorage->Commit(STGC_OVERWRITE);
  Release();
  return hr;
}

int CKVBStorage::Close() {
  CloseAndCommit();
  return 1;
}

int CKVBStorage::Commit() {
  if (m_pStorage && !(m_pOwner && m_pOwner->IsModeRead())) m_pStorage->Commit(STGC_OVERWRITE);
  return 1;
}

void CKVBStorage::Release() {
  if (!m_pStorage) return;
  IStorage* storage = m_pStorage;
  // Cleared before the reference is given up, so the member does not point to a released storage.
  m_pStorage = nullptr;
  storage->Release();
  m_strName.clear();
}

}  // namespace kovard
