/*
 * Tests the in-memory file system: open flags and access rights, holes and size limits, byte-range
 * locks between handles, and what a simulated crash leaves of unsynced writes. Handles on one path
 * share the file's bytes, while access rights and locks belong to the handle. The crash test
 * depends on order, since a sync settles the base content before the writes that may be lost. The
 * last test runs the same renames on the real file system and in memory, so that both give the
 * same answers.
 */
#include "platform/fs/mem_vfs.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace kovard::fs {
namespace {

// A failed open is recorded but does not stop the caller, because the ASSERT macros work only in
// functions returning void.
std::unique_ptr<File> OpenOk(Vfs& vfs, const std::string& path, unsigned flags) {
  std::unique_ptr<File> f;
  EXPECT_EQ(vfs.Open(path, flags, &f), 0) << path;
  return f;
}

TEST(MemVfs, OpenFlagsAndAccess) {
  MemVfs vfs;
  std::unique_ptr<File> f;
  struct Case {
    unsigned flags;
    Err want;
  };
  const Case missing[] = {{kOpenRead, ENOENT},
                          {kOpenRead | kOpenWrite, ENOENT},
                          {kOpenRead | kOpenWrite | kOpenCreate, 0}};
  for (const Case& c : missing) {
    // Gives every row a missing file to start from; on the first pass there is nothing to remove,
    // so the result is ignored. The last row creates "/a", which the rest of the test uses.
    vfs.Remove("/a");
    EXPECT_EQ(vfs.Open("/a", c.flags, &f), c.want) << c.flags;
  }
  EXPECT_EQ(vfs.Open("/a", kOpenWrite | kOpenExclusiveCreate, &f), EEXIST);

  auto rw = OpenOk(vfs, "/a", kOpenRead | kOpenWrite);
  ASSERT_EQ(rw->Write(10, "xy", 2), 0);  // a hole before it reads as zeros
  uint64_t size = 0;
  ASSERT_EQ(rw->Size(&size), 0);
  EXPECT_EQ(size, 12u);
  char buf[16];
  size_t got = 0;
  // Asks for 16 bytes at offset 8 of a 12-byte file, so 12 - 8 = 4 come back: two from the hole,
  // then "xy".
  ASSERT_EQ(rw->Read(8, buf, sizeof buf, &got), 0);
  ASSERT_EQ(got, 4u);  // short only at the end
  EXPECT_EQ(std::string(buf, got), std::string("\0\0xy", 4));
  ASSERT_EQ(rw->Read(100, buf, 1, &got), 0);
  EXPECT_EQ(got, 0u);
  vfs.SetSizeLimit(1000);
  // The write would end at 999 + 2 = 1001, one past the limit.
  EXPECT_EQ(rw->Write(999, "ab", 2), EFBIG);
  // The offset is 2^64 - 2, so adding the length wraps to 0; a limit check on the plain sum would
  // let this through.
  EXPECT_EQ(rw->Write(~0ull - 1, "ab", 2), EFBIG);
  EXPECT_EQ(rw->Truncate(1001), EFBIG);
  ASSERT_EQ(rw->Truncate(11), 0);
  std::vector<uint8_t> now;
  ASSERT_TRUE(vfs.GetFile("/a", &now));
  EXPECT_EQ(now.size(), 11u);

  auto ro = OpenOk(vfs, "/a", kOpenRead);
  EXPECT_EQ(ro->Write(0, "z", 1), EBADF);
  EXPECT_EQ(ro->Truncate(0), EBADF);
  auto again = OpenOk(vfs, "/a", kOpenRead | kOpenWrite | kOpenTruncate);
  // The truncating open shows through the older read-only handle, since both look at the same
  // file.
  ASSERT_EQ(ro->Size(&size), 0);
  EXPECT_EQ(size, 0u);

  ASSERT_EQ(vfs.Rename("/a", "/b"), 0);
  EXPECT_FALSE(vfs.Exists("/a"));
  EXPECT_TRUE(vfs.Exists("/b"));
  EXPECT_EQ(vfs.Rename("/a", "/c"), ENOENT);
  std::string t1, t2;
  ASSERT_EQ(vfs.MakeTempPath("kv", &t1), 0);
  ASSERT_EQ(vfs.MakeTempPath("kv", &t2), 0);
  EXPECT_NE(t1, t2);
  EXPECT_TRUE(vfs.Exists(t1));
}

TEST(MemVfs, ByteRangeLocksConflictBetweenHandles) {
  struct Case {
    LockKind first;
    uint64_t off1, len1;
    LockKind second;
    uint64_t off2, len2;
    Err want;
  };
  const auto S = LockKind::Shared;
  const auto X = LockKind::Exclusive;
  const Case cases[] = {
      {S, 0, 10, S, 0, 10, 0},
      {S, 0, 10, X, 5, 10, EAGAIN},
      {X, 0, 10, S, 9, 1, EAGAIN},
      {X, 0, 10, X, 10, 5, 0},              // adjacent, no overlap
      {X, 100, 0, X, 1u << 30, 1, EAGAIN},  // len 0: to the end
      {X, 0, 10, S, 20, 0, 0},
  };
  for (const Case& c : cases) {
    // A new file system for each row keeps the locks of one row from reaching the next.
    MemVfs vfs;
    auto a = OpenOk(vfs, "/f", kOpenRead | kOpenWrite | kOpenCreate);
    auto b = OpenOk(vfs, "/f", kOpenRead | kOpenWrite);
    ASSERT_EQ(a->TryLock(c.off1, c.len1, c.first), 0);
    EXPECT_EQ(b->TryLock(c.off2, c.len2, c.second), c.want)
        << c.off1 << "+" << c.len1 << " vs " << c.off2 << "+" << c.len2;
  }

  MemVfs vfs;
  auto a = OpenOk(vfs, "/f", kOpenRead | kOpenWrite | kOpenCreate);
  auto b = OpenOk(vfs, "/f", kOpenRead | kOpenWrite);
  ASSERT_EQ(a->TryLock(0, 30, LockKind::Exclusive), 0);
  // Leaves a with bytes 0 to 9 and 20 to 29, so b can take the middle but neither byte 5 nor byte
  // 25.
  ASSERT_EQ(a->Unlock(10, 10), 0);  // splits the range in two
  EXPECT_EQ(b->TryLock(10, 10, LockKind::Exclusive), 0);
  EXPECT_EQ(b->TryLock(5, 1, LockKind::Shared), EAGAIN);
  EXPECT_EQ(b->TryLock(25, 1, LockKind::Shared), EAGAIN);
  ASSERT_EQ(a->TryLock(0, 5, LockKind::Shared), 0);  // a holder may change its own lock
  a.reset();                                         // closing drops every lock of the handle
  // The range covers bytes 10 to 19, which b already holds; a handle's own lock does not stand in
  // its way.
  EXPECT_EQ(b->TryLock(0, 30, LockKind::Exclusive), 0);
  auto c = OpenOk(vfs, "/f", kOpenRead);
  EXPECT_EQ(c->TryLock(0, 1, LockKind::Shared), EAGAIN);
  // Nobody holds byte 100, so the refusal comes from the handle's missing write access and not
  // from a conflict.
  EXPECT_EQ(c->TryLock(100, 1, LockKind::Exclusive), EBADF) << "read-only handle";
  b.reset();
  EXPECT_EQ(c->Lock(0, 1, LockKind::Shared), 0);
}

TEST(MemVfs, CrashKeepsSyncedBytesAndTearsUnsyncedOnes) {
  const std::string path = "/db";
  const std::vector<uint8_t> base(2048, 'A');
  std::set<std::string> outcomes;
  // One seed gives one outcome; the patterns are gathered over 64 seeds so that the check after
  // the loop can ask for each mix of kept and lost blocks.
  for (uint64_t seed = 0; seed < 64; ++seed) {
    MemVfs vfs;
    auto f = OpenOk(vfs, path, kOpenRead | kOpenWrite | kOpenCreate);
    ASSERT_EQ(f->Write(0, base.data(), base.size()), 0);
    ASSERT_EQ(f->Sync(), 0);
    EXPECT_EQ(vfs.UnsyncedOps(path), 0u);
    const std::vector<uint8_t> fresh(1024, 'B');
    ASSERT_EQ(f->Write(512, fresh.data(), fresh.size()), 0);  // blocks 1 and 2
    ASSERT_EQ(f->Write(4096, "tail", 4), 0);                  // extends the file
    EXPECT_EQ(vfs.UnsyncedOps(path), 2u);

    std::vector<uint8_t> all, torn;
    ASSERT_TRUE(vfs.Snapshot(path, CrashMode::KeepAll, seed, &all));
    std::vector<uint8_t> now;
    ASSERT_TRUE(vfs.GetFile(path, &now));
    EXPECT_EQ(all, now);

    ASSERT_TRUE(vfs.Snapshot(path, CrashMode::TearUnsynced, seed, &torn));
    // 2048 when the tail write is lost, 4096 + 4 = 4100 when it is kept.
    ASSERT_TRUE(torn.size() == 2048 || torn.size() == 4100) << torn.size();
    std::string pattern;
    // Four blocks of 512 make up the 2048 synced bytes, which are present at either size.
    for (size_t block = 0; block < 4; ++block) {
      char first = static_cast<char>(torn[block * 512]);
      for (size_t i = block * 512; i < block * 512 + 512; ++i)
        ASSERT_EQ(torn[i], static_cast<uint8_t>(first)) << "a block is never split";
      // The unsynced write covers bytes 512 to 1535, so only blocks 1 and 2 may hold the new 'B';
      // blocks 0 and 3 must keep the synced 'A'.
      ASSERT_TRUE(first == 'A' || (first == 'B' && block >= 1 && block <= 2));
      pattern += first;
    }
    outcomes.insert(pattern);

    // The same mode and seed must give the bytes the snapshot foretold, which also shows that
    // taking a snapshot leaves the file's state alone.
    vfs.Crash(CrashMode::TearUnsynced, seed);
    std::vector<uint8_t> after;
    ASSERT_TRUE(vfs.GetFile(path, &after));
    EXPECT_EQ(after, torn);
    char c;
    size_t got;
    EXPECT_EQ(f->Read(0, &c, 1, &got), EIO) << "handles of the dead process are gone";
    EXPECT_EQ(vfs.UnsyncedOps(path), 0u);
  }
  // Whole, dropped and torn writes all occur.
  for (const char* p : {"ABBA", "AAAA", "ABAA", "AABA"}) EXPECT_EQ(outcomes.count(p), 1u) << p;
}

}  // namespace
}  // namespace kovard::fs

