// Helpers shared by the storage tests and tools: a model of a compound file's tree,
// reading a whole tree back into that model, deterministic stream contents and
// scratch folders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kovard/storage.h"
#include "platform/fs/vfs.h"
#include "platform/storage/names.h"
#include "support/scratch_dir.h"

namespace kovard::testkit {

using Bytes = std::vector<uint8_t>;

inline std::u16string U(std::string_view s) { return storage::Utf8ToUtf16(s); }
inline std::string A(std::u16string_view s) { return storage::Utf16ToUtf8(s); }

inline std::string Hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<uint32_t>(hr));
  return b;
}

// Stream contents that tests, tools and the Python driver all compute the same way.
inline uint8_t PatternByte(uint32_t seed, uint64_t i) {
  return static_cast<uint8_t>((seed * 31u + i * 7u + (i >> 9)) & 0xFFu);
}
inline Bytes Pattern(uint32_t seed, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = PatternByte(seed, i);
  return b;
}

// One element of a tree: a storage with children or a stream with bytes.
struct Node {
  bool storage = true;
  Bytes data;
  std::map<std::u16string, Node> kids;
  bool operator==(const Node&) const = default;
};

// Reads every element below stg into out. Returns the first failing code, with
// the path of the element that failed in *where.
inline HRESULT ReadTree(IStorage* stg, Node* out, std::string* where, const std::string& at = "") {
  out->storage = true;
  out->kids.clear();
  std::vector<STATSTG> list;
  HRESULT hr = stg->EnumElements(&list);
  if (FAILED(hr)) {
    *where = at + " (enum)";
    return hr;
  }
  for (const STATSTG& st : list) {
    std::string path = at + "/" + A(st.name);
    Node& kid = out->kids[st.name];
    if (st.type == STGTY_STORAGE) {
      ComPtr<IStorage> sub;
      hr = stg->OpenStorage(st.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out());
      if (FAILED(hr)) {
        *where = path;
        return hr;
      }
      hr = ReadTree(sub.get(), &kid, where, path);
      if (FAILED(hr)) return hr;
      continue;
    }
    kid.storage = false;
    ComPtr<IStream> s;
    hr = stg->OpenStream(st.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out());
    if (FAILED(hr)) {
      *where = path;
      return hr;
    }
    kid.data.resize(static_cast<size_t>(st.size));
    uint64_t done = 0;
    while (done < st.size) {
      uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(st.size - done, 1u << 20));
      uint32_t got = 0;
      hr = s->Read(kid.data.data() + done, chunk, &got);
      if (FAILED(hr) || got != chunk) {
        *where = path + " (read at " + std::to_string(done) + ")";
        return FAILED(hr) ? hr : E_FAIL;
      }
      done += got;
    }
    uint8_t extra;
    uint32_t got = 1;
    hr = s->Read(&extra, 1, &got);
    if (FAILED(hr) || got != 0) {
      *where = path + " (reads past its size)";
      return FAILED(hr) ? hr : E_FAIL;
    }
  }
  return S_OK;
}

// The first difference between two trees, or "" when they are equal.
inline std::string Diff(const Node& want, const Node& got, const std::string& at = "") {
  if (want.storage != got.storage) return at + ": storage/stream mismatch";
  if (!want.storage) {
    if (want.data.size() != got.data.size())
      return at + ": size " + std::to_string(got.data.size()) + ", want " +
             std::to_string(want.data.size());
    for (size_t i = 0; i < want.data.size(); ++i)
      if (want.data[i] != got.data[i]) return at + ": byte " + std::to_string(i) + " differs";
    return "";
  }
  for (const auto& [name, kid] : want.kids) {
    auto it = got.kids.find(name);
    if (it == got.kids.end()) return at + "/" + A(name) + ": missing";
    std::string d = Diff(kid, it->second, at + "/" + A(name));
    if (!d.empty()) return d;
  }
  for (const auto& [name, kid] : got.kids)
    if (want.kids.count(name) == 0) return at + "/" + A(name) + ": unexpected";
  return "";
}

