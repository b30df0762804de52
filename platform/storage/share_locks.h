// Share modes of root storages held as byte-range locks on the file, so that they
// hold between processes and between two opens inside one process, and the
// snapshots that readers read, announced the same way.
//
// The share-mode bytes lie in the reserved range just below 2 GiB, which never
// holds data the locks would get in the way of (the locks are advisory anyway).
// Writers exclude each other; a reader that denies reading excludes every other
// open. Any other reader reads the state of the last commit at the moment it
// opened and keeps reading that state while it stays open: it holds a snapshot,
// not the file, so it never keeps a writer out and no writer keeps it out.
//
// A reader announces its snapshot by holding, shared, one byte far above any data
// (2^44, the most a compound file can hold, plus the snapshot's commit counter).
// The writer only looks at those bytes (it never takes them, so it never waits):
// after each commit it finds the oldest announced counter and keeps every sector
// such a snapshot may still read out of use. A dead reader's locks go with its
// process, and so does what it kept.
#pragma once

#include <cstdint>

#include "kovard/storage.h"
#include "platform/fs/vfs.h"

namespace kovard::storage {

// What the announced snapshots of a file keep, as the writer found out after its
// commit `current`: whether a snapshot older than current is held and the oldest.
// Counters wrap around 2^32: "older" is counted back from current.
struct SnapshotFloor {
  uint32_t current = 0;
  bool older = false;  // some snapshot older than current is announced
  uint32_t oldest = 0;
  // True when no announced snapshot is older than commit `since` (which is not
  // newer than current): what commit since and later commits freed may be reused.
  bool Frees(uint32_t since) const {
    return !older ||
           static_cast<uint32_t>(current - oldest) <= static_cast<uint32_t>(current - since);
  }
};

class ShareLocks {
 public:
  // Takes the locks for an open with the given access and share mode (STGM bits);
  // canLockExclusive tells that the handle was opened for writing (which POSIX
  // exclusive locks need). Never waits for another holder: a conflict gives
  // STG_E_SHAREVIOLATION, a second writer STG_E_LOCKVIOLATION. One lock call.
  HRESULT Acquire(fs::File& f, bool write, bool canLockExclusive, uint32_t share);
  // Lets go of everything, the announced snapshot too.
  void Release(fs::File& f);
  // False where the file system has no locks: readers then announce nothing and a
  // writer sees no snapshots (as two opens on such a file system never saw each other).
  bool Working() const { return held_ != Held::None && held_ != Held::Unsupported; }

  // Reader: announces the snapshot of commit counter (in place of the one announced
  // before, if any). The caller reads the header again afterwards: only a header
  // still naming counter is protected.
  HRESULT Announce(fs::File& f, uint32_t counter);
  // True while a writer writes the header (a header read meanwhile may be torn).
  bool Switching(fs::File& f);

  // Writer: brackets the header write (never waits: readers only look at the byte).
  void BeginSwitch(fs::File& f);
  void EndSwitch(fs::File& f);
  // The snapshots announced against commit current. When the file system cannot
  // tell, every older snapshot counts as held (nothing freed is reused).
  SnapshotFloor Floor(fs::File& f, uint32_t current);
  // True when some reader announces counter (a counter a new commit must not take).
  bool Announced(fs::File& f, uint32_t counter);

 private:
  enum class Held {
    None,
    Unsupported,  // the file system has no locks: nothing is held or checked
    Reader,       // reads a snapshot
    Writer,
    Alone,  // denies reading: no other open
  };
  // The lowest announced counter in [from, to), if any.
  bool LowestAnnounced(fs::File& f, uint64_t from, uint64_t to, uint64_t* out);
  Held held_ = Held::None;
  bool switching_ = false;
  bool announced_ = false;
  uint32_t counter_ = 0;  // the one announced
};

}  // namespace kovard::storage
