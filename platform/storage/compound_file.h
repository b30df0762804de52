// One open compound file: its tables and directory in memory, the stream data
// paths, element bookkeeping and the atomic commit. Storage and stream objects
// (storage_object.h, stream_object.h) are thin handles onto it.
//
// Crash safety rests on one rule: a unit (sector or mini sector) that the committed
// state uses is never written and never handed out before the next commit's header
// is on disk. Stream data that is overwritten goes to a fresh unit (copy on write),
// changed table and directory sectors move to fresh sectors at commit, and the
// header, written last, switches from one consistent state to the next.
//
// Readers rest on the same rule: every committed state stays whole while a reader
// holds it. A read-only open announces the commit it reads (share_locks.h) and keeps
// reading that state; the writer keeps the units such snapshots may read out of use
// until they are gone (fat.h says how much the file may grow meanwhile).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kovard/storage.h"
#include "platform/env/env.h"
#include "platform/fs/vfs.h"
#include "platform/storage/cow_vector.h"
#include "platform/storage/directory.h"
#include "platform/storage/fat.h"
#include "platform/storage/format.h"
#include "platform/storage/share_locks.h"

namespace kovard::storage {
struct ParsedFile;
class KeptChains;
}  // namespace kovard::storage

namespace kovard::storage {

// The HRESULT for an errno value of the file layer.
HRESULT HrFromErr(fs::Err e, bool writing);

// Takes bytes of a stream handed over in place: false to stop.
using ByteVisitor = std::function<bool(const uint8_t* bytes, size_t n)>;

// Whether large reads of DefaultEnv() may see the file's bytes in place (Env::SetMapping).
void SetStorageMapping(bool on);
bool GetStorageMapping();

// Takes bytes of one part of a stream (see CompoundFile::VisitInParts): false to stop
// that part.
using PartVisitor = std::function<bool(unsigned part, const uint8_t* bytes, size_t n)>;

// Where part i of parts begins when n bytes are cut into parts contiguous parts whose
// boundaries are multiples of align (part parts begins at n): every part holds
// n / align / parts or one more units of align, the last also what is left over.
uint64_t PartStart(uint64_t n, uint64_t align, unsigned parts, unsigned i);

// How many threads a large read of DefaultEnv() may use (Env::SetReadThreads).
void SetReadThreads(unsigned threads, uint64_t minPartBytes = 0);
// The parts for a read of bytes in env: min(threads, bytes / minPartBytes), at least 1.
unsigned ReadParts(const Env& env, uint64_t bytes);

// The life cycle of one open compound file. A handle is in exactly one state:
//
//   state         what holds in it
//   ------------  ---------------------------------------------------------------
//   Opening       Open is building it: nobody else has it yet; a failure (or an
//                 exception) just drops it, and its destructor releases the file
//                 handle and the share locks without writing anything.
//   Clean         the tables and directory in memory are those of the file's last
//                 commit (a reader is always here).
//   Dirty         changes since the last commit, in memory and in units the
//                 committed state does not use; the file is still at the last
//                 commit.
//   CommitFailed  the last commit failed and the file is at the commit before it
//                 (the previous header went back); the changes are still held, a
//                 new commit may try again, the last release drops them.
//   Unsure        a commit failed and its header could not be put back: the file
//                 holds the last commit or the new one. Only reads are served;
//                 Commit and Revert fail, nothing more is written.
//   Closed        released: no file handle, no locks; every handle is reverted.
//
//   from          to            by
//   ------------  ------------  --------------------------------------------------
//   Opening       Clean         Open, once Load has read the file (Open hands the
//                               handle out only in Clean)
//   Opening       Dirty         InitNew: a new file's empty state, which its first
//                               Commit makes Clean before Open hands it out
//   Opening       (dropped)     Open fails: the destructor releases the file
//   Clean         Dirty         MarkChanged, by any change of tables or directory
//   Dirty         Clean         Commit (the header is written), Revert (Load again)
//   Dirty         CommitFailed  Commit fails, the previous header is back
//   Dirty         Unsure        Commit fails, the previous header cannot go back
//   CommitFailed  Clean         Commit succeeds on a retry, or Revert
//   CommitFailed  CommitFailed  MarkChanged (more changes: the state stays)
//   CommitFailed  Unsure        Commit fails again, the previous header cannot
//                               go back
//   Dirty         Closed        Close: in direct mode its first step is
//                               CommitOnLastRelease (transacted mode discards)
//   Clean, CommitFailed,
//   Unsure        Closed        Close: unlock and close (nothing is committed)
//   Dirty,
//   CommitFailed  Closed        Revert, when it fails to read the file again (Shut)
//
// The compaction after a commit (tables moved down into space the commit freed)
// is a Dirty -> Clean round of its own (Compact); should it fail, the file stays at
// the commit just made and the handle is Dirty (the moves are written again next
// time). Memory running out in a commit before its header is written is a failed
// commit (CommitFailed); after it, the commit stands.
enum class FileState : uint8_t { Opening, Clean, Dirty, CommitFailed, Unsure, Closed };

// The state's name, for messages.
const char* FileStateName(FileState s);

class CompoundFile {
 public:
  struct OpenArgs {
    Env* env = nullptr;  // null: DefaultEnv(); settings of reads come from here
    fs::Vfs* vfs = nullptr;
    std::string path;
    uint32_t mode = 0;
    bool create = false;
    uint16_t majorVersion = 4;
    bool durable = false;
    bool gatherWrites = false;  // StgOptions::gatherWrites
  };
  static HRESULT Open(const OpenArgs& args, std::shared_ptr<CompoundFile>* out);
  // Releases the file handle and the locks, and nothing else: whatever is to be
  // committed is committed by Close, the root handle's last release.
  ~CompoundFile();
  CompoundFile(const CompoundFile&) = delete;
  CompoundFile& operator=(const CompoundFile&) = delete;

