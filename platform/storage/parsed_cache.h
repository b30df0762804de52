// What an open of a compound file parsed (tables, directory and the checks they
// passed), kept for the process between opens of the same unchanged file.
//
// The database layer opens its file for every operation; parsing a big file's FAT
// and directory each time would make work grow with the square of the file. An open
// reads the 512 header bytes and asks the file system for the file's identity
// (device, inode, size, change stamps); when an entry matches both, the open takes
// the tables from it instead of reading and checking them again.
//
// When an entry is used:
// - the identity matches in every field, and the header matches in all 512 bytes;
// - the header's commit counter (the transaction signature field, which every commit
//   of this engine changes) is not 0, unless the file system's stamps change with
//   every write (in-memory files). Other writers leave the counter at 0, and their
//   files are parsed at every open.
// A commit through this engine changes the counter and the stamps (a commit in this
// process also drops the entry: the next open parses once and keeps the new state);
// a file replaced by rename has another inode; a foreign write changes the stamps.
//
// What remains: on a file system whose timestamps come from a coarse clock, a
// program that does not use this engine could rewrite the file in place within one
// clock tick after this process last looked at it, keeping the size and every header
// byte (our commit counter included). Such an open would see the state before that
// rewrite. Recent Linux file systems give a fine-grained stamp to a change that
// follows a look at the stamps, which closes this on them.
//
// Entries are immutable and shared between threads (the name indexes, made on
// demand, and the kept stream chains, under a lock); an open copies the tables into
// its own state, so that a writer's changes never reach an entry. A writer's commit
// leaves its tables and the chains of its streams in a new entry, so that the next
// flush walks no chain it does not extend. The cache keeps at most 8 files and
// 64 MiB, dropping the least recently used (an entry that would be too big with its
// chains is kept without them).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/fs/vfs.h"
#include "platform/storage/cow_vector.h"
#include "platform/storage/directory.h"
#include "platform/storage/fat.h"
#include "platform/storage/format.h"

namespace kovard::storage {

// The units (sectors, or mini sectors for small streams) of streams by directory
// entry, as the handle that made a cache entry left them or its readers walked them:
// an open that takes its state from the entry need not walk those chains again (each
// flush of a long recording would walk the whole file otherwise). They belong to the
// entry's state and go with it. A writer takes them out (it changes them); readers
// share them; nothing in here is ever changed, only added or removed.
using ChainMap = std::unordered_map<uint32_t, CowVector<uint32_t>>;

class KeptChains {
 public:
  KeptChains() = default;
  explicit KeptChains(ChainMap chains) : map_(std::move(chains)) {}

  // A shared copy of the chain kept for sid, if any.
  bool Find(uint32_t sid, CowVector<uint32_t>* out) const;
  // The chain kept for sid, removed from here.
  bool Take(uint32_t sid, CowVector<uint32_t>* out);
  // Keeps a chain for sid unless one is kept already.
  void Keep(uint32_t sid, const CowVector<uint32_t>& chain);
  // Everything kept, removed from here.
  ChainMap TakeAll();
  size_t Bytes() const;

 private:
  mutable std::mutex mu_;
  ChainMap map_;
};

struct ParsedFile {
  fs::FileIdentity identity;
  std::array<uint8_t, kHeaderFieldsSize> header{};

  uint16_t version = 4;
  uint32_t sectorSize = 4096;
  uint64_t committedEnd = 0;
  uint32_t commitCount = 0;
  AllocTable fat;
  AllocTable miniFat;
  std::vector<uint32_t> fatSectors;
  std::vector<uint32_t> difatSectors;
  std::vector<uint32_t> dirChain;
  std::shared_ptr<const std::vector<DirEntry>> dir;  // never null
  std::vector<uint32_t> freeEntries;
  std::vector<uint32_t> miniFatChain;
  CowVector<uint8_t> unordered;
  uint32_t firstDirSector = kEndOfChain;
  uint32_t firstMiniFatSector = kEndOfChain;
  // The check that no unit belongs to two chains (needed before writing) passed.
  mutable std::atomic<bool> unitsChecked{false};
  // Left by a commit in this process: the tables tell which free units wait for
  // readers' snapshots (a parse sees them all free).
  bool fromCommit = false;

  // The children of a storage of dir by name, made when first asked for and then
  // shared by every open that took its state from this entry; null when the
  // storage's tree does not walk.
  std::shared_ptr<const ChildIndex> ChildrenOf(uint32_t storage) const;
  // Chains of the entry's state (never null).
  std::shared_ptr<KeptChains> chains = std::make_shared<KeptChains>();

  // Memory held, roughly (the indexes and chains kept by readers not counted: they
  // come later).
  size_t Bytes() const;

 private:
  mutable std::mutex indexMu_;
  mutable std::unordered_map<uint32_t, std::shared_ptr<const ChildIndex>> indexes_;
};

class ParsedCache {
 public:
  static ParsedCache& Process();

  // The entry for that file when identity and header match it; null otherwise.
  std::shared_ptr<const ParsedFile> Find(const fs::FileIdentity& id, const uint8_t* header);
  // Keeps an entry, in place of any for the same file; the least recently used
  // entries go when there are too many or they hold too much memory.
  void Put(std::shared_ptr<const ParsedFile> entry);
  // Forgets the file (after a change through this process, or when it is gone).
  void Drop(uint64_t device, uint64_t inode);
  void Clear();
  void SetLimits(size_t entries, size_t bytes);
  size_t Entries() const;
  size_t HeldBytes() const;
  // The most memory one entry may hold to be kept.
  size_t MaxEntryBytes() const;

  // Whether a file with this identity and commit counter may be kept at all.
  static bool Cacheable(const fs::FileIdentity& id, uint32_t commitCount) {
    return commitCount != 0 || id.exact;
  }

 private:
  struct Slot {
    std::shared_ptr<const ParsedFile> entry;
    size_t bytes;
  };
  ParsedCache();
  ~ParsedCache();
  void Trim();

  mutable std::mutex mu_;
  std::list<Slot> lru_;  // most recently used first
  size_t maxEntries_ = 8;
  size_t maxBytes_ = size_t{64} << 20;
  size_t bytes_ = 0;
};

}  // namespace kovard::storage
