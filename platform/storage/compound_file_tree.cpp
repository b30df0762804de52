// Elements: lookup, creation, destruction and the one-handle-per-element rule.
#include "platform/storage/compound_file.h"
#include "platform/storage/names.h"
#include "platform/storage/parsed_cache.h"

namespace kovard::storage {
namespace {

// Every element below root (root included), walked iteratively.
void Subtree(const std::vector<DirEntry>& dir, uint32_t root, std::vector<uint32_t>* out) {
  // The list is result and work queue at once: children found for entry i are appended and visited
  // later by the same loop. An entry therefore always precedes its descendants, and callers that
  // walk the list backwards reach descendants first.
  out->clear();
  out->push_back(root);
  SiblingTree tree(const_cast<std::vector<DirEntry>&>(dir), [](uint32_t) {});
  std::vector<uint32_t> kids;
  for (size_t i = 0; i < out->size(); ++i) {
    uint32_t sid = (*out)[i];
    if (dir[sid].type != kTypeStorage && dir[sid].type != kTypeRoot) continue;
    if (!tree.InOrder(sid, &kids)) continue;
    out->insert(out->end(), kids.begin(), kids.end());
  }
}

}  // namespace

uint32_t CompoundFile::Find(uint32_t storage, std::u16string_view name) const {
  SiblingTree tree(const_cast<std::vector<DirEntry>&>(dir_.entries()), [](uint32_t) {});
  // In a flagged storage the order of siblings is not relied on: each child is compared in turn,
  // and a miss ends here instead of going on to the ordered search.
  if (storage < unordered_.size() && unordered_[storage] != 0) {
    std::vector<uint32_t> kids;
    tree.InOrder(storage, &kids);
    for (uint32_t k : kids)
      if (CompareNames(name, dir_[k].name) == 0) return k;
    return kNoStream;
  }
  if (const ChildIndex* index = Index(storage)) {
    auto it = index->find(name);
    return it == index->end() ? kNoStream : it->second;
  }
  // Reached when Index gives null, for instance because the index could not be built from the
  // tree.
  return tree.Find(storage, name);
}

// Builds the name index of a storage on first use and keeps it in index_. The slot holds either an
// index shared with the parsed cache or one owned by this handle.
const ChildIndex* CompoundFile::Index(uint32_t storage) const {
  if (storage >= dir_.size() || (storage < unordered_.size() && unordered_[storage] != 0))
    return nullptr;
  if (dir_[storage].type != kTypeStorage && dir_[storage].type != kTypeRoot) return nullptr;
  auto it = index_.find(storage);
  if (it == index_.end()) {
    IndexSlot slot;
    if (parsed_) {
      slot.shared = parsed_->ChildrenOf(storage);
    } else {
      slot.own = std::make_unique<ChildIndex>();
      SiblingTree tree(const_cast<std::vector<DirEntry>&>(dir_.entries()), [](uint32_t) {});
      if (!tree.BuildIndex(storage, slot.own.get())) slot.own.reset();
    }
    // The slot is stored even when it is empty, so a failed build is remembered and later calls
    // return null without walking the tree again.
    it = index_.emplace(storage, std::move(slot)).first;
  }
  return it->second.own ? it->second.own.get() : it->second.shared.get();
}

// Copy on write: a shared index is cloned before the caller may change it, so other holders of the
// shared one don't see this handle's edits. The Index call also ensures that the slot exists and
// that shared is set whenever own is not.
ChildIndex* CompoundFile::MutableIndex(uint32_t storage) {
  if (Index(storage) == nullptr) return nullptr;
  IndexSlot& slot = index_[storage];
  if (!slot.own) {
    slot.own = std::make_unique<ChildIndex>(*slot.shared);
    slot.shared.reset();
  }
  return slot.own.get();
}

// Needs an owned index, so MutableIndex has to run first. One array, indexed by entry number,
// serves all storages; the slot's parents flag tells whether this storage's links have been filled
// in. With make false, links are returned only if they already exist.
ParentLinks* CompoundFile::Parents(uint32_t storage, bool make) {
  auto it = index_.find(storage);
  if (it == index_.end() || !it->second.own) return nullptr;
  // The directory may have grown since the last call; links already stored keep their values.
  if (parents_.size() < dir_.size()) parents_.resize(dir_.size(), kNoStream);
  if (!it->second.parents) {
    if (!make) return nullptr;
    SiblingTree tree(const_cast<std::vector<DirEntry>&>(dir_.entries()), [](uint32_t) {});
    if (!tree.BuildParents(storage, &parents_)) return nullptr;
    it->second.parents = true;
  }
  return &parents_;
}

void CompoundFile::TreeChanges(const std::vector<uint32_t>& gone) {
  // A freed entry may come back as another storage: what the cache entry knows of
  // it would be wrong then.
  parsed_.reset();
  for (uint32_t s : gone) index_.erase(s);
}

HRESULT CompoundFile::Children(uint32_t storage, std::vector<uint32_t>* out) const {
  SiblingTree tree(const_cast<std::vector<DirEntry>&>(dir_.entries()), [](uint32_t) {});
  return tree.InOrder(storage, out) ? S_OK : STG_E_DOCFILECORRUPT;
}

// The storage counts as part of its own subtree.
bool CompoundFile::InSubtree(uint32_t storage, uint32_t sid) const {
  std::vector<uint32_t> all;
  Subtree(dir_.entries(), storage, &all);
  for (uint32_t s : all)
    if (s == sid) return true;
  return false;
}

bool CompoundFile::IsOpen(uint32_t sid) const {
  auto it = open_.find(sid);
  return it != open_.end() && it->second > 0;
}

// Opens are counted per entry: after two calls with on, one call without it leaves the entry open
// and the second erases it. Closing an entry that isn't listed does nothing.
void CompoundFile::SetOpen(uint32_t sid, bool on) {
  if (on) {
    ++open_[sid];
  } else if (auto it = open_.find(sid); it != open_.end() && --it->second <= 0) {
    open_.erase(it);
  }
}

HRESULT CompoundFile::CreateElement(uint32_t storage, const std::u16string& name, uint8_t type,
                                    bool replace, uint32_t* out) {
  if (!writable()) return STG_E_ACCESSDENIED;
  std::vector<uint32_t> all;
  uint32_t sid = Find(storage, name);
  if (sid != kNoStream) {
    if (!replace) return STG_E_FILEALREADYEXISTS;
    Subtree(dir_.entries(), sid, &all);
    // All entries are checked before the first change, so a refusal leaves the tree as it was.
    for (uint32_t s : all)
      if (IsOpen(s)) return STG_E_ACCESSDENIED;
    TreeChanges(all);
    // The element keeps its place in the tree; what it held goes.
    for (size_t i = all.size(); i-- > 0;) {
      uint32_t s = all[i];
      // Stream data is released while the entry still describes it; the resets below wipe type,
      // start and size.
      if (dir_[s].type == kTypeStream) FreeStreamData(s);
      if (s != sid) {
        dir_[s] = DirEntry{};
        freeEntries_.push_back(s);
        TouchEntry(s);
      }
    }
    DirEntry& e = dir_[sid];
    // Find matched this name, so the entry's position among its siblings still holds even if the
    // spelling differs.
    e.name = name;
    e.type = type;
    e.child = kNoStream;
    e.clsid = {};
    e.stateBits = 0;
    e.ctime = e.mtime = 0;
    e.start = kEndOfChain;
    e.size = 0;
    chains_.erase(sid);
    TouchEntry(sid);
    *out = sid;
    return S_OK;
  }
  // The directory grows by a whole sector of entries. With 8 entries and 4 per sector, 11, 10, 9
  // and 8 are pushed in that order, so 8 is taken first from the back.
  if (freeEntries_.empty()) {
    if (dir_.size() >= kMaxRegSect / 2) return STG_E_MEDIUMFULL;
    const uint32_t perSector = sectorSize_ / kDirEntrySize;
    const auto first = static_cast<uint32_t>(dir_.size());
    dir_.resize(dir_.size() + perSector);
    unordered_.resize(dir_.size(), 0);
    dirDirty_.push_back(1);
    for (uint32_t i = first + perSector; i-- > first;) freeEntries_.push_back(i);
  }
  sid = freeEntries_.back();
  freeEntries_.pop_back();
  dir_[sid] = DirEntry{};
  dir_[sid].name = name;
  dir_[sid].type = type;
  // A reused entry may still carry the flag of the storage it was before.
  if (sid < unordered_.size()) unordered_[sid] = 0;
  // Fetched before TreeChanges drops the parsed cache, so that a cached index can be copied
  // instead of rebuilt. The pointer stays good afterwards, because only the slot of sid is erased.
  ChildIndex* index = MutableIndex(storage);
  TreeChanges({sid});
  SiblingTree tree(dir_.Own(), [this](uint32_t s) { TouchEntry(s); });
  if (index != nullptr) {
    // The tree sees the index without the new name, which is added afterwards. Parent links are
    // passed along only if an earlier removal built them; creation doesn't build them itself.
    tree.Insert(storage, sid, *index, Parents(storage, false));
    index->emplace(name, sid);
  } else {
    tree.Insert(storage, sid);
  }
  chains_.erase(sid);
  *out = sid;
  return S_OK;
}

HRESULT CompoundFile::DestroyElement(uint32_t storage, const std::u16string& name) {
  if (!writable()) return STG_E_ACCESSDENIED;
  uint32_t sid = Find(storage, name);
  if (sid == kNoStream) return STG_E_FILENOTFOUND;
  std::vector<uint32_t> all;
  Subtree(dir_.entries(), sid, &all);
  for (uint32_t s : all)
    if (IsOpen(s)) return STG_E_ACCESSDENIED;
  ChildIndex* index = MutableIndex(storage);
  if (index != nullptr) {
    // The name leaves the index before the tree removal, so Remove is given an index of the
    // remaining siblings only.
    if (auto it = index->find(name); it != index->end()) index->erase(it);
  }
  // A storage that loses many elements: each removal finds its place without a
  // search through the tree.
  ParentLinks* parents = index != nullptr ? Parents(storage, true) : nullptr;
  TreeChanges(all);
  SiblingTree tree(dir_.Own(), [this](uint32_t s) { TouchEntry(s); });
  // Unlinking comes before the loop below, which resets the entry and with it its sibling links.
  if (parents != nullptr) tree.Remove(storage, sid, *index, parents);
  else tree.Remove(storage, sid);
  for (size_t i = all.size(); i-- > 0;) {
    uint32_t s = all[i];
    if (dir_[s].type == kTypeStream) FreeStreamData(s);
    dir_[s] = DirEntry{};
    // The element itself is first in the list and so is pushed last, which makes it the next entry
    // CreateElement reuses.
    freeEntries_.push_back(s);
    TouchEntry(s);
  }
  return S_OK;
}

}  // namespace kovard::storage
