// Sample tables. This file holds the table's place in the file, the typed pending
// lists and their flush; the current entry with its setters and getters, Store,
// Load and entry decoding are still to be written (Store appends nothing yet).
#include <cstdint>

#include "kovard/kvb_streams.h"
#include "kovard/error_codes.h"
#include "module/last_error.h"
#include "streams/record_codec.h"

namespace kovard {

CKVBStreamDataSet::CKVBStreamDataSet(CKVBase* database, const char* name,
                                     eKVBStreamModeType mode, int32_t dataType,
                                     int32_t channelValSize)
    : CKVBStreamBase(database, name, mode),
      m_lChannelValSize(channelValSize),
      m_lDataType(dataType) {}

std::vector<unsigned char>* CKVBStreamDataSet::PendingList() {
  switch (m_lDataType) {
    case 1: return &m_pendingReal;
    case 2: return &m_pendingCplx;
    case 5:
    case 6: return &m_pendingInteg;
    case 7: return &m_pendingChar;
    default: return nullptr;
  }
}

uint32_t CKVBStreamDataSet::PendingEntrySize() const {
  switch (m_lDataType) {
    case 1: return kRealEntrySize;
    case 2: return kCplxEntrySize;
    case 5:
    case 6: return kIntegEntrySize;
    case 7: return kCharEntrySize;
    default: return 0;
  }
}

int32_t CKVBStreamDataSet::GetSizeOfEntry() const {
  switch (m_lDataType) {
    case 0:
    case 4:
    case 8:
      // A value size that leaves no room for the index describes no valid table.
      if (m_lChannelValSize < 0 || m_lChannelValSize > INT32_MAX - 4) return 0;
      return m_lChannelValSize + 4;
    default: return static_cast<int32_t>(PendingEntrySize());
  }
}

int CKVBStreamDataSet::Store() { return 0; }

int32_t CKVBStreamDataSet::Flush() {
  switch (m_lDataType) {
    case 0:
    case 4:
    case 8: return CKVBStreamBase::Flush();
    default: break;
  }
  std::vector<unsigned char>* list = PendingList();
  if (!list) return 0;
  if (!m_pStreamFile || !m_pStreamFile->IsOpen()) {
    SetLastKVBError(kKVBErrFlushNoStream);
    return 0;
  }
  COleStreamFile* file = m_pStreamFile->GetFile();
  const uint64_t oldLength = file->GetLength();
  CRecordWriter w(file);
  w.Bytes(list->data(), list->size());  // the packed entries in one piece
  const HRESULT hr = w.Finish();
  if (FAILED(hr)) {
    // The table keeps its old length and the list its entries for a later flush.
    file->SetLength(oldLength);
    m_pStreamFile->Close();
    SetLastKVBError(kKVBErrMediumFull);
    return hr;
  }
  m_pStreamFile->Close();
  std::vector<unsigned char>().swap(*list);
  return 0;
}

void CKVBStreamDataSet::EmptyWriteBufferTemporary() {
  if (std::vector<unsigned char>* list = PendingList()) {
    std::vector<unsigned char>().swap(*list);
  } else {
    EmptyReadBufferTemporary();
  }
}

int CKVBStreamDataSet::CreateStream() { return CreateStreamFile(DbStorage(StorageKind::DataSet)); }

int CKVBStreamDataSet::OpenStream() { return OpenStreamFile(DbStorage(StorageKind::DataSet)); }

}  // namespace kovard
