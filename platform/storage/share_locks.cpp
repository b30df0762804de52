#include "platform/storage/share_locks.h"

#include <cerrno>

namespace kovard::storage {
namespace {

constexpr uint64_t kLockBase = 0x7FFFFF00ull;
// Every open reads, so deny-read opens exclude every other open; writers exclude each
// other and the opens that deny writing. Exclusive locks are held only by handles that
// may write (POSIX refuses them on read-only descriptors). The bytes lie so that what
// one kind of open holds is one range, taken in one call:
//
//   open                     holds
//   reader, denying none     kHasRead shared (and kGate shared while it loads)
//   reader, denying writes   kHasRead..kWriter shared
//   any, denying reads       kHasRead..kDenyWrite exclusive (readers: ..kWriter)
//   writer, denying none     kWriter exclusive
//   writer, denying writes   kWriter..kDenyWrite exclusive
//
// A conflict fails the one call; what it was is found out only then.
enum LockByte : uint32_t {
  kGate = 0,       // readers that may meet a writer, while they load; a writer's header switch
  kHasRead = 1,    // every open but writers (who hold kWriter, which deny-read opens take too)
  kWriter = 2,     // exclusive to the one writer; shared by readers that deny writing
  kDenyWrite = 3,  // exclusive to a writer that denies writing
  kLockBytes = 4,
};

bool LocksUnsupported(fs::Err e) {
  return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL;
}

// Whether another handle holds a byte in a way that conflicts with a shared lock.
bool HeldExclusive(fs::File& f, uint32_t b) {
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
  gate_ = false;
  uint32_t first = kHasRead;
  uint32_t last = kHasRead;
  fs::LockKind kind = fs::LockKind::Shared;
  if (denyRead) {
    first = kHasRead;
    last = write ? kDenyWrite : kWriter;
    kind = fs::LockKind::Exclusive;
    held_ = Held::Alone;
  } else if (write) {
    first = kWriter;
    last = denyWrite ? kDenyWrite : kWriter;
    kind = fs::LockKind::Exclusive;
    held_ = Held::Writer;
  } else if (denyWrite) {
    first = kHasRead;
    last = kWriter;
    held_ = Held::NoWriter;
  } else {
    // The gate comes along: the reader loads under it.
    first = kGate;
    held_ = Held::Reader;
  }
  fs::Err e = f.TryLock(kLockBase + first, last - first + 1, kind);
  if (e == 0) {
    gate_ = first == kGate;
    return S_OK;
  }
  if (LocksUnsupported(e)) {
    held_ = Held::Unsupported;
    return S_OK;
  }
  if (e != EAGAIN) {
    held_ = Held::None;
    return STG_E_LOCKVIOLATION;
  }
  if (held_ == Held::Reader) {
    // Perhaps only a writer switching its header: wait for the gate, then try again.
    e = f.Lock(kLockBase + kGate, 1, fs::LockKind::Shared);
    if (e != 0) {
      held_ = LocksUnsupported(e) ? Held::Unsupported : Held::None;
      return LocksUnsupported(e) ? S_OK : STG_E_LOCKVIOLATION;
    }
    gate_ = true;
    e = f.TryLock(kLockBase + kHasRead, 1, fs::LockKind::Shared);
    if (e == 0 || LocksUnsupported(e)) return S_OK;
    Release(f);
    return STG_E_SHAREVIOLATION;
  }
  held_ = Held::None;
  // A writer that denies nothing and meets a writer that denies nothing gives a lock
  // violation; every other conflict is about share modes.
  if (write && !denyRead && !denyWrite && !HeldExclusive(f, kHasRead) &&
      !HeldExclusive(f, kDenyWrite) && HeldExclusive(f, kWriter))
    return STG_E_LOCKVIOLATION;
  return STG_E_SHAREVIOLATION;
}

void ShareLocks::LockGate(fs::File& f, bool exclusive) {
  if (!exclusive) {
    // Loading: only readers that may meet a writer need the gate, and they took it.
    return;
  }
  others_ = false;
  if (held_ == Held::Alone || held_ == Held::Unsupported) return;
  if (held_ == Held::None) {
    gate_ = f.Lock(kLockBase + kGate, 1, fs::LockKind::Exclusive) == 0;
    gateBytes_ = 1;
    return;
  }
  // A writer switching its header: a reader that holds the gate is loading, and any
  // handle that holds kHasRead is open; when neither, nobody else has the file open.
  if (f.TryLock(kLockBase + kGate, 2, fs::LockKind::Exclusive) == 0) {
    gate_ = true;
    gateBytes_ = 2;
    return;
  }
  others_ = true;
  gate_ = f.Lock(kLockBase + kGate, 1, fs::LockKind::Exclusive) == 0;
  gateBytes_ = 1;
}

void ShareLocks::UnlockGate(fs::File& f) {
  if (gate_) f.Unlock(kLockBase + kGate, gateBytes_);
  gate_ = false;
  gateBytes_ = 1;
}

void ShareLocks::Release(fs::File& f) {
  if (held_ != Held::None && held_ != Held::Unsupported) f.Unlock(kLockBase, kLockBytes);
  held_ = Held::None;
  gate_ = false;
  gateBytes_ = 1;
}

}  // namespace kovard::storage
