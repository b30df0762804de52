/*
 * Keeps an allocation table in memory: one entry per unit, holding the next unit of its chain or a
 * marker such as kFreeSect. A unit in use at the last commit is pinned, and freeing it does not
 * make it reusable at once: it waits in freed_, moves to held_ at CommitDone, and goes to
 * reusable_ when the snapshot floor lets its group go. Units claimed since the commit are not
 * pinned by Claim, so freeing them makes them reusable immediately. highWater_ is the end of the
 * range handed out so far, and dirty_ flags the table sectors whose entries were changed.
 */
#include "platform/storage/fat.h"

#include <algorithm>

#include "platform/out_of_memory.h"
#include "platform/storage/format.h"

namespace kovard::storage {

// Rounds the table up to whole sectors, so 130 entries at 128 per sector become 256, the added
// ones free. Units in use start out pinned, and free gaps below the last used unit become
// reusable. entriesPerSector must not be zero.
void AllocTable::Reset(std::vector<uint32_t> entries, uint32_t entriesPerSector) {
  eps_ = entriesPerSector;
  entries_ = CowVector<uint32_t>(std::move(entries));
  size_t rounded = (entries_.size() + eps_ - 1) / eps_ * eps_;
  entries_.resize(rounded, kFreeSect);
  pinned_.assign(entries_.size(), 0);
  dirty_.assign(entries_.size() / eps_, 0);
  reusable_.clear();
  allocated_.clear();
  freed_.clear();
  held_.clear();
  highWater_ = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i] != kFreeSect) {
      pinned_[i] = 1;
      highWater_ = static_cast<uint32_t>(i + 1);
    }
  }
  for (uint32_t i = 0; i < highWater_; ++i)
    if (entries_[i] == kFreeSect) reusable_.insert(i);
}

size_t AllocTable::MemoryBytes() const {
  return entries_.capacity() * sizeof(uint32_t) + pinned_.capacity() + dirty_.capacity() +
         reusable_.MemoryBytes() +
         (allocated_.capacity() + freed_.capacity() + HeldUnits()) * sizeof(uint32_t);
}

size_t AllocTable::HeldUnits() const {
  size_t n = 0;
  for (const auto& h : held_) n += h.units.size();
  return n;
}

// Shares the entry and pin vectors instead of copying them. Pending changes are not taken over,
// and reusable_ stays empty even if there are free gaps below highWater_.
void AllocTable::CopyForReading(const AllocTable& from) {
  eps_ = from.eps_;
  entries_ = from.entries_;
  pinned_ = from.pinned_;
  dirty_.assign(from.dirty_.size(), 0);
  reusable_.clear();
  allocated_.clear();
  freed_.clear();
  held_.clear();
  highWater_ = from.highWater_;
}

void AllocTable::Grow(uint32_t i) {
  // Rounds up to the end of the sector holding i: with 128 per sector, i = 300 gives 384. i must
  // lie past the current end, or the resizes would shrink the table.
  size_t need = (static_cast<size_t>(i) / eps_ + 1) * eps_;
  entries_.resize(need, kFreeSect);
  pinned_.resize(need, 0);
  dirty_.resize(need / eps_, 0);
}

void AllocTable::Set(uint32_t i, uint32_t v) {
  if (i >= entries_.size()) Grow(i);
  entries_[i] = v;
  dirty_[i / eps_] = 1;
}

bool AllocTable::TakeReusable(uint32_t* unit) { return reusable_.TakeLowest(unit); }

void AllocTable::Claim(uint32_t unit, uint32_t value) {
  Set(unit, value);
  allocated_.push_back(unit);
  if (unit >= highWater_) {
    // Units skipped over (none in practice) stay free and reusable.
    for (uint32_t u = highWater_; u < unit; ++u)
      if (entries_[u] == kFreeSect && !IsPinned(u)) reusable_.insert(u);
    highWater_ = unit + 1;
  }
}

void AllocTable::Free(uint32_t unit) {
  if (unit >= entries_.size()) return;
  Set(unit, kFreeSect);
  // A pinned unit belongs to a committed state and must not be overwritten yet; the others can be
  // reused right away.
  if (IsPinned(unit)) freed_.push_back(unit);
  else reusable_.insert(unit);
}

void AllocTable::Mark(uint32_t unit, uint32_t value) {
  bool wasSame = unit < entries_.size() && entries_[unit] == value;
  // Must come before the write to pinned_, because Set grows the table when the unit lies past its
  // end.
  if (!wasSame) Set(unit, value);
  pinned_[unit] = 1;
  reusable_.erase(unit);
  if (unit >= highWater_) Claim(unit, value);
}

void AllocTable::ReserveFor(size_t n) {
  // Geometric growth, so that many small requests stay linear in cost.
  auto grow = [](auto& v, size_t want) {
    if (want > v.capacity()) v.reserve(std::max(want, v.capacity() * 2));
  };
  // The extra eps_ covers Grow's rounding to a whole sector. With highWater_ 100, n 40 and 128 per
  // sector, the table grows to 256 entries, and want is 268.
  size_t want = static_cast<size_t>(highWater_) + n + eps_;
  grow(entries_.Own(), want);
  grow(pinned_.Own(), want);
  grow(dirty_, want / eps_ + 1);
  grow(allocated_, allocated_.size() + n);
}

