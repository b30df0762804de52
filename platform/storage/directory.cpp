/*
 * Converts directory entries between their on-disk bytes and DirEntry, and edits the binary search
 * trees that link a storage's children. Links are 32-bit indexes into the shared entry vector, and
 * the editing methods hold raw pointers to link fields inside it, so the vector must not be
 * resized during a call. Loops that follow links count their steps against the table size, since
 * links read from a file may form a loop or point outside it. The overloads taking a ChildIndex
 * and ParentLinks check those against the tree and fall back to searching it when they disagree.
 */
#include "platform/storage/directory.h"

#include <cstring>
#include <iterator>

#include "platform/storage/names.h"

namespace kovard::storage {

void DirEntry::Parse(const uint8_t* p, bool v3) {
  type = p[0x42];
  // For an unknown type the other fields go back to their defaults, so no link, start or size from
  // such an entry is followed.
  if (type != kTypeStorage && type != kTypeStream && type != kTypeRoot) {
    *this = DirEntry{};
    type = p[0x42];  // kept so that a reachable entry of an unknown type is rejected
    return;
  }
  uint16_t len = Get16(p + 0x40);
  // The stored length counts bytes and includes the terminating zero: 10 gives 10 / 2 - 1 = 4
  // units. With an odd or out-of-range length, up to kMaxNameUnits are read instead, and the loop
  // stops at the first zero either way.
  size_t units = (len >= 2 && len <= 64 && len % 2 == 0) ? len / 2 - 1 : kMaxNameUnits;
  name.clear();
  for (size_t i = 0; i < units; ++i) {
    char16_t c = static_cast<char16_t>(Get16(p + 2 * i));
    if (c == 0) break;
    name.push_back(c);
  }
  color = p[0x43];
  left = Get32(p + 0x44);
  right = Get32(p + 0x48);
  child = Get32(p + 0x4C);
  std::memcpy(clsid.data(), p + 0x50, 16);
  stateBits = Get32(p + 0x60);
  ctime = Get64(p + 0x64);
  mtime = Get64(p + 0x6C);
  start = Get32(p + 0x74);
  size = v3 ? Get32(p + 0x78) : Get64(p + 0x78);
}

void DirEntry::Serialize(uint8_t* p) const {
  std::memset(p, 0, kDirEntrySize);
  // An unused entry is all zeros except for its three links, because zero is a valid entry index
  // and would read as a link to entry 0.
  if (type == kTypeUnused) {
    Put32(p + 0x44, kNoStream);
    Put32(p + 0x48, kNoStream);
    Put32(p + 0x4C, kNoStream);
    return;
  }
  size_t n = name.size() < kMaxNameUnits ? name.size() : kMaxNameUnits;
  for (size_t i = 0; i < n; ++i) Put16(p + 2 * i, name[i]);
  // The length in bytes with the terminator, which the memset has already written: a name of 4
  // units stores (4 + 1) * 2 = 10.
  Put16(p + 0x40, static_cast<uint16_t>((n + 1) * 2));
  p[0x42] = type;
  p[0x43] = color > 1 ? 1 : color;
  Put32(p + 0x44, left);
  Put32(p + 0x48, right);
  // From here on, fields that do not apply to the type are written as empty, whatever the entry
  // holds in memory. A stream gets no child, class id or times; a storage gets no start or size;
  // the root keeps both of these but has no creation time.
  Put32(p + 0x4C, type == kTypeStream ? kNoStream : child);
  if (type != kTypeStream) std::memcpy(p + 0x50, clsid.data(), 16);
  Put32(p + 0x60, stateBits);
  if (type == kTypeStorage) Put64(p + 0x64, ctime);
  Put64(p + 0x6C, type == kTypeStream ? 0 : mtime);
  Put32(p + 0x74, type == kTypeStorage ? 0 : start);
  Put64(p + 0x78, type == kTypeStorage ? 0 : size);
}

bool SiblingLess::operator()(std::u16string_view a, std::u16string_view b) const {
  return CompareNames(a, b) < 0;
}

// On a failed walk the index is left empty. The hint only saves time: if the tree is out of order
// the map still sorts the names, and of names that compare equal just the first is kept, so the
// index can then hold fewer entries than the tree.
bool SiblingTree::BuildIndex(uint32_t storage, ChildIndex* out) const {
  out->clear();
  std::vector<uint32_t> kids;
  if (!InOrder(storage, &kids)) return false;
  // The walk gives the names in order: each goes in at the end.
  for (uint32_t k : kids) out->emplace_hint(out->end(), e_[k].name, k);
  return true;
}

uint32_t SiblingTree::Find(uint32_t storage, std::u16string_view name) const {
  uint32_t n = e_[storage].child;
  // Both conditions are needed: the first stops at kNoStream or an index outside the table, the
  // second ends a descent caught in a loop.
  for (size_t steps = 0; n < e_.size() && steps <= e_.size(); ++steps) {
    int c = CompareNames(name, e_[n].name);
    if (c == 0) return n;
    n = c < 0 ? e_[n].left : e_[n].right;
  }
  return kNoStream;
}

bool SiblingTree::InOrder(uint32_t storage, std::vector<uint32_t>* out) const {
  // A loop shows as more nodes than the directory holds; a node reached twice
  // without a loop is for the caller to notice.
  out->clear();
  std::vector<uint32_t> stack;
  uint32_t n = e_[storage].child;
  while (n != kNoStream || !stack.empty()) {
    while (n != kNoStream) {
      // A node sits either on the stack or in out, so their sum is the number of nodes reached so
      // far. Testing before the push keeps indexes outside the table out of both, so callers may
      // use what out holds even after a false return.
      if (n >= e_.size() || stack.size() + out->size() >= e_.size()) return false;
      stack.push_back(n);
      n = e_[n].left;
    }
    n = stack.back();
    stack.pop_back();
    out->push_back(n);
    n = e_[n].right;
  }
  return true;
}

uint32_t* SiblingTree::Link(uint32_t parent, bool left) {
  return left ? &e_[parent].left : &e_[parent].right;
}

namespace {

// Ignores a missing table and a node outside it, which lets callers pass a child link without
// first testing it for kNoStream.
void SetParent(ParentLinks* parents, uint32_t node, uint32_t parent) {
  if (parents != nullptr && node < parents->size()) (*parents)[node] = parent;
}

}  // namespace

// Writes only the nodes it reaches; links for other storages' trees stay as they were, so one
// table can serve the whole directory. After a false return the part already walked has been
// written.
bool SiblingTree::BuildParents(uint32_t storage, ParentLinks* links) const {
  if (links->size() < e_.size()) links->resize(e_.size(), kNoStream);
  const uint32_t top = e_[storage].child;
  if (top == kNoStream) return true;
  if (top >= e_.size()) return false;
  (*links)[top] = storage;
  std::vector<uint32_t> todo{top};
  for (size_t seen = 0; !todo.empty(); ++seen) {
    if (seen >= e_.size()) return false;  // a loop
    const uint32_t n = todo.back();
    todo.pop_back();
    for (uint32_t k : {e_[n].left, e_[n].right}) {
      if (k == kNoStream) continue;
      if (k >= e_.size()) return false;
      (*links)[k] = n;
      todo.push_back(k);
    }
  }
  return true;
}

void SiblingTree::Insert(uint32_t storage, uint32_t sid, ParentLinks* parents) {
  DirEntry& x = e_[sid];
  x.left = x.right = kNoStream;
  x.color = 1;
  touch_(sid);
  uint32_t* link = &e_[storage].child;
  uint32_t owner = storage;
  // Stops at the first free link, or at one that points outside the table, which is then
  // overwritten. A name that compares equal goes to the right. With no children the loop does not
  // run, and the storage itself is the owner.
  for (size_t steps = 0; *link != kNoStream && *link < e_.size() && steps <= e_.size(); ++steps) {
    owner = *link;
    link = Link(owner, CompareNames(x.name, e_[owner].name) < 0);
  }
  *link = sid;
  SetParent(parents, sid, owner);
  touch_(owner);
}

void SiblingTree::Insert(uint32_t storage, uint32_t sid, const ChildIndex& children,
                         ParentLinks* parents) {
  DirEntry& x = e_[sid];
  x.left = x.right = kNoStream;
  x.color = 1;
  touch_(sid);
  // In a search tree exactly one of these links is free: the predecessor's right
  // or the successor's left (the storage's child when there are no children).
  auto next = children.lower_bound(x.name);
  uint32_t owner = storage;
  uint32_t* link = &e_[storage].child;
  // Example: with children b and d, a new c goes to b's right if d is the top node, since b then
  // hangs on d's left. If b is the top, its right link already holds d, so c goes to d's left.
  if (next != children.begin() && e_[std::prev(next)->second].right == kNoStream) {
    owner = std::prev(next)->second;
    link = &e_[owner].right;
  } else if (next != children.end() && e_[next->second].left == kNoStream) {
    owner = next->second;
    link = &e_[owner].left;
  } else if (!children.empty()) {
    Insert(storage, sid, parents);  // the index does not match the tree: descend
    return;
  }
  *link = sid;
  SetParent(parents, sid, owner);
  touch_(owner);
}

uint32_t* SiblingTree::LinkTo(uint32_t storage, uint32_t owner, uint32_t sid) {
  // Tested first because the storage's own left and right link it to its siblings, not to its
  // children.
  if (owner == storage) return e_[storage].child == sid ? &e_[storage].child : nullptr;
  if (owner >= e_.size()) return nullptr;
  if (e_[owner].left == sid) return &e_[owner].left;
  if (e_[owner].right == sid) return &e_[owner].right;
  return nullptr;
}

void SiblingTree::Unlink(uint32_t sid, uint32_t* link, uint32_t owner, uint32_t succ,
                         uint32_t succOwner, ParentLinks* parents) {
  DirEntry& x = e_[sid];
  uint32_t replacement;
  if (x.left == kNoStream) {
    replacement = x.right;
  } else if (x.right == kNoStream) {
    replacement = x.left;
  } else {
    // The in-order successor (the leftmost node of the right subtree) moves up.
    if (succOwner != sid) {
      // The successor's right subtree must be handed to succOwner before succ.right is
      // overwritten. Example: 5 has children 2 and 8, 8 has left 6, and 6 has right 7. Removing 5
      // makes 7 the left of 8, then 6 takes 8 and 2 as its children and replaces 5. When the
      // successor is sid's own right child, it keeps its right subtree and this step is skipped.
      e_[succOwner].left = e_[succ].right;
      SetParent(parents, e_[succ].right, succOwner);
      touch_(succOwner);
      e_[succ].right = x.right;
      SetParent(parents, x.right, succ);
    }
    e_[succ].left = x.left;
    SetParent(parents, x.left, succ);
    touch_(succ);
    replacement = succ;
  }
  *link = replacement;
  SetParent(parents, replacement, owner);
  touch_(owner);
  // Cleared last, since the steps above still read these links. The entry's child link, name and
  // type are not changed.
  x.left = x.right = kNoStream;
  SetParent(parents, sid, kNoStream);
  touch_(sid);
}

void SiblingTree::Remove(uint32_t storage, uint32_t sid) { RemoveSearching(storage, sid, nullptr); }

void SiblingTree::RemoveSearching(uint32_t storage, uint32_t sid, ParentLinks* parents) {
  // Find the link that points at sid: by descent first, by a full walk when the
  // tree is not in order.
  uint32_t owner = kNoStream;
  uint32_t* link = nullptr;
  {
    uint32_t* l = &e_[storage].child;
    uint32_t o = storage;
    for (size_t steps = 0; *l != kNoStream && *l < e_.size() && steps <= e_.size(); ++steps) {
      if (*l == sid) {
        link = l;
        owner = o;
        break;
      }
      o = *l;
      l = Link(o, CompareNames(e_[sid].name, e_[o].name) < 0);
    }
  }
  if (link == nullptr) {
    if (e_[storage].child == sid) {
      link = &e_[storage].child;
      owner = storage;
    } else {
      std::vector<uint32_t> all;
      // The result is not checked: if the walk breaks off, the nodes collected up to then are
      // still searched for a link to sid.
      InOrder(storage, &all);
      for (uint32_t o : all) {
        if (e_[o].left == sid) {
          link = &e_[o].left;
          owner = o;
          break;
        }
        if (e_[o].right == sid) {
          link = &e_[o].right;
          owner = o;
          break;
        }
      }
    }
  }
  if (link == nullptr) return;
  const DirEntry& x = e_[sid];
  uint32_t succOwner = sid;
  uint32_t succ = x.right;
  // Unlink uses succ and succOwner only when both children exist, so in the other cases their
  // starting values do not matter.
  if (x.left != kNoStream && x.right != kNoStream) {
    for (size_t steps = 0;
         e_[succ].left != kNoStream && e_[succ].left < e_.size() && steps <= e_.size(); ++steps) {
      succOwner = succ;
      succ = e_[succ].left;
    }
  }
  Unlink(sid, link, owner, succ, succOwner, parents);
}

void SiblingTree::Remove(uint32_t storage, uint32_t sid, const ChildIndex& children,
                         ParentLinks* parents) {
  // The link to sid from its parent; with two children, the successor by name and
  // the link to it: each checked against the tree.
  const uint32_t owner = sid < parents->size() ? (*parents)[sid] : kNoStream;
  uint32_t* link = owner == kNoStream ? nullptr : LinkTo(storage, owner, sid);
  const DirEntry& x = e_[sid];
  uint32_t succ = kNoStream;
  uint32_t succOwner = kNoStream;
  bool found = link != nullptr;
  if (found && x.left != kNoStream && x.right != kNoStream) {
    // upper_bound skips sid's own name, so this works whether or not the index still contains sid.
    auto next = children.upper_bound(x.name);
    found = next != children.end() && next->second < e_.size() && next->second < parents->size();
    if (found) {
      succ = next->second;
      succOwner = (*parents)[succ];
      // A true in-order successor has no left child and is either sid's right child or the left
      // child of its parent. Anything else means that the index or the parents are out of date.
      found = e_[succ].left == kNoStream &&
              (succOwner == sid ? x.right == succ
                                : succOwner < e_.size() && e_[succOwner].left == succ);
    }
  }
  if (found) {
    Unlink(sid, link, owner, succ, succOwner, parents);
    return;
  }
  // The links do not match the tree: search, and learn the tree's parents anew.
  RemoveSearching(storage, sid, nullptr);
  // BuildParents writes only nodes still in the tree, so sid's old parent has to be cleared here.
  SetParent(parents, sid, kNoStream);
  BuildParents(storage, parents);
}

// Takes the middle of a half-open range as its top node and queues the two halves with the links
// they belong to. For 7 nodes the top is index 3, with [0, 3) on its left and [4, 7) on its right.
// An empty range writes kNoStream, which clears links left from the old tree. Parent links are not
// updated here.
void SiblingTree::Rebuild(uint32_t storage, const std::vector<uint32_t>& sorted) {
  struct Range {
    size_t lo, hi;
    uint32_t* link;
  };
  std::vector<Range> todo;
  todo.push_back({0, sorted.size(), &e_[storage].child});
  touch_(storage);
  while (!todo.empty()) {
    Range r = todo.back();
    todo.pop_back();
    if (r.lo >= r.hi) {
      *r.link = kNoStream;
      continue;
    }
    size_t mid = r.lo + (r.hi - r.lo) / 2;
    uint32_t n = sorted[mid];
    *r.link = n;
    e_[n].color = 1;
    touch_(n);
    todo.push_back({r.lo, mid, &e_[n].left});
    todo.push_back({mid + 1, r.hi, &e_[n].right});
  }
}

}  // namespace kovard::storage
