// Where a path lives: the mount point of its file system ("the drive") and the
// space left there, as the file system of an environment tells.
#pragma once

#include <cstdint>
#include <string>

namespace kovard::fs {
class Vfs;
}

namespace kovard::paths {

// The mount point of the file system that holds path, e.g. "/" or "/home". path need
// not exist: its nearest existing parent decides. A relative path is taken from the
// current directory. "" when not even "/" can be examined. Without files: the file
// system of the process's environment.
std::string DriveOfPath(fs::Vfs& files, const std::string& path);
std::string DriveOfPath(const std::string& path);

// Bytes available to this process on the file system that holds path (or its
// nearest existing parent). False when that cannot be determined.
bool AvailableBytes(const std::string& path, uint64_t* bytes);

}  // namespace kovard::paths
