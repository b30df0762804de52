// Stream data: unit allocation, chains, reads, copy-on-write writes, sizing and the
// move between the mini stream and regular sectors.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/storage/compound_file.h"
#include "platform/storage/parsed_cache.h"

namespace kovard::storage {
namespace {

// Turns byte ranges of a stream into file offsets through its chain, the list of units (sectors,
// or mini sectors inside the chain of entry 0) that hold it. WriteAt and SetStreamSize lengthen or
// cut the chain, write bytes or zeros, and set the entry's size last, so a failure can give the
// added units back; crossing kMiniStreamCutoff rebuilds the stream through Relocate. WriteUnits
// puts changes to a pinned unit into a fresh one. Writes may wait in pending_, a single contiguous
// run that FileWrite sends out before its own bytes.
constexpr size_t kZeroChunk = 64 * 1024;
// Stream data gathered into one write at most (WriteData), and the largest write
// that joins others: a larger one gains nothing from it but the copy.
constexpr size_t kGatherBytes = 1 << 20;
constexpr size_t kGatherLargest = 64 * 1024;
// The buffer is built on the first call and shared from then on; a caller may take at most
// kZeroChunk bytes from it, which is why WriteUnits splits longer runs of zeros.
const uint8_t* Zeros() {
  static const std::vector<uint8_t> z(kZeroChunk, 0);
  return z.data();
}

// Rounds up: 100 bytes in units of 64 give (100 + 63) / 64 = 2, and 0 bytes need no unit.
uint64_t Units(uint64_t bytes, uint32_t unit) { return (bytes + unit - 1) / unit; }

}  // namespace

// Waiting bytes go out first so that writes reach the file in the order they were made; a direct
// write over a range still in pending_ would otherwise be undone by the later drain.
HRESULT CompoundFile::FileWrite(uint64_t off, const void* buf, size_t n) {
  if (HRESULT hr = DrainWrites(); FAILED(hr)) return hr;
  fs::Err e = file_->Write(off, buf, n);
  if (e != 0) {
    // A failed write may still have lengthened the file, so the length is asked for again; if that
    // fails too, the old value stays.
    uint64_t sz = 0;
    if (file_->Size(&sz) == 0) physSize_ = sz;
    return HrFromErr(e, true);
  }
  physSize_ = std::max(physSize_, off + n);
  return S_OK;
}

// Calls FileWrite, which calls back here; the swap has emptied pending_ by then, so the inner call
// returns at once.
HRESULT CompoundFile::DrainWrites() {
  if (pending_.empty()) return S_OK;
  if (state_ == FileState::Unsure) {
    // Nothing more is written through this handle.
    pending_.clear();
    return STG_E_WRITEFAULT;
  }
  // Out of the buffer while it is written (FileWrite drains first: nothing then).
  std::vector<uint8_t> data;
  data.swap(pending_);
  const HRESULT hr = FileWrite(pendingAt_, data.data(), data.size());
  if (FAILED(hr)) {
    // The bytes go back to wait for another attempt. FileWrite may have set physSize_ to the
    // file's real length, so it is raised again to cover them.
    data.swap(pending_);
    physSize_ = std::max(physSize_, pendingAt_ + pending_.size());
    return hr;
  }
  data.clear();
  data.swap(pending_);  // the buffer's room serves the next writes
  return S_OK;
}

// For callers that cannot pass a failure on, such as the destructor and Shut: afterwards nothing
// waits, whether or not the bytes reached the file.
void CompoundFile::DrainOrDropWrites() {
  DrainWrites();
  pending_.clear();
}

// Joins a write to the waiting run only if it starts exactly where that run ends: with 512 bytes
// waiting at 4096, a write at 4608 joins and one at 5120 drains the run and starts another. S_OK
// for a gathered write means only that it was taken; an error of the file shows up at a later
// drain.
HRESULT CompoundFile::WriteData(uint64_t off, const void* buf, size_t n) {
  const bool follows = !pending_.empty() && off == pendingAt_ + pending_.size();
  if (!gather_ || n == 0 || n > kGatherLargest) return FileWrite(off, buf, n);
  if (!follows || pending_.size() + n > kGatherBytes) {
    if (HRESULT hr = DrainWrites(); FAILED(hr)) return hr;
    try {
      pending_.reserve(kGatherBytes);
    } catch (const std::bad_alloc&) {
      // Nothing waits after the drain, so without room to gather, the bytes can go straight to the
      // file.
      return FileWrite(off, buf, n);
    }
    pendingAt_ = off;
  }
  const auto* p = static_cast<const uint8_t*>(buf);
  pending_.insert(pending_.end(), p, p + n);  // within the room reserved: no allocation
  // Waiting bytes count as part of the file; WriteUnits and ZeroTail would otherwise take their
  // range for one past the end and leave out zeros that are needed.
  physSize_ = std::max(physSize_, off + n);
  return S_OK;
}

// For a mini unit the chain of entry 0 must already be in chains_ and reach that unit; FindChain
// loads it ahead of a small stream's own chain. With 64-byte mini sectors in 512-byte sectors,
// unit 19 lies in root[2], 3 * 64 = 192 bytes in.
uint64_t CompoundFile::UnitOffset(bool mini, uint32_t unit) const {
  if (!mini) return SectorOffset(unit);
  const uint32_t per = sectorSize_ / kMiniSectorSize;
  const std::vector<uint32_t>& root = chains_.at(0).entries();
  return SectorOffset(root[unit / per]) + static_cast<uint64_t>(unit % per) * kMiniSectorSize;
}

// Flags the directory sector that holds the entry, counted by position in the directory's chain:
// with 32 entries to a sector, entry 70 flags sector 2.
void CompoundFile::TouchEntry(uint32_t sid) {
  size_t k = sid / (sectorSize_ / kDirEntrySize);
  if (k < dirDirty_.size()) dirDirty_[k] = 1;
  MarkChanged();
}

// Appends to the list, all or nothing: when the file is full, the sectors taken by this call are
// freed and the list gets its old length back. Each sector is claimed as a chain of its own until
// LinkChain joins them.
HRESULT CompoundFile::AllocSectors(uint32_t count, std::vector<uint32_t>* out) {
  size_t first = out->size();
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t s;
    if (!fat_.TakeReusable(&s)) {
      s = fat_.highWater();
      if (version_ == 4 && s == kRangeLockSectorV4) {
        fat_.Claim(s, kEndOfChain);  // the range-lock sector: never part of a chain
        ++s;
      }
      // Version 3 is bounded by the byte where the new sector would end, version 4 by the sector
      // number alone.
      bool full = version_ == 3 ? SectorOffset(s) + sectorSize_ > kMaxFileSizeV3 : s >= kMaxRegSect;
      if (full) {
        FreeUnits(false, *out, first);
        out->resize(first);
        return STG_E_MEDIUMFULL;
      }
    }
    fat_.Claim(s, kEndOfChain);
    out->push_back(s);
    // A file that reaches past the range-lock sector keeps it reserved.
    if (version_ == 4 && s > kRangeLockSectorV4 && fat_.Get(kRangeLockSectorV4) == kFreeSect)
      fat_.Mark(kRangeLockSectorV4, kEndOfChain);
  }
  MarkChanged();
  return S_OK;
}

