/*
 * Keeps files as byte vectors under one mutex and works out what a crash would leave of them. A
 * path maps to a shared Node with the current bytes, the last synced bytes, a log of the changes
 * since and the range locks. A Handle shares the Node, so an open file outlives its name. Writes
 * and truncations change the current bytes and append to the log; a sync copies the bytes and
 * empties the log. Image replays the log over the synced bytes, and Crash stores that result and
 * raises a generation number that shuts out older handles.
 */
#include "platform/fs/mem_vfs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>

namespace kovard::fs {

namespace {

constexpr uint64_t kToEnd = std::numeric_limits<uint64_t>::max();
// Unit in which an unsynced write may survive in part.
constexpr uint64_t kTearBlock = 512;
// A blocking Lock that cannot be granted in this time reports EDEADLK rather than
// hanging a test for good.
constexpr auto kLockWaitLimit = std::chrono::seconds(10);

// One step of the SplitMix64 generator. The state is the caller's, so the same seed gives the same
// sequence and a failing crash test can be repeated.
uint64_t SplitMix(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Turns offset and length into an exclusive end. Length 0 means to the end of the file however far
// it grows, as in fcntl locks, and a sum that would overflow is cut to kToEnd: (100, 50) gives
// 150, (100, 0) gives kToEnd.
uint64_t RangeEnd(uint64_t offset, uint64_t len) {
  if (len == 0 || offset > kToEnd - len) return kToEnd;
  return offset + len;
}

// Node numbers are unique in the process, across MemVfs objects, so that an identity
// never names two files.
uint64_t NextNodeId() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough, since the numbers need only be distinct and order no other memory.
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The device number that in-memory files report (no real device has it).
constexpr uint64_t kMemDevice = ~uint64_t{0};

// Atomic because a node may die on one thread while another sets the hook.
std::atomic<FileGoneHook> g_fileGone{nullptr};

// Grows the vector when the write ends past it and fills a gap before offset with zeros, as a
// sparse file reads: 4 bytes at offset 10 of a 6-byte file make 14 bytes, with 6 to 9 zero.
void WriteInto(std::vector<uint8_t>* data, uint64_t offset, const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (data->size() < offset + n) data->resize(offset + n, 0);
  std::memcpy(data->data() + offset, p, n);
}

class CopiedBytes final : public MappedBytes {
 public:
  CopiedBytes(const uint8_t* p, size_t n) : bytes_(p, p + n) {
    // The base class's pointer aims into bytes_, which must not be resized after this.
    data_ = bytes_.data();
    size_ = n;
  }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

struct MemVfs::Node {
  struct Op {
    bool truncate = false;
    // Left at 0 by the truncation in Open, which empties the file.
    uint64_t offset = 0;  // the new size for a truncation
    std::vector<uint8_t> bytes;
  };
  struct RangeLock {
    uint64_t owner;
    uint64_t start;
    uint64_t end;  // exclusive
    LockKind kind;
  };
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Runs when the last reference goes, be it the name or a handle. Remove and Rename can drop that
  // reference with mu_ held, so the hook must not call back into the same MemVfs.
  ~Node() { NotifyFileGone(kMemDevice, id); }

  // Belongs to the node and not to the path: it survives a rename, and a file made anew under an
  // old name gets another number.
  const uint64_t id = NextNodeId();
  // Serves as the modification stamp in Identify, so a path that changes data has to raise it.
  uint64_t changes = 0;  // every change of data counts
  uint32_t permissions = 0644;
  std::vector<uint8_t> data;
  std::vector<uint8_t> durable;
  std::vector<Op> pending;
  std::vector<RangeLock> locks;

  void MarkSynced() {
    durable = data;
    pending.clear();
  }

  // Replays the log in order, drawing once per entry: 0 keeps it whole, 1 drops it, 2 tears it. A
  // truncation cannot be torn, so 0 and 2 both apply it. The node is not changed, and the result
  // depends only on the seed, the synced bytes and the log.
  std::vector<uint8_t> Image(CrashMode mode, uint64_t seed) const {
    if (mode == CrashMode::KeepAll) return data;
    std::vector<uint8_t> img = durable;
    uint64_t rng = seed;
    for (const Op& op : pending) {
      uint64_t r = SplitMix(&rng) % 3;
      if (op.truncate) {
        if (r != 1) img.resize(op.offset, 0);
        continue;
      }
      if (r == 1) continue;  // dropped
      if (r == 0) {
        WriteInto(&img, op.offset, op.bytes.data(), op.bytes.size());
        continue;
      }
      // Torn: each block it touches survives or not.
      uint64_t pos = op.offset;
      const uint64_t end = op.offset + op.bytes.size();
      while (pos < end) {
        // Blocks are aligned to the file and not to the write: 1000 bytes at offset 300 split into
        // 300-512, 512-1024 and 1024-1300, and each piece has its own draw.
        uint64_t blockEnd = std::min(end, (pos / kTearBlock + 1) * kTearBlock);
        if ((SplitMix(&rng) & 1) != 0)
          WriteInto(&img, pos, op.bytes.data() + (pos - op.offset), blockEnd - pos);
        pos = blockEnd;
      }
    }
    return img;
  }

  bool Conflicts(uint64_t owner, uint64_t start, uint64_t end, LockKind kind) const {
    return FirstConflict(owner, start, end, kind) != File::kNoLockHeld;
  }
  // The first byte of the lowest lock that conflicts, at least start.
  uint64_t FirstConflict(uint64_t owner, uint64_t start, uint64_t end, LockKind kind) const {
    uint64_t first = File::kNoLockHeld;
    for (const RangeLock& l : locks) {
      // Ranges are half open, so locks that merely touch do not conflict. An owner's own locks are
      // passed over, which lets a handle convert a lock it already holds.
      if (l.owner == owner || l.end <= start || end <= l.start) continue;
      if (kind == LockKind::Exclusive || l.kind == LockKind::Exclusive)
        first = std::min(first, std::max(start, l.start));
    }
    return first;
  }

  // Removes the owner's locks from [start, end), splitting ranges that stick out.
  void Release(uint64_t owner, uint64_t start, uint64_t end) {
    // The new list is built aside and swapped in at the end, so running out of memory midway
    // leaves the locks as they were.
    std::vector<RangeLock> kept;
    for (const RangeLock& l : locks) {
      if (l.owner != owner || l.end <= start || end <= l.start) {
        kept.push_back(l);
        continue;
      }
      // The parts outside the range keep their kind: releasing [40, 60) from a lock on [0, 100)
      // leaves [0, 40) and [60, 100).
      if (l.start < start) kept.push_back({owner, l.start, start, l.kind});
      if (end < l.end) kept.push_back({owner, end, l.end, l.kind});
    }
    locks.swap(kept);
  }
};

class MemVfs::Handle final : public File {
 public:
  // Without kOpenWrite the handle can read whether or not kOpenRead is given; with kOpenWrite
  // alone it can only write.
  Handle(MemVfs* vfs, std::shared_ptr<Node> node, uint64_t owner, uint64_t generation,
         unsigned flags)
      : vfs_(vfs),
        node_(std::move(node)),
        owner_(owner),
        generation_(generation),
        canRead_((flags & kOpenRead) != 0 || (flags & kOpenWrite) == 0),
        canWrite_((flags & kOpenWrite) != 0) {}

  // Closing gives up the handle's locks and wakes the waiters. The MemVfs must still exist here,
  // as its mutex is taken. node_ goes after the body, once mu_ is free again.
  ~Handle() override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    node_->Release(owner_, 0, kToEnd);
    vfs_->lockFreed_.notify_all();
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  Err Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    *got = 0;
    if (Err e = Check(canRead_)) return e;
    const auto& d = node_->data;
    // Reading at or past the end is a success with no bytes. A read across the end comes back
    // short: 4 bytes at offset 8 of a 10-byte file give 2.
    if (offset >= d.size() || n == 0) return 0;
    size_t count = static_cast<size_t>(std::min<uint64_t>(n, d.size() - offset));
    std::memcpy(buf, d.data() + offset, count);
    *got = count;
    return 0;
  }

  // A view of bytes in memory is a copy of them: later writes do not show in it.
  Err Map(uint64_t offset, size_t n, std::unique_ptr<MappedBytes>* out) override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    if (Err e = Check(canRead_)) return e;
    const auto& d = node_->data;
    // Unlike Read, a view is all or nothing. Comparing with the space left keeps offset + n from
    // overflowing.
    if (n == 0 || offset > d.size() || n > d.size() - offset) return ENOTSUP;
    try {
      *out = std::make_unique<CopiedBytes>(d.data() + offset, n);
    } catch (const std::bad_alloc&) {
      return ENOTSUP;  // a read into a smaller buffer may still work
    }
    return 0;
  }

  Err Write(uint64_t offset, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    if (Err e = Check(canWrite_)) return e;
    // An empty write neither extends the file nor enters the log, even at an offset past the end.
    if (n == 0) return 0;
    if (offset > vfs_->sizeLimit_ || n > vfs_->sizeLimit_ - offset) return EFBIG;
    const auto* p = static_cast<const uint8_t*>(buf);
    // Every allocation first: out of memory, nothing has changed (ENOMEM).
    try {
      Node::Op op;
      op.offset = offset;
      op.bytes.assign(p, p + n);
      // With room reserved, the push_back below cannot throw once the data has changed. Otherwise
      // a write could be visible yet missing from the log that Image replays.
      node_->pending.reserve(node_->pending.size() + 1);
      WriteInto(&node_->data, offset, p, n);
      ++node_->changes;
      node_->pending.push_back(std::move(op));
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    return 0;
  }

  Err Sync() override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    if (Err e = Check(true)) return e;
    // Covers the whole file, including what other handles have written to it.
    node_->MarkSynced();
    return 0;
  }

  Err Truncate(uint64_t size) override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    if (Err e = Check(canWrite_)) return e;
    if (size > vfs_->sizeLimit_) return EFBIG;
    // Also used to grow a file; the new bytes are zero.
    node_->data.resize(static_cast<size_t>(size), 0);
    ++node_->changes;
    Node::Op op;
    op.truncate = true;
    op.offset = size;
    node_->pending.push_back(std::move(op));
    return 0;
  }

