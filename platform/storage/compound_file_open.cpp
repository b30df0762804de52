// Opening, creating, reverting and closing a compound file; reading and checking
// its tables and directory.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "platform/storage/compound_file.h"
#include "platform/storage/names.h"
#include "platform/storage/parsed_cache.h"

namespace kovard::storage {

HRESULT HrFromErr(fs::Err e, bool writing) {
  switch (e) {
    case 0: return S_OK;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return STG_E_MEDIUMFULL;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return STG_E_ACCESSDENIED;
    case ENOENT: return STG_E_FILENOTFOUND;
    case ENOTDIR: return STG_E_PATHNOTFOUND;
    case EMFILE:
    case ENFILE: return STG_E_TOOMANYOPENFILES;
    case ENOMEM: return STG_E_INSUFFICIENTMEMORY;
    case EAGAIN: return STG_E_LOCKVIOLATION;
    case ENAMETOOLONG: return STG_E_INVALIDNAME;
    case EEXIST: return STG_E_FILEALREADYEXISTS;
    default: return writing ? STG_E_WRITEFAULT : STG_E_READFAULT;
  }
}

HRESULT CompoundFile::Open(const OpenArgs& args, std::shared_ptr<CompoundFile>* out) {
  uint32_t access = args.mode & 3u;
  uint32_t share = args.mode & 0x70u;
  if (access == 3 || share > STGM_SHARE_DENY_NONE) return STG_E_INVALIDFLAG;
  if (args.create && access == STGM_READ) return STG_E_INVALIDFLAG;
  if (args.path.empty()) return STG_E_INVALIDNAME;
  std::shared_ptr<CompoundFile> cf(new CompoundFile());
  cf->vfs_ = args.vfs;
  cf->path_ = args.path;
  cf->mode_ = args.mode;
  cf->writable_ = access != STGM_READ;
  cf->transacted_ = (args.mode & STGM_TRANSACTED) != 0;
  cf->durable_ = args.durable;
  cf->gather_ = args.gatherWrites;
  cf->env_ = args.env != nullptr ? args.env : &DefaultEnv();
  cf->deleteOnRelease_ = (args.mode & STGM_DELETEONRELEASE) != 0;

  if (share == 0) share = STGM_SHARE_DENY_NONE;
  // A reader that denies reading to others needs a handle that may take exclusive
  // locks, which POSIX grants to handles open for writing only; where the file may
  // not be written, it makes do without.
  const bool denyRead = share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_READ;
  bool lockHandle = cf->writable_ || denyRead;
  unsigned flags = fs::kOpenRead | (lockHandle ? fs::kOpenWrite : 0u);
  if (args.create)
    flags |= (args.mode & STGM_CREATE) != 0 ? fs::kOpenCreate : fs::kOpenExclusiveCreate;
  fs::Err e = args.vfs->Open(args.path, flags, &cf->file_);
  if (!cf->writable_ && lockHandle && (e == EACCES || e == EPERM || e == EROFS)) {
    lockHandle = false;
    e = args.vfs->Open(args.path, fs::kOpenRead, &cf->file_);
  }
  if (e == ENOENT) {
    auto slash = args.path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !args.vfs->Exists(args.path.substr(0, slash)))
      return STG_E_PATHNOTFOUND;
    return args.create ? STG_E_PATHNOTFOUND : STG_E_FILENOTFOUND;
  }
  if (e != 0) return HrFromErr(e, false);
  HRESULT hr = cf->locks_.Acquire(*cf->file_, cf->writable_, lockHandle, share);
  if (FAILED(hr)) return hr;
  if (args.create) {
    // The file's commits must drop what the cache may hold of an earlier file at
    // this place (the same inode when an existing file is replaced).
    cf->identified_ = cf->file_->Identify(&cf->identity_) == 0;
    e = cf->file_->Truncate(0);
    if (e != 0) hr = HrFromErr(e, true);
    if (SUCCEEDED(hr)) hr = cf->InitNew(args.majorVersion == 3 ? 3 : 4);
  } else {
    hr = cf->Load();
    if (SUCCEEDED(hr) && cf->writable_ && cf->physSize_ > cf->committedEnd_) {
      // Left over from a writer that did not finish (no reader's snapshot reaches
      // there: Load keeps such a tail otherwise); no other writer can be at work.
      if (cf->file_->Truncate(cf->committedEnd_) == 0) cf->physSize_ = cf->committedEnd_;
    }
  }
  // A failure drops the handle: its destructor releases the file and the locks.
  if (FAILED(hr)) return hr;
  cf->state_ = FileState::Clean;
  *out = std::move(cf);
  return S_OK;
}

