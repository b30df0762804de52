/*
 * Wraps another file system and makes chosen operations fail on demand: the k-th call of a kind,
 * writes beyond a byte budget, or everything that changes or reads files after a simulated crash.
 * Opened files and their mapped views are wrapped too and report back to the same object, which
 * must therefore outlive them. Each counted operation passes through Enter or EnterWrite before
 * reaching the file below. Counters, triggers, budget and crash state are shared by all files and
 * guarded by one mutex.
 */
#include "platform/fs/fault_vfs.h"

#include <new>

#include <cerrno>

namespace kovard::fs {

namespace {
size_t Index(FaultOp op) { return static_cast<size_t>(op); }

// A view of the file below: preparing bytes of it reads them, and counts as a read.
class FaultView final : public MappedBytes {
 public:
  // Data and size are copied from the inner view, so reads of the bytes themselves are not
  // intercepted; only Prepare can fail. Owning the inner view keeps the copied pointer valid.
  FaultView(FaultVfs* vfs, std::unique_ptr<MappedBytes> inner)
      : vfs_(vfs), inner_(std::move(inner)) {
    data_ = inner_->data();
    size_ = inner_->size();
  }
  Err Prepare(size_t offset, size_t n) override {
    if (Err e = vfs_->EnterRead()) return e;
    return inner_->Prepare(offset, n);
  }

 private:
  FaultVfs* vfs_;
  std::unique_ptr<MappedBytes> inner_;
};

}  // namespace

class FaultVfs::FaultFile final : public File {
 public:
  FaultFile(FaultVfs* vfs, std::unique_ptr<File> inner) : vfs_(vfs), inner_(std::move(inner)) {}
  // The file it passes calls to (set once the wrapper is made).
  std::unique_ptr<File>* Inner() { return &inner_; }

  Err Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (Err e = vfs_->Enter(FaultOp::Read)) return e;
    return inner_->Read(offset, buf, n, got);
  }

  Err Map(uint64_t offset, size_t n, std::unique_ptr<MappedBytes>* out) override {
    if (Err e = vfs_->Enter(FaultOp::Map)) return e;
    std::unique_ptr<MappedBytes> view;
    if (Err e = inner_->Map(offset, n, &view)) return e;
    *out = std::make_unique<FaultView>(vfs_, std::move(view));
    return 0;
  }

  Err Write(uint64_t offset, const void* buf, size_t n) override {
    size_t allowed = 0;
    // A write can be cut short: with 3 bytes of budget left, a 10-byte write stores 3 and returns
    // ENOSPC. An error from the file below takes precedence.
    Err e = vfs_->EnterWrite(n, &allowed);
    if (allowed > 0) {
      if (Err ie = inner_->Write(offset, buf, allowed)) return ie;
    }
    return e;
  }

  Err Sync() override {
    if (Err e = vfs_->Enter(FaultOp::Sync)) return e;
    return inner_->Sync();
  }

  Err Truncate(uint64_t size) override {
    if (Err e = vfs_->Enter(FaultOp::Truncate)) return e;
    return inner_->Truncate(size);
  }

  // Size, identity and lock calls are neither counted nor subject to triggers; only a crash makes
  // them fail.
  Err Size(uint64_t* size) override {
    if (vfs_->Crashed()) return EIO;
    return inner_->Size(size);
  }
  Err Identify(FileIdentity* out) override {
    if (vfs_->Crashed()) return EIO;
    return inner_->Identify(out);
  }
  Err TryLock(uint64_t offset, uint64_t len, LockKind kind) override {
    if (vfs_->Crashed()) return EIO;
    return inner_->TryLock(offset, len, kind);
  }
  Err Lock(uint64_t offset, uint64_t len, LockKind kind) override {
    if (vfs_->Crashed()) return EIO;
    return inner_->Lock(offset, len, kind);
  }
  Err Unlock(uint64_t offset, uint64_t len) override {
    if (vfs_->Crashed()) return EIO;
    return inner_->Unlock(offset, len);
  }
  Err TestLock(uint64_t offset, uint64_t len, LockKind kind, uint64_t* heldAt) override {
    if (vfs_->Crashed()) return EIO;
    return inner_->TestLock(offset, len, kind, heldAt);
  }

 private:
  FaultVfs* vfs_;
  std::unique_ptr<File> inner_;
};

FaultVfs::FaultVfs(Vfs& inner) : inner_(inner) {}

// Counts the call, then checks its trigger. After a crash it returns before counting, so the
// counters stand still until Heal.
Err FaultVfs::Enter(FaultOp op) {
  std::lock_guard<std::mutex> g(mu_);
  if (crashed_) return EIO;
  uint64_t n = ++calls_[Index(op)];
  const Trigger& t = triggers_[Index(op)];
  if (t.at != 0 && (n == t.at || (t.onward && n > t.at))) return t.err;
  return 0;
}

Err FaultVfs::EnterWrite(size_t n, size_t* allowed) {
  *allowed = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The write that reaches the crash point stores nothing. It is counted here because Enter will
    // refuse it without counting. The block ends before that call since Enter locks the same
    // mutex, which is not recursive.
    if (!crashed_ && crashAt_ != 0 && calls_[Index(FaultOp::Write)] + 1 >= crashAt_) {
      ++calls_[Index(FaultOp::Write)];
      crashed_ = true;
    }
  }
  if (Err e = Enter(FaultOp::Write)) return e;
  std::lock_guard<std::mutex> g(mu_);
  size_t fits = n;
  Err e = 0;
  if (budgetOn_) {
    // After SetByteBudget(50), a 30-byte write leaves 20; the next 30-byte write gets those 20 and
    // ENOSPC, and later ones get 0.
    uint64_t left = budgetEnd_ > bytesWritten_ ? budgetEnd_ - bytesWritten_ : 0;
    if (left < n) {
      fits = static_cast<size_t>(left);
      e = ENOSPC;
    }
  }
  bytesWritten_ += fits;
  *allowed = fits;
  return e;
}

