/*
 * Both questions are only passed on: any MountPoint error becomes an empty string, and the
 * overloads without a file system go through the process's default environment.
 */
#include "platform/paths.h"

#include "platform/env/env.h"
#include "platform/fs/vfs.h"

namespace kovard::paths {

std::string DriveOfPath(fs::Vfs& files, const std::string& path) {
  std::string drive;
  return files.MountPoint(path, &drive) == 0 ? drive : std::string();
}

std::string DriveOfPath(const std::string& path) { return DriveOfPath(DefaultEnv().Files(), path); }

bool AvailableBytes(const std::string& path, uint64_t* bytes) {
  return DefaultEnv().AvailableBytes(path, bytes);
}

}  // namespace kovard::paths