const char* FileStateName(FileState s) {
  switch (s) {
    case FileState::Opening: return "Opening";
    case FileState::Clean: return "Clean";
    case FileState::Dirty: return "Dirty";
    case FileState::CommitFailed: return "CommitFailed";
    case FileState::Unsure: return "Unsure";
    case FileState::Closed: return "Closed";
  }
  return "?";
}

CompoundFile::~CompoundFile() {
  if (file_) DrainOrDropWrites();
  if (file_) locks_.Release(*file_);
}

void CompoundFile::ResetState() {
  fat_ = AllocTable();
  miniFat_ = AllocTable();
  fatSectors_.clear();
  difatSectors_.clear();
  difatDirty_.clear();
  dirChain_.clear();
  dirDirty_.clear();
  dir_.clear();
  freeEntries_.clear();
  miniFatChain_.clear();
  unordered_.clear();
  chains_.clear();
  parsed_.reset();
  kept_.reset();
  index_.clear();
  parents_.clear();
  firstDirSector_ = kEndOfChain;
  firstMiniFatSector_ = kEndOfChain;
}

HRESULT CompoundFile::InitNew(uint16_t majorVersion) {
  ResetState();
  version_ = majorVersion;
  sectorSize_ = majorVersion == 3 ? 512u : 4096u;
  physSize_ = 0;
  fat_.Reset({}, sectorSize_ / 4);
  miniFat_.Reset({}, sectorSize_ / 4);
  uint32_t perSector = sectorSize_ / kDirEntrySize;
  dir_.assign(perSector, DirEntry{});
  dir_[0].type = kTypeRoot;
  dir_[0].name = u"Root Entry";
  dirDirty_.assign(1, 1);
  unordered_.assign(perSector, 0);
  for (uint32_t i = perSector; i-- > 1;) freeEntries_.push_back(i);
  MarkChanged();
  // The empty state is the first commit, so that the file is valid from the start.
  return Commit();
}

uint32_t CompoundFile::SectorsInFile() const {
  if (physSize_ <= sectorSize_) return 0;
  uint64_t n = (physSize_ - sectorSize_ + sectorSize_ - 1) / sectorSize_;
  return static_cast<uint32_t>(std::min<uint64_t>(n, kMaxRegSect));
}

HRESULT CompoundFile::FileRead(uint64_t off, void* buf, size_t n) {
  // Data that waits to be written is read from the file once it is there.
  if (!pending_.empty() && off < pendingAt_ + pending_.size() && pendingAt_ < off + n) {
    if (HRESULT hr = DrainWrites(); FAILED(hr)) return hr;
  }
  size_t got = 0;
  fs::Err e = file_->Read(off, buf, n, &got);
  if (e != 0) return e == ENOMEM ? STG_E_INSUFFICIENTMEMORY : STG_E_READFAULT;
  // A reader's file never gets shorter than its snapshot: bytes missing before the
  // length it found are an error, not zeros. Past that length (a last sector
  // written short) they read as zeros.
  if (got < n && !writable_ && off + got < physSize_) return STG_E_READFAULT;
  if (got < n) std::fill(static_cast<uint8_t*>(buf) + got, static_cast<uint8_t*>(buf) + n, 0);
  return S_OK;
}

