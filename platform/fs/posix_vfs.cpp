// The real file system: pread/pwrite on a file descriptor, fdatasync, ftruncate,
// open-file-description locks (F_OFD_SETLK), which conflict between two opens of the
// same file inside one process just as they do between processes, and read-only
// shared mappings for reading in place.
#include "platform/fs/vfs.h"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>

#include "platform/env/settings.h"

#ifndef MADV_POPULATE_READ
// Lets the code build with system headers that lack the name. Where the kernel refuses the advice,
// Prepare returns ENOTSUP.
#define MADV_POPULATE_READ 22  // Linux 5.14; older kernels refuse it (EINVAL)
#endif

namespace kovard::fs {
namespace {

// Joins by text only: "." , ".." and links stay as they are. getcwd allocates the buffer itself
// when given null, hence the free. If the working directory cannot be told, the path is taken from
// the root.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return "/" + path;
  std::string dir = cwd.get();
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir + path;
}

// "/a/b/c" -> "/a/b", "/a" -> "/", "/" -> "/".
std::string Parent(const std::string& path) {
  // Works on the text and passes over repeated and trailing slashes: in "/a//b/" the last name is
  // "b", the slashes before it are skipped and "/a" is left.
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return "/";
  end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// realpath needs every component to exist, and it allocates the result, which is freed here after
// the copy.
Err Resolve(const std::string& path, std::string* out) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return errno;
  *out = real;
  std::free(real);
  return 0;
}

// The nearest existing directory-or-file of path with symbolic links resolved.
std::string NearestExisting(const std::string& path) {
  // Starting from an absolute path guarantees that Parent reaches "/" and the loop ends. With only
  // "/data" present, "/data/new/x" gives "/data". Any error moves one level up, and an empty
  // result means that not even "/" could be resolved.
  std::string p = Absolute(path);
  for (;;) {
    std::string r;
    if (Resolve(p, &r) == 0) return r;
    if (p == "/") return "";
    p = Parent(p);
  }
}

size_t PageSize() {
  // Asked once and kept, since the page size does not change while the process runs.
  static const size_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

// A mapping whose pages are read in by Prepare before they are touched:
// MADV_POPULATE_READ reports an I/O error or a file cut short as an error instead of
// a fault later. Any failure says ENOTSUP, and the read that the caller falls back
// to tells the real story.
FileIdentity IdentityOf(const struct stat& st) {
  auto ns = [](const struct timespec& t) {
    // Seconds and nanoseconds in one number: 2 s and 5 ns become 2000000005.
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  };
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modified = ns(st.st_mtim);
  id.changed = ns(st.st_ctim);
  // Two changes within one tick of the file system's clock can carry the same times, so equal
  // identities do not prove equal contents.
  id.exact = false;
  return id;
}

// Owns the mapping. base is where the kernel mapped it, on a page boundary, and the caller's bytes
// begin skip bytes further on; munmap needs the original base and full length. The mapping stays
// valid after the file descriptor is closed.
class PosixMapping final : public MappedBytes {
 public:
  PosixMapping(void* base, size_t length, size_t skip) : base_(base), length_(length), skip_(skip) {
    data_ = static_cast<const uint8_t*>(base) + skip;
    size_ = length - skip;
  }
  ~PosixMapping() override { ::munmap(base_, length_); }

  Err Prepare(size_t offset, size_t n) override {
    if (offset > size_ || n > size_ - offset) return ENOTSUP;
    if (n == 0) return 0;
    // madvise wants a start on a page boundary, so it is rounded down. With 4096-byte pages, skip
    // 100 and offset 5000, position 5100 becomes 4096; the end is left for the kernel to round up.
    const size_t from = (skip_ + offset) / PageSize() * PageSize();
    const size_t to = skip_ + offset + n;
    if (::madvise(static_cast<char*>(base_) + from, to - from, MADV_POPULATE_READ) != 0)
      return ENOTSUP;
    return 0;
  }

 private:
  void* base_;
  size_t length_;
  size_t skip_;
};

class PosixFile final : public File {
 public:
  // Takes ownership of fd and closes it in the destructor.
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  Err Read(uint64_t offset, void* buf, size_t n, size_t* got) override {
    size_t done = 0;
    auto* p = static_cast<char*>(buf);
    // pread may return fewer bytes than asked, so it is repeated until the buffer is full or the
    // file ends. A short count with result 0 therefore means end of file; on an error, got tells
    // how much arrived before it.
    while (done < n) {
      ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        *got = done;
        return errno;
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    *got = done;
    return 0;
  }

  // Repeats after short writes. On an error the bytes written so far stay in the file, and their
  // number is not reported.
  Err Write(uint64_t offset, const void* buf, size_t n) override {
    size_t done = 0;
    const auto* p = static_cast<const char*>(buf);
    while (done < n) {
      ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // No progress and no error would repeat for ever, so it is reported as a full disk.
      if (r == 0) return ENOSPC;
      done += static_cast<size_t>(r);
    }
    return 0;
  }

  // fdatasync also writes the metadata needed to read the data back, such as a new size, but may
  // leave out the times.
  Err Sync() override { return ::fdatasync(fd_) == 0 ? 0 : errno; }

  Err Truncate(uint64_t size) override {
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 ? 0 : errno;
  }

  Err Size(uint64_t* size) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
  }

  Err Identify(FileIdentity* out) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    *out = IdentityOf(st);
    return 0;
  }

  Err Map(uint64_t offset, size_t n, std::unique_ptr<MappedBytes>* out) override {
    struct stat st {};
    // mmap refuses length 0. Each failure in this method becomes ENOTSUP, which sends the caller
    // to an ordinary read.
    if (n == 0 || ::fstat(fd_, &st) != 0 || st.st_size < 0) return ENOTSUP;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (offset > size || n > size - offset) return ENOTSUP;
    // A mapping must start on a page boundary, so it begins a little early: with 4096-byte pages,
    // offset 5000 is mapped from 4096 with skip 904.
    const size_t skip = static_cast<size_t>(offset % PageSize());
    if (n > SIZE_MAX - skip) return ENOTSUP;
    const size_t length = n + skip;
    void* base =
        ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset - skip));
    if (base == MAP_FAILED) return ENOTSUP;
    // Until the PosixMapping exists nothing owns the mapping, so a failed allocation has to unmap
    // it here.
    try {
      *out = std::make_unique<PosixMapping>(base, length, skip);
    } catch (const std::bad_alloc&) {
      ::munmap(base, length);
      return ENOTSUP;  // a read into a buffer may still work
    }
    return 0;
  }

  Err TryLock(uint64_t offset, uint64_t len, LockKind kind) override {
    return SetLock(offset, len, kind == LockKind::Shared ? F_RDLCK : F_WRLCK, F_OFD_SETLK);
  }
  Err Lock(uint64_t offset, uint64_t len, LockKind kind) override {
    // Waits without a time limit, and the kernel does not detect deadlocks between
    // open-file-description locks; callers have to take their locks in an agreed order.
    return SetLock(offset, len, kind == LockKind::Shared ? F_RDLCK : F_WRLCK, F_OFD_SETLKW);
  }
  Err Unlock(uint64_t offset, uint64_t len) override {
    return SetLock(offset, len, F_UNLCK, F_OFD_SETLK);
  }
  Err TestLock(uint64_t offset, uint64_t len, LockKind kind, uint64_t* heldAt) override {
    struct flock fl {};
    fl.l_type = kind == LockKind::Shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(len);
    fl.l_pid = 0;
    // The kernel overwrites fl with a conflicting lock, or sets only l_type to F_UNLCK when there
    // is none. With several conflicts it describes one of them, not necessarily the lowest. A lock
    // that starts before the range is reported at offset: start 40 for a test from 100 gives 100.
    while (::fcntl(fd_, F_OFD_GETLK, &fl) != 0) {
      if (errno != EINTR) return errno;
    }
    *heldAt =
        fl.l_type == F_UNLCK ? kNoLockHeld : std::max(offset, static_cast<uint64_t>(fl.l_start));
    return 0;
  }

 private:
  Err SetLock(uint64_t offset, uint64_t len, short type, int cmd) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    // Length 0 means to the end of the file, however far it grows.
    fl.l_len = static_cast<off_t>(len);
    // Open-file-description locks require 0 here; the kernel rejects anything else with EINVAL.
    fl.l_pid = 0;
    while (::fcntl(fd_, cmd, &fl) != 0) {
      if (errno == EINTR) continue;
      // A conflict may be reported under either name; callers see only EAGAIN.
      return (errno == EACCES) ? EAGAIN : errno;
    }
    return 0;
  }

  int fd_;
};

