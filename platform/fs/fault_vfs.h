// A file system that passes every call to another one and fails on command:
// - a byte budget: once that many bytes have been written, writes fail with ENOSPC
//   (the write that crosses the limit puts the bytes that fit, like a full disk);
// - an error (EIO unless told otherwise) on the k-th read, write, sync or truncate;
// - a crash at the k-th write: that write and every call after it, of any kind,
//   fails with EIO and reaches nothing below (the process died at that instant);
// - counters of every kind of call.
// A view in place (File::Map) counts as a map, and preparing bytes of it as a read: a
// fault armed for reads fails the preparation as it fails a read; one armed for maps
// with ENOTSUP makes the file one that cannot be seen in place.
// Counting starts when the FaultVfs is made and again at ResetCounters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fs/vfs.h"

namespace kovard::fs {

enum class FaultOp { Read, Write, Sync, Truncate, Open, Map, Count };

class FaultVfs final : public Vfs {
 public:
  explicit FaultVfs(Vfs& inner);
  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

  Err Open(const std::string& path, unsigned flags, std::unique_ptr<File>* out) override;
  Err Remove(const std::string& path) override;
  Err Rename(const std::string& from, const std::string& to) override;
  Err RenameNoReplace(const std::string& from, const std::string& to) override;
  bool Exists(const std::string& path) override;
  Err ResolveLink(const std::string& path, std::string* out) override;
  Err SyncDirectory(const std::string& path) override;
  Err MakeTempPath(const std::string& prefix, std::string* out) override;
  // Passed on as they stand (after a crash, changes fail with EIO).
  Err Stat(const std::string& path, PathInfo* out) override;
  Err SetPermissions(const std::string& path, uint32_t permissions) override;
  Err CreateDirectory(const std::string& path) override;
  Err RealPath(const std::string& path, std::string* out) override;
  Err MountPoint(const std::string& path, std::string* out) override;
  Err AvailableBytes(const std::string& path, uint64_t* bytes) override;

  // Writes beyond this many bytes (counted from now) fail with ENOSPC.
  void SetByteBudget(uint64_t bytes);
  void ClearByteBudget();
  // The k-th call (1-based, counted from now) of that kind fails with err; 0 disarms.
  void FailNth(FaultOp op, uint64_t k, Err err = EIO);
  // Every call of that kind from the k-th on (counted from now) fails with err.
  void FailFrom(FaultOp op, uint64_t k, Err err = EIO);
  // The k-th write from now and everything after it fails; 0 disarms.
  void CrashAtWrite(uint64_t k);
  // Ends a crash and disarms every fault; counters stay.
  void Heal();

  bool Crashed() const;
  // Counts a read that reaches the file another way than File::Read; nonzero: it fails.
  Err EnterRead() { return Enter(FaultOp::Read); }
  uint64_t Calls(FaultOp op) const;
  uint64_t BytesWritten() const;
  void ResetCounters();

  class FaultFile;

 private:
  struct Trigger {
    uint64_t at = 0;  // call number (absolute); 0: disarmed
    bool onward = false;
    Err err = EIO;
  };
  // Counts one call of op and says how it must end: 0 to pass it on.
  Err Enter(FaultOp op);
  // For a write of n bytes: how many may pass (n, or fewer when the budget ends).
  Err EnterWrite(size_t n, size_t* allowed);

  Vfs& inner_;
  mutable std::mutex mu_;
  std::array<uint64_t, static_cast<size_t>(FaultOp::Count)> calls_{};
  std::array<Trigger, static_cast<size_t>(FaultOp::Count)> triggers_{};
  uint64_t bytesWritten_ = 0;
  bool budgetOn_ = false;
  uint64_t budgetEnd_ = 0;  // in terms of bytesWritten_
  uint64_t crashAt_ = 0;    // absolute write number; 0: none
  bool crashed_ = false;
};

}  // namespace kovard::fs