namespace {

// Reads the given sectors into one buffer, one file read per run of adjacent sectors.
template <class ReadFn>
HRESULT ReadSectorList(const std::vector<uint32_t>& list, uint32_t sectorSize, uint8_t* out,
                       ReadFn read) {
  size_t i = 0;
  while (i < list.size()) {
    size_t j = i + 1;
    while (j < list.size() && list[j] == list[j - 1] + 1) ++j;
    HRESULT hr = read((static_cast<uint64_t>(list[i]) + 1) * sectorSize, out + i * sectorSize,
                      (j - i) * sectorSize);
    if (FAILED(hr)) return hr;
    i = j;
  }
  return S_OK;
}

}  // namespace

HRESULT CompoundFile::ReadHeader(uint8_t* raw, Header* h) {
  // The identity comes before the header: a change after it makes the entry kept
  // below stale, never the other way round.
  identified_ = file_->Identify(&identity_) == 0;
  fs::Err e = identified_ ? 0 : file_->Size(&physSize_);
  if (identified_) physSize_ = identity_.size;
  if (e != 0) return HrFromErr(e, false);
  if (physSize_ < kHeaderFieldsSize) return STG_E_INVALIDHEADER;
  HRESULT hr = FileRead(0, raw, kHeaderFieldsSize);
  if (FAILED(hr)) return hr;
  return ParseHeader(raw, h) == HeaderCheck::Ok ? S_OK : STG_E_INVALIDHEADER;
}

HRESULT CompoundFile::ReadSnapshotHeader(uint8_t* raw, Header* h) {
  // A writer may commit at any moment: the header read names a state only once the
  // snapshot of its counter is announced and a second read finds the same header
  // (a writer that committed in between may already reuse what that state used).
  // A header read while the writer writes it may be torn: the writer holds a byte
  // meanwhile, which is looked at before the first read and after the second.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt >= 3) {
      std::this_thread::sleep_for(std::chrono::microseconds(attempt < 10 ? 100 : 1000));
    }
    const bool switching = locks_.Switching(*file_);
    const HRESULT hr = ReadHeader(raw, h);
    if (hr == STG_E_INVALIDHEADER && physSize_ < kHeaderFieldsSize) return hr;
    if (FAILED(hr) && hr != STG_E_INVALIDHEADER) return hr;
    if (!locks_.Working()) return hr;
    HRESULT announced = locks_.Announce(*file_, Get32(raw + kTransactionSignatureOffset));
    if (FAILED(announced)) return announced;
    uint8_t again[kHeaderFieldsSize];
    const fs::FileIdentity before = identity_;
    fs::FileIdentity after;
    const bool sameFile = !identified_ || (file_->Identify(&after) == 0 && after == before);
    size_t got = 0;
    if (file_->Read(0, again, sizeof again, &got) != 0) return STG_E_READFAULT;
    if (got != sizeof again || std::memcmp(raw, again, sizeof again) != 0 || switching ||
        locks_.Switching(*file_))
      continue;
    if (FAILED(hr)) return hr;  // the same bytes twice: not a torn read
    if (!sameFile) {
      // The file changed since its identity was taken, though not its header: the
      // state is the one announced, but the cache is left out (its key would be
      // stale) and the length is the one now.
      identified_ = false;
      if (file_->Size(&physSize_) != 0) return STG_E_READFAULT;
    }
    return S_OK;
  }
  // A writer that commits without pause, for a whole second of attempts.
  return STG_E_LOCKVIOLATION;
}

