// Files in memory, for tests of everything that sits on the file interface.
//
// Byte-range locks conflict between handles just as open-file-description locks do
// on the real file system; as there, an exclusive lock needs a handle open for
// writing (EBADF otherwise). Every file also remembers what has been synced: the
// durable image (the bytes as of the last Sync) and the writes and truncations made
// since, in order. From that a test can ask what a crash would leave behind:
// - CrashMode::KeepAll: every write survives (a killed process, the kernel lives on);
// - CrashMode::TearUnsynced: a power loss; each unsynced write survives whole, is
//   dropped or survives in part (a random subset of its 512-byte blocks), each
//   unsynced truncation happens or not, decided by a seeded generator.
// Names (create, remove, rename) are taken to be durable at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/vfs.h"

namespace kovard::fs {

enum class CrashMode { KeepAll, TearUnsynced };

class MemVfs final : public Vfs {
 public:
  MemVfs();
  ~MemVfs() override;
  MemVfs(const MemVfs&) = delete;
  MemVfs& operator=(const MemVfs&) = delete;

  Err Open(const std::string& path, unsigned flags, std::unique_ptr<File>* out) override;
  Err Remove(const std::string& path) override;
  Err Rename(const std::string& from, const std::string& to) override;
  Err RenameNoReplace(const std::string& from, const std::string& to) override;
  bool Exists(const std::string& path) override;
  Err SyncDirectory(const std::string& path) override;
  Err MakeTempPath(const std::string& prefix, std::string* out) override;
  // Paths are names: a directory is "/", one made with CreateDirectory or one that
  // holds files; every path lies on the mount point "/"; RealPath gives a path that
  // exists as it stands. Files are made with permissions 0644.
  Err Stat(const std::string& path, PathInfo* out) override;
  Err SetPermissions(const std::string& path, uint32_t permissions) override;
  Err CreateDirectory(const std::string& path) override;
  Err RealPath(const std::string& path, std::string* out) override;
  Err MountPoint(const std::string& path, std::string* out) override;
  // The figure SetAvailableBytes gave (the size limit unless set).
  Err AvailableBytes(const std::string& path, uint64_t* bytes) override;
  void SetAvailableBytes(uint64_t bytes);

  // Puts a file in place (durable at once, as if written and synced).
  void SetFile(const std::string& path, std::vector<uint8_t> bytes);
  // The current contents (what a reader sees now); false when there is no such file.
  bool GetFile(const std::string& path, std::vector<uint8_t>* bytes) const;
  std::vector<std::string> List() const;

  // What a crash now would leave of one file (nothing is changed). seed drives the
  // choices of CrashMode::TearUnsynced.
  bool Snapshot(const std::string& path, CrashMode mode, uint64_t seed,
                std::vector<uint8_t>* bytes) const;
  // The crash itself: every file becomes what Snapshot describes and counts as synced;
  // handles opened before it fail every later call with EIO (their process died).
  void Crash(CrashMode mode, uint64_t seed);

  // No file grows beyond this many bytes: writes and truncations past it fail with
  // EFBIG (1 GiB unless changed), so a runaway offset cannot exhaust memory.
  void SetSizeLimit(uint64_t bytes);

  // Writes and truncations made since the last Sync of that file (0 when all synced).
  size_t UnsyncedOps(const std::string& path) const;

  struct Node;
  class Handle;

 private:
  mutable std::mutex mu_;
  std::condition_variable lockFreed_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  uint64_t generation_ = 0;  // bumped by Crash
  uint64_t nextOwner_ = 1;
  uint64_t nextTemp_ = 1;
  uint64_t sizeLimit_ = uint64_t{1} << 30;
  bool availableSet_ = false;
  uint64_t available_ = 0;
  std::set<std::string> directories_;
  // True when path is a directory (mu_ held).
  bool IsDirectory(const std::string& path) const;

  friend class Handle;
};

}  // namespace kovard::fs
