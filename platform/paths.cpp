/*
 * Answers questions about the file system under a path that need not exist yet. Both public
 * functions first climb to the nearest ancestor that realpath can resolve, then query the system
 * about that; an empty result from the climb means failure.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace kovard::paths {
namespace {

std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  // With a null buffer getcwd allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return "/" + path;
  std::string dir = cwd.get();
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  return dir + path;
}

// "/a/b/c" -> "/a/b", "/a" -> "/", "/" -> "/".
std::string Parent(const std::string& path) {
  // Trailing and doubled slashes are skipped: "/a/b//" gives end 3, slash 2, then end 1, so "/a".
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return "/";
  end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// The nearest existing directory-or-file of path with symbolic links resolved.
std::string NearestExisting(const std::string& path) {
  std::string p = Absolute(path);
  for (;;) {
    if (char* real = realpath(p.c_str(), nullptr)) {
      std::string r = real;
      std::free(real);
      return r;
    }
    // Parent("/") is "/" again, so without this exit a failing realpath would loop forever.
    if (p == "/") return "";
    p = Parent(p);
  }
}

}  // namespace

std::string DriveOfPath(const std::string& path) {
  std::string p = NearestExisting(path);
  struct stat st{};
  if (p.empty() || stat(p.c_str(), &st) != 0) return "";
  // Walk up while the parent lies on the same file system.
  while (p != "/") {
    // p has no symbolic links left, so cutting its last name gives the real parent.
    const std::string up = Parent(p);
    struct stat ust{};
    if (stat(up.c_str(), &ust) != 0 || ust.st_dev != st.st_dev) break;
    p = up;
  }
  return p;
}

bool AvailableBytes(const std::string& path, uint64_t* bytes) {
  const std::string p = NearestExisting(path);
  struct statvfs vfs{};
  if (p.empty() || statvfs(p.c_str(), &vfs) != 0) return false;
  *bytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  return true;
}

}  // namespace kovard::paths
