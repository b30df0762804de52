// An allocation table (the FAT or the mini FAT) held in memory, with what a
// crash-safe writer needs on top of the entries: which units the last committed
// state uses ("pinned": never written or handed out again before the next commit),
// which units may be handed out, and which table sectors changed since the commit.
//
// Units that readers' snapshots may still read are pinned too, though free: those a
// commit freed wait, under that commit's counter, until no older snapshot is
// announced (SnapshotFloor). The file never shrinks past a pinned unit.
//
// The bound on growth: while the oldest announced snapshot is commit c, the file
// holds, besides the current state, at most every unit that the commits after c
// freed (in a recording, the tables each flush rewrites and the last sector of each
// stream it appends to), plus, for a writer that finds such a snapshot without
// knowing what the commits before it freed, every free unit of the file when it
// opened. All of it is reused once those snapshots are gone.
#pragma once

#include <cstdint>
#include <vector>

#include "kovard/storage.h"
#include "platform/storage/cow_vector.h"
#include "platform/storage/share_locks.h"
#include "platform/storage/unit_set.h"

namespace kovard::storage {

class AllocTable {
 public:
  // Takes the entries as read from the file; every entry in use is pinned.
  void Reset(std::vector<uint32_t> entries, uint32_t entriesPerSector);
  // Becomes a copy of the entries and pins of another table (shared until changed),
  // for a handle that only reads: nothing can be handed out of it (which spares
  // copying the free list).
  void CopyForReading(const AllocTable& from);

  uint32_t Get(uint32_t i) const { return i < entries_.size() ? entries_[i] : 0xFFFFFFFFu; }
  // Sets an entry (growing the table by whole sectors) and marks its sector changed.
  void Set(uint32_t i, uint32_t v);
  size_t size() const { return entries_.size(); }
  const uint32_t* data() const { return entries_.data(); }
  uint32_t entriesPerSector() const { return eps_; }
  // Memory the table holds, roughly.
  size_t MemoryBytes() const;

  // One past the highest unit in use; units at or above it are appended.
  uint32_t highWater() const { return highWater_; }
  // A free unit below highWater that the committed state does not use.
  bool TakeReusable(uint32_t* unit);
  // Marks a unit in use with the given entry value.
  void Claim(uint32_t unit, uint32_t value);
  void Free(uint32_t unit);
  // Marks a unit in use and pinned whatever the table said (sectors that hold the
  // tables themselves).
  void Mark(uint32_t unit, uint32_t value);
  // Makes room for n more units to be claimed without further allocation
  // (std::bad_alloc when there is no such memory).
  void ReserveFor(size_t n);
  // Frees every entry from n on (they describe units that do not exist).
  void Clamp(uint32_t n);
  // Makes the table hold at least n entries; the sectors added count as changed.
  void Reserve(size_t n);
  bool IsPinned(uint32_t unit) const { return unit < pinned_.size() && pinned_[unit] != 0; }

  // The header of commit `commit` is written: units in use become pinned; those
  // freed wait for the snapshots older than it, and every unit that waits for
  // snapshots floor no longer holds becomes reusable.
  void CommitDone(uint32_t commit, const SnapshotFloor& floor);
  // Units waiting for snapshots that floor no longer holds become reusable.
  void ReleaseHeld(const SnapshotFloor& floor);
  // Every free unit below upTo (the table grows to reach it) waits for the
  // snapshots older than commit since: for a writer that does not know what the
  // commits before since freed.
  void HoldFree(uint32_t since, uint32_t upTo);
  // Whether units wait for snapshots.
  bool Holding() const { return !held_.empty(); }
  size_t HeldUnits() const;
  // Lowers highWater past trailing free units (after a commit); returns the new value.
  uint32_t TrimTrailingFree();

  bool SectorDirty(size_t k) const { return k < dirty_.size() && dirty_[k] != 0; }
  void SetSectorDirty(size_t k, bool on);
  size_t sectorCount() const { return dirty_.size(); }

  // Follows a chain of exactly count units (count == UINT64_MAX: up to ENDOFCHAIN)
  // through units below limit. Fails on a link that leaves the table, a chain that
  // is shorter than count, longer than limit or that visits a unit twice.
  bool Walk(uint32_t start, uint64_t count, uint32_t limit, std::vector<uint32_t>* out) const;

 private:
  void Grow(uint32_t i);

  // Shared with the copies of the table until changed: a handle that only reads
  // takes a big file's table from the cache without copying it.
  CowVector<uint32_t> entries_;
  CowVector<uint8_t> pinned_;
  std::vector<uint8_t> dirty_;
  UnitSet reusable_;
  std::vector<uint32_t> allocated_;
  std::vector<uint32_t> freed_;
  struct Waiting {
    uint32_t since;  // the commit that freed them (or found them free)
    std::vector<uint32_t> units;
  };
  std::vector<Waiting> held_;  // oldest first
  uint32_t eps_ = 1024;
  uint32_t highWater_ = 0;
};

}  // namespace kovard::storage
