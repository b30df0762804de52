#include "platform/storage/share_locks.h"

#include <cerrno>

namespace kovard::storage {
namespace {

constexpr uint64_t kLockBase = 0x7FFFFF00ull;
// Every open reads, so deny-read opens exclude every other open and the one writer
// excludes other writers: those two are exclusive locks, held only by handles that
// may write (POSIX refuses exclusive locks on read-only descriptors). Plain readers
// get by with shared locks and shared tests.
enum LockByte : uint32_t {
  kGate = 0,       // held for the moment of testing and taking
  kHasRead = 1,    // shared by every open
  kDenyRead = 2,   // exclusive to an open that denies reading
  kDenyWrite = 3,  // shared by every open that denies writing
  kWriter = 4,     // exclusive to the one open that writes
};

bool LocksUnsupported(fs::Err e) {
  return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL;
}

}  // namespace

HRESULT ShareLocks::Acquire(fs::File& f, bool write, bool canLockExclusive, uint32_t share) {
  bool denyRead = share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_READ;
  bool denyWrite = share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_WRITE;
  // A handle on a file it may not write cannot hold exclusive locks: such a reader
  // cannot keep others from reading.
  if (!canLockExclusive) denyRead = false;
  bool exclusive = write || denyRead;
  fs::Err e = f.Lock(kLockBase + kGate, 1,
                     exclusive ? fs::LockKind::Exclusive : fs::LockKind::Shared);
  if (e != 0) return LocksUnsupported(e) ? S_OK : STG_E_LOCKVIOLATION;

  // Tests: a lock that is taken and dropped again at once.
  auto test = [&](uint32_t b, fs::LockKind k) -> HRESULT {
    fs::Err r = f.TryLock(kLockBase + b, 1, k);
    if (r == 0) {
      f.Unlock(kLockBase + b, 1);
      return S_OK;
    }
    return LocksUnsupported(r) ? S_OK : STG_E_SHAREVIOLATION;
  };
  auto take = [&](uint32_t b, fs::LockKind k, HRESULT conflict) -> HRESULT {
    fs::Err r = f.TryLock(kLockBase + b, 1, k);
    if (r == 0) {
      ranges_ |= 1u << b;
      return S_OK;
    }
    return LocksUnsupported(r) ? S_OK : conflict;
  };
  HRESULT hr = test(kDenyRead, fs::LockKind::Shared);  // nobody denies reading
  if (SUCCEEDED(hr) && write) hr = test(kDenyWrite, fs::LockKind::Exclusive);
  if (SUCCEEDED(hr) && denyWrite) hr = test(kWriter, fs::LockKind::Shared);
  if (SUCCEEDED(hr) && denyRead) hr = test(kHasRead, fs::LockKind::Exclusive);
  if (SUCCEEDED(hr) && write) hr = take(kWriter, fs::LockKind::Exclusive, STG_E_LOCKVIOLATION);
  if (SUCCEEDED(hr) && denyRead)
    hr = take(kDenyRead, fs::LockKind::Exclusive, STG_E_SHAREVIOLATION);
  if (SUCCEEDED(hr)) hr = take(kHasRead, fs::LockKind::Shared, STG_E_SHAREVIOLATION);
  if (SUCCEEDED(hr) && denyWrite)
    hr = take(kDenyWrite, fs::LockKind::Shared, STG_E_SHAREVIOLATION);
  if (FAILED(hr)) Release(f);
  f.Unlock(kLockBase + kGate, 1);
  return hr;
}

void ShareLocks::LockGate(fs::File& f, bool exclusive) {
  gate_ = f.Lock(kLockBase + kGate, 1,
                 exclusive ? fs::LockKind::Exclusive : fs::LockKind::Shared) == 0;
}

void ShareLocks::UnlockGate(fs::File& f) {
  if (gate_) f.Unlock(kLockBase + kGate, 1);
  gate_ = false;
}

bool ShareLocks::OthersOpen(fs::File& f) {
  if ((ranges_ & (1u << kHasRead)) == 0) return false;
  fs::Err e = f.TryLock(kLockBase + kHasRead, 1, fs::LockKind::Exclusive);
  if (e == 0) f.TryLock(kLockBase + kHasRead, 1, fs::LockKind::Shared);
  return e == EAGAIN;
}

void ShareLocks::Release(fs::File& f) {
  for (uint32_t b = 0; b < 32; ++b)
    if ((ranges_ & (1u << b)) != 0) f.Unlock(kLockBase + b, 1);
  ranges_ = 0;
}

}  // namespace kovard::storage