namespace kovard::fs {
namespace {

// A rename that must not replace: on the real file system and in memory, the file in
// the way stays and the one to be moved keeps its name.
TEST(Vfs, RenameNoReplaceLeavesAFileInTheWay) {
  const std::string dir = kovard::scratch::Dir().string();
  MemVfs mem;
  struct Row {
    const char* what;
    Vfs& vfs;
    std::string base;
  } rows[] = {{"posix", PosixVfs(), dir + "/"}, {"memory", mem, "/"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto make = [&](const std::string& name, const std::string& bytes) {
      std::unique_ptr<File> f = OpenOk(r.vfs, r.base + name, kOpenWrite | kOpenCreate);
      ASSERT_EQ(f->Write(0, bytes.data(), bytes.size()), 0);
    };
    auto bytesOf = [&](const std::string& name) {
      std::unique_ptr<File> f = OpenOk(r.vfs, r.base + name, kOpenRead);
      // 16 bytes is more than these files hold, so one read takes the whole content and got gives
      // its length.
      std::string out(16, '\0');
      size_t got = 0;
      EXPECT_EQ(f->Read(0, out.data(), out.size(), &got), 0);
      out.resize(got);
      return out;
    };
    make("new", "new");
    make("old", "old");
    EXPECT_EQ(r.vfs.RenameNoReplace(r.base + "new", r.base + "old"), EEXIST);
    EXPECT_EQ(bytesOf("old"), "old");
    EXPECT_EQ(bytesOf("new"), "new");
    // Works only because the refused rename above left "new" under its old name.
    EXPECT_EQ(r.vfs.RenameNoReplace(r.base + "new", r.base + "free"), 0);
    EXPECT_FALSE(r.vfs.Exists(r.base + "new"));
    EXPECT_EQ(bytesOf("free"), "new");
    EXPECT_EQ(r.vfs.RenameNoReplace(r.base + "missing", r.base + "other"), ENOENT);
    // Without links a name resolves to itself.
    std::string resolved;
    EXPECT_EQ(r.vfs.ResolveLink(r.base + "free", &resolved), 0);
    EXPECT_EQ(resolved, r.base + "free");
  }
  // A loop of links resolves to no file.
  std::filesystem::create_symlink("loop_b", dir + "/loop_a");
  // Link targets are relative to the directory of the link, so the two names point at each other
  // inside dir.
  std::filesystem::create_symlink("loop_a", dir + "/loop_b");
  std::string resolved;
  EXPECT_EQ(PosixVfs().ResolveLink(dir + "/loop_a", &resolved), ELOOP);
}

}  // namespace
}  // namespace kovard::fs
