// Questions about paths through the file interface (what a path is, its rights,
// new directories, real paths, mount points, free space), asked of the real file
// system and of the in-memory one alike.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "platform/fs/vfs.h"
#include "platform/storage/storage_kit.h"

namespace kovard::fs {
namespace {

class PathQuestions : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "real") {
      scratch_ = std::make_unique<testkit::ScratchDir>("path-questions");
      files_ = &PosixVfs();
      root_ = scratch_->path();
    } else {
      files_ = &mem_;
      root_ = "/top";
      ASSERT_EQ(mem_.CreateDirectory(root_), 0);
    }
  }
  void Make(const std::string& path) {
    std::unique_ptr<File> f;
    ASSERT_EQ(files_->Open(path, kOpenRead | kOpenWrite | kOpenCreate, &f), 0);
    ASSERT_EQ(f->Write(0, "abcde", 5), 0);
  }
  std::unique_ptr<testkit::ScratchDir> scratch_;
  MemVfs mem_;
  Vfs* files_ = nullptr;
  std::string root_;
};

TEST_P(PathQuestions, StatTellsKindSizeAndRights) {
  Vfs& v = *files_;
  const std::string file = root_ + "/f.kvb";
  const std::string dir = root_ + "/sub";
  Make(file);
  ASSERT_EQ(v.CreateDirectory(dir), 0);
  EXPECT_EQ(v.CreateDirectory(dir), EEXIST);
  EXPECT_EQ(v.CreateDirectory(file), EEXIST);

  struct Case {
    std::string path;
    Err err;
    PathKind kind;
    uint64_t size;
  } cases[] = {
      {file, 0, PathKind::File, 5},
      {dir, 0, PathKind::Directory, 0},
      {root_, 0, PathKind::Directory, 0},
      {root_ + "/missing", ENOENT, PathKind::Other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    PathInfo info;
    ASSERT_EQ(v.Stat(c.path, &info), c.err);
    if (c.err != 0) continue;
    EXPECT_EQ(info.kind, c.kind);
    if (c.kind == PathKind::File) {
      EXPECT_EQ(info.size, c.size);
    }
  }

  for (const uint32_t bits : {0444u, 0640u, 0600u}) {
    ASSERT_EQ(v.SetPermissions(file, bits), 0);
    PathInfo info;
    ASSERT_EQ(v.Stat(file, &info), 0);
    EXPECT_EQ(info.permissions, bits);
  }
  EXPECT_EQ(v.SetPermissions(root_ + "/missing", 0600), ENOENT);
}

TEST_P(PathQuestions, WhereAPathLives) {
  Vfs& v = *files_;
  const std::string file = root_ + "/f.kvb";
  Make(file);
  std::string real;
  ASSERT_EQ(v.RealPath(file, &real), 0);
  PathInfo a, b;
  ASSERT_EQ(v.Stat(real, &a), 0);
  ASSERT_EQ(v.Stat(file, &b), 0);
  EXPECT_EQ(a.kind, PathKind::File);
  EXPECT_EQ(a.device, b.device);
  EXPECT_EQ(real.front(), '/');
  EXPECT_EQ(v.RealPath(root_ + "/missing", &real), ENOENT);

  // A path that does not exist lives where its nearest existing parent does.
  std::string mount, again;
  ASSERT_EQ(v.MountPoint(file, &mount), 0);
  ASSERT_EQ(v.MountPoint(root_ + "/missing/deeper/x.kvb", &again), 0);
  EXPECT_EQ(again, mount);
  EXPECT_EQ(mount.front(), '/');
  uint64_t bytes = 0;
  EXPECT_EQ(v.AvailableBytes(root_ + "/missing/x.kvb", &bytes), 0);
  EXPECT_GT(bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Both, PathQuestions, ::testing::Values("real", "memory"));

// The in-memory file system gives the free space it is told, and a fault-injecting
// one over it passes the questions on but refuses changes once crashed.
TEST(PathQuestionsInMemory, FreeSpaceIsSetAndFaultsPassThrough) {
  MemVfs mem;
  mem.SetAvailableBytes(12345);
  FaultVfs faults(mem);
  uint64_t bytes = 0;
  ASSERT_EQ(faults.AvailableBytes("/any/where.kvb", &bytes), 0);
  EXPECT_EQ(bytes, 12345u);
  ASSERT_EQ(faults.CreateDirectory("/d"), 0);
  std::unique_ptr<File> f;
  ASSERT_EQ(faults.Open("/d/f", kOpenWrite | kOpenCreate, &f), 0);
  ASSERT_EQ(f->Write(0, "x", 1), 0);
  faults.CrashAtWrite(1);
  EXPECT_NE(f->Write(0, "y", 1), 0);
  EXPECT_EQ(faults.SetPermissions("/d/f", 0600), EIO);
  EXPECT_EQ(faults.CreateDirectory("/e"), EIO);
  PathInfo info;
  ASSERT_EQ(faults.Stat("/d", &info), 0);
  EXPECT_EQ(info.kind, PathKind::Directory);
}

}  // namespace
}  // namespace kovard::fs
