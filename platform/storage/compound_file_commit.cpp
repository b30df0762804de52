// The atomic commit: changed directory, mini FAT, FAT and DIFAT sectors move to
// sectors the committed state does not use, everything is written, and the header
// (written last, with a sync before and after when durability is on) switches the
// file from the last commit to this one.
#include <algorithm>
#include <new>

#include "platform/storage/compound_file.h"
#include "platform/storage/parsed_cache.h"

namespace kovard::storage {

HRESULT CompoundFile::RelocateChainSector(std::vector<uint32_t>& chain, size_t i, uint32_t* head) {
  uint32_t old = chain[i];
  uint32_t s;
  HRESULT hr = AllocSector(fat_.Get(old), &s);
  if (FAILED(hr)) return hr;
  if (i == 0) *head = s;
  else fat_.Set(chain[i - 1], s);
  fat_.Free(old);
  chain[i] = s;
  return S_OK;
}

namespace {

// Appends a sector to a table chain (directory or mini FAT).
HRESULT AppendChainSector(AllocTable& fat, std::vector<uint32_t>& chain, uint32_t* head,
                          uint32_t s) {
  if (chain.empty()) *head = s;
  else fat.Set(chain.back(), s);
  fat.Set(s, kEndOfChain);
  chain.push_back(s);
  return S_OK;
}

}  // namespace

HRESULT CompoundFile::PrepareCommit() {
  HRESULT hr;
  const uint32_t eps = sectorSize_ / 4;
  // The mini FAT covers every mini sector of the mini stream.
  uint64_t miniUnits = miniFat_.highWater();
  if (auto it = chains_.find(0); it != chains_.end())
    miniUnits = std::max<uint64_t>(miniUnits, it->second.size() * (sectorSize_ / kMiniSectorSize));
  size_t needMini = static_cast<size_t>((miniUnits + eps - 1) / eps);
  miniFat_.Reserve(needMini * eps);
  while (miniFatChain_.size() < needMini) {
    uint32_t s;
    hr = AllocSector(kEndOfChain, &s);
    if (FAILED(hr)) return hr;
    AppendChainSector(fat_, miniFatChain_, &firstMiniFatSector_, s);
    miniFat_.SetSectorDirty(miniFatChain_.size() - 1, true);
  }
  // The directory chain holds every entry.
  const size_t needDir = dir_.size() / (sectorSize_ / kDirEntrySize);
  dirDirty_.resize(needDir, 1);
  while (dirChain_.size() < needDir) {
    uint32_t s;
    hr = AllocSector(kEndOfChain, &s);
    if (FAILED(hr)) return hr;
    AppendChainSector(fat_, dirChain_, &firstDirSector_, s);
    dirDirty_[dirChain_.size() - 1] = 1;
  }
  for (size_t i = 0; i < dirChain_.size(); ++i) {
    if (dirDirty_[i] != 0 && fat_.IsPinned(dirChain_[i])) {
      hr = RelocateChainSector(dirChain_, i, &firstDirSector_);
      if (FAILED(hr)) return hr;
    }
  }
  for (size_t k = 0; k < miniFatChain_.size(); ++k) {
    if (miniFat_.SectorDirty(k) && fat_.IsPinned(miniFatChain_[k])) {
      hr = RelocateChainSector(miniFatChain_, k, &firstMiniFatSector_);
      if (FAILED(hr)) return hr;
    }
  }
  // FAT and DIFAT: sectors are added and moved until nothing changes any more.
  const uint32_t perDifat = eps - 1;
  auto difatOf = [&](size_t fatIndex) { return (fatIndex - kHeaderDifatSlots) / perDifat; };
  for (bool moved = true; moved;) {
    moved = false;
    // A file that no longer reaches past the range-lock sector lets it go, so
    // that the file can shrink below 2 GiB.
    if (version_ == 4 && fat_.highWater() > kRangeLockSectorV4 &&
        fat_.Get(kRangeLockSectorV4) == kEndOfChain) {
      uint32_t top = fat_.highWater();
      while (top > kRangeLockSectorV4 + 1 && fat_.Get(top - 1) == kFreeSect) --top;
      if (top == kRangeLockSectorV4 + 1) {
        fat_.Free(kRangeLockSectorV4);
        moved = true;
      }
    }
    size_t firstNew = fatSectors_.size();
    while (static_cast<uint64_t>(fatSectors_.size()) * eps < fat_.highWater()) {
      uint32_t s;
      hr = AllocSector(kFatSect, &s);
      if (FAILED(hr)) return hr;
      fatSectors_.push_back(s);
      fat_.Reserve(fatSectors_.size() * eps);
      fat_.SetSectorDirty(fatSectors_.size() - 1, true);
      moved = true;
    }
    size_t n = fatSectors_.size();
    size_t needDifat =
        n > kHeaderDifatSlots ? (n - kHeaderDifatSlots + perDifat - 1) / perDifat : 0;
    while (difatSectors_.size() < needDifat) {
      uint32_t s;
      hr = AllocSector(kDifSect, &s);
      if (FAILED(hr)) return hr;
      difatSectors_.push_back(s);
      difatDirty_.push_back(1);
      if (difatSectors_.size() > 1) difatDirty_[difatSectors_.size() - 2] = 1;
      moved = true;
    }
    for (size_t k = std::max<size_t>(firstNew, kHeaderDifatSlots); k < n; ++k)
      difatDirty_[difatOf(k)] = 1;
    for (size_t k = 0; k < fatSectors_.size(); ++k) {
      if (fat_.SectorDirty(k) && fat_.IsPinned(fatSectors_[k])) {
        uint32_t s;
        hr = AllocSector(kFatSect, &s);
        if (FAILED(hr)) return hr;
        fat_.Free(fatSectors_[k]);
        fatSectors_[k] = s;
        if (k >= kHeaderDifatSlots) difatDirty_[difatOf(k)] = 1;
        moved = true;
      }
    }
    for (size_t j = 0; j < difatSectors_.size(); ++j) {
      if (difatDirty_[j] != 0 && fat_.IsPinned(difatSectors_[j])) {
        uint32_t s;
        hr = AllocSector(kDifSect, &s);
        if (FAILED(hr)) return hr;
        fat_.Free(difatSectors_[j]);
        difatSectors_[j] = s;
        if (j > 0) difatDirty_[j - 1] = 1;
        moved = true;
      }
    }
  }
  return S_OK;
}

HRESULT CompoundFile::WriteTables() {
  std::vector<uint8_t> buf(sectorSize_);
  const uint32_t perDir = sectorSize_ / kDirEntrySize;
  const uint32_t eps = sectorSize_ / 4;
  HRESULT hr;
  for (size_t i = 0; i < dirChain_.size(); ++i) {
    if (dirDirty_[i] == 0) continue;
    for (uint32_t k = 0; k < perDir; ++k)
      dir_[i * perDir + k].Serialize(buf.data() + k * kDirEntrySize);
    hr = FileWrite(SectorOffset(dirChain_[i]), buf.data(), sectorSize_);
    if (FAILED(hr)) return hr;
    dirDirty_[i] = 0;
  }
  auto writeTable = [&](AllocTable& t, const std::vector<uint32_t>& where) -> HRESULT {
    for (size_t k = 0; k < where.size(); ++k) {
      if (!t.SectorDirty(k)) continue;
      for (uint32_t j = 0; j < eps; ++j)
        Put32(buf.data() + 4 * j, t.Get(static_cast<uint32_t>(k * eps + j)));
      HRESULT r = FileWrite(SectorOffset(where[k]), buf.data(), sectorSize_);
      if (FAILED(r)) return r;
      t.SetSectorDirty(k, false);
    }
    return S_OK;
  };
  hr = writeTable(miniFat_, miniFatChain_);
  if (FAILED(hr)) return hr;
  hr = writeTable(fat_, fatSectors_);
  if (FAILED(hr)) return hr;
  for (size_t j = 0; j < difatSectors_.size(); ++j) {
    if (difatDirty_[j] == 0) continue;
    for (uint32_t t = 0; t < eps - 1; ++t) {
      size_t k = kHeaderDifatSlots + j * (eps - 1) + t;
      Put32(buf.data() + 4 * t, k < fatSectors_.size() ? fatSectors_[k] : kFreeSect);
    }
    Put32(buf.data() + 4 * (eps - 1),
          j + 1 < difatSectors_.size() ? difatSectors_[j + 1] : kEndOfChain);
    hr = FileWrite(SectorOffset(difatSectors_[j]), buf.data(), sectorSize_);
    if (FAILED(hr)) return hr;
    difatDirty_[j] = 0;
  }
  return S_OK;
}

void CompoundFile::BuildHeader(Header* h) const {
  h->majorVersion = version_;
  h->sectorShift = version_ == 3 ? 9 : 12;
  h->numDirSectors = version_ == 3 ? 0 : static_cast<uint32_t>(dirChain_.size());
  h->numFatSectors = static_cast<uint32_t>(fatSectors_.size());
  h->firstDirSector = firstDirSector_;
  h->firstMiniFatSector = miniFatChain_.empty() ? kEndOfChain : firstMiniFatSector_;
  h->numMiniFatSectors = static_cast<uint32_t>(miniFatChain_.size());
  h->firstDifatSector = difatSectors_.empty() ? kEndOfChain : difatSectors_[0];
  h->numDifatSectors = static_cast<uint32_t>(difatSectors_.size());
  for (uint32_t i = 0; i < kHeaderDifatSlots; ++i)
    h->difat[i] = i < fatSectors_.size() ? fatSectors_[i] : kFreeSect;
}

HRESULT CompoundFile::Commit() {
  if (state_ == FileState::Closed) return STG_E_REVERTED;
  if (state_ == FileState::Unsure) return STG_E_WRITEFAULT;
  if (!writable_ || !HasChanges()) return S_OK;
  bool keptFreed = false;
  HRESULT hr;
  try {
    hr = WriteCommit(&keptFreed);
  } catch (const std::bad_alloc&) {
    hr = STG_E_INSUFFICIENTMEMORY;
  }
  if (FAILED(hr)) {
    if (state_ != FileState::Unsure) state_ = FileState::CommitFailed;
    return hr;
  }
  state_ = FileState::Clean;
  if (!keptFreed) Compact();
  return S_OK;
}

void CompoundFile::Compact() {
  // Further commits move the tables down into the space just freed and drop FAT
  // sectors that cover nothing but the end of the file; the file then shrinks past
  // them. Should one fail, the first commit stands, and the handle stays Dirty: what
  // the failed one moved is written again by the next commit.
  try {
    for (int pass = 0; pass < 3; ++pass) {
      bool more = MarkTablesAboveFreeSpace();
      more = DropUnusedFatSectors() || more;
      if (!more) break;
      bool keptFreed = false;
      if (FAILED(WriteCommit(&keptFreed))) break;
      state_ = FileState::Clean;
    }
  } catch (const std::bad_alloc&) {
    // As a failed round: the commit made stands.
  }
}

HRESULT CompoundFile::WriteCommit(bool* keptFreed) {
  // The data first: a commit names only data that reached the file.
  if (HRESULT d = DrainWrites(); FAILED(d)) return d;
  HRESULT hr = PrepareCommit();
  if (SUCCEEDED(hr)) hr = WriteTables();
  if (FAILED(hr)) return hr;
  const uint64_t need = SectorOffset(fat_.highWater());
  if (physSize_ < need) {
    fs::Err e = file_->Truncate(need);
    if (e != 0) return HrFromErr(e, true);
    physSize_ = need;
  }
  if (durable_ && file_->Sync() != 0) return STG_E_WRITEFAULT;
  Header h;
  BuildHeader(&h);
  // The next counter; never 0 (files of other writers have it) and never one that a
  // reader announces (left from 2^32 commits ago): its snapshot would look current.
  h.transactionSignature = commitCount_;
  for (int tries = 0; tries < 64; ++tries) {
    if (++h.transactionSignature == 0) ++h.transactionSignature;
    if (!locks_.Announced(*file_, h.transactionSignature)) break;
  }
  std::array<uint8_t, kHeaderFieldsSize> raw{};
  h.Serialize(raw.data());
  ForgetParsed();
  locks_.BeginSwitch(*file_);
  hr = FileWrite(0, raw.data(), raw.size());
  if (SUCCEEDED(hr) && durable_ && file_->Sync() != 0) hr = STG_E_WRITEFAULT;
  if (FAILED(hr)) {
    // The new header may or may not have reached the disk (a failed write may have
    // put part of it): the previous one goes back, and the file is at the last
    // commit again. The new tables stay where they are, outside the committed state,
    // so that a retry only writes the header again.
    const bool restored = committedHeader_ &&
                          SUCCEEDED(FileWrite(0, committedHeader_->data(), raw.size())) &&
                          (!durable_ || file_->Sync() == 0);
    locks_.EndSwitch(*file_);
    if (!restored) {
      // Either state may be on disk. Nothing more may be written through this
      // handle: a change could land on a sector the new state uses, and truncating
      // to the old length could cut it off.
      state_ = FileState::Unsure;
      ++generation_;
      open_.clear();
    }
    return hr;
  }
  locks_.EndSwitch(*file_);
  committedHeader_ = raw;
  commitCount_ = h.transactionSignature;
  // Readers that opened before may still read the sectors this commit freed: those
  // stay out of use (and the file keeps its length) until no snapshot that old is
  // announced. A reader that announces after this look reads this commit's header.
  // The commit is made: memory running out in what follows keeps freed units out of
  // use until a later commit, never a commit reported as failed.
  try {
    const SnapshotFloor floor = locks_.Floor(*file_, commitCount_);
    fat_.CommitDone(commitCount_, floor);
    miniFat_.CommitDone(commitCount_, floor);
    *keptFreed = fat_.Holding() || miniFat_.Holding();
  } catch (const std::bad_alloc&) {
    *keptFreed = true;
  }
  // Free sectors at the end of the file go.
  committedEnd_ = SectorOffset(fat_.TrimTrailingFree());
  if (physSize_ > committedEnd_ && file_->Truncate(committedEnd_) == 0) physSize_ = committedEnd_;
  // This handle's tables are now the file's: the next open of the file (every
  // flush opens it anew) takes them instead of parsing and checking it all again,
  // with what waits for readers.
  RememberParsed(raw.data());
  return S_OK;
}

bool CompoundFile::DropUnusedFatSectors() {
  const uint32_t eps = sectorSize_ / 4;
  const size_t need = std::max<size_t>(1, (fat_.highWater() + eps - 1) / eps);
  if (fatSectors_.size() <= need) return false;
  while (fatSectors_.size() > need) {
    fat_.Free(fatSectors_.back());
    fatSectors_.pop_back();
  }
  const size_t n = fatSectors_.size();
  const size_t needDifat =
      n > kHeaderDifatSlots ? (n - kHeaderDifatSlots + eps - 2) / (eps - 1) : 0;
  while (difatSectors_.size() > needDifat) {
    fat_.Free(difatSectors_.back());
    difatSectors_.pop_back();
    difatDirty_.pop_back();
  }
  if (!difatDirty_.empty()) difatDirty_.back() = 1;  // its slots and its end mark
  MarkChanged();
  return true;
}

bool CompoundFile::MarkTablesAboveFreeSpace() {
  // The top of the file: sectors that are free or hold tables, down to the first
  // data sector. (The tables' sectors, sorted: a look costs nothing that grows with
  // the file.)
  std::vector<uint32_t> tableSectors;
  tableSectors.insert(tableSectors.end(), fatSectors_.begin(), fatSectors_.end());
  tableSectors.insert(tableSectors.end(), difatSectors_.begin(), difatSectors_.end());
  tableSectors.insert(tableSectors.end(), dirChain_.begin(), dirChain_.end());
  tableSectors.insert(tableSectors.end(), miniFatChain_.begin(), miniFatChain_.end());
  // The mini stream moves too: it is small, and any stream may have put it there.
  std::vector<uint32_t>* mini = nullptr;
  if (FAILED(GetChain(0, &mini))) mini = nullptr;
  if (mini != nullptr) tableSectors.insert(tableSectors.end(), mini->begin(), mini->end());
  std::sort(tableSectors.begin(), tableSectors.end());
  uint32_t tables = 0;
  uint32_t zone = 0;
  for (uint32_t s = fat_.highWater(); s-- > 0;) {
    bool free = fat_.Get(s) == kFreeSect;
    if (!free && !std::binary_search(tableSectors.begin(), tableSectors.end(), s)) break;
    ++zone;
    if (!free) ++tables;
  }
  uint32_t below = fat_.highWater() - zone;
  // Worth it when the tables are a small part of that zone: they move to the
  // lowest free sectors, at the latest to the bottom of the zone.
  if (tables == 0 || zone < 2 * tables + 8) return false;
  for (size_t k = 0; k < fatSectors_.size(); ++k)
    if (fatSectors_[k] >= below) fat_.SetSectorDirty(k, true);
  for (size_t j = 0; j < difatSectors_.size(); ++j)
    if (difatSectors_[j] >= below) difatDirty_[j] = 1;
  for (size_t i = 0; i < dirChain_.size(); ++i)
    if (dirChain_[i] >= below) dirDirty_[i] = 1;
  for (size_t k = 0; k < miniFatChain_.size(); ++k)
    if (miniFatChain_[k] >= below) miniFat_.SetSectorDirty(k, true);
  MarkChanged();
  if (mini != nullptr) {
    std::vector<uint8_t> buf(sectorSize_);
    for (size_t i = 0; i < mini->size(); ++i) {
      uint32_t old = (*mini)[i];
      if (old < below) continue;
      uint32_t s;
      if (FAILED(AllocSector(fat_.Get(old), &s))) break;
      if (FAILED(FileRead(SectorOffset(old), buf.data(), sectorSize_)) ||
          FAILED(FileWrite(SectorOffset(s), buf.data(), sectorSize_))) {
        fat_.Free(s);
        break;
      }
      if (i == 0) {
        dir_[0].start = s;
        TouchEntry(0);
      } else {
        fat_.Set((*mini)[i - 1], s);
      }
      fat_.Free(old);
      (*mini)[i] = s;
    }
  }
  return true;
}

}  // namespace kovard::storage
