// Everything a record stream asks of its database object, in one place. This is the
// one file of a layer that reaches a layer above it: a record stream works on the
// storages of the database object that owns it, a channel record opens a second
// database for its data, and block reading opens the file. The rest of streams/ sees
// the database only through the CKVBStreamBase::Db* functions defined here.
#include "core/kvb_storage.h"
#include "kovard/kvb_stream_base.h"
#include "kovard/kvbase.h"

namespace kovard {

// A record stream may exist without a database; these wrappers then give a neutral answer instead
// of using a null pointer.
IStorage* CKVBStreamBase::GetRootStorage() const {
  return m_pDatabase ? m_pDatabase->GetRootStorage() : nullptr;
}

IStorage* CKVBStreamBase::DbStorage(StorageKind kind) const {
  // The root is tested first, so no storage is handed out while the file's root is not open.
  if (!m_pDatabase || !m_pDatabase->GetRootStorage()) return nullptr;
  // Stays null for a kind that no case names, and so does the result.
  CKVBStorage* storage = nullptr;
  switch (kind) {
    case StorageKind::Exp: storage = m_pDatabase->GetStorageExp(); break;
    case StorageKind::Run: storage = m_pDatabase->GetStorageRun(); break;
    case StorageKind::Analysis: storage = m_pDatabase->GetStorageAnalysis(); break;
    case StorageKind::Channel: storage = m_pDatabase->GetStorageChannel(); break;
    case StorageKind::DataSet: storage = m_pDatabase->GetStorageDataSet(); break;
    case StorageKind::ExpData: storage = m_pDatabase->GetStorageExpData(); break;
    case StorageKind::TaskData: storage = m_pDatabase->GetStorageTaskData(); break;
  }
  return storage ? storage->GetStorage() : nullptr;
}

uint32_t CKVBStreamBase::DbIsModeRead() const {
  return m_pDatabase ? m_pDatabase->IsModeRead() : 0;
}
uint32_t CKVBStreamBase::DbIsModeWrite() const {
  return m_pDatabase ? m_pDatabase->IsModeWrite() : 0;
}
uint32_t CKVBStreamBase::DbIsModeBuffered() const {
  return m_pDatabase ? m_pDatabase->IsModeBuffered() : 0;
}
uint32_t CKVBStreamBase::DbIsModeDelete() const {
  return m_pDatabase ? m_pDatabase->IsModeDelete() : 0;
}
int32_t CKVBStreamBase::DbGetVersion() const { return m_pDatabase ? m_pDatabase->GetVersion() : 4; }

// 0 means failure, also when there is no database to open.
int CKVBStreamBase::DbOpenREx(int openStorages) {
  return m_pDatabase ? m_pDatabase->OpenREx(openStorages) : 0;
}

int CKVBStreamBase::DbOpenStorages() { return m_pDatabase ? m_pDatabase->OpenStorages() : 0; }

void CKVBStreamBase::DbCloseEx() {
  if (m_pDatabase) m_pDatabase->CloseEx();
}

int CKVBStreamBase::DbFlush() { return m_pDatabase ? m_pDatabase->Flush(1) : 0; }

}  // namespace kovard
