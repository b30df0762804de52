// The growable memory stream behind CreateStreamOnHGlobal.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "kovard/storage.h"

namespace kovard {
namespace {

// No memory stream grows beyond this; larger sizes are reported as out of memory
// without asking the allocator.
constexpr uint64_t kMaxSize = uint64_t{1} << 40;
constexpr uint64_t kMinCapacity = 256;

class MemoryStream final : public IStream {
 public:
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Read(void* buf, uint32_t cb, uint32_t* read) override {
    if (read) *read = 0;
    if (cb != 0 && !buf) return STG_E_INVALIDPOINTER;
    const uint64_t n = m_pos < m_size ? std::min<uint64_t>(cb, m_size - m_pos) : 0;
    if (n) std::memcpy(buf, m_data.get() + m_pos, n);
    m_pos += n;
    if (read) *read = static_cast<uint32_t>(n);
    return S_OK;
  }

  HRESULT Write(const void* buf, uint32_t cb, uint32_t* written) override {
    if (written) *written = 0;
    if (cb == 0) return S_OK;
    if (!buf) return STG_E_INVALIDPOINTER;
    const uint64_t end = m_pos + cb;  // m_pos <= kMaxSize, so no overflow
    if (end > m_size) {
      const HRESULT hr = Resize(end);
      if (FAILED(hr)) return hr;
    }
    std::memcpy(m_data.get() + m_pos, buf, cb);
    m_pos = end;
    if (written) *written = cb;
    return S_OK;
  }

  HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPos) override {
    int64_t base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<int64_t>(m_pos); break;
      case STREAM_SEEK_END: base = static_cast<int64_t>(m_size); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // base <= kMaxSize; reject what would leave [0, kMaxSize].
    if (move < -base || move > static_cast<int64_t>(kMaxSize) - base) {
      return STG_E_INVALIDFUNCTION;
    }
    m_pos = static_cast<uint64_t>(base + move);
    if (newPos) *newPos = m_pos;
    return S_OK;
  }

  HRESULT SetSize(uint64_t size) override { return Resize(size); }

  HRESULT CopyTo(IStream* dst, uint64_t cb, uint64_t* read, uint64_t* written) override {
    if (read) *read = 0;
    if (written) *written = 0;
    if (!dst) return STG_E_INVALIDPOINTER;
    uint64_t left = m_pos < m_size ? std::min(cb, m_size - m_pos) : 0;
    uint64_t done = 0;
    HRESULT hr = S_OK;
    while (left > 0) {
      const uint32_t part =
          static_cast<uint32_t>(std::min<uint64_t>(left, std::numeric_limits<uint32_t>::max()));
      uint32_t put = 0;
      // dst may be this stream: copy the source bytes out of the way of a resize.
      if (dst == this) {
        std::unique_ptr<unsigned char[]> tmp(new (std::nothrow) unsigned char[part]);
        if (!tmp) {
          hr = E_OUTOFMEMORY;
          break;
        }
        std::memcpy(tmp.get(), m_data.get() + m_pos, part);
        const uint64_t from = m_pos;
        hr = Write(tmp.get(), part, &put);
        m_pos = from;  // the write moved the one shared position
      } else {
        hr = dst->Write(m_data.get() + m_pos, part, &put);
      }
      m_pos += put;
      done += put;
      left -= put;
      if (FAILED(hr)) break;
      if (put < part) {
        hr = STG_E_MEDIUMFULL;
        break;
      }
    }
    if (read) *read = done;
    if (written) *written = done;
    return hr;
  }

  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }

  HRESULT Stat(STATSTG* st, uint32_t) override {
    if (!st) return STG_E_INVALIDPOINTER;
    *st = STATSTG{};
    st->type = STGTY_STREAM;
    st->size = m_size;
    st->mode = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    return S_OK;
  }

 private:
  ~MemoryStream() override = default;

  // Sets the length; new bytes are zero. Growth doubles the capacity; shrinking to
  // a quarter of it or less gives the memory back.
  HRESULT Resize(uint64_t size) {
    if (size > kMaxSize) return E_OUTOFMEMORY;
    if (size > m_capacity || size <= m_capacity / 4) {
      uint64_t cap = 0;
      if (size > 0) {
        cap = size > m_capacity ? std::max({size, m_capacity * 2, kMinCapacity}) : size;
        cap = std::min(cap, kMaxSize);
      }
      std::unique_ptr<unsigned char[]> data;
      if (cap > 0) {
        data.reset(new (std::nothrow) unsigned char[cap]);
        if (!data && cap > size) {  // the doubling asked too much; try the exact size
          cap = size;
          data.reset(new (std::nothrow) unsigned char[cap]);
        }
        if (!data) return E_OUTOFMEMORY;
        if (m_size > 0) std::memcpy(data.get(), m_data.get(), std::min(size, m_size));
      }
      m_data = std::move(data);
      m_capacity = cap;
    }
    if (size > m_size) std::memset(m_data.get() + m_size, 0, size - m_size);
    m_size = size;
    return S_OK;
  }

  uint32_t m_refs = 1;
  std::unique_ptr<unsigned char[]> m_data;
  uint64_t m_capacity = 0;
  uint64_t m_size = 0;
  uint64_t m_pos = 0;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(void* memory, int /*deleteOnRelease*/, IStream** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (memory) return E_INVALIDARG;  // no initial memory is supported
  auto* s = new (std::nothrow) MemoryStream();
  if (!s) return E_OUTOFMEMORY;
  *out = s;
  return S_OK;
}

}  // namespace kovard
