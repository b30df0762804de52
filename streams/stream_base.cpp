/*
 * Wraps COM streams so that table code can work with simple calls and 0 or 1 results.
 * COleStreamFile forwards to an IStream, CStreamBase owns that stream together with its wrapper,
 * and CStreamFile and CStreamMemory obtain a stream and give it to Attach. Attach takes over the
 * caller's reference and Close releases it. The position and size calls of CStreamBase return 0
 * while nothing is attached.
 */
#include "kovard/stream_base.h"

#include "platform/storage/storage_object.h"
#include "platform/text/codepage.h"

namespace kovard {
namespace {

// Table streams are read in place, one handle at a time.
constexpr uint32_t kReadMode = STGM_SHARE_EXCLUSIVE | STGM_READ;

}  // namespace

// ---- COleStreamFile ----

HRESULT COleStreamFile::Read(void* buf, uint32_t count, uint32_t* got) {
  // A local count lets callers pass null for got. A read near the end may succeed with fewer bytes
  // than asked for.
  uint32_t n = 0;
  const HRESULT hr = m_pStream->Read(buf, count, &n);
  if (got) *got = n;
  return hr;
}

HRESULT COleStreamFile::Write(const void* buf, uint32_t count) {
  uint32_t n = 0;
  const HRESULT hr = m_pStream->Write(buf, count, &n);
  if (FAILED(hr)) return hr;
  // A short write that reports success is turned into an error, so callers need to check only the
  // HRESULT.
  return n == count ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT COleStreamFile::Seek(int64_t move, uint32_t origin, uint64_t* newPos) {
  return m_pStream->Seek(move, origin, newPos);
}

uint64_t COleStreamFile::GetPosition() const {
  uint64_t pos = 0;
  if (FAILED(m_pStream->Seek(0, STREAM_SEEK_CUR, &pos))) return 0;
  return pos;
}

uint64_t COleStreamFile::GetLength() const {
  STATSTG st;
  // STATFLAG_NONAME leaves the name out, so there is no string to free afterwards.
  if (FAILED(m_pStream->Stat(&st, STATFLAG_NONAME))) return 0;
  return st.size;
}

HRESULT COleStreamFile::SetLength(uint64_t length) { return m_pStream->SetSize(length); }

uint64_t COleStreamFile::GetRemaining() const {
  const uint64_t pos = GetPosition();
  const uint64_t len = GetLength();
  // The position may lie beyond the end; without the test, position 10 in a stream of 4 bytes
  // would wrap to a huge number.
  return pos < len ? len - pos : 0;
}

// ---- CStreamBase ----

CStreamBase::~CStreamBase() { CStreamBase::Close(); }

void CStreamBase::Close() {
  // The wrapper goes first because it works on the stream that is released below. Closing twice
  // does no harm, as both members are null by then.
  m_pFile.reset();
  if (m_pStream) {
    IStream* s = m_pStream;
    m_pStream = nullptr;
    s->Release();
  }
}

void CStreamBase::Attach(IStream* stream) {
  Close();
  if (!stream) return;
  m_pFile.reset(new (std::nothrow) COleStreamFile(stream));
  if (!m_pFile) {
    // The reference already belongs to this object, so it has to be released here or the stream
    // would stay open.
    stream->Release();
    return;
  }
  m_pStream = stream;
}

int32_t CStreamBase::SetPos(int32_t pos) {
  if (!m_pFile) return 0;
  uint64_t now = 0;
  if (FAILED(m_pFile->Seek(pos, STREAM_SEEK_SET, &now))) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(now));
}

uint64_t CStreamBase::GetPos() const { return m_pFile ? m_pFile->GetPosition() : 0; }

// Cuts the stream to no bytes but does not move the seek pointer; call SeekToBegin before writing
// from the start.
int CStreamBase::Empty() {
  if (!m_pFile) return 0;
  return SUCCEEDED(m_pFile->SetLength(0)) ? 1 : 0;
}

int CStreamBase::IsEmpty() const {
  if (!m_pFile) return 0;
  return m_pFile->GetLength() == 0 ? 1 : 0;
}

uint64_t CStreamBase::GetSize() const { return m_pFile ? m_pFile->GetLength() : 0; }

int CStreamBase::SeekToBegin() {
  if (!m_pFile) return 0;
  return SUCCEEDED(m_pFile->Seek(0, STREAM_SEEK_SET, nullptr)) ? 1 : 0;
}

int CStreamBase::SeekToEnd() {
  if (!m_pFile) return 0;
  return SUCCEEDED(m_pFile->Seek(0, STREAM_SEEK_END, nullptr)) ? 1 : 0;
}

// ---- CStreamFile ----

int CStreamFile::Create(IStorage* storage, const char* name) {
  // The old stream is closed before the arguments are checked, so a failed call leaves the object
  // closed. It also frees an exclusive handle that could block reopening the same name.
  Close();
  if (!storage || !name) return 0;
  const std::u16string wide = text::AnsiToUtf16(name);
  IStream* s = nullptr;
  // STGM_CREATE replaces an existing stream of this name, so its former content is lost.
  const HRESULT hr = storage->CreateStream(wide.empty() ? nullptr : wide.c_str(),
                                           STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, &s);
  m_hrOpen = hr;
  if (FAILED(hr) || !s) {
    if (s) s->Release();
    return 0;
  }
  Attach(s);
  if (!IsOpen()) m_hrOpen = E_OUTOFMEMORY;  // the wrapper could not be made
  if (!IsOpen() || !SeekToBegin()) {
    Close();
    return 0;
  }
  return 1;
}

int CStreamFile::Open(IStorage* storage, const char* name, int toEnd) {
  return OpenMode(storage, name, toEnd, STGM_SHARE_EXCLUSIVE | STGM_READWRITE);
}

int CStreamFile::OpenReadOnly(IStorage* storage, const char* name, int toEnd) {
  return OpenMode(storage, name, toEnd, kReadMode);
}

// Looks a stream up in the mode OpenReadOnly uses, without touching the attached stream or
// m_hrOpen.
HRESULT CStreamFile::FindReadOnly(IStorage* storage, const char* name) {
  if (!storage || !name) return STG_E_INVALIDPOINTER;
  const std::u16string wide = text::AnsiToUtf16(name);
  return storage::FindStream(storage, wide.empty() ? nullptr : wide.c_str(), kReadMode);
}

int CStreamFile::OpenMode(IStorage* storage, const char* name, int toEnd, uint32_t mode) {
  Close();
  if (!storage || !name) return 0;
  const std::u16string wide = text::AnsiToUtf16(name);
  IStream* s = nullptr;
  const HRESULT hr = storage->OpenStream(wide.empty() ? nullptr : wide.c_str(), mode, &s);
  m_hrOpen = hr;
  if (FAILED(hr) || !s) {
    if (s) s->Release();
    return 0;
  }
  Attach(s);
  if (!IsOpen()) m_hrOpen = E_OUTOFMEMORY;  // the wrapper could not be made
  // A stream that cannot be placed at the requested end counts as not opened and is closed again.
  if (!IsOpen() || !(toEnd ? SeekToEnd() : SeekToBegin())) {
    Close();
    return 0;
  }
  return 1;
}

// ---- CStreamMemory ----

int CStreamMemory::Create() {
  Close();
  IStream* s = nullptr;
  // With a null handle and 1 for delete-on-release, the stream allocates its own memory and frees
  // it at the last Release. It starts at position 0, so no seek follows.
  if (FAILED(CreateStreamOnHGlobal(nullptr, 1, &s)) || !s) return 0;
  Attach(s);
  return IsOpen() ? 1 : 0;
}

}  // namespace kovard