  Err Size(uint64_t* size) override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    if (Err e = Check(true)) return e;
    *size = node_->data.size();
    return 0;
  }

  Err Identify(FileIdentity* out) override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    if (Err e = Check(true)) return e;
    out->device = kMemDevice;
    out->inode = node_->id;
    out->size = node_->data.size();
    // A counter stands in for both times, so two changes in quick succession still give different
    // identities.
    out->modified = out->changed = node_->changes;
    out->exact = true;
    return 0;
  }

  Err TryLock(uint64_t offset, uint64_t len, LockKind kind) override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    // Shared locks are granted to write-only handles too.
    if (Err e = Check(canWrite_ || kind == LockKind::Shared)) return e;
    uint64_t end = RangeEnd(offset, len);
    if (node_->Conflicts(owner_, offset, end, kind)) return EAGAIN;
    Grant(offset, end, kind);
    return 0;
  }

  Err Lock(uint64_t offset, uint64_t len, LockKind kind) override {
    std::unique_lock<std::mutex> g(vfs_->mu_);
    if (Err e = Check(canWrite_ || kind == LockKind::Shared)) return e;
    uint64_t end = RangeEnd(offset, len);
    // The wait lets go of mu_, so other handles can unlock meanwhile. A crash ends it as well: the
    // generation differs and the predicate turns true.
    bool granted = vfs_->lockFreed_.wait_for(g, kLockWaitLimit, [&] {
      return generation_ != vfs_->generation_ || !node_->Conflicts(owner_, offset, end, kind);
    });
    // Has to come before the test of granted, which is also true when a crash ended the wait. The
    // handle is then stale and must not get a lock.
    if (Err e = Check(true)) return e;
    if (!granted) return EDEADLK;
    try {
      Grant(offset, end, kind);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    return 0;
  }

  Err Unlock(uint64_t offset, uint64_t len) override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    if (Err e = Check(true)) return e;
    try {
      // Unlocking a range that is not held succeeds and changes nothing.
      node_->Release(owner_, offset, RangeEnd(offset, len));
    } catch (const std::bad_alloc&) {
      return ENOMEM;  // (splitting a range needs memory)
    }
    vfs_->lockFreed_.notify_all();
    return 0;
  }

  Err TestLock(uint64_t offset, uint64_t len, LockKind kind, uint64_t* heldAt) override {
    std::lock_guard<std::mutex> g(vfs_->mu_);
    if (Err e = Check(true)) return e;
    *heldAt = node_->FirstConflict(owner_, offset, RangeEnd(offset, len), kind);
    return 0;
  }

 private:
  // Needs mu_ held. A stale generation is tested first, so after a crash a handle reports EIO even
  // for a call its mode would refuse.
  Err Check(bool allowed) const {
    if (generation_ != vfs_->generation_) return EIO;
    return allowed ? 0 : EBADF;
  }

  // Replaces whatever the owner held in the range, so locking again with another kind converts the
  // lock. The caller must hold mu_ and have ruled out conflicts.
  void Grant(uint64_t start, uint64_t end, LockKind kind) {
    node_->Release(owner_, start, end);
    node_->locks.push_back({owner_, start, end, kind});
  }

  MemVfs* vfs_;
  std::shared_ptr<Node> node_;
  uint64_t owner_;
  uint64_t generation_;
  bool canRead_;
  bool canWrite_;
};

void SetFileGoneHook(FileGoneHook hook) { g_fileGone.store(hook); }

void NotifyFileGone(uint64_t device, uint64_t inode) {
  // Loaded once, so the pointer tested is the pointer called even if the hook is changed in
  // between.
  if (FileGoneHook hook = g_fileGone.load()) hook(device, inode);
}

MemVfs::MemVfs() = default;
MemVfs::~MemVfs() = default;

Err MemVfs::Open(const std::string& path, unsigned flags, std::unique_ptr<File>* out) try {
  std::lock_guard<std::mutex> g(mu_);
  if (path.empty()) return ENOENT;
  auto it = files_.find(path);
  // kOpenExclusiveCreate creates by itself, without kOpenCreate.
  const bool creating = (flags & (kOpenCreate | kOpenExclusiveCreate)) != 0;
  bool created = false;
  if (it == files_.end()) {
    if (!creating) return ENOENT;
    if ((flags & kOpenWrite) == 0) return EACCES;
    it = files_.emplace(path, std::make_shared<Node>()).first;
    created = true;
  } else if ((flags & kOpenExclusiveCreate) != 0) {
    return EEXIST;
  }
  // Out of memory, a file made here goes again.
  struct Undo {
    std::map<std::string, std::shared_ptr<Node>>& files;
    decltype(it) at;
    bool on;
    ~Undo() {
      if (on) files.erase(at);
    }
  } undo{files_, it, created};
  std::shared_ptr<Node> node = it->second;
  if ((flags & kOpenTruncate) != 0) {
    if ((flags & kOpenWrite) == 0) return EACCES;
    // Emptying an empty file is no change: it is neither counted nor logged.
    if (!node->data.empty()) {
      node->data.clear();
      ++node->changes;
      Node::Op op;
      op.truncate = true;
      node->pending.push_back(std::move(op));
    }
  }
  *out = std::make_unique<Handle>(this, std::move(node), nextOwner_++, generation_, flags);
  undo.on = false;
  return 0;
} catch (const std::bad_alloc&) {
  return ENOMEM;
}

Err MemVfs::Remove(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the name goes. Handles that are open keep the node and go on reading and writing it.
  return files_.erase(path) != 0 ? 0 : ENOENT;
}

Err MemVfs::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = files_.find(from);
  if (it == files_.end()) return ENOENT;
  if (from == to) return 0;
  std::shared_ptr<Node> node = it->second;
  files_.erase(it);
  // A file already under the new name loses that name, but its open handles keep the old node.
  files_[to] = std::move(node);
  return 0;
}

Err MemVfs::RenameNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = files_.find(from);
  if (it == files_.end()) return ENOENT;
  // Renaming a file to its own name ends here with EEXIST, where Rename reports success.
  if (files_.count(to) != 0) return EEXIST;
  std::shared_ptr<Node> node = it->second;
  files_.erase(it);
  files_[to] = std::move(node);
  return 0;
}

bool MemVfs::Exists(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  return files_.count(path) != 0;
}

Err MemVfs::SyncDirectory(const std::string& /*path*/) { return 0; }

Err MemVfs::MakeTempPath(const std::string& prefix, std::string* out) {
  std::lock_guard<std::mutex> g(mu_);
  std::string path;
  // Skips names that a test has already put under /memtmp/.
  do {
    path = "/memtmp/" + prefix + std::to_string(nextTemp_++);
  } while (files_.count(path) != 0);
  // The empty file reserves the name, so a later call cannot hand it out again.
  files_.emplace(path, std::make_shared<Node>());
  *out = path;
  return 0;
}

