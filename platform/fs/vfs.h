// The one door through which the compound-file layer touches the file system.
//
// A storage engine that wants to survive full disks, I/O errors and crashes must be
// testable against them; so every open, read, write, sync, truncate and lock, and
// every question about a path (what it is, where it lives, the space left there),
// goes through these two small interfaces. PosixVfs is the real thing, MemVfs keeps files
// in memory, FaultVfs wraps another Vfs and fails on command.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kovard::fs {

// Result of every call: 0 for success, otherwise a positive errno value
// (ENOSPC for a full medium, EIO for an I/O error, ENOENT, EACCES, ...).
using Err = int;

enum class LockKind { Shared, Exclusive };

// Which file a handle reaches and the state of its contents, as far as the file
// system tells: two identities that are equal in every field name the same file,
// unchanged as far as the stamps can see.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  uint64_t modified = 0;  // stamps (nanoseconds, or a change count)
  uint64_t changed = 0;
  // True when every change of the contents changes the stamps. False where the file
  // system's clock may give two writes in one tick the same stamps.
  bool exact = false;
  bool operator==(const FileIdentity&) const = default;
};

// Bytes of a file seen in place, read-only, for as long as the object lives.
class MappedBytes {
 public:
  virtual ~MappedBytes() = default;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Makes the n bytes at offset of the view ready to be touched; call it before
  // reading them. ENOTSUP: those bytes cannot be seen in place (read them instead).
  virtual Err Prepare(size_t /*offset*/, size_t /*n*/) { return 0; }

 protected:
  MappedBytes() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes at offset; *got receives the count (short only at end of file).
  // Safe to call from several threads at once (large reads are cut into parts read
  // side by side), as long as nothing writes the file meanwhile.
  virtual Err Read(uint64_t offset, void* buf, size_t n, size_t* got) = 0;
  // Writes all n bytes at offset, extending the file as needed.
  virtual Err Write(uint64_t offset, const void* buf, size_t n) = 0;
  virtual Err Sync() = 0;
  virtual Err Truncate(uint64_t size) = 0;
  virtual Err Size(uint64_t* size) = 0;
  // ENOTSUP where the file system cannot tell (callers then assume nothing).
  virtual Err Identify(FileIdentity* /*out*/) { return ENOTSUP; }
  // A read-only view of the n bytes at offset, which must lie within the file.
  // ENOTSUP where the file cannot be seen in place (now): the caller reads instead.
  // Any other error is the one a read of those bytes would give. On the real file
  // system the view is a memory mapping, which costs nothing until parts of it are
  // prepared; touching it after another program cut the file short would fault, so
  // views are kept only while one read call runs.
  virtual Err Map(uint64_t /*offset*/, size_t /*n*/, std::unique_ptr<MappedBytes>* /*out*/) {
    return ENOTSUP;
  }
  // Byte-range locks that conflict between handles of one process as well as between
  // processes. TryLock never waits: it returns EAGAIN when the range is held.
  // Lock waits (used only for very short critical sections).
  virtual Err TryLock(uint64_t offset, uint64_t len, LockKind kind) = 0;
  virtual Err Lock(uint64_t offset, uint64_t len, LockKind kind) = 0;
  virtual Err Unlock(uint64_t offset, uint64_t len) = 0;
  // Looks for a lock of another handle in [offset, offset + len) that would keep a
  // lock of this kind from being granted, and places nothing: *heldAt receives the
  // first byte (at least offset) of one such lock, or kNoLockHeld when there is none.
  // When several conflict, which one is told is not said.
  static constexpr uint64_t kNoLockHeld = UINT64_MAX;
  virtual Err TestLock(uint64_t /*offset*/, uint64_t /*len*/, LockKind /*kind*/,
                       uint64_t* /*heldAt*/) {
    return ENOTSUP;
  }
};

