/*
 * Gives one stream of a shared CompoundFile a seek position and an access mode of its own. Calls
 * first check that the file is still open, not suspended and of the generation the handle was made
 * in, then the access bits, and pass sid and position on to the file. The position is kept only in
 * the handle, moves by what was transferred, and may lie past the end of the stream.
 */
#include "platform/storage/stream_object.h"

#include <algorithm>
#include <vector>
#include "platform/out_of_memory.h"

namespace kovard::storage {

StreamObject::StreamObject(std::shared_ptr<CompoundFile> file, uint32_t sid, uint32_t mode)
    : file_(std::move(file)), sid_(sid), mode_(mode), generation_(file_->generation()) {}

uint32_t StreamObject::AddRef() { return ++refs_; }

uint32_t StreamObject::Release() {
  uint32_t r = --refs_;
  if (r == 0) {
    // A stale handle leaves the open marks alone, since its sid belongs to an earlier generation.
    if (Alive() == S_OK) file_->SetOpen(sid_, false);
    delete this;
  }
  return r;
}

HRESULT StreamObject::Alive() const {
  return file_->closed() || file_->suspended() || file_->generation() != generation_
             ? STG_E_REVERTED
             : S_OK;
}

HRESULT StreamObject::Read(void* buf, uint32_t cb, uint32_t* read) try {
  KOVARD_EDGE;
  // Zeroed before any check, so a failed call reports 0 bytes.
  if (read != nullptr) *read = 0;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if ((mode_ & 3u) == STGM_WRITE) return STG_E_ACCESSDENIED;
  if (buf == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
  uint32_t got = 0;
  HRESULT hr = file_->ReadAt(sid_, pos_, buf, cb, &got);
  if (FAILED(hr)) return hr;
  // Fewer bytes than asked for still give S_OK; the caller learns of the end of the stream from
  // the count.
  pos_ += got;
  if (read != nullptr) *read = got;
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StreamObject::Write(const void* buf, uint32_t cb, uint32_t* written) try {
  KOVARD_EDGE;
  if (written != nullptr) *written = 0;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if ((mode_ & 3u) == STGM_READ) return STG_E_ACCESSDENIED;
  if (buf == nullptr && cb > 0) return STG_E_INVALIDPOINTER;
  // Taken as all or nothing: on success the full cb is reported, on failure the position stays
  // where it was.
  HRESULT hr = file_->WriteAt(sid_, pos_, buf, cb);
  if (FAILED(hr)) return hr;
  pos_ += cb;
  if (written != nullptr) *written = cb;
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StreamObject::Seek(int64_t move, uint32_t origin, uint64_t* newPos) try {
  KOVARD_EDGE;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  uint64_t base;
  switch (origin) {
    case STREAM_SEEK_SET: base = 0; break;
    case STREAM_SEEK_CUR: base = pos_; break;
    case STREAM_SEEK_END: base = file_->Entry(sid_).size; break;
    default: return STG_E_INVALIDFUNCTION;
  }
  uint64_t target;
  if (move < 0) {
    // Negating move directly would overflow for INT64_MIN. For -5 this gives 4 + 1 = 5; for
    // INT64_MIN it gives 2^63 - 1, plus 1 in unsigned arithmetic.
    uint64_t back = static_cast<uint64_t>(-(move + 1)) + 1;
    // A target before the start fails and leaves pos_ unchanged; one past the end is accepted.
    if (back > base) return STG_E_INVALIDFUNCTION;
    target = base - back;
  } else {
    if (static_cast<uint64_t>(move) > UINT64_MAX - base) return STG_E_INVALIDFUNCTION;
    target = base + static_cast<uint64_t>(move);
  }
  pos_ = target;
  if (newPos != nullptr) *newPos = pos_;
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StreamObject::SetSize(uint64_t size) try {
  KOVARD_EDGE;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if ((mode_ & 3u) == STGM_READ) return STG_E_ACCESSDENIED;
  // pos_ is not adjusted, so after shrinking it can lie beyond the new end.
  return file_->SetStreamSize(sid_, size);
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StreamObject::CopyTo(IStream* dst, uint64_t cb, uint64_t* read, uint64_t* written) try {
  KOVARD_EDGE;
  if (read != nullptr) *read = 0;
  if (written != nullptr) *written = 0;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if (dst == nullptr) return STG_E_INVALIDPOINTER;
  if ((mode_ & 3u) == STGM_WRITE) return STG_E_ACCESSDENIED;
  constexpr uint64_t kChunk = 1u << 20;
  // Sized by the smaller of cb and 1 MiB, so a caller may pass a huge cb to copy up to the end.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(cb, kChunk)));
  uint64_t done = 0, put = 0;
  HRESULT hr = S_OK;
  while (done < cb) {
    auto want = static_cast<uint32_t>(std::min<uint64_t>(cb - done, kChunk));
    uint32_t got = 0;
    hr = file_->ReadAt(sid_, pos_, buf.data(), want, &got);
    // Reaching the end early is no error: hr is still S_OK and *read is less than cb.
    if (FAILED(hr) || got == 0) break;
    pos_ += got;
    done += got;
    uint32_t w = 0;
    hr = dst->Write(buf.data(), got, &w);
    put += w;
    // A short write ends the copy with the writer's success code, so callers must compare the two
    // counts. The position has then moved past the bytes read, not just those written.
    if (FAILED(hr) || w < got) break;
  }
  if (read != nullptr) *read = done;
  if (written != nullptr) *written = put;
  return hr;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

HRESULT StreamObject::Commit(uint32_t) { return Alive(); }
// Writes go straight to the shared file, so the handle has nothing of its own to undo and only
// reports whether it is still alive.
HRESULT StreamObject::Revert() { return Alive(); }

HRESULT StreamObject::Stat(STATSTG* st, uint32_t flag) try {
  KOVARD_EDGE;
  if (HRESULT hr = Alive(); FAILED(hr)) return hr;
  if (st == nullptr) return STG_E_INVALIDPOINTER;
  const DirEntry& e = file_->Entry(sid_);
  st->name = (flag & STATFLAG_NONAME) != 0 ? std::u16string() : e.name;
  st->type = STGTY_STREAM;
  st->size = e.size;
  st->mode = mode_;
  return S_OK;
}
KOVARD_OUT_OF_MEMORY(STG_E_INSUFFICIENTMEMORY)

}  // namespace kovard::storage
