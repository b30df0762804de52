// Small stand-ins for tests of the stream layer: a storage whose streams live in
// memory, and a stream that runs out of space after a given length.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kovard/storage.h"

namespace kovard::fakes {

// Wraps a memory stream; writes that would grow it beyond `limit` bytes store what
// fits and fail with STG_E_MEDIUMFULL (or with `failure` when set).
class LimitedStream final : public IStream {
 public:
  explicit LimitedStream(uint64_t limit) : m_limit(limit) {
    CreateStreamOnHGlobal(nullptr, 1, &m_inner);
  }
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Read(void* b, uint32_t cb, uint32_t* r) override { return m_inner->Read(b, cb, r); }
  HRESULT Write(const void* b, uint32_t cb, uint32_t* w) override {
    uint64_t pos = 0;
    m_inner->Seek(0, STREAM_SEEK_CUR, &pos);
    if (pos + cb <= m_limit) return m_inner->Write(b, cb, w);
    const uint32_t fits = pos < m_limit ? static_cast<uint32_t>(m_limit - pos) : 0;
    m_inner->Write(b, fits, w);
    return failure;
  }
  HRESULT Seek(int64_t m, uint32_t o, uint64_t* p) override { return m_inner->Seek(m, o, p); }
  HRESULT SetSize(uint64_t s) override { return m_inner->SetSize(s); }
  HRESULT CopyTo(IStream* d, uint64_t cb, uint64_t* r, uint64_t* w) override {
    return m_inner->CopyTo(d, cb, r, w);
  }
  HRESULT Commit(uint32_t f) override { return m_inner->Commit(f); }
  HRESULT Revert() override { return m_inner->Revert(); }
  HRESULT Stat(STATSTG* st, uint32_t f) override { return m_inner->Stat(st, f); }

  uint64_t m_limit;
  HRESULT failure = STG_E_MEDIUMFULL;

 private:
  ~LimitedStream() override { m_inner->Release(); }
  uint32_t m_refs = 1;
  IStream* m_inner = nullptr;
};

// A storage of named streams kept in memory; it records the modes it was asked for.
class FakeStorage final : public IStorage {
 public:
  ~FakeStorage() {
    for (auto& [name, s] : m_streams) s->Release();
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }  // lives on the test's stack

  HRESULT CreateStream(const char16_t* name, uint32_t mode, IStream** out) override {
    modes.push_back(mode);
    if (!name) return STG_E_INVALIDNAME;
    IStream* s = nullptr;
    if (nextLimit) {
      lastLimited = new LimitedStream(*nextLimit);
      s = lastLimited;
    } else {
      CreateStreamOnHGlobal(nullptr, 1, &s);
    }
    auto it = m_streams.find(name);
    if (it != m_streams.end()) {
      it->second->Release();
      it->second = s;
    } else {
      m_streams[name] = s;
    }
    s->AddRef();
    *out = s;
    return S_OK;
  }
  HRESULT OpenStream(const char16_t* name, uint32_t mode, IStream** out) override {
    modes.push_back(mode);
    auto it = name ? m_streams.find(name) : m_streams.end();
    if (it == m_streams.end()) return STG_E_FILENOTFOUND;
    it->second->AddRef();
    *out = it->second;
    return S_OK;
  }
  HRESULT CreateStorage(const char16_t*, uint32_t, IStorage**) override { return E_NOTIMPL; }
  HRESULT OpenStorage(const char16_t*, uint32_t, IStorage**) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStorage*, const StgCopyProgress&) override { return E_NOTIMPL; }
  HRESULT DestroyElement(const char16_t*) override { return E_NOTIMPL; }
  HRESULT EnumElements(std::vector<STATSTG>*) override { return E_NOTIMPL; }
  HRESULT Commit(uint32_t) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT Stat(STATSTG*, uint32_t) override { return E_NOTIMPL; }

  // The bytes of a stream, read without moving its position.
  std::string Bytes(const std::u16string& name) {
    auto it = m_streams.find(name);
    if (it == m_streams.end()) return {};
    IStream* s = it->second;
    uint64_t pos = 0;
    s->Seek(0, STREAM_SEEK_CUR, &pos);
    STATSTG st;
    s->Stat(&st, STATFLAG_NONAME);
    std::string out(st.size, '\0');
    s->Seek(0, STREAM_SEEK_SET, nullptr);
    uint32_t got = 0;
    s->Read(out.data(), static_cast<uint32_t>(out.size()), &got);
    s->Seek(static_cast<int64_t>(pos), STREAM_SEEK_SET, nullptr);
    return out;
  }
  void Put(const std::u16string& name, const std::string& bytes) {
    IStream* s = nullptr;
    CreateStream(name.c_str(), 0, &s);
    s->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
    s->Release();
  }

  std::vector<uint32_t> modes;
  std::optional<uint64_t> nextLimit;  // streams created from now on are limited
  LimitedStream* lastLimited = nullptr;

 private:
  std::map<std::u16string, IStream*> m_streams;
};

}  // namespace kovard::fakes