class Posix final : public Vfs {
 public:
  Err Open(const std::string& path, unsigned flags, std::unique_ptr<File>* out) override {
    // Keeps the descriptor from leaking into programs that the process starts.
    int oflags = O_CLOEXEC;
    if ((flags & kOpenWrite) != 0) oflags |= (flags & kOpenRead) != 0 ? O_RDWR : O_WRONLY;
    else oflags |= O_RDONLY;
    if ((flags & kOpenCreate) != 0) oflags |= O_CREAT;
    if ((flags & kOpenTruncate) != 0) oflags |= O_TRUNC;
    if ((flags & kOpenExclusiveCreate) != 0) oflags |= O_CREAT | O_EXCL;
    int fd;
    do {
      // The umask takes its bits away from 0666.
      fd = ::open(path.c_str(), oflags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    struct stat st {};
    // The kernel lets a directory be opened for reading, so it has to be turned away here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return EISDIR;
    }
    // The descriptor has no owner until the PosixFile exists, so it is closed by hand when the
    // allocation fails.
    try {
      *out = std::make_unique<PosixFile>(fd);
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return ENOMEM;
    }
    return 0;
  }

  Err Remove(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

  Err Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  Err RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two say that the rename itself is unsupported. Any other error, such as EEXIST,
    // is the answer.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that rename: a second name, which link refuses to put
    // over an existing file, then the first name goes.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
  }

  bool Exists(const std::string& path) override {
    // stat follows links, so a link to nothing does not exist; nor does a path that cannot be
    // examined for any other reason.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  // Follows the links of the last component only; links among the directories stay in the result.
  // The name returned need not exist, which lets a caller create the file a dangling link points
  // to.
  Err ResolveLink(const std::string& path, std::string* out) override {
    // As many links as the kernel follows in one path.
    constexpr int kMaxLinks = 40;
    std::string at = path;
    // The bound is inclusive because the last round only has to find a non-link: a chain of 40
    // links resolves, one of 41 gives ELOOP.
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        *out = at;  // nothing there (yet): the name stands
        return 0;
      }
      if (!S_ISLNK(st.st_mode)) {
        *out = at;
        return 0;
      }
      // One byte more than the reported length, because readlink cuts a long target silently: a
      // completely filled buffer is the only sign that it may be incomplete. Some links, such as
      // those in /proc, report size 0 and start with 256.
      std::string target(st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 256, '\0');
      ssize_t n;
      while ((n = ::readlink(at.c_str(), target.data(), target.size())) >= 0 &&
             static_cast<size_t>(n) == target.size()) {
        target.resize(target.size() * 2);  // the link grew meanwhile
      }
      if (n < 0) return errno;
      target.resize(static_cast<size_t>(n));
      if (target.empty()) return ENOENT;
      // A relative target counts from the directory of the link: "/d/l" pointing to "x/y" becomes
      // "/d/x/y". A link named without a directory leaves the target as it is.
      if (target.front() != '/') {
        const size_t slash = at.find_last_of('/');
        if (slash != std::string::npos) target = at.substr(0, slash + 1) + target;
      }
      at = std::move(target);
    }
    return ELOOP;
  }

