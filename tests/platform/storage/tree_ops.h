// Changes to a compound file described as data, so that the same change can be made
// through the storage interface and to a testkit::Node model, and both compared.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "storage_kit.h"

namespace kovard::testkit {

struct TreeOp {
  enum Kind { MakeStorage, PutStream, WriteStream, Resize, Destroy } kind;
  std::vector<std::u16string> path;  // from the root; the last part is the element
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t seed = 0;
};

// The storage that holds the element op.path names, in the model (null if absent).
inline Node* ModelParent(Node* root, const std::vector<std::u16string>& path) {
  Node* cur = root;
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto it = cur->kids.find(path[i]);
    if (it == cur->kids.end() || !it->second.storage) return nullptr;
    cur = &it->second;
  }
  return cur;
}

inline void ApplyToModel(Node* root, const TreeOp& op) {
  Node* parent = ModelParent(root, op.path);
  if (parent == nullptr) return;
  const std::u16string& name = op.path.back();
  switch (op.kind) {
    case TreeOp::MakeStorage: parent->kids[name] = Node{}; break;
    case TreeOp::PutStream: parent->kids[name] = Node{false, Pattern(op.seed, op.size), {}}; break;
    case TreeOp::WriteStream: {
      if (op.size == 0) break;  // writing nothing leaves the size alone, even past the end
      Bytes& d = parent->kids[name].data;
      if (d.size() < op.offset + op.size) d.resize(op.offset + op.size, 0);
      for (uint64_t i = 0; i < op.size; ++i) d[op.offset + i] = PatternByte(op.seed, i);
      break;
    }
    case TreeOp::Resize: parent->kids[name].data.resize(op.size, 0); break;
    case TreeOp::Destroy: parent->kids.erase(name); break;
  }
}

// Makes the change through the interface; handles are opened for the one change.
inline HRESULT ApplyToStorage(IStorage* root, const TreeOp& op) {
  const uint32_t rw = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
  ComPtr<IStorage> parent;
  root->AddRef();
  parent = ComPtr<IStorage>::Adopt(root);
  for (size_t i = 0; i + 1 < op.path.size(); ++i) {
    ComPtr<IStorage> next;
    HRESULT hr = parent->OpenStorage(op.path[i].c_str(), rw, next.Out());
    if (FAILED(hr)) return hr;
    parent = next;
  }
  const char16_t* name = op.path.back().c_str();
  ComPtr<IStorage> stg;
  ComPtr<IStream> s;
  HRESULT hr = S_OK;
  switch (op.kind) {
    case TreeOp::MakeStorage: return parent->CreateStorage(name, rw | STGM_CREATE, stg.Out());
    case TreeOp::Destroy: return parent->DestroyElement(name);
    case TreeOp::PutStream: hr = parent->CreateStream(name, rw | STGM_CREATE, s.Out()); break;
    default: hr = parent->OpenStream(name, rw, s.Out()); break;
  }
  if (FAILED(hr)) return hr;
  if (op.kind == TreeOp::Resize) return s->SetSize(op.size);
  hr = s->Seek(static_cast<int64_t>(op.offset), STREAM_SEEK_SET, nullptr);
  Bytes chunk;
  for (uint64_t done = 0; SUCCEEDED(hr) && done < op.size;) {
    uint64_t n = std::min<uint64_t>(op.size - done, 1u << 16);
    chunk.resize(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) chunk[i] = PatternByte(op.seed, done + i);
    uint32_t written = 0;
    hr = s->Write(chunk.data(), static_cast<uint32_t>(n), &written);
    if (SUCCEEDED(hr) && written != n) hr = E_FAIL;
    done += n;
  }
  return hr;
}

inline HRESULT ApplyAll(IStorage* root, const std::vector<TreeOp>& ops,
                        size_t* failedAt = nullptr) {
  for (size_t i = 0; i < ops.size(); ++i) {
    HRESULT hr = ApplyToStorage(root, ops[i]);
    if (FAILED(hr)) {
      if (failedAt != nullptr) *failedAt = i;
      return hr;
    }
  }
  return S_OK;
}