// What a path names, as far as Vfs::Stat tells.
enum class PathKind { File, Directory, Other };
struct PathInfo {
  PathKind kind = PathKind::Other;
  uint64_t size = 0;
  uint32_t permissions = 0;  // the rwx bits for owner, group and others (0777 at most)
  uint64_t device = 0;
};

enum OpenFlags : unsigned {
  kOpenRead = 0x1,
  kOpenWrite = 0x2,
  kOpenCreate = 0x4,            // create when missing
  kOpenTruncate = 0x8,          // cut to length 0 on open
  kOpenExclusiveCreate = 0x10,  // fail with EEXIST when it exists
};

class Vfs {
 public:
  virtual ~Vfs() = default;
  virtual Err Open(const std::string& path, unsigned flags, std::unique_ptr<File>* out) = 0;
  virtual Err Remove(const std::string& path) = 0;
  virtual Err Rename(const std::string& from, const std::string& to) = 0;
  // Rename that leaves an existing file at to alone: EEXIST. (This fallback can
  // lose a race with a file that appears between its two steps; the real and the
  // in-memory file systems do it in one.)
  virtual Err RenameNoReplace(const std::string& from, const std::string& to) {
    if (Exists(to)) return EEXIST;
    return Rename(from, to);
  }
  virtual bool Exists(const std::string& path) = 0;
  // The file that path names once every symbolic link at its end is followed (a
  // link's relative target counts from the link's directory); path itself when it
  // is no link. The result need not exist: a dangling link names its target.
  // ELOOP after too many links. File systems without links give path back.
  virtual Err ResolveLink(const std::string& path, std::string* out) {
    *out = path;
    return 0;
  }
  // Makes the directory entry of a renamed or created file durable.
  virtual Err SyncDirectory(const std::string& path) = 0;
  // A fresh, unused path in the temporary directory (TMPDIR or /tmp) whose name
  // starts with prefix; the file is created empty so that the name stays reserved.
  virtual Err MakeTempPath(const std::string& prefix, std::string* out) = 0;

  // The questions below have answers on the real file system and in memory; a file
  // system that cannot tell says ENOTSUP (callers then assume nothing).
  // What path names, following symbolic links; ENOENT when nothing is there.
  virtual Err Stat(const std::string& /*path*/, PathInfo* /*out*/) { return ENOTSUP; }
  // The identity of the file path names now (as File::Identify gives it for a handle
  // of that file), following symbolic links; ENOENT when nothing is there.
  virtual Err Identify(const std::string& /*path*/, FileIdentity* /*out*/) { return ENOTSUP; }
  // Sets the rwx bits of an existing path.
  virtual Err SetPermissions(const std::string& /*path*/, uint32_t /*permissions*/) {
    return ENOTSUP;
  }
  // Creates one directory (its parent must exist) that only its owner may enter;
  // EEXIST when something is there already.
  virtual Err CreateDirectory(const std::string& /*path*/) { return ENOTSUP; }
  // The absolute path of an existing path with symbolic links resolved.
  virtual Err RealPath(const std::string& /*path*/, std::string* /*out*/) { return ENOTSUP; }
  // The mount point of the file system that holds path ("/", "/home", ...). path need
  // not exist: its nearest existing parent decides; a relative path is taken from
  // the current directory.
  virtual Err MountPoint(const std::string& /*path*/, std::string* /*out*/) { return ENOTSUP; }
  // Bytes available to this process on the file system that holds path (or its
  // nearest existing parent).
  virtual Err AvailableBytes(const std::string& /*path*/, uint64_t* /*bytes*/) { return ENOTSUP; }
};

// The process's real file system.
Vfs& PosixVfs();

// Told when a file of an in-memory file system is gone for good, so that what was
// kept about its identity (device, inode) can go with it. One hook per process.
using FileGoneHook = void (*)(uint64_t device, uint64_t inode);
void SetFileGoneHook(FileGoneHook hook);
void NotifyFileGone(uint64_t device, uint64_t inode);

}  // namespace kovard::fs
