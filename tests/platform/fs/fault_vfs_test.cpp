/*
 * Tests a file system wrapper that injects faults over an in-memory one: a byte budget that runs
 * out, a chosen call that fails, and a crash at a chosen write. The calls go through a handle
 * opened on the wrapper, while the resulting bytes are read from the memory layer beneath, so a
 * test sees what really got through. Faults are armed after the handle is open and still act on
 * it.
 */
#include "platform/fs/fault_vfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs/mem_vfs.h"

namespace kovard::fs {
namespace {

struct Rig {
  // Order matters: the wrapper is built on mem, and the handle, declared last, is destroyed before
  // both.
  MemVfs mem;
  FaultVfs vfs{mem};
  std::unique_ptr<File> f;
  Rig() { EXPECT_EQ(vfs.Open("/f", kOpenRead | kOpenWrite | kOpenCreate, &f), 0); }
  std::string Inner() {
    std::vector<uint8_t> b;
    mem.GetFile("/f", &b);
    return {b.begin(), b.end()};
  }
};

TEST(FaultVfs, ByteBudgetFillsTheDiskThenFails) {
  Rig r;
  r.vfs.SetByteBudget(6);
  EXPECT_EQ(r.f->Write(0, "abcd", 4), 0);
  // The first write leaves 6 - 4 = 2 bytes of budget, so "ef" lands although the call reports
  // ENOSPC.
  EXPECT_EQ(r.f->Write(4, "efgh", 4), ENOSPC);
  EXPECT_EQ(r.Inner(), "abcdef") << "the bytes that fit are written";
  EXPECT_EQ(r.f->Write(0, "z", 1), ENOSPC);
  EXPECT_EQ(r.f->Sync(), 0) << "only writes need room";
  r.vfs.ClearByteBudget();
  EXPECT_EQ(r.f->Write(6, "gh", 2), 0);
  EXPECT_EQ(r.Inner(), "abcdefgh");
  // 4 + 2 + 2: the part of the failed write that landed counts, the refused "z" does not.
  EXPECT_EQ(r.vfs.BytesWritten(), 8u);
}

TEST(FaultVfs, FailsTheNthCallOfEachKind) {
  struct Case {
    FaultOp op;
    bool onward;
  };
  for (Case c :
       {Case{FaultOp::Read, false}, Case{FaultOp::Write, false}, Case{FaultOp::Sync, false},
        Case{FaultOp::Truncate, false}, Case{FaultOp::Write, true}, Case{FaultOp::Sync, true}}) {
    Rig r;
    auto call = [&](int i) -> Err {
      char b[1] = {static_cast<char>('0' + i)};
      size_t got;
      switch (c.op) {
        case FaultOp::Read: return r.f->Read(0, b, 1, &got);
        case FaultOp::Write: return r.f->Write(static_cast<uint64_t>(i), b, 1);
        case FaultOp::Sync: return r.f->Sync();
        default: return r.f->Truncate(static_cast<uint64_t>(i));
      }
    };
    if (c.onward) r.vfs.FailFrom(c.op, 3, EROFS);
    else r.vfs.FailNth(c.op, 3, EROFS);
    for (int i = 1; i <= 5; ++i)
      EXPECT_EQ(call(i), (i == 3 || (c.onward && i > 3)) ? EROFS : 0)
          << static_cast<int>(c.op) << " call " << i;
    // Failed calls are counted as well.
    EXPECT_EQ(r.vfs.Calls(c.op), 5u);
  }
}

TEST(FaultVfs, CrashAtWriteStopsEverythingBelow) {
  Rig r;
  ASSERT_EQ(r.f->Write(0, "ab", 2), 0);
  // Counting starts here, so the earlier "ab" is not included: "cd" is write 1 and "ef" is write
  // 2, which fails without storing anything.
  r.vfs.CrashAtWrite(2);
  EXPECT_EQ(r.f->Write(2, "cd", 2), 0);
  EXPECT_FALSE(r.vfs.Crashed());
  EXPECT_EQ(r.f->Write(4, "ef", 2), EIO);
  EXPECT_TRUE(r.vfs.Crashed());
  char b[4];
  size_t got;
  EXPECT_EQ(r.f->Read(0, b, 4, &got), EIO);
  EXPECT_EQ(r.f->Sync(), EIO);
  EXPECT_EQ(r.f->Truncate(0), EIO);
  EXPECT_EQ(r.f->TryLock(0, 1, LockKind::Shared), EIO);
  std::unique_ptr<File> g;
  EXPECT_EQ(r.vfs.Open("/f", kOpenRead, &g), EIO);
  EXPECT_EQ(r.Inner(), "abcd");
  EXPECT_EQ(r.vfs.Calls(FaultOp::Write), 3u);

  r.vfs.Heal();
  EXPECT_EQ(r.vfs.Open("/f", kOpenRead, &g), 0);
  EXPECT_EQ(g->Read(0, b, 4, &got), 0);
  EXPECT_EQ(std::string(b, got), "abcd");
  r.vfs.ResetCounters();
  EXPECT_EQ(r.vfs.Calls(FaultOp::Read), 0u);
}

}  // namespace
}  // namespace kovard::fs