bool MemVfs::IsDirectory(const std::string& path) const {
  if (path == "/" || directories_.count(path) != 0) return true;
  const std::string prefix = path.back() == '/' ? path : path + "/";
  // Names are sorted, so the first one not below the prefix tells whether any file lies under it.
  // The slash matters: for "/a" the search starts at "/a/", finds "/a/b" and is not misled by
  // "/a.txt".
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

Err MemVfs::Stat(const std::string& path, PathInfo* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (path.empty()) return ENOENT;
  *out = PathInfo{};
  out->device = kMemDevice;
  if (auto it = files_.find(path); it != files_.end()) {
    out->kind = PathKind::File;
    out->size = it->second->data.size();
    out->permissions = it->second->permissions;
    return 0;
  }
  if (!IsDirectory(path)) return ENOENT;
  out->kind = PathKind::Directory;
  out->permissions = 0700;
  return 0;
}

Err MemVfs::SetPermissions(const std::string& path, uint32_t permissions) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = files_.find(path);
  // Accepted for a directory but not stored; Stat goes on reporting 0700.
  if (it == files_.end()) return IsDirectory(path) ? 0 : ENOENT;
  // Kept only for Stat to report; Open does not consult it.
  it->second->permissions = permissions & 0777u;
  return 0;
}

Err MemVfs::CreateDirectory(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (path.empty()) return ENOENT;
  // The parent need not exist.
  if (files_.count(path) != 0 || IsDirectory(path)) return EEXIST;
  directories_.insert(path);
  return 0;
}

Err MemVfs::RealPath(const std::string& path, std::string* out) {
  PathInfo info;
  // Stat takes mu_ itself, so it must not be held here.
  if (Err e = Stat(path, &info); e != 0) return e;
  *out = path;
  return 0;
}

Err MemVfs::MountPoint(const std::string& /*path*/, std::string* out) {
  *out = "/";
  return 0;
}

Err MemVfs::AvailableBytes(const std::string& /*path*/, uint64_t* bytes) {
  std::lock_guard<std::mutex> g(mu_);
  *bytes = availableSet_ ? available_ : sizeLimit_;
  return 0;
}

void MemVfs::SetAvailableBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  availableSet_ = true;
  available_ = bytes;
}

void MemVfs::SetFile(const std::string& path, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> g(mu_);
  // An existing node is reused, so open handles see the new contents and the file keeps its
  // identity and locks. The size limit is not applied.
  auto& node = files_[path];
  if (!node) node = std::make_shared<Node>();
  node->data = std::move(bytes);
  ++node->changes;
  node->MarkSynced();
}

bool MemVfs::GetFile(const std::string& path, std::vector<uint8_t>* bytes) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  *bytes = it->second->data;
  return true;
}

std::vector<std::string> MemVfs::List() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> names;
  for (const auto& [name, node] : files_) names.push_back(name);
  return names;
}

bool MemVfs::Snapshot(const std::string& path, CrashMode mode, uint64_t seed,
                      std::vector<uint8_t>* bytes) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  *bytes = it->second->Image(mode, seed);
  return true;
}

void MemVfs::Crash(CrashMode mode, uint64_t seed) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [name, node] : files_) {
    // Has to precede MarkSynced, which overwrites the synced bytes and the log that Image reads.
    // Each file gets the same seed, so Snapshot with the same arguments just before shows what
    // this leaves.
    node->data = node->Image(mode, seed);
    ++node->changes;
    node->MarkSynced();
    node->locks.clear();
  }
  // Raised under the same lock as the changes above, so no handle sees files half way through a
  // crash. The wake-up lets blocked Lock calls return EIO at once.
  ++generation_;
  lockFreed_.notify_all();
}

void MemVfs::SetSizeLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  // Files already larger are not cut; only later writes and truncations are measured against it.
  sizeLimit_ = bytes;
}

size_t MemVfs::UnsyncedOps(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = files_.find(path);
  return it == files_.end() ? 0 : it->second->pending.size();
}

}  // namespace kovard::fs