Err FaultVfs::Open(const std::string& path, unsigned flags, std::unique_ptr<File>* out) {
  if (Err e = Enter(FaultOp::Open)) return e;
  // The wrapper first: out of memory, the file is not touched (ENOMEM).
  std::unique_ptr<FaultFile> wrapper;
  try {
    wrapper = std::make_unique<FaultFile>(this, nullptr);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  // The file below is opened straight into the wrapper; on failure the wrapper is dropped and the
  // caller's pointer stays unchanged.
  if (Err e = inner_.Open(path, flags, wrapper->Inner())) return e;
  *out = std::move(wrapper);
  return 0;
}

Err FaultVfs::Remove(const std::string& path) {
  if (Crashed()) return EIO;
  return inner_.Remove(path);
}

Err FaultVfs::Rename(const std::string& from, const std::string& to) {
  if (Crashed()) return EIO;
  return inner_.Rename(from, to);
}

Err FaultVfs::RenameNoReplace(const std::string& from, const std::string& to) {
  if (Crashed()) return EIO;
  return inner_.RenameNoReplace(from, to);
}

// Pure queries such as this one still answer after a crash, so the surviving state can be
// inspected.
bool FaultVfs::Exists(const std::string& path) { return inner_.Exists(path); }

Err FaultVfs::ResolveLink(const std::string& path, std::string* out) {
  return inner_.ResolveLink(path, out);
}

Err FaultVfs::SyncDirectory(const std::string& path) {
  if (Crashed()) return EIO;
  return inner_.SyncDirectory(path);
}

Err FaultVfs::MakeTempPath(const std::string& prefix, std::string* out) {
  if (Crashed()) return EIO;
  return inner_.MakeTempPath(prefix, out);
}

Err FaultVfs::Stat(const std::string& path, PathInfo* out) { return inner_.Stat(path, out); }

Err FaultVfs::SetPermissions(const std::string& path, uint32_t permissions) {
  if (Crashed()) return EIO;
  return inner_.SetPermissions(path, permissions);
}

Err FaultVfs::CreateDirectory(const std::string& path) {
  if (Crashed()) return EIO;
  return inner_.CreateDirectory(path);
}

Err FaultVfs::RealPath(const std::string& path, std::string* out) {
  return inner_.RealPath(path, out);
}

Err FaultVfs::MountPoint(const std::string& path, std::string* out) {
  return inner_.MountPoint(path, out);
}

Err FaultVfs::AvailableBytes(const std::string& path, uint64_t* bytes) {
  return inner_.AvailableBytes(path, bytes);
}

void FaultVfs::SetByteBudget(uint64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  budgetOn_ = true;
  budgetEnd_ = bytesWritten_ + bytes;
}

void FaultVfs::ClearByteBudget() {
  std::lock_guard<std::mutex> g(mu_);
  budgetOn_ = false;
}

void FaultVfs::FailNth(FaultOp op, uint64_t k, Err err) {
  std::lock_guard<std::mutex> g(mu_);
  Trigger& t = triggers_[Index(op)];
  // k counts from now: after 3 calls, k = 2 stores 5, so the fifth call fails. Zero disarms the
  // trigger, and a new setting replaces the old one for that operation.
  t.at = k == 0 ? 0 : calls_[Index(op)] + k;
  t.onward = false;
  t.err = err;
}

void FaultVfs::FailFrom(FaultOp op, uint64_t k, Err err) {
  // FailNth takes the mutex itself, so it must run before the lock here.
  FailNth(op, k, err);
  std::lock_guard<std::mutex> g(mu_);
  triggers_[Index(op)].onward = true;
}

void FaultVfs::CrashAtWrite(uint64_t k) {
  std::lock_guard<std::mutex> g(mu_);
  // With k = 1 the next write crashes; 0 cancels a pending crash.
  crashAt_ = k == 0 ? 0 : calls_[Index(FaultOp::Write)] + k;
}

// Lifts the crash and disarms every fault, but keeps the counters. Files opened earlier work
// through this object again.
void FaultVfs::Heal() {
  std::lock_guard<std::mutex> g(mu_);
  crashed_ = false;
  crashAt_ = 0;
  budgetOn_ = false;
  triggers_ = {};
}

bool FaultVfs::Crashed() const {
  std::lock_guard<std::mutex> g(mu_);
  return crashed_;
}

uint64_t FaultVfs::Calls(FaultOp op) const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_[Index(op)];
}

uint64_t FaultVfs::BytesWritten() const {
  std::lock_guard<std::mutex> g(mu_);
  return bytesWritten_;
}

void FaultVfs::ResetCounters() {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < calls_.size(); ++i) {
    Trigger& t = triggers_[i];
    // Triggers hold absolute call numbers, so they are rebased before the counters are cleared: 10
    // after 7 calls becomes 3. A one-shot trigger already reached is disarmed, while an onward one
    // becomes 1 and goes on failing from the next call.
    if (t.at != 0) t.at = t.at > calls_[i] ? t.at - calls_[i] : (t.onward ? 1 : 0);
  }
  if (crashAt_ != 0) {
    uint64_t w = calls_[Index(FaultOp::Write)];
    crashAt_ = crashAt_ > w ? crashAt_ - w : 1;
  }
  // Keeps the unspent budget: an end of 150 with 130 bytes written becomes 20.
  if (budgetOn_) budgetEnd_ = budgetEnd_ > bytesWritten_ ? budgetEnd_ - bytesWritten_ : 0;
  calls_ = {};
  bytesWritten_ = 0;
}

}  // namespace kovard::fs