inline void ApplyAll(Node* model, const std::vector<TreeOp>& ops) {
  for (const TreeOp& op : ops) ApplyToModel(model, op);
}

// A varied change set with the mini-stream cutoff crossed both ways.
inline std::vector<TreeOp> SampleOps(uint32_t seed) {
  std::vector<TreeOp> ops;
  auto p = [](std::initializer_list<const char*> parts) {
    std::vector<std::u16string> v;
    for (const char* s : parts) v.push_back(U(s));
    return v;
  };
  ops.push_back({TreeOp::MakeStorage, p({"Data"}), 0, 0, 0});
  ops.push_back({TreeOp::PutStream, p({"Data", "small"}), 0, 100 + seed % 50, seed});
  ops.push_back({TreeOp::PutStream, p({"Data", "big"}), 0, 70000 + seed * 10, seed + 1});
  ops.push_back({TreeOp::PutStream, p({"edge"}), 0, 4095, seed + 2});
  ops.push_back({TreeOp::WriteStream, p({"edge"}), 4000, 200, seed + 3});  // now 4200
  ops.push_back({TreeOp::Resize, p({"Data", "big"}), 0, 3000, 0});
  ops.push_back({TreeOp::PutStream, p({"log"}), 0, 20000, seed + 4});
  return ops;
}

// Random changes that make sense for a model tree: names from a small set, sizes
// around the mini-stream cutoff and the sector sizes, writes past the end.
class RandomOps {
 public:
  explicit RandomOps(uint32_t seed) : rng_(seed) {}

  // A change that makes sense for the model as it is.
  TreeOp Next(const Node& root) {
    std::vector<std::u16string> at;  // a random existing storage
    const Node* cur = &root;
    while (Pick(3) != 0) {
      std::vector<std::u16string> subs;
      for (const auto& [n, k] : cur->kids)
        if (k.storage) subs.push_back(n);
      if (subs.empty()) break;
      at.push_back(subs[Pick(subs.size())]);
      cur = &cur->kids.at(at.back());
    }
    static const char* const kNames[] = {"a",  "B",   "c",        "dd",
                                         "Ee", "fff", "\x05Info", "long name 0123"};
    std::u16string name = U(kNames[Pick(std::size(kNames))]);
    auto it = cur->kids.find(name);
    TreeOp op{TreeOp::PutStream, at, 0, 0, static_cast<uint32_t>(rng_())};
    op.path.push_back(name);
    if (it == cur->kids.end()) {
      op.kind = Pick(4) == 0 ? TreeOp::MakeStorage : TreeOp::PutStream;
      op.size = Size();
    } else if (it->second.storage) {
      op.kind = Pick(3) == 0 ? TreeOp::Destroy : TreeOp::MakeStorage;
      if (op.kind == TreeOp::MakeStorage) return Next(root);  // keep storages mostly
    } else {
      switch (Pick(6)) {
        case 0: op.kind = TreeOp::Destroy; break;
        case 1:
        case 2:
          op.kind = TreeOp::Resize;
          op.size = Size();
          break;
        case 3:
          op.kind = TreeOp::PutStream;
          op.size = Size();
          break;
        default:
          op.kind = TreeOp::WriteStream;
          op.offset = Pick(it->second.data.size() + 5000);
          op.size = Pick(9000);
      }
    }
    return op;
  }

  size_t Pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

 private:
  // Sizes gather around the mini-stream cutoff and the sector sizes.
  uint64_t Size() {
    switch (Pick(5)) {
      case 0: return Pick(130);
      case 1: return 4096 - 70 + Pick(140);
      case 2: return 512 * (1 + Pick(16)) + Pick(3) - 1;
      case 3: return 5000 + Pick(70000);
      default: return Pick(4096);
    }
  }
  std::mt19937 rng_;
};

}  // namespace kovard::testkit
