// Share modes of root storages held as byte-range locks on the file, so that they
// hold between processes and between two opens inside one process. The bytes lie
// in the reserved range just below 2 GiB, which never holds data the locks would
// get in the way of (the locks are advisory anyway).
#pragma once

#include <cstdint>

#include "kovard/storage.h"
#include "platform/fs/vfs.h"

namespace kovard::storage {

class ShareLocks {
 public:
  // Takes the locks for an open with the given access and share mode (STGM bits);
  // canLockExclusive tells that the handle was opened for writing (which POSIX
  // exclusive locks need). Never waits for another holder: a conflict gives
  // STG_E_SHAREVIOLATION, a second writer STG_E_LOCKVIOLATION.
  HRESULT Acquire(fs::File& f, bool write, bool canLockExclusive, uint32_t share);
  void Release(fs::File& f);

  // The gate also keeps a reader from reading the tables while a writer writes
  // the header: readers hold it shared while they load, the writer exclusively
  // while it switches the header. Waits, but only for such a moment.
  void LockGate(fs::File& f, bool exclusive);
  void UnlockGate(fs::File& f);
  // True when some other handle has the file open (for a writer: readers that
  // may still read sectors of the state they opened).
  bool OthersOpen(fs::File& f);

 private:
  bool gate_ = false;
  uint32_t ranges_ = 0;  // bit i: lock byte i is held
};

}  // namespace kovard::storage
