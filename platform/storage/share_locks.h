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
  // STG_E_SHAREVIOLATION, a second writer STG_E_LOCKVIOLATION. One lock call in
  // the usual case.
  HRESULT Acquire(fs::File& f, bool write, bool canLockExclusive, uint32_t share);
  void Release(fs::File& f);

  // The gate keeps a reader from reading the tables while a writer writes the
  // header: readers that may meet a writer hold it shared while they load (taken
  // with their other locks by Acquire), the writer exclusively while it switches
  // the header. Waits, but only for such a moment. LockGate(f, false) before a
  // load needs no call of its own.
  void LockGate(fs::File& f, bool exclusive);
  void UnlockGate(fs::File& f);
  // True when some other handle had the file open at the last LockGate(f, true)
  // (for a writer: readers that may still read sectors of the state they opened;
  // readers that come later wait for the gate and load the new state).
  bool OthersOpen(fs::File& /*f*/) const { return others_; }

 private:
  enum class Held {
    None,
    Unsupported,  // the file system has no locks: nothing is held or checked
    Reader,       // shares reading and writing
    NoWriter,     // a reader that denies writing
    Writer,
    Alone,        // denies reading: no other open
  };
  Held held_ = Held::None;
  bool gate_ = false;
  uint64_t gateBytes_ = 1;  // the gate, or the gate and the byte after it
  bool others_ = false;
};

}  // namespace kovard::storage