  Err SyncDirectory(const std::string& path) override {
    // Syncs the directory that holds path, without which a new or renamed entry may be lost in a
    // power cut: "/a/b" syncs "/a", "/b" syncs "/", and "b" syncs ".".
    std::string dir = path;
    auto slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // The error is kept before close, which may overwrite errno.
    Err e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return e;
  }

  Err MakeTempPath(const std::string& prefix, std::string* out) override {
    std::string t = env::TempDirectory() + "/" + prefix + "XXXXXX";
    // Writes the chosen name over the X's in t and creates the file, so the name is taken; the
    // empty file is left for the caller to use and remove.
    int fd = ::mkstemp(t.data());
    if (fd < 0) return errno;
    ::close(fd);
    *out = t;
    return 0;
  }

  Err Identify(const std::string& path, FileIdentity* out) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    *out = IdentityOf(st);
    return 0;
  }

  Err Stat(const std::string& path, PathInfo* out) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    out->kind = S_ISREG(st.st_mode)   ? PathKind::File
                : S_ISDIR(st.st_mode) ? PathKind::Directory
                                      : PathKind::Other;
    out->size = static_cast<uint64_t>(st.st_size);
    out->permissions = static_cast<uint32_t>(st.st_mode) & 0777u;
    out->device = static_cast<uint64_t>(st.st_dev);
    return 0;
  }

  Err SetPermissions(const std::string& path, uint32_t permissions) override {
    return ::chmod(path.c_str(), static_cast<mode_t>(permissions & 0777u)) == 0 ? 0 : errno;
  }

  Err CreateDirectory(const std::string& path) override {
    return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
  }

  Err RealPath(const std::string& path, std::string* out) override { return Resolve(path, out); }

  Err MountPoint(const std::string& path, std::string* out) override {
    // path need not exist yet; its nearest existing ancestor lies on the file system where it
    // would be created. With links resolved, Parent gives the true parent directory.
    std::string p = NearestExisting(path);
    struct stat st {};
    if (p.empty()) return ENOENT;
    if (::stat(p.c_str(), &st) != 0) return errno;
    // Walk up while the parent lies on the same file system.
    while (p != "/") {
      const std::string up = Parent(p);
      struct stat ust {};
      // A different device number means that p is the top of its file system. A parent that cannot
      // be examined also ends the walk, with p as the answer.
      if (::stat(up.c_str(), &ust) != 0 || ust.st_dev != st.st_dev) break;
      p = up;
    }
    *out = p;
    return 0;
  }

  Err AvailableBytes(const std::string& path, uint64_t* bytes) override {
    const std::string p = NearestExisting(path);
    if (p.empty()) return ENOENT;
    struct statvfs fs {};
    if (::statvfs(p.c_str(), &fs) != 0) return errno;
    *bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
    return 0;
  }
};

}  // namespace

Vfs& PosixVfs() {
  // Made on the first call, which C++ keeps to one thread, and shared by all callers; the class
  // has no data of its own to guard.
  static Posix vfs;
  return vfs;
}

}  // namespace kovard::fs