// Frees and unpins the units from n on without shrinking the table; the sectors of entries that
// change become dirty. Such units may still be listed in held_, which ReleaseHeld allows for.
void AllocTable::Clamp(uint32_t n) {
  for (size_t i = n; i < entries_.size(); ++i) {
    if (entries_[i] != kFreeSect) Set(static_cast<uint32_t>(i), kFreeSect);
    pinned_[i] = 0;
  }
  reusable_.EraseFrom(n);
  highWater_ = std::min(highWater_, n);
}

void AllocTable::Reserve(size_t n) {
  size_t old = dirty_.size();
  if (n > entries_.size()) Grow(static_cast<uint32_t>(n - 1));
  // The added sectors count as changed although their entries are all free.
  for (size_t k = old; k < dirty_.size(); ++k) dirty_[k] = 1;
}

void AllocTable::CommitDone(uint32_t commit, const SnapshotFloor& floor) {
  // A unit claimed and freed again before the commit has a free entry by now, so it is left
  // unpinned.
  for (uint32_t u : allocated_)
    if (u < entries_.size()) pinned_[u] = entries_[u] != kFreeSect ? 1 : 0;
  allocated_.clear();
  if (!freed_.empty()) {
    if (!held_.empty() && held_.back().since == commit) {
      held_.back().units.insert(held_.back().units.end(), freed_.begin(), freed_.end());
    } else {
      held_.push_back({commit, std::move(freed_)});
    }
    // A moved-from vector has an unspecified content, so it is reset before new units are
    // collected.
    freed_ = {};
  }
  ReleaseHeld(floor);
}

void AllocTable::ReleaseHeld(const SnapshotFloor& floor) {
  size_t k = 0;
  // Stops at the first group the floor does not free, which relies on held_ being ordered from
  // oldest to newest.
  while (k < held_.size() && floor.Frees(held_[k].since)) {
    for (uint32_t u : held_[k].units) {
      // Skips units that were taken again, or already unpinned by Clamp or by an earlier listing.
      if (u < entries_.size() && entries_[u] == kFreeSect && pinned_[u] != 0) {
        pinned_[u] = 0;
        if (u < highWater_) reusable_.insert(u);
      }
    }
    ++k;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(k));
}

// Pins the free units below upTo as one group, so that they are not reused until the floor frees
// since. The group goes in front, so since must not be later than that of the groups already held.
void AllocTable::HoldFree(uint32_t since, uint32_t upTo) {
  if (upTo > entries_.size()) Reserve(upTo);
  std::vector<uint32_t> units;
  for (uint32_t u = 0; u < upTo; ++u) {
    if (entries_[u] == kFreeSect && pinned_[u] == 0) {
      pinned_[u] = 1;
      units.push_back(u);
    }
  }
  reusable_.EraseBelow(upTo);
  // ReleaseHeld offers only units below highWater_ for reuse, so the mark has to cover the whole
  // held range.
  highWater_ = std::max(highWater_, upTo);
  if (!units.empty()) held_.insert(held_.begin(), {since, std::move(units)});
}

// A pinned unit stops the trimming even if its entry is free. With highWater_ 10, units 8 and 9
// free and unpinned, and unit 7 in use, the result is 8.
uint32_t AllocTable::TrimTrailingFree() {
  while (highWater_ > 0 && entries_[highWater_ - 1] == kFreeSect && !IsPinned(highWater_ - 1))
    --highWater_;
  reusable_.EraseFrom(highWater_);
  return highWater_;
}

void AllocTable::SetSectorDirty(size_t k, bool on) {
  if (k >= dirty_.size()) return;
  dirty_[k] = on ? 1 : 0;
}

namespace {

// The units the walk in progress has reached, one bit each, for the thread. A walk
// clears the bits it set, so the next one finds them clear without a pass over the
// whole table.
std::vector<uint64_t>& WalkMarks() {
  thread_local std::vector<uint64_t> marks;
  return marks;
}

}  // namespace

bool AllocTable::Walk(uint32_t start, uint64_t count, uint32_t limit,
                      std::vector<uint32_t>* out) const {
  out->clear();
  const auto bound = static_cast<uint32_t>(std::min<uint64_t>(limit, entries_.size()));
  // UINT64_MAX follows the chain to kEndOfChain. Any other count must be reached in full: asking
  // for 3 units of a chain of 2 fails, while whatever follows the last unit asked for is not
  // looked at. After a failure, out holds the units reached before it.
  const bool untilEnd = count == UINT64_MAX;
  if (!untilEnd && count > bound) return false;
  if (!untilEnd) out->reserve(static_cast<size_t>(count));
  std::vector<uint64_t>& marks = WalkMarks();
  if (marks.size() < (static_cast<size_t>(bound) + 63) / 64)
    marks.resize((static_cast<size_t>(bound) + 63) / 64, 0);
  // A unit reached twice means a loop: the walk stops there, so no chain grows
  // longer than bound.
  // The marks go on every way out (memory running out too): the next walk needs
  // them clear.
  AtScopeExit clearing([&] {
    for (uint32_t u : *out) marks[u >> 6] &= ~(uint64_t{1} << (u & 63));
  });
  bool ok = true;
  uint32_t s = start;
  for (uint64_t k = 0; untilEnd || k < count; ++k) {
    if (untilEnd && s == kEndOfChain) break;
    if (s >= bound) {
      ok = false;
      break;
    }
    uint64_t& word = marks[s >> 6];
    const uint64_t bit = uint64_t{1} << (s & 63);
    if ((word & bit) != 0) {
      ok = false;
      break;
    }
    out->push_back(s);  // first: a unit is marked only once it is in out
    word |= bit;
    s = entries_[s];
  }
  return ok;
}

}  // namespace kovard::storage