HRESULT CompoundFile::Load() {
  ResetState();
  uint8_t raw[kHeaderFieldsSize];
  Header h;
  HRESULT hr = writable_ ? ReadHeader(raw, &h) : ReadSnapshotHeader(raw, &h);
  if (FAILED(hr)) return hr;
  committedHeader_.emplace();
  std::copy(raw, raw + kHeaderFieldsSize, committedHeader_->begin());
  if (identified_) {
    if (std::shared_ptr<const ParsedFile> hit = ParsedCache::Process().Find(identity_, raw)) {
      TakeParsed(*hit);
      if (writable_ && !hit->unitsChecked.load()) {
        hr = CheckNoSharedUnits();
        if (FAILED(hr)) return hr;
        hit->unitsChecked.store(true);
      }
      // A writer takes the tables over: shared with the cache, its first change of
      // each would copy it whole (twice the FAT of a big file in memory). Its commit
      // leaves them for the next open again.
      if (writable_) {
        ForgetParsed();
        HoldForSnapshots(hit->fromCommit);
      } else {
        parsed_ = hit;
      }
      return S_OK;
    }
  }
  hr = Parse(h);
  if (FAILED(hr)) return hr;
  commitCount_ = h.transactionSignature;
  if (writable_) HoldForSnapshots(false);
  if (identified_ && !writable_ && ParsedCache::Cacheable(identity_, commitCount_)) {
    try {
      std::shared_ptr<const ParsedFile> made = MakeParsed(raw);
      ParsedCache::Process().Put(made);
      kept_ = made->chains;
      parsed_ = std::move(made);
    } catch (const std::bad_alloc&) {
      // Not kept: the next open parses again.
    }
  }
  return S_OK;
}

void CompoundFile::HoldForSnapshots(bool known) {
  const SnapshotFloor floor = locks_.Floor(*file_, commitCount_);
  if (known) {
    // The tables come from this process's last commit, with what waits for which
    // snapshots: what the snapshots gone since then kept is free again.
    fat_.ReleaseHeld(floor);
    miniFat_.ReleaseHeld(floor);
    return;
  }
  if (!floor.older) return;
  // Which free sectors and mini sectors the older snapshots use is not known, nor
  // whether the end of the file past the committed state is theirs: all of it waits.
  fat_.HoldFree(commitCount_, SectorsInFile());
  // Mini sectors: those of the mini stream (which never shrinks).
  const uint64_t miniSectors = (dir_[0].size + sectorSize_ - 1) / sectorSize_;
  const uint64_t miniUnits = miniSectors * (sectorSize_ / kMiniSectorSize);
  miniFat_.HoldFree(commitCount_,
                    static_cast<uint32_t>(std::min<uint64_t>(miniUnits, kMaxRegSect)));
  committedEnd_ = std::max(committedEnd_, SectorOffset(fat_.highWater()));
}

