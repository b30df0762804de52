// Directory entries and the sibling trees that link the children of a storage.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/storage/format.h"

namespace kovard::storage {

enum : uint8_t { kTypeUnused = 0, kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5 };

struct DirEntry {
  std::u16string name;
  uint8_t type = kTypeUnused;
  uint8_t color = 1;  // black
  uint32_t left = kNoStream;
  uint32_t right = kNoStream;
  uint32_t child = kNoStream;
  std::array<uint8_t, 16> clsid{};
  uint32_t stateBits = 0;
  uint64_t ctime = 0;
  uint64_t mtime = 0;
  uint32_t start = kEndOfChain;
  uint64_t size = 0;

  // v3 files keep only the low 32 bits of the size.
  void Parse(const uint8_t* p, bool v3);
  void Serialize(uint8_t* p) const;  // kDirEntrySize bytes
};

// Operations on the sibling tree below one storage. The tree is a plain binary
// search tree in the sibling order; every node written is black. `touch` is told
// of every entry whose fields change.
class SiblingTree {
 public:
  SiblingTree(std::vector<DirEntry>& entries, std::function<void(uint32_t)> touch)
      : e_(entries), touch_(std::move(touch)) {}

  // Descends by the sibling order.
  uint32_t Find(uint32_t storage, std::u16string_view name) const;
  // Every node below the storage in order (left, node, right), walked iteratively;
  // false when an index leaves the table or the walk does not end.
  bool InOrder(uint32_t storage, std::vector<uint32_t>* out) const;
  void Insert(uint32_t storage, uint32_t sid);
  void Remove(uint32_t storage, uint32_t sid);
  // Relinks the given nodes (sorted by name) as a balanced tree below the storage.
  void Rebuild(uint32_t storage, const std::vector<uint32_t>& sorted);

 private:
  uint32_t* Link(uint32_t parent, bool left);
  std::vector<DirEntry>& e_;
  std::function<void(uint32_t)> touch_;
};

}  // namespace kovard::storage
