/*
 * Checks which mount point a path is assigned to, and the free space reported for it, against the
 * mounts of the running system. The expected drive is worked out separately: the path is resolved,
 * then matched with the longest mount point listed in /proc/self/mountinfo. Paths that do not
 * exist must work as well.
 */
#include "platform/paths.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kovard {
namespace {

// Mount points listed by the kernel (field 5 of mountinfo, octal escapes undone).
std::vector<std::string> MountPoints() {
  std::vector<std::string> points;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      // Three digits must follow the backslash: \040 becomes a space, and i skips the digits.
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        decoded.push_back(point[i]);
      }
    }
    points.push_back(decoded);
  }
  return points;
}

// The longest mount point that contains path (resolved).
std::string MountOf(const std::string& resolved) {
  std::string best = "/";
  for (const std::string& p : MountPoints()) {
    // The match must end at a separator, so /data does not hold /database/x; "/" already ends in
    // one.
    const bool inside = resolved == p || (resolved.compare(0, p.size(), p) == 0 &&
                                          (p == "/" || resolved[p.size()] == '/'));
    if (inside && p.size() > best.size()) best = p;
  }
  return best;
}

// Symbolic links must be gone before comparing with mount points. On failure the result is empty,
// for which MountOf gives "/".
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

TEST(DriveOfPath, IsTheMountPointThatHoldsThePath) {
  const std::string scratch = kovard::scratch::Dir().string();
  const std::string mount = MountOf(Resolved(scratch));
  const struct {
    std::string path;
    std::string drive;
  } cases[] = {
      {"/", "/"},
      {"/proc/self/status", "/proc"},
      {scratch, mount},
      // A file that does not exist yet lies where its directory lies.
      {scratch + "/not/yet/model.kvb", mount},
      {"/nonexistent-dir-of-kovard/model.kvb", MountOf("/")},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::DriveOfPath(c.path), c.drive) << c.path;

  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(paths::DriveOfPath("relative-model.kvb"), MountOf(Resolved(cwd)));
}

TEST(DriveOfPath, AvailableBytes) {
  uint64_t bytes = 0;
  EXPECT_TRUE(paths::AvailableBytes("/nonexistent-dir-of-kovard/model.kvb", &bytes));
  // Starts at 1, so the zero expected below must have been written by the call.
  uint64_t proc = 1;
  EXPECT_TRUE(paths::AvailableBytes("/proc/self", &proc));
  EXPECT_EQ(proc, 0u);
}

}  // namespace
}  // namespace kovard