HRESULT CompoundFile::Parse(const Header& h) {
  HRESULT hr;
  version_ = h.majorVersion;
  sectorSize_ = 1u << h.sectorShift;
  if (physSize_ < sectorSize_) return STG_E_INVALIDHEADER;
  const uint32_t inFile = SectorsInFile();
  const uint32_t eps = sectorSize_ / 4;
  auto read = [this](uint64_t off, uint8_t* p, size_t n) { return FileRead(off, p, n); };

  // DIFAT: where the FAT sectors are.
  if (h.numFatSectors == 0 || h.numFatSectors > inFile || h.numDifatSectors > inFile ||
      h.numFatSectors > kHeaderDifatSlots + static_cast<uint64_t>(h.numDifatSectors) * (eps - 1))
    return STG_E_DOCFILECORRUPT;
  for (uint32_t i = 0; i < h.numFatSectors && i < kHeaderDifatSlots; ++i)
    fatSectors_.push_back(h.difat[i]);
  std::vector<uint8_t> sec(sectorSize_);
  uint32_t s = h.firstDifatSector;
  for (uint32_t j = 0; j < h.numDifatSectors; ++j) {
    if (s >= inFile) return STG_E_DOCFILECORRUPT;
    hr = FileRead(SectorOffset(s), sec.data(), sectorSize_);
    if (FAILED(hr)) return hr;
    for (uint32_t t = 0; t + 1 < eps && fatSectors_.size() < h.numFatSectors; ++t)
      fatSectors_.push_back(Get32(sec.data() + 4 * t));
    difatSectors_.push_back(s);
    s = Get32(sec.data() + 4 * (eps - 1));
  }
  {
    std::vector<uint32_t> all(fatSectors_);
    all.insert(all.end(), difatSectors_.begin(), difatSectors_.end());
    std::sort(all.begin(), all.end());
    if (std::adjacent_find(all.begin(), all.end()) != all.end()) return STG_E_DOCFILECORRUPT;
  }
  for (uint32_t loc : fatSectors_)
    if (loc >= inFile) return STG_E_DOCFILECORRUPT;

  // FAT.
  std::vector<uint8_t> bytes(static_cast<size_t>(fatSectors_.size()) * sectorSize_);
  hr = ReadSectorList(fatSectors_, sectorSize_, bytes.data(), read);
  if (FAILED(hr)) return hr;
  std::vector<uint32_t> entries(fatSectors_.size() * eps);
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = Get32(bytes.data() + 4 * i);
  bytes.clear();
  bytes.shrink_to_fit();
  fat_.Reset(std::move(entries), eps);
  for (uint32_t loc : fatSectors_) fat_.Mark(loc, kFatSect);
  for (uint32_t ds : difatSectors_) fat_.Mark(ds, kDifSect);
  for (uint32_t k = 0; k < fat_.sectorCount(); ++k) fat_.SetSectorDirty(k, false);
  difatDirty_.assign(difatSectors_.size(), 0);

  // Directory.
  if (!fat_.Walk(h.firstDirSector, UINT64_MAX, inFile, &dirChain_) || dirChain_.empty())
    return STG_E_DOCFILECORRUPT;
  firstDirSector_ = h.firstDirSector;
  bytes.resize(dirChain_.size() * sectorSize_);
  hr = ReadSectorList(dirChain_, sectorSize_, bytes.data(), read);
  if (FAILED(hr)) return hr;
  dir_.resize(bytes.size() / kDirEntrySize);
  for (size_t i = 0; i < dir_.size(); ++i)
    dir_[i].Parse(bytes.data() + i * kDirEntrySize, version_ == 3);
  dirDirty_.assign(dirChain_.size(), 0);

  // Mini FAT.
  std::vector<uint32_t> miniEntries;
  if (h.firstMiniFatSector != kEndOfChain && h.firstMiniFatSector != kFreeSect) {
    if (!fat_.Walk(h.firstMiniFatSector, UINT64_MAX, inFile, &miniFatChain_))
      return STG_E_DOCFILECORRUPT;
    firstMiniFatSector_ = h.firstMiniFatSector;
    bytes.resize(miniFatChain_.size() * sectorSize_);
    hr = ReadSectorList(miniFatChain_, sectorSize_, bytes.data(), read);
    if (FAILED(hr)) return hr;
    miniEntries.resize(miniFatChain_.size() * eps);
    for (size_t i = 0; i < miniEntries.size(); ++i) miniEntries[i] = Get32(bytes.data() + 4 * i);
  }
  miniFat_.Reset(std::move(miniEntries), eps);
  for (uint32_t k = 0; k < miniFat_.sectorCount(); ++k) miniFat_.SetSectorDirty(k, false);

  hr = CheckTree();
  if (SUCCEEDED(hr) && writable_) hr = CheckNoSharedUnits();
  if (FAILED(hr)) return hr;
  committedEnd_ = SectorOffset(fat_.highWater());
  return S_OK;
}

void CompoundFile::TakeParsed(const ParsedFile& p) {
  version_ = p.version;
  sectorSize_ = p.sectorSize;
  committedEnd_ = p.committedEnd;
  commitCount_ = p.commitCount;
  kept_ = p.chains;
  if (writable_) {
    fat_ = p.fat;
    miniFat_ = p.miniFat;
    chains_ = kept_->TakeAll();
  } else {
    fat_.CopyForReading(p.fat);
    miniFat_.CopyForReading(p.miniFat);
  }
  fatSectors_ = p.fatSectors;
  difatSectors_ = p.difatSectors;
  difatDirty_.assign(difatSectors_.size(), 0);
  dirChain_ = p.dirChain;
  dirDirty_.assign(dirChain_.size(), 0);
  dir_.Adopt(p.dir);
  if (writable_) freeEntries_ = p.freeEntries;  // a reader creates nothing
  miniFatChain_ = p.miniFatChain;
  unordered_ = p.unordered;
  firstDirSector_ = p.firstDirSector;
  firstMiniFatSector_ = p.firstMiniFatSector;
}

