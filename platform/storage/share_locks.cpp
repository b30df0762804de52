#include "platform/storage/share_locks.h"

#include <cerrno>

namespace kovard::storage {
namespace {

constexpr uint64_t kLockBase = 0x7FFFFF00ull;
// Writers exclude each other; an open that denies reading (with a handle that may
// write) excludes every other. Exclusive locks are held only by handles that may
// write (POSIX refuses them on read-only descriptors). What one kind of open holds
// is one range, taken in one call:
//
//   open                     holds
//   reader                   kHasRead shared
//   reader, denying reads    kHasRead..kWriter exclusive
//   writer, denying none     kWriter exclusive
//   writer, denying more     kWriter..kDenyWrite exclusive
//
// A conflict fails the one call; what it was is found out only then.
enum LockByte : uint32_t {
  kSwitch = 0,     // held by the writer while it writes the header; readers look at it
  kHasRead = 1,    // every reader
  kWriter = 2,     // exclusive to the one writer
  kDenyWrite = 3,  // exclusive to a writer that denies writing
  kLockBytes = 4,
};

// Snapshot marks: one byte per commit counter, above the largest possible file.
constexpr uint64_t kSnapshotBase = uint64_t{1} << 44;
constexpr uint64_t kCounters = uint64_t{1} << 32;

bool LocksUnsupported(fs::Err e) {
  return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL;
}

// Whether another handle holds a byte in a way that conflicts with a shared lock.
bool HeldExclusive(fs::File& f, uint32_t b) {
  uint64_t at = fs::File::kNoLockHeld;
  if (f.TestLock(kLockBase + b, 1, fs::LockKind::Shared, &at) == 0)
    return at != fs::File::kNoLockHeld;
  fs::Err r = f.TryLock(kLockBase + b, 1, fs::LockKind::Shared);
  if (r == 0) f.Unlock(kLockBase + b, 1);
  return r == EAGAIN;
}

}  // namespace

HRESULT ShareLocks::Acquire(fs::File& f, bool write, bool canLockExclusive, uint32_t share) {
  bool denyRead = share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_READ;
  const bool denyWrite = share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_WRITE;
  // A handle on a file it may not write cannot hold exclusive locks: such a reader
  // cannot keep others from reading.
  if (!canLockExclusive) denyRead = false;
  held_ = Held::None;
  switching_ = false;
  announced_ = false;
  uint32_t first = kHasRead;
  uint32_t last = kHasRead;
  fs::LockKind kind = fs::LockKind::Shared;
  Held held = Held::Reader;
  if (write) {
    // A writer's share mode keeps other writers out; readers read their snapshot.
    first = kWriter;
    last = denyWrite || denyRead ? kDenyWrite : kWriter;
    kind = fs::LockKind::Exclusive;
    held = Held::Writer;
  } else if (denyRead) {
    first = kHasRead;
    last = kWriter;
    kind = fs::LockKind::Exclusive;
    held = Held::Alone;
  }
  fs::Err e = f.TryLock(kLockBase + first, last - first + 1, kind);
  if (e == 0) {
    held_ = held;
    return S_OK;
  }
  if (LocksUnsupported(e)) {
    held_ = Held::Unsupported;
    return S_OK;
  }
  if (e != EAGAIN) return STG_E_LOCKVIOLATION;
  // A writer that denies nothing and meets a writer that denies nothing gives a lock
  // violation; every other conflict is about share modes.
  if (write && !denyRead && !denyWrite && !HeldExclusive(f, kHasRead) &&
      !HeldExclusive(f, kDenyWrite) && HeldExclusive(f, kWriter))
    return STG_E_LOCKVIOLATION;
  return STG_E_SHAREVIOLATION;
}

void ShareLocks::Release(fs::File& f) {
  if (Working()) {
    f.Unlock(kLockBase, kLockBytes);
    if (announced_) f.Unlock(kSnapshotBase + counter_, 1);
  }
  held_ = Held::None;
  switching_ = false;
  announced_ = false;
}

HRESULT ShareLocks::Announce(fs::File& f, uint32_t counter) {
  if (!Working() || (announced_ && counter_ == counter)) return S_OK;
  fs::Err e = f.TryLock(kSnapshotBase + counter, 1, fs::LockKind::Shared);
  if (e != 0) return LocksUnsupported(e) ? S_OK : STG_E_LOCKVIOLATION;
  if (announced_) f.Unlock(kSnapshotBase + counter_, 1);
  announced_ = true;
  counter_ = counter;
  return S_OK;
}

bool ShareLocks::Switching(fs::File& f) {
  if (!Working()) return false;
  uint64_t at = fs::File::kNoLockHeld;
  // When the file system cannot tell, a header read twice alike is trusted.
  if (f.TestLock(kLockBase + kSwitch, 1, fs::LockKind::Shared, &at) != 0) return false;
  return at != fs::File::kNoLockHeld;
}

void ShareLocks::BeginSwitch(fs::File& f) {
  if (held_ != Held::Writer) return;
  switching_ = f.TryLock(kLockBase + kSwitch, 1, fs::LockKind::Exclusive) == 0;
}

void ShareLocks::EndSwitch(fs::File& f) {
  if (switching_) f.Unlock(kLockBase + kSwitch, 1);
  switching_ = false;
}

bool ShareLocks::LowestAnnounced(fs::File& f, uint64_t from, uint64_t to, uint64_t* out) {
  // Each look tells one announced byte of the range; the next looks below it, so k
  // announced counters in the range take at most k + 1 looks.
  bool found = false;
  while (from < to) {
    uint64_t at = fs::File::kNoLockHeld;
    if (f.TestLock(kSnapshotBase + from, to - from, fs::LockKind::Exclusive, &at) != 0) {
      *out = from;  // cannot tell: the worst case
      return true;
    }
    if (at == fs::File::kNoLockHeld || at < kSnapshotBase + from) break;
    found = true;
    *out = at - kSnapshotBase;
    to = *out;
  }
  return found;
}

SnapshotFloor ShareLocks::Floor(fs::File& f, uint32_t current) {
  SnapshotFloor floor;
  floor.current = current;
  if (!Working()) return floor;
  // Counted back from current, counters above it wrapped: they are the oldest.
  uint64_t lowest = 0;
  if (LowestAnnounced(f, uint64_t{current} + 1, kCounters, &lowest) ||
      LowestAnnounced(f, 0, current, &lowest)) {
    floor.older = true;
    floor.oldest = static_cast<uint32_t>(lowest);
  }
  return floor;
}

bool ShareLocks::Announced(fs::File& f, uint32_t counter) {
  if (!Working()) return false;
  uint64_t at = fs::File::kNoLockHeld;
  if (f.TestLock(kSnapshotBase + counter, 1, fs::LockKind::Exclusive, &at) != 0) return false;
  return at != fs::File::kNoLockHeld;
}

}  // namespace kovard::storage
