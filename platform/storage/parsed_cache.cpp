/*
 * Keeps parsed files in a list ordered by last use, one slot per device and inode, within limits
 * on count and bytes. Find hands out shared pointers, so an entry that is dropped or trimmed lives
 * on until its last holder lets go. The cache, each entry's name indexes and each set of kept
 * chains have a mutex of their own.
 */
#include "platform/storage/parsed_cache.h"

#include <cstring>

namespace kovard::storage {

size_t ParsedFile::Bytes() const {
  // Counts capacity rather than size, since that is what the vectors really occupy.
  auto vec = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  size_t n = sizeof(ParsedFile) + fat.MemoryBytes() + miniFat.MemoryBytes() + vec(fatSectors) +
             vec(difatSectors) + vec(dirChain) + vec(*dir) + vec(freeEntries) + vec(miniFatChain) +
             vec(unordered) + chains->Bytes();
  for (const DirEntry& e : *dir) n += e.name.capacity() * sizeof(char16_t);
  return n;
}

// The index is built under the lock, so threads asking at the same time wait and share one result
// instead of each building it.
std::shared_ptr<const ChildIndex> ParsedFile::ChildrenOf(uint32_t storage) const {
  std::lock_guard<std::mutex> g(indexMu_);
  auto it = indexes_.find(storage);
  if (it != indexes_.end()) return it->second;
  auto index = std::make_shared<ChildIndex>();
  // The tree only reads the entries.
  SiblingTree tree(const_cast<std::vector<DirEntry>&>(*dir), [](uint32_t) {});
  if (storage >= dir->size() || !tree.BuildIndex(storage, index.get())) index.reset();
  // A null result is stored as well, so a storage whose tree does not walk is not tried again at
  // each call.
  indexes_.emplace(storage, index);
  return index;
}

bool KeptChains::Find(uint32_t sid, CowVector<uint32_t>* out) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(sid);
  if (it == map_.end()) return false;
  *out = it->second;
  return true;
}

bool KeptChains::Take(uint32_t sid, CowVector<uint32_t>* out) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = map_.find(sid);
  if (it == map_.end()) return false;
  *out = std::move(it->second);
  map_.erase(it);
  return true;
}

void KeptChains::Keep(uint32_t sid, const CowVector<uint32_t>& chain) {
  std::lock_guard<std::mutex> g(mu_);
  // emplace leaves a chain already present for sid as it is.
  map_.emplace(sid, chain);
}

ChainMap KeptChains::TakeAll() {
  ChainMap all;
  std::lock_guard<std::mutex> g(mu_);
  // The swap leaves an empty map behind, so later lookups simply miss.
  all.swap(map_);
  return all;
}

size_t KeptChains::Bytes() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = map_.size() * 64;  // a node and its vector, roughly
  for (const auto& [sid, chain] : map_) n += chain.capacity() * sizeof(uint32_t);
  return n;
}

ParsedCache::ParsedCache() {
  // The file system can give the inode number of a deleted file to a new one, so the entry goes
  // with the file.
  fs::SetFileGoneHook([](uint64_t device, uint64_t inode) { Process().Drop(device, inode); });
}

// Without this the hook could call into a cache already destroyed at exit.
ParsedCache::~ParsedCache() { fs::SetFileGoneHook(nullptr); }

ParsedCache& ParsedCache::Process() {
  static ParsedCache cache;
  return cache;
}

std::shared_ptr<const ParsedFile> ParsedCache::Find(const fs::FileIdentity& id,
                                                    const uint8_t* header) {
  // Declared before the lock guard because locals are destroyed in reverse order: the mutex is
  // released first, and freeing big tables holds up no other thread.
  std::shared_ptr<const ParsedFile> stale;  // freed once the lock is released
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    const ParsedFile& e = *it->entry;
    if (e.identity.device != id.device || e.identity.inode != id.inode) continue;
    if (!(e.identity == id) || std::memcmp(e.header.data(), header, e.header.size()) != 0) {
      // The file changed since: what is kept of it is of no more use.
      stale = std::move(it->entry);
      bytes_ -= it->bytes;
      lru_.erase(it);
      return nullptr;
    }
    // Moves the node to the front without copying it.
    lru_.splice(lru_.begin(), lru_, it);
    return lru_.front().entry;
  }
  return nullptr;
}

void ParsedCache::Put(std::shared_ptr<const ParsedFile> entry) {
  if (!entry) return;
  // Measured before locking, as it visits every directory entry. The slot keeps this figure, so
  // that what is later subtracted from bytes_ equals what was added, even if readers have added
  // chains to the entry since.
  const size_t bytes = entry->Bytes();
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->entry->identity.device == entry->identity.device &&
        it->entry->identity.inode == entry->identity.inode) {
      bytes_ -= it->bytes;
      lru_.erase(it);
      break;
    }
  }
  // Checked after the old entry is removed, as that one is superseded either way. Letting an
  // oversized entry in would make Trim evict all the others before reaching it at the front.
  if (bytes > maxBytes_ || maxEntries_ == 0) return;
  lru_.push_front({std::move(entry), bytes});
  bytes_ += bytes;
  Trim();
}

void ParsedCache::Drop(uint64_t device, uint64_t inode) {
  std::shared_ptr<const ParsedFile> gone;  // freed once the lock is released
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = lru_.begin(); it != lru_.end(); ++it) {
    if (it->entry->identity.device == device && it->entry->identity.inode == inode) {
      gone = std::move(it->entry);
      bytes_ -= it->bytes;
      lru_.erase(it);
      return;
    }
  }
}

void ParsedCache::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  lru_.clear();
  bytes_ = 0;
}

void ParsedCache::SetLimits(size_t entries, size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  maxEntries_ = entries;
  maxBytes_ = bytes;
  // Lower limits take effect at once, not at the next Put.
  Trim();
}

size_t ParsedCache::Entries() const {
  std::lock_guard<std::mutex> g(mu_);
  return lru_.size();
}

size_t ParsedCache::MaxEntryBytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return maxBytes_;
}

size_t ParsedCache::HeldBytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return bytes_;
}

// The caller must hold mu_. Evicts from the back, the least recently used end, until both limits
// are met.
void ParsedCache::Trim() {
  while (!lru_.empty() && (lru_.size() > maxEntries_ || bytes_ > maxBytes_)) {
    bytes_ -= lru_.back().bytes;
    lru_.pop_back();
  }
}

}  // namespace kovard::storage