// The given value replaces the end-of-chain mark that AllocSectors leaves, for a sector whose
// table entry must say something else.
HRESULT CompoundFile::AllocSector(uint32_t value, uint32_t* out) {
  std::vector<uint32_t> one;
  HRESULT hr = AllocSectors(1, &one);
  if (FAILED(hr)) return hr;
  fat_.Set(one[0], value);
  *out = one[0];
  return S_OK;
}

HRESULT CompoundFile::AllocUnits(bool mini, uint32_t count, std::vector<uint32_t>* out) {
  // All memory first, so that a request too large for it fails before anything
  // has changed.
  try {
    out->reserve(out->size() + count);
    Table(mini).ReserveFor(count);
    // New mini sectors may lengthen the mini stream, which takes entries in the regular table as
    // well; the extra one covers the rounded-down division.
    if (mini) fat_.ReserveFor(count / (sectorSize_ / kMiniSectorSize) + 1);
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  if (!mini) return AllocSectors(count, out);
  std::vector<uint32_t>* root = nullptr;
  HRESULT hr = GetChain(0, &root);
  if (FAILED(hr)) return hr;
  const uint32_t per = sectorSize_ / kMiniSectorSize;
  size_t first = out->size();
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t u;
    // Freed mini sectors are used first. Otherwise the next number is taken, and the mini stream
    // grows if it does not reach that far: with 8 mini sectors to a sector and 2 sectors, unit 17
    // needs 17 / 8 + 1 = 3. That growth comes back to AllocUnits with mini false, so it nests no
    // deeper.
    if (!miniFat_.TakeReusable(&u)) {
      u = miniFat_.highWater();
      if (u >= kMaxRegSect) hr = STG_E_MEDIUMFULL;
      else if (u >= root->size() * per) hr = GrowChain(false, 0, *root, u / per + 1);
      if (FAILED(hr)) {
        // Only the mini sectors are given back; sectors already added to the mini stream stay in
        // it for later use.
        FreeUnits(true, *out, first);
        out->resize(first);
        return hr;
      }
    }
    // The mini stream's size covers every unit of its sectors (the mini FAT does
    // too, from the next commit on).
    uint64_t rootSize = static_cast<uint64_t>(root->size()) * sectorSize_;
    if (dir_[0].size != rootSize) {
      dir_[0].size = rootSize;
      TouchEntry(0);
    }
    miniFat_.Claim(u, kEndOfChain);
    out->push_back(u);
  }
  MarkChanged();
  return S_OK;
}

