// Directory entries and the sibling trees that link the children of a storage.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/cow_vector.h"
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

// The directory of an open file, shared with the process's cache of parsed files
// until the handle changes it.
using DirTable = CowVector<DirEntry>;

// Sibling order as a comparator (names that compare equal denote one element).
struct SiblingLess {
  using is_transparent = void;
  bool operator()(std::u16string_view a, std::u16string_view b) const;
};

// The children of one storage by name, in sibling order: lookups in logarithmic
// time whatever the tree's shape (a file whose elements were added in name order
// holds a tree that is one long list), and the neighbours a new name goes between.
using ChildIndex = std::map<std::u16string, uint32_t, SiblingLess>;

// The parent of every node of a storage's sibling tree (the storage itself for the
// top node), by entry; kNoStream where not known. With it and the storage's children
// at hand, a removal needs no search.
using ParentLinks = std::vector<uint32_t>;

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
  // parents, when given, are kept up to date (by every change below).
  void Insert(uint32_t storage, uint32_t sid, ParentLinks* parents = nullptr);
  // The same insert, with the storage's children (sid not among them) at hand: the
  // new node links below its in-order neighbour instead of at the end of a
  // descent, to the very place a descent would reach.
  void Insert(uint32_t storage, uint32_t sid, const ChildIndex& children,
              ParentLinks* parents = nullptr);
  // The index of the storage's children; false when the walk fails.
  bool BuildIndex(uint32_t storage, ChildIndex* out) const;
  // The parents of the storage's tree into links (as big as the directory); false
  // when the walk fails.
  bool BuildParents(uint32_t storage, ParentLinks* links) const;
  // Unlinks sid; its in-order successor takes its place when it has two children.
  void Remove(uint32_t storage, uint32_t sid);
  // The same removal, to the same tree, with the storage's children and the tree's
  // parents at hand: no search, whatever the tree's shape (falls back to the search
  // where they do not match the tree).
  void Remove(uint32_t storage, uint32_t sid, const ChildIndex& children, ParentLinks* parents);
  // Relinks the given nodes (sorted by name) as a balanced tree below the storage.
  void Rebuild(uint32_t storage, const std::vector<uint32_t>& sorted);

 private:
  uint32_t* Link(uint32_t parent, bool left);
  // The link of owner (storage: its child link) that points at sid, or null.
  uint32_t* LinkTo(uint32_t storage, uint32_t owner, uint32_t sid);
  // Unlinks sid, which link (of owner) points at; with two children its successor
  // succ (linked from succOwner) takes its place.
  void Unlink(uint32_t sid, uint32_t* link, uint32_t owner, uint32_t succ, uint32_t succOwner,
              ParentLinks* parents);
  void RemoveSearching(uint32_t storage, uint32_t sid, ParentLinks* parents);
  std::vector<DirEntry>& e_;
  std::function<void(uint32_t)> touch_;
};

}  // namespace kovard::storage