// Opens the file at path and compares it with want; "" when it matches.
inline std::string CheckFile(const std::string& path, const Node& want, fs::Vfs* vfs = nullptr) {
  StgOptions opt;
  opt.vfs = vfs;
  ComPtr<IStorage> root;
  HRESULT hr =
      StgOpenStorageEx(U(path).c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, opt, root.Out());
  if (FAILED(hr)) return "open failed " + Hex(hr);
  Node got;
  std::string where;
  hr = ReadTree(root.get(), &got, &where);
  if (FAILED(hr)) return "read failed " + Hex(hr) + " at " + where;
  return Diff(want, got);
}

// A file system that passes every call to another one, and a file that does the
// same: tests override the calls they change.
class ForwardingFile : public fs::File {
 public:
  explicit ForwardingFile(std::unique_ptr<fs::File> f) : f_(std::move(f)) {}
  fs::Err Read(uint64_t o, void* b, size_t n, size_t* got) override {
    return f_->Read(o, b, n, got);
  }
  fs::Err Write(uint64_t o, const void* b, size_t n) override { return f_->Write(o, b, n); }
  fs::Err Sync() override { return f_->Sync(); }
  fs::Err Truncate(uint64_t size) override { return f_->Truncate(size); }
  fs::Err Size(uint64_t* size) override { return f_->Size(size); }
  fs::Err Identify(fs::FileIdentity* id) override { return f_->Identify(id); }
  fs::Err TryLock(uint64_t o, uint64_t l, fs::LockKind k) override { return f_->TryLock(o, l, k); }
  fs::Err Lock(uint64_t o, uint64_t l, fs::LockKind k) override { return f_->Lock(o, l, k); }
  fs::Err Unlock(uint64_t o, uint64_t l) override { return f_->Unlock(o, l); }
  fs::Err TestLock(uint64_t o, uint64_t l, fs::LockKind k, uint64_t* at) override {
    return f_->TestLock(o, l, k, at);
  }

 protected:
  std::unique_ptr<fs::File> f_;
};

class ForwardingVfs : public fs::Vfs {
 public:
  explicit ForwardingVfs(fs::Vfs& inner) : inner_(inner) {}
  fs::Err Open(const std::string& path, unsigned flags, std::unique_ptr<fs::File>* out) override {
    std::unique_ptr<fs::File> f;
    fs::Err e = inner_.Open(path, flags, &f);
    if (e == 0) *out = Wrap(std::move(f));
    return e;
  }
  fs::Err Remove(const std::string& p) override { return inner_.Remove(p); }
  fs::Err Rename(const std::string& a, const std::string& b) override {
    return inner_.Rename(a, b);
  }
  fs::Err RenameNoReplace(const std::string& a, const std::string& b) override {
    return inner_.RenameNoReplace(a, b);
  }
  bool Exists(const std::string& p) override { return inner_.Exists(p); }
  fs::Err ResolveLink(const std::string& p, std::string* out) override {
    return inner_.ResolveLink(p, out);
  }
  fs::Err SyncDirectory(const std::string& p) override { return inner_.SyncDirectory(p); }
  fs::Err MakeTempPath(const std::string& pre, std::string* out) override {
    return inner_.MakeTempPath(pre, out);
  }
  fs::Err Stat(const std::string& p, fs::PathInfo* out) override { return inner_.Stat(p, out); }
  fs::Err SetPermissions(const std::string& p, uint32_t bits) override {
    return inner_.SetPermissions(p, bits);
  }
  fs::Err CreateDirectory(const std::string& p) override { return inner_.CreateDirectory(p); }
  fs::Err RealPath(const std::string& p, std::string* out) override {
    return inner_.RealPath(p, out);
  }
  fs::Err MountPoint(const std::string& p, std::string* out) override {
    return inner_.MountPoint(p, out);
  }
  fs::Err AvailableBytes(const std::string& p, uint64_t* bytes) override {
    return inner_.AvailableBytes(p, bytes);
  }

 protected:
  // The handle that callers get for a file the inner file system opened.
  virtual std::unique_ptr<fs::File> Wrap(std::unique_ptr<fs::File> f) { return f; }
  fs::Vfs& inner_;
};

// How many times longer the long runs are: factor when KOVARD_LONG_TESTS=1, else 1.
inline int LongRunScale(int factor) {
  const char* v = std::getenv("KOVARD_LONG_TESTS");
  return v != nullptr && *v == '1' ? factor : 1;
}

// A fresh folder <tag>-XXXXXX in the running test's scratch folder.
using ScratchDir = kovard::scratch::Folder;

}  // namespace kovard::testkit
