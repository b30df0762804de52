#include "platform/storage/share_locks.h"

#include <cerrno>

namespace kovard::storage {
namespace {

constexpr uint64_t kLockBase = 0x7FFFFF00ull;
enum LockByte : uint32_t {
  kGate = 0,       // held for the moment of testing and taking
  kHasRead = 1,    // shared by every open with read access
  kHasWrite = 2,   // shared by every open with write access
  kDenyRead = 3,   // shared by every open that denies reading
  kDenyWrite = 4,  // shared by every open that denies writing
  kWriter = 5,     // exclusive to the one open that writes
};

bool LocksUnsupported(fs::Err e) {
  return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL;
}

}  // namespace

HRESULT ShareLocks::Acquire(fs::File& f, bool read, bool write, uint32_t share) {
  bool denyRead = share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_READ;
  bool denyWrite = share == STGM_SHARE_EXCLUSIVE || share == STGM_SHARE_DENY_WRITE;
  fs::Err e = f.Lock(kLockBase + kGate, 1, fs::LockKind::Exclusive);
  if (e != 0) return LocksUnsupported(e) ? S_OK : STG_E_LOCKVIOLATION;

  struct Test { uint32_t byte; HRESULT conflict; };
  Test tests[4];
  int nt = 0;
  if (read) tests[nt++] = {kDenyRead, STG_E_SHAREVIOLATION};
  if (write) tests[nt++] = {kDenyWrite, STG_E_SHAREVIOLATION};
  if (denyRead) tests[nt++] = {kHasRead, STG_E_SHAREVIOLATION};
  if (denyWrite) tests[nt++] = {kHasWrite, STG_E_SHAREVIOLATION};
  HRESULT hr = S_OK;
  uint32_t tested = 0;
  for (int i = 0; i < nt && hr == S_OK; ++i) {
    e = f.TryLock(kLockBase + tests[i].byte, 1, fs::LockKind::Exclusive);
    if (e == 0) tested |= 1u << tests[i].byte;
    else hr = LocksUnsupported(e) ? S_OK : tests[i].conflict;
  }
  if (hr == S_OK && write) {
    e = f.TryLock(kLockBase + kWriter, 1, fs::LockKind::Exclusive);
    if (e == 0) ranges_ |= 1u << kWriter;
    else if (!LocksUnsupported(e)) hr = STG_E_LOCKVIOLATION;
  }
  // The test locks become the shared locks this open keeps, or go.
  uint32_t keep = (read ? 1u << kHasRead : 0) | (write ? 1u << kHasWrite : 0) |
                  (denyRead ? 1u << kDenyRead : 0) | (denyWrite ? 1u << kDenyWrite : 0);
  for (uint32_t b = kHasRead; b <= kDenyWrite; ++b) {
    uint32_t bit = 1u << b;
    if (hr == S_OK && (keep & bit) != 0) {
      if (f.TryLock(kLockBase + b, 1, fs::LockKind::Shared) == 0) ranges_ |= bit;
    } else if ((tested & bit) != 0) {
      f.Unlock(kLockBase + b, 1);
    }
  }
  if (hr != S_OK) Release(f);
  f.Unlock(kLockBase + kGate, 1);
  held_ = hr == S_OK;
  return hr;
}

void ShareLocks::Release(fs::File& f) {
  for (uint32_t b = 0; b < 32; ++b)
    if ((ranges_ & (1u << b)) != 0) f.Unlock(kLockBase + b, 1);
  ranges_ = 0;
  held_ = false;
}

}  // namespace kovard::storage