// The units before index from are already linked, but the last of them must now point to the first
// new one. For units 5, 6, 9 and from 1 this sets 5 to 6, 6 to 9 and 9 to the end mark.
void CompoundFile::LinkChain(bool mini, const std::vector<uint32_t>& units, size_t from) {
  AllocTable& t = Table(mini);
  for (size_t i = std::max<size_t>(from, 1); i < units.size(); ++i) t.Set(units[i - 1], units[i]);
  if (!units.empty() && units.size() > from) t.Set(units.back(), kEndOfChain);
}

// Changes the table only. The caller must also shorten or drop its list and, if part of the chain
// remains, mark the new last unit as its end, as ShrinkChain does.
void CompoundFile::FreeUnits(bool mini, const std::vector<uint32_t>& units, size_t from) {
  AllocTable& t = Table(mini);
  for (size_t i = from; i < units.size(); ++i) t.Free(units[i]);
  if (from < units.size()) MarkChanged();
}

// A cheap test of a chain from the cache against the entry: length, first unit, and last unit
// within bounds; the links between are not compared. Entry 0 counts as regular whatever its size,
// since it is the mini stream itself.
bool CompoundFile::ChainFits(uint32_t sid, const std::vector<uint32_t>& units) const {
  const DirEntry& e = Entry(sid);
  const bool mini = sid != 0 && e.size < kMiniStreamCutoff;
  if (units.size() != Units(e.size, UnitSize(mini))) return false;
  if (units.empty()) return true;
  const uint64_t limit = mini ? miniFat_.size() : SectorsInFile();
  return units[0] == e.start && units.back() < limit;
}

// Looks in this handle's chains_, then in the cache entry, and walks the table only if neither
// serves. A walk that fails stores nothing, so the next call tries again.
HRESULT CompoundFile::FindChain(uint32_t sid, CowVector<uint32_t>** chain) {
  const DirEntry& e = Entry(sid);
  const bool mini = sid != 0 && e.size < kMiniStreamCutoff;
  // The mini stream's chain comes first: reads and writes of a small stream go
  // through it.
  const std::vector<uint32_t>* root = nullptr;
  if (mini) {
    HRESULT hr = ReadChain(0, &root);
    if (FAILED(hr)) return hr;
  }
  auto it = chains_.find(sid);
  if (it != chains_.end()) {
    *chain = &it->second;
    return S_OK;
  }
  CowVector<uint32_t> units;
  // A writer takes the chain out of the cache entry: it may change it, and the
  // entry then no longer holds what the file does once this handle commits.
  bool have = kept_ && (writable() ? kept_->Take(sid, &units) : kept_->Find(sid, &units)) &&
              ChainFits(sid, units.entries());
  if (!have) {
    std::vector<uint32_t> walked;
    bool ok;
    if (!mini) {
      ok = fat_.Walk(e.start, Units(e.size, sectorSize_), SectorsInFile(), &walked);
    } else {
      // A small stream may use only mini sectors that the mini stream really has room for;
      // UnitOffset would index past the root chain otherwise.
      uint64_t capacity = static_cast<uint64_t>(root->size()) * (sectorSize_ / kMiniSectorSize);
      ok = miniFat_.Walk(e.start, Units(e.size, kMiniSectorSize),
                         static_cast<uint32_t>(std::min<uint64_t>(capacity, kMaxRegSect)), &walked);
    }
    if (!ok) return STG_E_DOCFILECORRUPT;
    units = CowVector<uint32_t>(std::move(walked));
  }
  // What a writer mends in its tables before it changes anything: a chain that ends
  // in a unit marked free (the unit is in use all the same), and mini FAT entries
  // past the end of the mini stream (they belong to no stream).
  const bool endsFree = !units.empty() && Table(mini).Get(units.entries().back()) == kFreeSect;
  // Mini sectors that entry 0's chain can hold: 3 sectors of 8 give 24, so a table in use up to 30
  // is clamped to 24 by a writer. For other entries the value is not used.
  const uint64_t capacity = static_cast<uint64_t>(units.size()) * (sectorSize_ / kMiniSectorSize);
  const bool pastMini = sid == 0 && miniFat_.highWater() > capacity;
  if (writable()) {
    if (endsFree) Table(mini).Mark(units.entries().back(), kEndOfChain);
    if (pastMini) miniFat_.Clamp(static_cast<uint32_t>(capacity));
  } else if (!have && kept_ && !endsFree && !pastMini) {
    // Later opens of the same state need not walk it again (a writer among them
    // would not see what it has to mend).
    kept_->Keep(sid, units);
  }
  *chain = &chains_.emplace(sid, std::move(units)).first->second;
  return S_OK;
}

