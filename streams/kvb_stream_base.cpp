/*
 * Moves records between a table in the database file and a memory buffer, for record classes that
 * supply the encoding, the decoding and the opening of their table. Store appends encoded records
 * to the buffer, and Flush copies the buffer to the end of the table and then empties it. Load
 * decodes straight from the table, or in buffered read mode first copies the whole table into the
 * buffer and closes the database again. Init has to make the buffer before Store or a buffered
 * Load can work. A flush that reaches the table closes it, so the table must be opened again
 * before the next one.
 */
#include "kovard/kvb_stream_base.h"

#include <new>

#include "kovard/error_codes.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"

namespace kovard {
// A null name becomes an empty one, which creating, opening and finding a table refuse.
CKVBStreamBase::CKVBStreamBase(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : m_eMode(mode), m_pDatabase(database), m_strStreamName(name ? name : "") {}

// The table object and the buffer belong to this object; the database is only pointed to and is
// left alone.
CKVBStreamBase::~CKVBStreamBase() {
  delete m_pStreamFile;
  delete m_pMemStream;
}

int CKVBStreamBase::Init() try {
  KOVARD_EDGE;
  // Memory running out is an exception up to the entry point (a buffer that could
  // not be made is not an empty table).
  if (!m_pMemStream) m_pMemStream = new CStreamMemory();
  if (!m_pMemStream->Create()) throw std::bad_alloc();
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamBase::Close() try {
  KOVARD_EDGE;
  // Nothing is flushed here: records still in the buffer are lost, so Flush has to come first.
  // Afterwards Init must make a new buffer before the object can store again.
  DeleteStreamFile();
  delete m_pMemStream;
  m_pMemStream = nullptr;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

void CKVBStreamBase::DeleteStreamFile() {
  delete m_pStreamFile;
  m_pStreamFile = nullptr;
}

int CKVBStreamBase::CreateStreamFile(IStorage* storage) {
  // Creating needs write mode, a storage and a name. DbStorage gives null for a database that is
  // not open, so that case ends here too.
  if (!m_pDatabase || !DbIsModeWrite() || !storage || m_strStreamName.empty()) return 0;
  if (!m_pStreamFile) {
    m_pStreamFile = new (std::nothrow) CStreamFile();
    if (!m_pStreamFile) return 0;
  }
  if (!m_pStreamFile->Create(storage, m_strStreamName.c_str())) {
    // A table object that failed to create is dropped, so that m_pStreamFile is not left pointing
    // at one without a table.
    DeleteStreamFile();
    return 0;
  }
  return 1;
}

int CKVBStreamBase::OpenStreamFile(IStorage* storage) {
  if (!m_pDatabase || !storage || m_strStreamName.empty()) return 0;
  // Read mode takes precedence and opens the table read-only; write and delete mode share the
  // other way of opening. With none of the three set, nothing is opened.
  const bool read = DbIsModeRead() != 0;
  if (!read && !DbIsModeWrite() && !DbIsModeDelete()) return 0;
  if (!m_pStreamFile) {
    // A table that cannot be opened for want of memory is not a missing one: the
    // exception goes on to the entry point, which gives the failure value.
    m_pStreamFile = new CStreamFile();
  }
  const char* name = m_strStreamName.c_str();
  const int ok =
      read ? m_pStreamFile->OpenReadOnly(storage, name, 1) : m_pStreamFile->Open(storage, name, 1);
  if (!ok) {
    // The result is fetched first because the next line deletes the object that holds it.
    const HRESULT hr = m_pStreamFile->LastOpenResult();
    DeleteStreamFile();
    if (hr == STG_E_INSUFFICIENTMEMORY || hr == E_OUTOFMEMORY) throw std::bad_alloc();
    return 0;
  }
  return 1;
}

// Looks for the table without touching m_pStreamFile, so a table that is already open stays as it
// is. Outside read mode the answer is 0.
int CKVBStreamBase::FindStreamFile(IStorage* storage) const {
  if (!m_pDatabase || !storage || m_strStreamName.empty() || !DbIsModeRead()) return 0;
  const HRESULT hr = CStreamFile::FindReadOnly(storage, m_strStreamName.c_str());
  // As for an open: memory running out is not a missing table.
  if (hr == STG_E_INSUFFICIENTMEMORY || hr == E_OUTOFMEMORY) throw std::bad_alloc();
  return SUCCEEDED(hr) ? 1 : 0;
}

int CKVBStreamBase::Load() try {
  KOVARD_EDGE;
  if (!m_pDatabase) return 0;
  int r = 0;
  if (DbIsModeRead() && !DbIsModeBuffered()) {
    // Records with ID 0 are passed over: for stored IDs 0, 0, 7 one call reads three records and
    // returns with 7. The end of the table gives 0 and stops the loop.
    do {
      r = iLoad(m_pStreamFile);
    } while (r == 1 && m_lID == 0);
    return r;
  }
  // Delete mode gets each record as it comes, including those with ID 0.
  if (DbIsModeDelete()) return iLoad(m_pStreamFile);
  if (!DbIsModeRead() || !DbIsModeBuffered()) return 0;

  // The file is opened only to fill an empty buffer and is closed again on every way out; later
  // calls decode from memory alone. A missing buffer does not count as empty, so no file is opened
  // for it.
  if (IsBufEmpty()) {
    if (!DbOpenREx(1)) {
      SetLastKVBError(kKVBErrLoadOpenFile);
      DbCloseEx();
      return 0;
    }
    DbOpenStorages();
    if (!OpenStream()) {
      SetLastKVBError(kKVBErrLoadOpenStream);
      DbCloseEx();
      return 0;
    }
    if (!Fill()) {
      SetLastKVBError(kKVBErrLoadFill);
      DeleteStreamFile();
      DbCloseEx();
      return 0;
    }
    DbCloseEx();
  }
  // A buffer refilled after EmptyReadBufferTemporary starts at 0. Reading goes on where it
  // stopped, for example at byte 120, and the flag makes this happen once only.
  if (m_bReadPosPending && m_pMemStream && m_pMemStream->GetFile()) {
    m_pMemStream->GetFile()->Seek(static_cast<int64_t>(m_lSavedReadPos), STREAM_SEEK_SET, nullptr);
    m_bReadPosPending = 0;
  }
  do {
    r = iLoad(m_pMemStream);
  } while (r == 1 && m_lID == 0);
  return r;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamBase::iLoad(CStreamBase*) { return 0; }

int CKVBStreamBase::Fill() try {
  KOVARD_EDGE;
  if (!m_pMemStream || !m_pMemStream->IsOpen() || !m_pStreamFile || !m_pStreamFile->IsOpen()) {
    return 0;
  }
  const uint64_t length = m_pStreamFile->GetSize();
  // A table without bytes counts as not filled, and Load then reports kKVBErrLoadFill.
  if (length == 0) return 0;
  COleStreamFile* buf = m_pMemStream->GetFile();
  COleStreamFile* file = m_pStreamFile->GetFile();
  uint64_t copied = 0;
  HRESULT hr = buf->SetLength(0);
  if (SUCCEEDED(hr)) hr = buf->Seek(0, STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) hr = file->Seek(0, STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) hr = file->GetStream()->CopyTo(buf->GetStream(), length, nullptr, &copied);
  m_pStreamFile->Close();
  // The copy can report success and still deliver fewer bytes, so the count is compared as well.
  if (FAILED(hr) || copied != length) {
    buf->SetLength(0);  // no half table: the next Load tries again
    return 0;
  }
  // The copy leaves the buffer at its end, where AtRecord would see no more records.
  buf->Seek(0, STREAM_SEEK_SET, nullptr);
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamBase::Fill(uint64_t& pos, uint64_t& size) try {
  KOVARD_EDGE;
  if (!m_pMemStream || !m_pMemStream->IsOpen() || !m_pStreamFile || !m_pStreamFile->IsOpen()) {
    return 0;
  }
  // Copies one chunk from pos on and tells the caller the table's full size. For a table of
  // kFillChunkSize + 10 bytes, the first call moves pos from 0 to kFillChunkSize and the second
  // copies the last 10.
  size = m_pStreamFile->GetSize();
  if (size == 0) return 0;
  // The comparison keeps the unsigned subtraction from wrapping: pos 12 in a table of 10 bytes
  // leaves 0, not a huge number. The buffer then ends up empty and the call still succeeds.
  const uint64_t remaining = pos < size ? size - pos : 0;
  const uint64_t chunk = remaining < kFillChunkSize ? remaining : kFillChunkSize;
  COleStreamFile* buf = m_pMemStream->GetFile();
  COleStreamFile* file = m_pStreamFile->GetFile();
  // The buffer holds exactly the chunk afterwards.
  HRESULT hr = buf->SetLength(0);
  if (SUCCEEDED(hr)) hr = buf->Seek(0, STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr) && chunk > 0) {
    uint64_t at = 0;
    hr = file->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, &at);
    uint64_t copied = 0;
    if (SUCCEEDED(hr)) hr = file->GetStream()->CopyTo(buf->GetStream(), chunk, nullptr, &copied);
    if (SUCCEEDED(hr) && copied != chunk) hr = STG_E_READFAULT;
    // pos moves only after a complete copy, so a failed call can be repeated from the same place.
    if (SUCCEEDED(hr)) pos = file->GetPosition();
  }
  m_pStreamFile->Close();
  if (FAILED(hr)) {
    buf->SetLength(0);
    return 0;
  }
  buf->Seek(0, STREAM_SEEK_SET, nullptr);
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int32_t CKVBStreamBase::Flush() try {
  KOVARD_EDGE;
  bool written = false;
  const int32_t result = WriteBuffer(written);
  // The result alone does not tell whether anything was written, since an empty buffer also gives
  // 0; hence the separate flag.
  if (written) m_pMemStream->GetFile()->SetLength(0);
  return result;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

int32_t CKVBStreamBase::WriteBuffer(bool& written) {
  written = false;
  if (!m_pMemStream || !m_pStreamFile) {
    SetLastKVBError(kKVBErrFlushNoStream);
    return 1;
  }
  // This comes before the test for an open table: with nothing pending, a closed table is no
  // error.
  if (IsBufEmpty()) return 0;
  if (!m_pMemStream->IsOpen() || !m_pStreamFile->IsOpen()) {
    SetLastKVBError(kKVBErrFlushNoStream);
    return 0;
  }
  COleStreamFile* buf = m_pMemStream->GetFile();
  COleStreamFile* file = m_pStreamFile->GetFile();
  uint64_t oldLength = 0;
  const uint64_t size = buf->GetLength();
  uint64_t copied = 0;
  HRESULT hr = buf->Seek(0, STREAM_SEEK_SET, nullptr);
  // New records go behind the old ones: 100 bytes in the table and 40 pending make 140. The seek
  // also reports the length to go back to if the copy fails.
  if (SUCCEEDED(hr)) hr = file->Seek(0, STREAM_SEEK_END, &oldLength);
  if (SUCCEEDED(hr)) hr = buf->GetStream()->CopyTo(file->GetStream(), size, nullptr, &copied);
  // A short copy that reports success is turned into a failure, so that it takes the same way
  // back.
  if (SUCCEEDED(hr) && copied != size) hr = STG_E_MEDIUMFULL;
  if (FAILED(hr)) {
    // Whatever stopped the write, the table keeps its old length and the buffer its
    // records, so that a later flush writes them once.
    buf->Seek(0, STREAM_SEEK_SET, nullptr);
    file->SetLength(oldLength);
    m_pStreamFile->Close();
    SetLastKVBError(kKVBErrMediumFull);
    return hr;
  }
  m_pStreamFile->Close();
  written = true;
  return 0;
}

int CKVBStreamBase::SeekToBegin() try {
  KOVARD_EDGE;
  const int file = m_pStreamFile ? m_pStreamFile->SeekToBegin() : 0;
  // A missing buffer counts as rewound, a missing table does not.
  const int buf = m_pMemStream ? m_pMemStream->SeekToBegin() : 1;
  return file && buf ? 1 : 0;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamBase::SeekToEnd() { return m_pStreamFile ? m_pStreamFile->SeekToEnd() : 0; }

int CKVBStreamBase::ReInitValues() try {
  KOVARD_EDGE;
  m_lID = 0;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int32_t CKVBStreamBase::GetID() { return m_lID; }

void CKVBStreamBase::SetID(int32_t id) { m_lID = id; }

void CKVBStreamBase::EmptyReadBufferTemporary() try {
  KOVARD_EDGE;
  // An empty buffer returns early, so a second call before the next Load does not overwrite the
  // saved position with 0.
  if (!m_pMemStream || !m_pMemStream->IsOpen() || m_pMemStream->GetSize() == 0) return;
  m_lSavedReadPos = m_pMemStream->GetPos();
  m_bReadPosPending = 1;
  m_pMemStream->Empty();
}
KOVARD_OUT_OF_MEMORY()

void CKVBStreamBase::EmptyWriteBufferTemporary() { EmptyReadBufferTemporary(); }

int CKVBStreamBase::Empty() { return m_pStreamFile ? m_pStreamFile->Empty() : 0; }

int CKVBStreamBase::IsBufEmpty() const try {
  KOVARD_EDGE;
  // Without an open buffer the answer is 0, not 1: there is nothing that could be filled or
  // flushed.
  return m_pMemStream && m_pMemStream->IsOpen() && m_pMemStream->GetSize() == 0 ? 1 : 0;
}
KOVARD_OUT_OF_MEMORY(0)

uint64_t CKVBStreamBase::GetPendingSize() const try {
  KOVARD_EDGE;
  return m_pMemStream && m_pMemStream->IsOpen() ? m_pMemStream->GetSize() : 0;
}
KOVARD_OUT_OF_MEMORY(0)

void CKVBStreamBase::TruncatePending(uint64_t size) try {
  KOVARD_EDGE;
  COleStreamFile* file = m_pMemStream ? m_pMemStream->GetFile() : nullptr;
  // Only ever shortens. With a size taken earlier from GetPendingSize, this drops the records
  // stored since: 80 noted, 120 now, back to 80.
  if (!file || file->GetLength() <= size) return;
  file->SetLength(size);
  file->Seek(0, STREAM_SEEK_END, nullptr);
}
KOVARD_OUT_OF_MEMORY()

int32_t CKVBStreamBase::SetPos(int32_t pos) {
  return m_pStreamFile ? m_pStreamFile->SetPos(pos) : 0;
}

int32_t CKVBStreamBase::GetPos() const try {
  KOVARD_EDGE;
  return m_pStreamFile ? static_cast<int32_t>(m_pStreamFile->GetPos()) : 0;
}
KOVARD_OUT_OF_MEMORY(0)

CStreamBase* CKVBStreamBase::StoreTarget(uint32_t storeCode) {
  if (!m_pMemStream || !m_pMemStream->IsOpen()) return nullptr;
  // Reading or rewinding may have moved the position; storing there would overwrite pending
  // records.
  if (!m_pMemStream->SeekToEnd()) {
    SetLastKVBError(storeCode);
    return nullptr;
  }
  return m_pMemStream;
}

CStreamBase* CKVBStreamBase::StoreDirectTarget() const {
  // Unlike StoreTarget this does not seek, so the record goes where the table is positioned.
  return m_pStreamFile && m_pStreamFile->IsOpen() ? m_pStreamFile : nullptr;
}

int CKVBStreamBase::Encode(CStreamBase*) { return 0; }

int CKVBStreamBase::Store() try {
  KOVARD_EDGE;
  CStreamBase* target = StoreTarget(StoreErrorCode());
  return target ? Encode(target) : 0;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamBase::StoreDirect() try {
  KOVARD_EDGE;
  CStreamBase* target = StoreDirectTarget();
  return target ? Encode(target) : 0;
}
KOVARD_OUT_OF_MEMORY(0)

bool CKVBStreamBase::AtRecord(CStreamBase* stream) {
  if (!stream || !stream->IsOpen() || stream->GetPos() >= stream->GetSize()) {
    // The old values are cleared at the end, so that the last record is not taken for another one.
    ReInitValues();
    return false;
  }
  return true;
}

}  // namespace kovard