  FileState state() const { return state_; }
  bool closed() const { return state_ == FileState::Closed; }
  uint64_t generation() const { return generation_; }
  // Opened for writing, and nothing keeps it from writing (Unsure, Closed).
  bool writable() const {
    return writable_ && state_ != FileState::Unsure && state_ != FileState::Closed;
  }
  bool transacted() const { return transacted_; }
  uint32_t mode() const { return mode_; }
  const std::string& path() const { return path_; }
  uint16_t majorVersion() const { return version_; }
  // The header's commit counter, the file's length and its identity as this handle
  // knows them (the identity is all 0 where the file system gives none).
  uint32_t commitCount() const { return commitCount_; }
  uint64_t fileSize() const { return physSize_; }
  const fs::FileIdentity& identity() const { return identity_; }

  // Between two uses of a read-only open: Suspend lets go of the file's locks (the
  // announced snapshot with them, so that no writer keeps anything for this open
  // meanwhile) and keeps what was read of the committed state; false, and nothing
  // done, for an open that writes or denies reading. Nothing may read through a
  // suspended open. Resume takes it up again through a new handle of the path: S_OK
  // when the file there is still the one read, at the same commit (its identity and
  // all header bytes as before, read under a newly announced snapshot, and a commit
  // counter that tells commits apart, as the parsed cache asks); S_FALSE when it
  // changed or cannot be told unchanged; an error when it does not open again. On
  // anything but S_OK the open is closed (reads through it fail): release it.
  bool Suspend();
  HRESULT Resume();
  bool suspended() const { return suspended_; }

  // Directory.
  const DirEntry& Entry(uint32_t sid) const { return dir_[sid]; }
  uint32_t Find(uint32_t storage, std::u16string_view name) const;
  HRESULT Children(uint32_t storage, std::vector<uint32_t>* out) const;
  // Creates an element of the given type (kTypeStream / kTypeStorage); replace lets
  // it take the place of an existing element of that name.
  HRESULT CreateElement(uint32_t storage, const std::u16string& name, uint8_t type, bool replace,
                        uint32_t* sid);
  HRESULT DestroyElement(uint32_t storage, const std::u16string& name);
  // True when sid lies in the subtree below storage (or is storage).
  bool InSubtree(uint32_t storage, uint32_t sid) const;

  // Elements open through handles: one handle per element.
  bool IsOpen(uint32_t sid) const;
  void SetOpen(uint32_t sid, bool on);

  // Stream data.
  HRESULT CheckStream(uint32_t sid);  // loads and checks the chain
  HRESULT ReadAt(uint32_t sid, uint64_t pos, void* buf, uint32_t n, uint32_t* got);
  // Hands the bytes [pos, pos + n) of the stream (up to its end) to visit in order,
  // in pieces: in place where the file can be mapped and its sectors follow each
  // other, else read into a buffer. *got receives the bytes handed over.
  HRESULT VisitAt(uint32_t sid, uint64_t pos, uint64_t n, const ByteVisitor& visit, uint64_t* got);
  // Cuts the bytes [0, n) of the stream into parts parts (PartStart) and hands each
  // part's bytes, up to the stream's end, to visit(part, ...) in order, in pieces that
  // are multiples of align (but the stream's last); the parts are read at the same
  // time by threads of their own, each through a buffer of about 1 MiB, so visits of
  // different parts run concurrently. Mini streams and a single part are read on the
  // calling thread, part after part. Each part costs a thread and its buffer: parts is
  // a few (ReadParts). Returns when every part is done, with the failure
  // of the first part that failed; *got receives the bytes handed over.
  HRESULT VisitInParts(uint32_t sid, uint64_t n, uint64_t align, unsigned parts,
                       const PartVisitor& visit, uint64_t* got);
  HRESULT WriteAt(uint32_t sid, uint64_t pos, const void* buf, uint32_t n);
  HRESULT SetStreamSize(uint32_t sid, uint64_t size);

  // Either the file switches to the new state and S_OK comes back, or the file stays
  // at the last commit and a failure code comes back. The one exception: when the
  // sync after the header fails and putting back the previous header fails too, the
  // file may hold either state; the code is then a failure and the handle takes no
  // more changes (a reopen shows which state the file holds).
  HRESULT Commit();
  // Discards every change since the last commit (direct mode too); open handles
  // become reverted.
  HRESULT Revert();
  // The last release of the root handle: CommitOnLastRelease, then discard what is
  // not committed, unlock and close (state Closed).
  void Close();

 private:
  CompoundFile() = default;
  // The commit a direct-mode file makes at its last release when it holds changes
  // (Dirty); after a failed commit what the caller was told had failed does not land.
  void CommitOnLastRelease();
  // Closed: releases the file handle and the locks, drops the state.
  void Shut();
  // A change of tables or directory: Clean becomes Dirty.
  void MarkChanged() {
    if (state_ == FileState::Clean || state_ == FileState::Opening) state_ = FileState::Dirty;
  }
  bool HasChanges() const {
    return state_ == FileState::Dirty || state_ == FileState::CommitFailed;
  }
  // After a commit: moves tables down into freed space; a round of Dirty -> Clean
  // of its own (see the state table).
  void Compact();
  HRESULT InitNew(uint16_t majorVersion);
  HRESULT Load();
  // The header's bytes and fields, with the file's identity and length.
  HRESULT ReadHeader(uint8_t* raw, Header* h);
  // A reader's: the header of the last commit, once its snapshot is announced.
  HRESULT ReadSnapshotHeader(uint8_t* raw, Header* h);
  // A writer's, after Load: keeps out of use what readers' older snapshots may read;
  // known: the tables already tell it (they come from this process's last commit).
  void HoldForSnapshots(bool known);
  // Reads and checks the tables and directory that the header names.
  HRESULT Parse(const Header& h);
  // The state Load leaves, taken from or given to the process's cache of parsed files.
  void TakeParsed(const ParsedFile& p);
  std::shared_ptr<ParsedFile> MakeParsed(const uint8_t* header) const;
  // This handle changed the file: what the cache keeps of it is out of date.
  void ForgetParsed();
  // Keeps this handle's tables, just committed with header, for later opens.
  void RememberParsed(const uint8_t* header);
  HRESULT CheckTree();
  HRESULT CheckNoSharedUnits();
  // The name index of an ordered storage's children (null for a storage whose tree
  // is out of order or does not walk); made on first use, or shared with the cache
  // entry while the tree is as parsed.
  const ChildIndex* Index(uint32_t storage) const;
  // The same, this handle's own copy, for a change of the tree.
  ChildIndex* MutableIndex(uint32_t storage);
  // The parents in the tree of a storage with an index of its own (MutableIndex),
  // made first when make is set; null when there are none.
  ParentLinks* Parents(uint32_t storage, bool make);
  // The tree changes: indexes not yet taken from the cache entry are made anew.
  void TreeChanges(const std::vector<uint32_t>& gone);

  // Units.
  uint32_t UnitSize(bool mini) const { return mini ? kMiniSectorSize : sectorSize_; }
  AllocTable& Table(bool mini) { return mini ? miniFat_ : fat_; }
  uint64_t SectorOffset(uint32_t s) const { return (static_cast<uint64_t>(s) + 1) * sectorSize_; }
  uint64_t UnitOffset(bool mini, uint32_t unit) const;
  uint32_t SectorsInFile() const;
  HRESULT AllocSectors(uint32_t count, std::vector<uint32_t>* out);
  HRESULT AllocSector(uint32_t value, uint32_t* out);
  HRESULT AllocUnits(bool mini, uint32_t count, std::vector<uint32_t>* out);
  void LinkChain(bool mini, const std::vector<uint32_t>& units, size_t from);
  void FreeUnits(bool mini, const std::vector<uint32_t>& units, size_t from);
  // The chain for changing it (this handle's own copy).
  HRESULT GetChain(uint32_t sid, std::vector<uint32_t>** chain);
  // The chain for reading (a reader's may be shared with the cache entry: no copy).
  HRESULT ReadChain(uint32_t sid, const std::vector<uint32_t>** chain);
  // This handle's chain of sid: as held, as kept in the cache entry of the state, or
  // walked.
  HRESULT FindChain(uint32_t sid, CowVector<uint32_t>** chain);
  // Whether a kept chain still fits the entry of sid (its first unit and length).
  bool ChainFits(uint32_t sid, const std::vector<uint32_t>& units) const;
  HRESULT GrowChain(bool mini, uint32_t sid, std::vector<uint32_t>& chain, uint64_t units);
  void ShrinkChain(bool mini, uint32_t sid, std::vector<uint32_t>& chain, uint64_t units);
  // Writes n bytes (zeros when buf is null) at pos of the chain's data.
  HRESULT WriteUnits(bool mini, uint32_t sid, std::vector<uint32_t>& chain, uint64_t pos,
                     const uint8_t* buf, uint64_t n);
  // Touches nothing of the handle but the file (and, for a mini stream, the chain of
  // the mini stream): for regular sectors, safe from several threads at once.
  HRESULT ReadUnits(bool mini, const std::vector<uint32_t>& chain, uint64_t pos, uint8_t* buf,
                    uint64_t n);
  // Writes n bytes at off, after the data writes that wait (DrainWrites).
  HRESULT FileWrite(uint64_t off, const void* buf, size_t n);
  // A write of stream data. With gatherWrites, a small one that continues the
  // bytes waiting to be written joins them, and they go to the file as one write when another
  // write, a read or a commit comes (a flush appends a little to each of many streams, whose new
  // sectors follow each other at the end of the file). The file receives the same
  // bytes in the same order; only a failure shows at a later call of this handle,
  // at the latest the commit, and the data waits on for the next try.
  HRESULT WriteData(uint64_t off, const void* buf, size_t n);
  // Writes the data that waits; a failure fails the call that made it go, and the
  // data stays for the next call (a commit tried again once the disk has room).
  HRESULT DrainWrites();
  // For Revert and close: what waits goes to the file if it can, else is given up
  // with the rest of what was not committed.
  void DrainOrDropWrites();
  // Zeros the bytes of the last unit past size, when they may hold old data.
  HRESULT ZeroTail(bool mini, const std::vector<uint32_t>& chain, uint64_t size);
  HRESULT FileRead(uint64_t off, void* buf, size_t n);
  // Moves a stream between the mini stream and regular sectors: the new stream
  // has newSize bytes, the first keep of them from the old data, then zeros up to
  // pos, then n bytes of buf.
  HRESULT Relocate(uint32_t sid, uint64_t newSize, uint64_t keep, uint64_t pos, const uint8_t* buf,
                   uint32_t n);
  void TouchEntry(uint32_t sid);
  void FreeStreamData(uint32_t sid);

  // Commit steps.
  // Writes the tables and the header; on failure the file is at the last commit
  // (or, when the state became Unsure, at either). *keptFreed: readers' snapshots keep freed units.
  HRESULT WriteCommit(bool* keptFreed);
  HRESULT PrepareCommit();
  HRESULT RelocateChainSector(std::vector<uint32_t>& chain, size_t i, uint32_t* head);
  HRESULT WriteTables();
  void BuildHeader(Header* h) const;
  // After a commit that freed space below the tables at the end of the file: marks
  // those tables for moving; true when there is something to gain.
  bool MarkTablesAboveFreeSpace();
  // After a commit: drops FAT (and DIFAT) sectors that only cover sectors past the
  // end of the file; true when there were such.
  bool DropUnusedFatSectors();
  void ResetState();

  fs::Vfs* vfs_ = nullptr;
  std::unique_ptr<fs::File> file_;
  std::string path_;
  uint32_t mode_ = 0;
  bool writable_ = false;
  bool transacted_ = false;
  bool durable_ = false;
  bool gather_ = false;
  Env* env_ = nullptr;
  bool deleteOnRelease_ = false;
  // The life cycle (see the state table above); writable_, transacted_, durable_,
  // gather_ and deleteOnRelease_ are the open's options and never change.
  FileState state_ = FileState::Opening;
  // The header of the last commit, as on disk (none before the first commit of a
  // new file).
  std::optional<std::array<uint8_t, kHeaderFieldsSize>> committedHeader_;
  uint64_t generation_ = 0;
  ShareLocks locks_;

  uint16_t version_ = 4;
  uint32_t sectorSize_ = 4096;
  uint64_t physSize_ = 0;  // bytes the file holds (as far as this handle knows)
  // Stream data waiting to be written at pendingAt_ (WriteData); physSize_ counts it.
  std::vector<uint8_t> pending_;
  uint64_t pendingAt_ = 0;
  uint64_t committedEnd_ = 0;  // file length that the committed state needs
  // Counts the commits of the file, in the header's transaction signature field (0 is
  // skipped: files of other writers have it).
  uint32_t commitCount_ = 0;
  fs::FileIdentity identity_;  // as at the last Load
  bool identified_ = false;
  bool suspended_ = false;  // between Suspend and Resume

  AllocTable fat_;
  AllocTable miniFat_;
  std::vector<uint32_t> fatSectors_;    // FAT sector locations, in order
  std::vector<uint32_t> difatSectors_;  // DIFAT sector locations, in order
  std::vector<uint8_t> difatDirty_;
  std::vector<uint32_t> dirChain_;
  std::vector<uint8_t> dirDirty_;
  DirTable dir_;
  std::vector<uint32_t> freeEntries_;
  std::vector<uint32_t> miniFatChain_;
  uint32_t firstDirSector_ = kEndOfChain;
  uint32_t firstMiniFatSector_ = kEndOfChain;
  CowVector<uint8_t> unordered_;  // per storage: its sibling tree is not in order
  // Chains of streams by entry (sid 0: the mini stream); shared with the cache entry
  // of the state (readers) or taken from it (a writer), see KeptChains.
  std::unordered_map<uint32_t, CowVector<uint32_t>> chains_;
  std::unordered_map<uint32_t, int> open_;
  // The cache entry the state was taken from (or given to), while the tree is as it
  // holds it.
  std::shared_ptr<const ParsedFile> parsed_;
  // The chains kept with the cache entry this handle's state came from (or its
  // commit gave): chains not in chains_ come from there before they are walked.
  std::shared_ptr<KeptChains> kept_;
  struct IndexSlot {
    std::shared_ptr<const ChildIndex> shared;
    std::unique_ptr<ChildIndex> own;
    bool parents = false;  // parents_ holds the links of the storage's tree
  };
  // Parents in the sibling trees of the storages whose slot says so.
  ParentLinks parents_;
  mutable std::unordered_map<uint32_t, IndexSlot> index_;
};

}  // namespace kovard::storage