// For callers that may change the chain; code that only reads goes through ReadChain, so that a
// list shared with the cache need not be made the handle's own.
HRESULT CompoundFile::GetChain(uint32_t sid, std::vector<uint32_t>** chain) {
  CowVector<uint32_t>* held = nullptr;
  HRESULT hr = FindChain(sid, &held);
  if (FAILED(hr)) return hr;
  *chain = &held->Own();
  return S_OK;
}

HRESULT CompoundFile::ReadChain(uint32_t sid, const std::vector<uint32_t>** chain) {
  // A handle that only reads shares the chain with the cache entry it came from.
  CowVector<uint32_t>* held = nullptr;
  HRESULT hr = FindChain(sid, &held);
  if (FAILED(hr)) return hr;
  *chain = &held->entries();
  return S_OK;
}

// Wanted for its result alone: a chain that does not walk to the entry's size is reported here,
// before any data is read. A good one stays in chains_ for the calls that follow.
HRESULT CompoundFile::CheckStream(uint32_t sid) {
  std::vector<uint32_t>* chain = nullptr;
  return GetChain(sid, &chain);
}

// On failure the chain and the entry are as before. Room in the list is reserved before units are
// claimed, so the insert below cannot run out of memory and strand them.
HRESULT CompoundFile::GrowChain(bool mini, uint32_t sid, std::vector<uint32_t>& chain,
                                uint64_t units) {
  if (units <= chain.size()) return S_OK;
  // Also keeps the count within 32 bits for the cast in the AllocUnits call.
  if (units - chain.size() > kMaxRegSect) return STG_E_MEDIUMFULL;
  size_t old = chain.size();
  try {
    // Geometric, but by half: the chains of a long recording stay with the file's
    // state between flushes.
    if (units > chain.capacity())
      chain.reserve(std::max(static_cast<size_t>(units), chain.capacity() + chain.capacity() / 2));
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  std::vector<uint32_t> fresh;
  HRESULT hr = AllocUnits(mini, static_cast<uint32_t>(units - old), &fresh);
  if (FAILED(hr)) return hr;
  chain.insert(chain.end(), fresh.begin(), fresh.end());
  LinkChain(mini, chain, old);
  // An empty stream had no first unit, so its entry must now name one.
  if (old == 0) {
    dir_[sid].start = chain[0];
    TouchEntry(sid);
  }
  return S_OK;
}

// Serves both for cutting a stream and for undoing GrowChain after a failed write. The entry's
// size is left to the caller.
void CompoundFile::ShrinkChain(bool mini, uint32_t sid, std::vector<uint32_t>& chain,
                               uint64_t units) {
  if (units >= chain.size()) return;
  FreeUnits(mini, chain, static_cast<size_t>(units));
  chain.resize(static_cast<size_t>(units));
  if (chain.empty()) {
    dir_[sid].start = kEndOfChain;
    TouchEntry(sid);
  } else {
    Table(mini).Set(chain.back(), kEndOfChain);
  }
}

// Joins units that lie next to each other in the file into one read: sectors 5, 6, 9 take two
// reads, not three. Only the first unit can start at an offset other than 0.
HRESULT CompoundFile::ReadUnits(bool mini, const std::vector<uint32_t>& chain, uint64_t pos,
                                uint8_t* buf, uint64_t n) {
  const uint32_t u = UnitSize(mini);
  size_t i = static_cast<size_t>(pos / u);
  uint32_t off = static_cast<uint32_t>(pos % u);
  uint64_t runOff = 0, runLen = 0;
  uint8_t* runBuf = buf;
  while (n > 0) {
    // The chain ends before the bytes asked for do.
    if (i >= chain.size()) return STG_E_DOCFILECORRUPT;
    uint64_t take = std::min<uint64_t>(u - off, n);
    uint64_t fo = UnitOffset(mini, chain[i]) + off;
    if (runLen > 0 && fo == runOff + runLen) {
      runLen += take;
    } else {
      if (runLen > 0) {
        HRESULT hr = FileRead(runOff, runBuf, static_cast<size_t>(runLen));
        if (FAILED(hr)) return hr;
        runBuf += runLen;
      }
      runOff = fo;
      runLen = take;
    }
    n -= take;
    ++i;
    off = 0;
  }
  if (runLen > 0) return FileRead(runOff, runBuf, static_cast<size_t>(runLen));
  return S_OK;
}

// A null buf writes zeros. The chain must already cover the range. A failure midway leaves the
// chain usable, because each replaced unit is linked in before the next is touched, but units
// before the failure may hold new bytes.
HRESULT CompoundFile::WriteUnits(bool mini, uint32_t sid, std::vector<uint32_t>& chain,
                                 uint64_t pos, const uint8_t* buf, uint64_t n) {
  const uint32_t u = UnitSize(mini);
  AllocTable& table = Table(mini);
  size_t i = static_cast<size_t>(pos / u);
  uint32_t off = static_cast<uint32_t>(pos % u);
  uint64_t runOff = 0, runLen = 0;
  const uint8_t* runBuf = buf;
  auto flush = [&]() -> HRESULT {
    if (runLen == 0) return S_OK;
    HRESULT hr = S_OK;
    if (runBuf != nullptr) {
      hr = WriteData(runOff, runBuf, static_cast<size_t>(runLen));
    } else {
      for (uint64_t done = 0; done < runLen && SUCCEEDED(hr); done += kZeroChunk)
        hr = WriteData(runOff + done, Zeros(),
                       static_cast<size_t>(std::min<uint64_t>(kZeroChunk, runLen - done)));
    }
    runLen = 0;
    return hr;
  };
  std::vector<uint8_t> tmp;
  while (n > 0) {
    if (i >= chain.size()) return STG_E_DOCFILECORRUPT;
    uint64_t take = std::min<uint64_t>(u - off, n);
    uint32_t unit = chain[i];
    // The open run is flushed first, since this unit's bytes are written from tmp and cannot be
    // part of it.
    if (table.IsPinned(unit)) {
      // Committed data: the new bytes go to a fresh unit.
      HRESULT hr = flush();
      if (FAILED(hr)) return hr;
      std::vector<uint32_t> fresh;
      hr = AllocUnits(mini, 1, &fresh);
      if (FAILED(hr)) return hr;
      tmp.resize(u);
      // A partial change needs the rest of the old unit copied along; a unit that is overwritten
      // whole is not read.
      if (take < u) hr = FileRead(UnitOffset(mini, unit), tmp.data(), u);
      if (SUCCEEDED(hr)) {
        if (buf != nullptr) std::memcpy(tmp.data() + off, buf, static_cast<size_t>(take));
        else std::memset(tmp.data() + off, 0, static_cast<size_t>(take));
        hr = WriteData(UnitOffset(mini, fresh[0]), tmp.data(), u);
      }
      if (FAILED(hr)) {
        // The old unit is still linked in the chain at this point, so only the copy has to go.
        FreeUnits(mini, fresh, 0);
        return hr;
      }
      // The copy takes over the old unit's successor, then its predecessor or the entry is pointed
      // at it; the old unit is freed last, once nothing in the chain leads to it.
      table.Set(fresh[0], i + 1 < chain.size() ? chain[i + 1] : kEndOfChain);
      if (i == 0) {
        dir_[sid].start = fresh[0];
        TouchEntry(sid);
      } else {
        table.Set(chain[i - 1], fresh[0]);
      }
      table.Free(unit);
      chain[i] = fresh[0];
    } else {
      uint64_t fo = UnitOffset(mini, unit) + off;
      if (buf == nullptr && fo >= physSize_ && runLen == 0) {
        // Past the end of the file: reads as zeros already.
      } else if (runLen > 0 && fo == runOff + runLen) {
        runLen += take;
      } else {
        HRESULT hr = flush();
        if (FAILED(hr)) return hr;
        runOff = fo;
        runLen = take;
        runBuf = buf;
      }
    }
    if (buf != nullptr) buf += take;
    n -= take;
    ++i;
    off = 0;
  }
  return flush();
}

// Clears what an earlier user of the last unit may have left after the stream's end: size 100 in
// units of 64 uses 36 bytes of it and zeros 28. It writes in place without asking IsPinned, so it
// is meant for a last unit that was just allocated.
HRESULT CompoundFile::ZeroTail(bool mini, const std::vector<uint32_t>& chain, uint64_t size) {
  const uint32_t u = UnitSize(mini);
  const auto used = static_cast<uint32_t>(size % u);
  if (chain.empty() || used == 0) return S_OK;
  uint64_t off = UnitOffset(mini, chain.back()) + used;
  if (off >= physSize_) return S_OK;  // reads as zeros already
  return WriteData(off, Zeros(), u - used);
}

// Reading at or past the end succeeds with 0 bytes, and a range that crosses the end is cut there.
// On failure the count stays 0, even if part of the buffer was filled.
HRESULT CompoundFile::ReadAt(uint32_t sid, uint64_t pos, void* buf, uint32_t n, uint32_t* got) {
  *got = 0;
  const DirEntry& e = Entry(sid);
  if (pos >= e.size || n == 0) return S_OK;
  uint64_t take = std::min<uint64_t>(n, e.size - pos);
  const std::vector<uint32_t>* chain = nullptr;
  HRESULT hr = ReadChain(sid, &chain);
  if (FAILED(hr)) return hr;
  hr = ReadUnits(e.size < kMiniStreamCutoff, *chain, pos, static_cast<uint8_t*>(buf), take);
  if (FAILED(hr)) return hr;
  *got = static_cast<uint32_t>(take);
  return S_OK;
}

// Builds the stream anew in the other kind of unit: the first keep bytes, zeros up to pos, then n
// bytes from buf. With a cutoff of 4096, writing 200 bytes at 4050 to a stream of 4000 keeps 4000,
// zeros 50 and ends at 4250.
HRESULT CompoundFile::Relocate(uint32_t sid, uint64_t newSize, uint64_t keep, uint64_t pos,
                               const uint8_t* buf, uint32_t n) {
  DirEntry& e = dir_[sid];
  bool oldMini = e.size < kMiniStreamCutoff;
  bool newMini = newSize < kMiniStreamCutoff;
  std::vector<uint32_t>* oldChain = nullptr;
  HRESULT hr = GetChain(sid, &oldChain);
  if (FAILED(hr)) return hr;
  // Stays small: keep is no more than the smaller of the two sizes, and that one is below
  // kMiniStreamCutoff.
  std::vector<uint8_t> kept(static_cast<size_t>(keep));
  hr = ReadUnits(oldMini, *oldChain, 0, kept.data(), keep);
  if (FAILED(hr)) return hr;
  std::vector<uint32_t> fresh;
  uint64_t units = Units(newSize, UnitSize(newMini));
  if (units > kMaxRegSect) return STG_E_MEDIUMFULL;
  hr = AllocUnits(newMini, static_cast<uint32_t>(units), &fresh);
  if (FAILED(hr)) return hr;
  LinkChain(newMini, fresh, 0);
  hr = WriteUnits(newMini, sid, fresh, 0, kept.data(), keep);
  if (SUCCEEDED(hr) && pos > keep) hr = WriteUnits(newMini, sid, fresh, keep, nullptr, pos - keep);
  if (SUCCEEDED(hr) && n > 0) hr = WriteUnits(newMini, sid, fresh, pos, buf, n);
  if (SUCCEEDED(hr)) hr = ZeroTail(newMini, fresh, newSize);
  if (FAILED(hr)) {
    FreeUnits(newMini, fresh, 0);
    return hr;
  }
  // The old units go only after the new ones are fully written; until here a failure leaves the
  // stream on its old chain.
  FreeUnits(oldMini, *oldChain, 0);
  *oldChain = std::move(fresh);
  e.start = oldChain->empty() ? kEndOfChain : (*oldChain)[0];
  e.size = newSize;
  TouchEntry(sid);
  return S_OK;
}

// A write of 0 bytes does nothing, even past the end: it does not lengthen the stream.
HRESULT CompoundFile::WriteAt(uint32_t sid, uint64_t pos, const void* data, uint32_t n) {
  if (n == 0) return S_OK;
  // Leaves room for pos + n without wrapping.
  if (pos > (uint64_t{1} << 62)) return STG_E_MEDIUMFULL;
  const auto* buf = static_cast<const uint8_t*>(data);
  DirEntry& e = dir_[sid];
  const uint64_t size = e.size;
  const uint64_t newSize = std::max<uint64_t>(size, pos + n);
  const bool mini = size < kMiniStreamCutoff;
  if (mini != (newSize < kMiniStreamCutoff)) return Relocate(sid, newSize, size, pos, buf, n);
  std::vector<uint32_t>* chain = nullptr;
  HRESULT hr = GetChain(sid, &chain);
  if (FAILED(hr)) return hr;
  const size_t oldUnits = chain->size();
  hr = GrowChain(mini, sid, *chain, Units(newSize, UnitSize(mini)));
  // The gap between the old end and pos must read as zeros, including the rest of the old last
  // unit, which may hold bytes from before a cut.
  if (SUCCEEDED(hr) && pos > size) hr = WriteUnits(mini, sid, *chain, size, nullptr, pos - size);
  if (SUCCEEDED(hr)) hr = WriteUnits(mini, sid, *chain, pos, buf, n);
  if (SUCCEEDED(hr) && chain->size() > oldUnits) hr = ZeroTail(mini, *chain, newSize);
  if (FAILED(hr)) {
    // Takes back the added units; the size is unchanged, but bytes inside the old size may already
    // be overwritten.
    ShrinkChain(mini, sid, *chain, oldUnits);
    return hr;
  }
  if (newSize != size) {
    e.size = newSize;
    TouchEntry(sid);
  }
  // Needed even if the size is the same: overwriting unpinned units touches neither a table nor
  // the entry.
  MarkChanged();
  return S_OK;
}

// Growing writes zeros from the old end on. Shrinking frees whole units and leaves the cut bytes
// in the last one, which is sound only because any later growth zeros from the size recorded here.
HRESULT CompoundFile::SetStreamSize(uint32_t sid, uint64_t newSize) {
  DirEntry& e = dir_[sid];
  const uint64_t size = e.size;
  if (newSize == size) return S_OK;
  if (newSize > (uint64_t{1} << 62)) return STG_E_MEDIUMFULL;
  const bool mini = size < kMiniStreamCutoff;
  if (mini != (newSize < kMiniStreamCutoff))
    return Relocate(sid, newSize, std::min(size, newSize), newSize, nullptr, 0);
  std::vector<uint32_t>* chain = nullptr;
  HRESULT hr = GetChain(sid, &chain);
  if (FAILED(hr)) return hr;
  if (newSize > size) {
    const size_t oldUnits = chain->size();
    hr = GrowChain(mini, sid, *chain, Units(newSize, UnitSize(mini)));
    if (SUCCEEDED(hr)) hr = WriteUnits(mini, sid, *chain, size, nullptr, newSize - size);
    if (SUCCEEDED(hr) && chain->size() > oldUnits) hr = ZeroTail(mini, *chain, newSize);
    if (FAILED(hr)) {
      ShrinkChain(mini, sid, *chain, oldUnits);
      return hr;
    }
  } else {
    ShrinkChain(mini, sid, *chain, Units(newSize, UnitSize(mini)));
  }
  e.size = newSize;
  TouchEntry(sid);
  return S_OK;
}

void CompoundFile::FreeStreamData(uint32_t sid) {
  std::vector<uint32_t>* chain = nullptr;
  // A damaged chain is left alone rather than freeing sectors it may share.
  if (SUCCEEDED(GetChain(sid, &chain))) FreeUnits(dir_[sid].size < kMiniStreamCutoff, *chain, 0);
  // Forgotten in either case, so that a new stream given the same entry does not find the old
  // list. The entry's own start and size are left to the caller.
  chains_.erase(sid);
}

}  // namespace kovard::storage