std::shared_ptr<ParsedFile> CompoundFile::MakeParsed(const uint8_t* header) const {
  auto p = std::make_shared<ParsedFile>();
  p->identity = identity_;
  std::copy(header, header + kHeaderFieldsSize, p->header.begin());
  p->version = version_;
  p->sectorSize = sectorSize_;
  p->committedEnd = committedEnd_;
  p->commitCount = commitCount_;
  p->fat = fat_;
  p->miniFat = miniFat_;
  p->fatSectors = fatSectors_;
  p->difatSectors = difatSectors_;
  p->dirChain = dirChain_;
  p->dir = dir_.Share();
  p->freeEntries = freeEntries_;
  p->miniFatChain = miniFatChain_;
  p->unordered = unordered_;
  p->firstDirSector = firstDirSector_;
  p->firstMiniFatSector = firstMiniFatSector_;
  p->unitsChecked.store(writable_);
  p->fromCommit = writable_;
  return p;
}

void CompoundFile::RememberParsed(const uint8_t* header) {
  if (!identified_ || file_->Identify(&identity_) != 0) {
    identified_ = false;
    return;
  }
  if (identity_.size != physSize_ || !ParsedCache::Cacheable(identity_, commitCount_)) return;
  try {
    std::shared_ptr<ParsedFile> made = MakeParsed(header);
    // The chains go with the tables: this handle's own and those it has not taken
    // from the entry of the last state, which are still those of the file.
    // Where both hold a chain, this handle's is the one of the state just committed.
    ChainMap all = kept_ ? kept_->TakeAll() : ChainMap{};
    if (all.size() < chains_.size()) {
      chains_.merge(all);
      all.swap(chains_);
    } else {
      all.merge(chains_);
      for (auto& [sid, chain] : chains_) all[sid] = std::move(chain);
    }
    chains_.clear();
    made->chains = std::make_shared<KeptChains>(std::move(all));
    kept_ = made->chains;
    if (made->Bytes() > ParsedCache::Process().MaxEntryBytes()) {
      // Too big with them: the tables alone are kept; this handle keeps what it
      // has taken.
      chains_ = kept_->TakeAll();
      made->chains = std::make_shared<KeptChains>();
      kept_.reset();
    }
    ParsedCache::Process().Put(std::move(made));
  } catch (const std::bad_alloc&) {
    // Not kept: the next open parses again.
  }
}

void CompoundFile::ForgetParsed() {
  if (identified_) ParsedCache::Process().Drop(identity_.device, identity_.inode);
}

HRESULT CompoundFile::CheckTree() {
  if (dir_[0].type != kTypeRoot) return STG_E_DOCFILECORRUPT;
  dir_[0].left = dir_[0].right = kNoStream;
  std::vector<uint8_t> reached(dir_.size(), 0);
  unordered_.assign(dir_.size(), 0);
  reached[0] = 1;
  SiblingTree tree(dir_.Own(), [](uint32_t) {});
  std::vector<uint32_t> storages{0};
  std::vector<uint32_t> kids;
  while (!storages.empty()) {
    uint32_t st = storages.back();
    storages.pop_back();
    if (!tree.InOrder(st, &kids)) return STG_E_DOCFILECORRUPT;
    for (size_t i = 0; i < kids.size(); ++i) {
      uint32_t k = kids[i];
      if (reached[k] != 0) return STG_E_DOCFILECORRUPT;
      if (dir_[k].type != kTypeStorage && dir_[k].type != kTypeStream) return STG_E_DOCFILECORRUPT;
      reached[k] = 1;
      if (dir_[k].type == kTypeStorage) storages.push_back(k);
      else dir_[k].child = kNoStream;
      if (i > 0) {
        int c = CompareNames(dir_[kids[i - 1]].name, dir_[k].name);
        if (c == 0) return STG_E_DOCFILECORRUPT;  // one name twice
        if (c > 0) unordered_[st] = 1;
      }
    }
    if (unordered_[st] != 0) {
      std::sort(kids.begin(), kids.end(), [this](uint32_t a, uint32_t b) {
        return CompareNames(dir_[a].name, dir_[b].name) < 0;
      });
      for (size_t i = 1; i < kids.size(); ++i)
        if (CompareNames(dir_[kids[i - 1]].name, dir_[kids[i]].name) == 0)
          return STG_E_DOCFILECORRUPT;
    }
  }
  // Entries outside the tree are free for reuse.
  for (uint32_t i = static_cast<uint32_t>(dir_.size()); i-- > 1;) {
    if (reached[i] == 0) {
      dir_[i] = DirEntry{};
      freeEntries_.push_back(i);
    }
  }
  return S_OK;
}

HRESULT CompoundFile::CheckNoSharedUnits() {
  // Before writing, every sector and mini sector must belong to one chain at most:
  // otherwise a write or a free through one stream would damage another.
  const uint32_t inFile = SectorsInFile();
  std::vector<uint8_t> used(fat_.size(), 0);
  auto claim = [&used](const std::vector<uint32_t>& units) {
    for (uint32_t u : units) {
      if (u >= used.size() || used[u] != 0) return false;
      used[u] = 1;
    }
    return true;
  };
  if (!claim(fatSectors_) || !claim(difatSectors_) || !claim(dirChain_) || !claim(miniFatChain_))
    return STG_E_DOCFILECORRUPT;
  std::vector<uint32_t> units;
  std::vector<uint32_t> mini;  // the mini stream's sectors
  const uint32_t per = sectorSize_ / kMiniSectorSize;
  const DirEntry& root = Entry(0);
  if (fat_.Walk(root.start, (root.size + sectorSize_ - 1) / sectorSize_, inFile, &mini) &&
      !claim(mini))
    return STG_E_DOCFILECORRUPT;
  std::vector<uint8_t> usedMini(std::min<size_t>(miniFat_.size(), mini.size() * size_t{per}), 0);
  for (size_t sid = 1; sid < dir_.size(); ++sid) {
    const DirEntry& e = Entry(static_cast<uint32_t>(sid));
    if (e.type != kTypeStream || e.size == 0) continue;
    bool small = e.size < kMiniStreamCutoff;
    // Chains that do not walk are refused when their stream is opened.
    if (!small) {
      if (fat_.Walk(e.start, (e.size + sectorSize_ - 1) / sectorSize_, inFile, &units) &&
          !claim(units))
        return STG_E_DOCFILECORRUPT;
    } else if (miniFat_.Walk(e.start, (e.size + kMiniSectorSize - 1) / kMiniSectorSize,
                             static_cast<uint32_t>(usedMini.size()), &units)) {
      for (uint32_t u : units) {
        if (usedMini[u] != 0) return STG_E_DOCFILECORRUPT;
        usedMini[u] = 1;
      }
    }
  }
  return S_OK;
}

HRESULT CompoundFile::Revert() {
  if (state_ == FileState::Closed) return STG_E_REVERTED;
  // Which state to go back to is not known.
  if (state_ == FileState::Unsure) return STG_E_WRITEFAULT;
  const bool changes = HasChanges();
  DrainOrDropWrites();  // the file gets what the handle wrote, as without waiting
  ++generation_;
  open_.clear();
  state_ = FileState::Clean;
  if (!writable_ || !changes) {
    chains_.clear();
    return S_OK;
  }
  HRESULT hr = Load();
  if (FAILED(hr)) {
    Shut();
    return hr;
  }
  if (physSize_ > committedEnd_ && file_->Truncate(committedEnd_) == 0) physSize_ = committedEnd_;
  return S_OK;
}

void CompoundFile::CommitOnLastRelease() {
  if (writable_ && !transacted_ && state_ == FileState::Dirty) Commit();
}

bool CompoundFile::Suspend() {
  const uint32_t share = mode_ & 0x70u;
  if (writable_ || state_ != FileState::Clean || share == STGM_SHARE_EXCLUSIVE ||
      share == STGM_SHARE_DENY_READ || !file_)
    return false;
  if (!suspended_) locks_.Release(*file_);
  suspended_ = true;
  return true;
}

HRESULT CompoundFile::Resume() {
  if (!suspended_) return S_OK;
  suspended_ = false;
  const uint32_t share = mode_ & 0x70u;
  const uint32_t shareMode = share == 0 ? STGM_SHARE_DENY_NONE : share;
  fs::FileIdentity now;
  if (identified_ && committedHeader_ && vfs_->Identify(path_, &now) == 0) {
    // The path still names this handle's file, unchanged: announcing the snapshot of
    // its commit and finding that commit's header still there protects the state
    // (a header equal in every byte is no torn one, and the writer never reuses
    // what the last commit uses).
    const uint32_t counter = Get32(committedHeader_->data() + kTransactionSignatureOffset);
    uint8_t raw[kHeaderFieldsSize];
    size_t got = 0;
    const bool unchanged = now == identity_ && ParsedCache::Cacheable(identity_, commitCount_);
    HRESULT hr = unchanged ? locks_.Acquire(*file_, false, false, shareMode) : S_FALSE;
    if (hr == S_OK) hr = locks_.Announce(*file_, counter);
    if (hr == S_OK && file_->Read(0, raw, sizeof raw, &got) != 0) hr = STG_E_READFAULT;
    if (hr == S_OK && got == sizeof raw &&
        std::equal(committedHeader_->begin(), committedHeader_->end(), raw))
      return S_OK;
    Shut();
    return FAILED(hr) ? hr : S_FALSE;
  }
  // Where the path cannot be asked, through a new handle.
  const fs::FileIdentity was = identity_;
  const bool wasIdentified = identified_;
  const std::optional<std::array<uint8_t, kHeaderFieldsSize>> header = committedHeader_;
  std::unique_ptr<fs::File> fresh;
  const fs::Err e = vfs_->Open(path_, fs::kOpenRead, &fresh);
  HRESULT hr = e == 0 ? S_OK : HrFromErr(e, false);
  if (SUCCEEDED(hr)) {
    file_ = std::move(fresh);  // the old handle holds no lock since Suspend
    hr = locks_.Acquire(*file_, false, false, shareMode);
  }
  uint8_t raw[kHeaderFieldsSize];
  Header h;
  if (SUCCEEDED(hr)) hr = ReadSnapshotHeader(raw, &h);
  if (SUCCEEDED(hr)) {
    const bool same = wasIdentified && identified_ && identity_ == was && header &&
                      std::equal(header->begin(), header->end(), raw) &&
                      ParsedCache::Cacheable(identity_, commitCount_);
    if (same && hr == S_OK) return S_OK;
    hr = S_FALSE;
  }
  Shut();
  return hr;
}

void CompoundFile::Close() {
  if (state_ == FileState::Closed) return;
  CommitOnLastRelease();
  Shut();
}

void CompoundFile::Shut() {
  if (state_ == FileState::Closed) return;
  if (file_) DrainOrDropWrites();
  // Whatever did not become part of a commit goes (not when unsure which commit
  // the file holds: the end of either may lie beyond the other's).
  if (writable_ && state_ != FileState::Unsure && file_ && physSize_ > committedEnd_)
    file_->Truncate(committedEnd_);
  if (file_) {
    locks_.Release(*file_);
    file_.reset();
  }
  state_ = FileState::Closed;
  ++generation_;
  open_.clear();
  ResetState();
  if (deleteOnRelease_) {
    ForgetParsed();
    vfs_->Remove(path_);
  }
}

}  // namespace kovard::storage
