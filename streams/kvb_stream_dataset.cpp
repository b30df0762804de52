// Sample tables: the current entry, storing into the typed pending lists or the
// memory buffer, flushing the lists in one write, and reading entries directly from
// the table or chunk by chunk through the buffer.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "kovard/chanvia.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/memfile.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "platform/storage/format.h"
#include "streams/record_codec.h"

namespace kovard {
namespace {

constexpr uint32_t kStoreError = KVBTableError(kKVBKindDataSet, kKVBStepStore);
constexpr uint32_t kLoadError = KVBTableError(kKVBKindDataSet, kKVBStepLoad);
constexpr uint32_t kNoTableError = KVBTableError(kKVBKindDataSet, kKVBStepNoTable);
constexpr uint32_t kChunkError = KVBTableError(kKVBKindDataSet, kKVBStepReadBlock);
constexpr uint32_t kOpenFileError = KVBTableError(kKVBKindDataSet, kKVBStepOpenFile);
// Room that an empty pending list takes at once. A full list grows at once to what
// a real list holds when the next Store flushes the database (only a list that
// outgrows that, while flushing fails, doubles further). Steps in between would
// copy the list each time and touch fresh pages for every copy: a recording of a
// hundred channels spent about a twentieth of its time on that at 10 000 steps.
// Room not yet written is, as a rule, not resident.
constexpr size_t kFirstPendingBytes = 4096;
constexpr size_t kPendingFlushBytes =
    (CKVBStreamDataSet::kMaxPendingRealBytes / CKVBStreamDataSet::kRealEntrySize + 2) *
    CKVBStreamDataSet::kRealEntrySize;

constexpr size_t kPrefetchAhead = CKVBStreamDataSet::kPrefetchAhead;
// Room that storing a real sample makes at the end of the real list when the room
// made before is used up: the entries stored into it need no resize each.
constexpr size_t kRealRoomAhead = 21 * CKVBStreamDataSet::kRealEntrySize;

size_t NextCapacity(size_t capacity) {
  if (capacity < kFirstPendingBytes) return kFirstPendingBytes;
  if (capacity < kPendingFlushBytes) return kPendingFlushBytes;
  return capacity * 2;
}

// Gives a full list room for more entries; false when memory runs out.
[[gnu::noinline]] bool GrowList(std::vector<unsigned char>& list) {
  try {
    list.reserve(NextCapacity(list.capacity()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Appends one packed entry; false when memory runs out. Storing allocates only now
// and then, never per entry. Flattened: the copy of the N bytes is a few moves, not
// a call into the generic insert.
template <size_t N>
[[gnu::flatten]] bool AppendEntry(std::vector<unsigned char>& list,
                                  const unsigned char (&entry)[N]) {
  if (list.capacity() - list.size() < N && !GrowList(list)) [[unlikely]]
    return false;
  // Within the capacity: no allocation, no throw.
  const size_t at = list.size();
  // The place is taken before the resize: the bytes written there could be the
  // list's own pointers as far as the compiler knows, which would make it read them
  // again after the resize.
  unsigned char* const to = list.data() + at;
  list.resize(at + N);
  std::memcpy(to, entry, N);
  // The lists of a recording are filled side by side, one entry each a step: asking
  // for the line a few entries on hides most of the wait for it.
  if (at + kPrefetchAhead < list.capacity()) __builtin_prefetch(to + kPrefetchAhead, 1, 3);
  return true;
}

// A flushed list keeps its room for the next entries while it is no larger than a
// list that flushes normally grows to; a larger one gives its memory back.
void EmptyFlushedList(std::vector<unsigned char>& list) {
  if (list.capacity() <= kPendingFlushBytes) {
    list.clear();
  } else {
    std::vector<unsigned char>().swap(list);
  }
}

// Appends one structured entry (the value bytes, then the index) at the end of the
// memory buffer. Kept out of line: its record buffer would otherwise weigh on every
// numeric Store.
[[gnu::noinline]] bool AppendBlockEntry(COleStreamFile* buf, const unsigned char* value,
                                        size_t size, int32_t index) {
  if (FAILED(buf->Seek(0, STREAM_SEEK_END, nullptr))) return false;
  RecordWriter w(buf);
  if (size) w.Bytes(value, size);
  w.Int32(index);
  return SUCCEEDED(w.Finish());
}

void PutDouble(unsigned char* p, double v) { storage::Put64(p, std::bit_cast<uint64_t>(v)); }
double GetDouble(const unsigned char* p) { return std::bit_cast<double>(storage::Get64(p)); }
void PutIndex(unsigned char* p, int32_t v) { storage::Put32(p, static_cast<uint32_t>(v)); }
int32_t GetIndex(const unsigned char* p) { return static_cast<int32_t>(storage::Get32(p)); }

}  // namespace

CKVBStreamDataSet::CKVBStreamDataSet(CKVBase* database, const char* name, eKVBStreamModeType mode,
                                     int32_t dataType, int32_t channelValSize)
    : CKVBStreamBase(database, name, mode),
      m_lDataType(dataType),
      m_lChannelValSize(channelValSize) {}

void CKVBStreamDataSet::SettleRealList() {
  if (!m_pRealAt) return;
  m_pendingReal.resize(static_cast<size_t>(m_pRealAt - m_pendingReal.data()));  // no allocation
  m_pRealAt = nullptr;
}

std::vector<unsigned char>* CKVBStreamDataSet::PendingList() {
  SettleRealList();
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

int32_t CKVBStreamDataSet::GetSizeOfEntry() const try {
  KOVARD_EDGE;
  if (IsBlockType(m_lDataType)) {
    // A value size that leaves no room for the index describes no valid table.
    if (m_lChannelValSize < 0 || m_lChannelValSize > INT32_MAX - 4) return 0;
    return m_lChannelValSize + 4;
  }
  return static_cast<int32_t>(PendingEntrySize());
}
KOVARD_OUT_OF_MEMORY(0)

uint32_t CKVBStreamDataSet::StoredEntrySize() const {
  if (IsBlockType(m_lDataType) && DbGetVersion() < 3) {
    return m_lChannelValSize > 0 ? static_cast<uint32_t>(m_lChannelValSize) : 0;
  }
  return static_cast<uint32_t>(GetSizeOfEntry());
}

// ---- the current entry ----

int CKVBStreamDataSet::Set(double value, int32_t index) {
  m_dRealVal = value;
  m_lIndex = index;
  return 1;
}

int CKVBStreamDataSet::Set(double re, double im, int32_t index) {
  m_dRealVal = re;
  m_dImagVal = im;
  m_lIndex = index;
  return 1;
}

int CKVBStreamDataSet::Set(int value, int32_t index) {
  m_nIntegVal = value;
  m_lIndex = index;
  return 1;
}

int CKVBStreamDataSet::Set(char value, int32_t index) {
  m_cCharVal = value;
  m_lIndex = index;
  return 1;
}

int CKVBStreamDataSet::Set(int32_t size, const unsigned char* bytes, int32_t index) try {
  KOVARD_EDGE;
  m_lIndex = index;
  m_aChannelVal.clear();
  m_lChannelValSize = 0;
  if (size <= 0) return 1;
  try {
    if (bytes) {
      m_aChannelVal.assign(bytes, bytes + size);
    } else {
      m_aChannelVal.assign(static_cast<size_t>(size), 0);
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  m_lChannelValSize = size;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::Set(CQXChannel* channel, int32_t index) try {
  KOVARD_EDGE;
  int done = 0;
  if (channel) {
    CMemFile file(1024);
    if (channel->WriteChannelVals(0, file) && file.GetLength() > 0 &&
        file.GetLength() <= static_cast<uint64_t>(INT32_MAX)) {
      done = Set(static_cast<int32_t>(file.GetLength()), file.GetBuffer(), index);
    }
  }
  m_lIndex = index;
  return done;
}
KOVARD_OUT_OF_MEMORY(0)

// ---- writing ----

// Store(value, index) is inline in the header; the library keeps a copy of it
// for callers built to call it.
[[gnu::used]] int (CKVBStreamDataSet::*const kStoreRealCopy)(double,
                                                             int32_t) = &CKVBStreamDataSet::Store;

// Store(value, index) when its room is used up: no memory is asked for on the inline
// way, which carries no guard of its own; this way and Store() are guarded.
int CKVBStreamDataSet::StoreRealAhead(double value, int32_t index) try {
  KOVARD_EDGE;
  SettleRealList();
  if (m_pendingReal.size() > kMaxPendingRealBytes) DbFlush();
  std::vector<unsigned char>& list = m_pendingReal;  // exact again after the flush
  if (list.capacity() - list.size() < kRealEntrySize && !GrowList(list)) {
    SetLastKVBError(kStoreError);
    return 0;
  }
  // Room for a few entries at once (zeros until they are stored), within the
  // capacity: no allocation.
  const size_t at = list.size();
  const size_t room =
      std::min(kRealRoomAhead, (list.capacity() - at) / kRealEntrySize * kRealEntrySize);
  list.resize(at + room);
  unsigned char* to = list.data() + at;
  PutDouble(to, value);
  PutIndex(to + 8, index);
  m_pRealAt = to + kRealEntrySize;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::Store(double re, double im, int32_t index) try {
  KOVARD_EDGE;
  Set(re, im, index);
  return Store();
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::Store() try {
  KOVARD_EDGE;
  if (m_lDataType == 1) return Store(m_dRealVal, m_lIndex);
  if (GetPendingRealSize() > kMaxPendingRealBytes) DbFlush();
  bool ok = true;
  switch (m_lDataType) {
    case 0:
    case 4:
    case 8: {
      if (!m_pMemStream || !m_pMemStream->IsOpen()) return 0;
      const size_t size = m_lChannelValSize > 0 ? static_cast<size_t>(m_lChannelValSize) : 0;
      try {
        if (m_aChannelVal.size() < size) m_aChannelVal.resize(size, 0);  // short block: zeros
      } catch (const std::bad_alloc&) {
        ok = false;
        break;
      }
      ok = AppendBlockEntry(m_pMemStream->GetFile(), m_aChannelVal.data(), size, m_lIndex);
      break;
    }
    case 2: {
      unsigned char e[kCplxEntrySize];
      PutDouble(e, m_dRealVal);
      PutDouble(e + 8, m_dImagVal);
      PutIndex(e + 16, m_lIndex);
      ok = AppendEntry(m_pendingCplx, e);
      break;
    }
    case 5:
    case 6: {
      unsigned char e[kIntegEntrySize];
      PutIndex(e, m_nIntegVal);
      PutIndex(e + 4, m_lIndex);
      ok = AppendEntry(m_pendingInteg, e);
      break;
    }
    case 7: {
      unsigned char e[kCharEntrySize];
      e[0] = static_cast<unsigned char>(m_cCharVal);
      PutIndex(e + 1, m_lIndex);
      ok = AppendEntry(m_pendingChar, e);
      break;
    }
    default: break;
  }
  if (!ok) {
    SetLastKVBError(kStoreError);
    return 0;
  }
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int32_t CKVBStreamDataSet::WriteList(const std::vector<unsigned char>& list) {
  if (!m_pStreamFile || !m_pStreamFile->IsOpen()) {
    SetLastKVBError(kKVBErrFlushNoStream);
    return 1;
  }
  COleStreamFile* file = m_pStreamFile->GetFile();
  const uint64_t oldLength = file->GetLength();
  RecordWriter w(file);
  w.Bytes(list.data(), list.size());  // the packed entries in one piece
  const HRESULT hr = w.Finish();
  if (FAILED(hr)) {
    // The table keeps its old length and the list its entries for a later flush.
    file->SetLength(oldLength);
    m_pStreamFile->Close();
    SetLastKVBError(kKVBErrMediumFull);
    return hr;
  }
  m_pStreamFile->Close();
  return 0;
}

int32_t CKVBStreamDataSet::Flush() try {
  KOVARD_EDGE;
  if (IsBlockType(m_lDataType)) return CKVBStreamBase::Flush();
  std::vector<unsigned char>* list = PendingList();
  if (!list) return 0;
  const int32_t result = WriteList(*list);
  if (result == 0) EmptyFlushedList(*list);
  return result < 0 ? result : 0;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

int32_t CKVBStreamDataSet::FlushListInto(std::vector<unsigned char>& list,
                                         std::vector<unsigned char>& taken) {
  if (!taken.empty()) {
    // A second flush before the commit: room for both first, so that what reaches
    // the table can always be kept.
    try {
      taken.reserve(taken.size() + list.size());
    } catch (const std::bad_alloc&) {
      SetLastKVBError(kStoreError);
      return E_OUTOFMEMORY;
    }
  }
  const int32_t result = WriteList(list);
  if (result != 0) return result < 0 ? result : 0;
  if (taken.empty()) {
    // The usual case, one flush per commit: the list itself changes hands, and the
    // list goes on with the room taken had (none, as a rule, until the commit gives
    // the room back).
    list.swap(taken);
    list.clear();
  } else {
    taken.insert(taken.end(), list.begin(), list.end());
    EmptyFlushedList(list);
  }
  return 0;
}

void CKVBStreamDataSet::PrependList(std::vector<unsigned char>& list,
                                    std::vector<unsigned char>& taken) {
  if (taken.empty()) return;
  if (list.empty()) {
    list.swap(taken);
  } else {
    taken.insert(taken.end(), list.begin(), list.end());
    list.swap(taken);
  }
  std::vector<unsigned char>().swap(taken);
}

void CKVBStreamDataSet::RecycleList(std::vector<unsigned char>& list,
                                    std::vector<unsigned char>& taken) {
  if (list.capacity() == 0 && taken.capacity() <= kPendingFlushBytes) {
    taken.clear();
    list.swap(taken);
  } else {
    std::vector<unsigned char>().swap(taken);
  }
}

void CKVBStreamDataSet::EmptyWriteBufferTemporary() try {
  KOVARD_EDGE;
  if (std::vector<unsigned char>* list = PendingList()) {
    std::vector<unsigned char>().swap(*list);
  } else {
    EmptyReadBufferTemporary();
  }
}
KOVARD_OUT_OF_MEMORY()

// ---- reading ----

int CKVBStreamDataSet::iLoad(COleStreamFile* file) try {
  KOVARD_EDGE;
  if (!file) {
    ReInitEntry();
    return 0;
  }
  if (!IsBlockType(m_lDataType) && PendingEntrySize() == 0) return 1;  // no entries
  const uint64_t remaining = file->GetRemaining();
  const uint32_t entrySize = StoredEntrySize();
  // A value size that describes no valid entry: nothing to read, as in Load.
  if (remaining == 0 || entrySize == 0) {
    ReInitEntry();
    return 0;
  }
  if (remaining < entrySize) {
    // An incomplete last entry ends the table: it is passed over, not returned.
    file->Seek(0, STREAM_SEEK_END, nullptr);
    SetLastKVBError(kLoadError);
    ReInitEntry();
    return 0;
  }
  unsigned char entry[kCplxEntrySize];
  uint32_t got = 0;
  bool ok = true;
  if (IsBlockType(m_lDataType)) {
    const uint32_t size = m_lChannelValSize > 0 ? static_cast<uint32_t>(m_lChannelValSize) : 0;
    try {
      m_aChannelVal.resize(size);  // the size was checked against the table above
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    if (ok && size) ok = SUCCEEDED(file->Read(m_aChannelVal.data(), size, &got)) && got == size;
    if (ok && entrySize > size) {
      ok = SUCCEEDED(file->Read(entry, 4, &got)) && got == 4;
      m_lIndex = GetIndex(entry);
    } else {
      m_lIndex = 1;  // older tables carry no index
    }
  } else {
    ok = SUCCEEDED(file->Read(entry, entrySize, &got)) && got == entrySize;
    if (ok) {
      switch (m_lDataType) {
        case 1:
          m_dRealVal = GetDouble(entry);
          m_lIndex = GetIndex(entry + 8);
          break;
        case 2:
          m_dRealVal = GetDouble(entry);
          m_dImagVal = GetDouble(entry + 8);
          m_lIndex = GetIndex(entry + 16);
          break;
        case 7:
          m_cCharVal = static_cast<char>(entry[0]);
          m_lIndex = GetIndex(entry + 1);
          break;
        default:  // 5, 6
          m_nIntegVal = GetIndex(entry);
          m_lIndex = GetIndex(entry + 4);
          break;
      }
    }
  }
  if (!ok) {
    SetLastKVBError(kLoadError);
    ReInitEntry();
    return 0;
  }
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::WholeEntries() {
  const uint64_t entrySize = StoredEntrySize();
  if (entrySize == 0 || m_nReadPos >= m_nTableLength) return 1;
  COleStreamFile* buf = m_pMemStream->GetFile();
  const uint64_t length = buf->GetLength();
  const uint64_t part = length % entrySize;
  if (part == 0) return 1;
  if (length >= entrySize) {
    // The part of the entry that straddles the boundary starts the next chunk.
    m_nReadPos -= part;
    return SUCCEEDED(buf->SetLength(length - part)) ? 1 : 0;
  }
  // One entry is larger than a chunk: the chunk takes the rest of it.
  if (!OpenStream()) return 0;
  COleStreamFile* file = m_pStreamFile->GetFile();
  const uint64_t rest = std::min(entrySize - length, m_nTableLength - m_nReadPos);
  uint64_t copied = 0;
  HRESULT hr = buf->Seek(0, STREAM_SEEK_END, nullptr);
  if (SUCCEEDED(hr)) hr = file->Seek(static_cast<int64_t>(m_nReadPos), STREAM_SEEK_SET, nullptr);
  if (SUCCEEDED(hr)) hr = file->GetStream()->CopyTo(buf->GetStream(), rest, nullptr, &copied);
  m_pStreamFile->Close();
  buf->Seek(0, STREAM_SEEK_SET, nullptr);
  if (FAILED(hr) || copied != rest) return 0;
  m_nReadPos += copied;
  return 1;
}

int CKVBStreamDataSet::CopyChunk() {
  if (!DbOpenREx(1)) {
    SetLastKVBError(kOpenFileError);
    DbCloseEx();
    return 0;
  }
  DbOpenStorages();
  if (!OpenStream()) {
    SetLastKVBError(kNoTableError);
    DbCloseEx();
    return 0;
  }
  const uint64_t from = m_nReadPos;
  if (!Fill(m_nReadPos, m_nTableLength) || !WholeEntries()) {
    m_nReadPos = from;
    m_pMemStream->Empty();
    SetLastKVBError(kChunkError);
    DeleteStreamFile();
    DbCloseEx();
    return 0;
  }
  DbCloseEx();
  return 1;
}

int CKVBStreamDataSet::Load() try {
  KOVARD_EDGE;
  if (!m_pDatabase) return 0;
  if (StoredEntrySize() == 0) {
    // Tables of these types hold no entries: there is nothing to step over.
    ReInitValues();
    return 0;
  }
  if (DbIsModeRead() && !DbIsModeBuffered()) {
    if (m_pStreamFile && m_pStreamFile->IsOpen() &&
        m_pStreamFile->GetPos() < m_pStreamFile->GetSize()) {
      return iLoad(m_pStreamFile->GetFile());
    }
    ReInitValues();
    return 0;
  }
  if (!DbIsModeRead() || !DbIsModeBuffered()) return 0;
  if (!m_pMemStream || !m_pMemStream->IsOpen()) {
    ReInitValues();
    return 0;
  }
  COleStreamFile* buf = m_pMemStream->GetFile();
  if (buf->GetLength() == 0 && !CopyChunk()) return 0;
  if (buf->GetRemaining() == 0) {
    if (m_nReadPos >= m_nTableLength) return 0;  // end of the table
    if (!CopyChunk()) return 0;
  }
  return iLoad(buf);
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::SeekToBegin() try {
  KOVARD_EDGE;
  m_nReadPos = 0;
  if (!m_pMemStream || !m_pMemStream->IsOpen()) return 0;
  return m_pMemStream->Empty();
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::ReInitValues() try {
  KOVARD_EDGE;
  m_lID = 0;
  m_lChannelValSize = 0;
  std::vector<unsigned char>().swap(m_aPrevValue);
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::ReInitEntry() {
  const int32_t size = m_lChannelValSize;
  ReInitValues();
  m_lChannelValSize = size;
  return 1;
}

int32_t CKVBStreamDataSet::GetNumberOfEntries() try {
  KOVARD_EDGE;
  if (!DbOpenREx(1)) {
    DbCloseEx();
    return 0;
  }
  int32_t entries = 0;
  if (OpenStream()) {
    const uint64_t entrySize = StoredEntrySize();
    if (entrySize) {
      entries =
          static_cast<int32_t>(std::min<uint64_t>(m_pStreamFile->GetSize() / entrySize, INT32_MAX));
    }
    m_pStreamFile->Close();
  }
  DbCloseEx();
  return entries;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::DataSet));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::DataSet));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamDataSet::FindStream() try {
  KOVARD_EDGE;
  return FindStreamFile(DbStorage(StorageKind::DataSet));
}
KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard
