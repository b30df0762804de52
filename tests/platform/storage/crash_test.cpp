// A process killed at any instant, or a machine that loses power, leaves a file that
// opens with the state of its last completed commit.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "storage_kit.h"
#include "tree_ops.h"

namespace kovard::testkit {
namespace {

// The changes of commit number i of the writer process.
std::vector<TreeOp> Step(uint32_t i) {
  // Everything here follows from i alone, so the parent can rebuild the writer's state from a
  // commit number without receiving data from it.
  std::vector<TreeOp> ops;
  auto p = [](const std::string& a, const std::string& b = "") {
    std::vector<std::u16string> v{U(a)};
    if (!b.empty()) v.push_back(U(b));
    return v;
  };
  // Commit 0 lays the ground for the later ones: the log that they write into and the storage S
  // that holds the x streams.
  if (i == 0) {
    ops.push_back({TreeOp::PutStream, p("log"), 0, 0, 0});
    ops.push_back({TreeOp::MakeStorage, p("S"), 0, 0, 0});
    return ops;
  }
  // Four streams are replaced in turn, with sizes on both sides of the 4096-byte mini stream
  // cutoff: commit 1 gives s1 977 bytes, commit 9 gives it 8793, and commit 10 wraps round to 770
  // bytes for s2.
  ops.push_back({TreeOp::PutStream, p("s" + std::to_string(i % 4)), 0, (i * 977u) % 9000u, i});
  // Each write starts where the last one ended: offset 0 for commit 1, 3001 for commit 2. After
  // commit i the log is i * 3001 bytes long, so no two commits leave the same state.
  ops.push_back({TreeOp::WriteStream, p("log"), (i - 1) * 3001u, 3001, i});
  if (i % 5 == 0)
    ops.push_back({TreeOp::PutStream, p("S", "x" + std::to_string(i % 3)), 0, i * 50u, i});
  // Commit 8 removes S/x2, which commit 5 made, and commit 13 removes S/x1 from commit 10. The
  // bound i > 5 leaves out commit 3, since commit 0 made no x stream to remove.
  if (i % 5 == 3 && i > 5)  // the one made three commits ago
    ops.push_back({TreeOp::Destroy, p("S", "x" + std::to_string((i - 3) % 3)), 0, 0, 0});
  return ops;
}

// Keeps writing and committing until killed; reports every completed commit.
[[noreturn]] void Writer(const std::string& path, int reportFd, bool transacted) {
  // Runs in the forked child, so each way out is _exit: the test runner's exit handlers and
  // destructors must not run a second time here. The parent takes any exit, even status 0, as a
  // failure, because only its signal may end this process.
  ComPtr<IStorage> root;
  uint32_t mode =
      STGM_READWRITE | STGM_SHARE_EXCLUSIVE | (transacted ? uint32_t{STGM_TRANSACTED} : 0u);
  if (FAILED(StgCreateDocfile(U(path).c_str(), mode | STGM_CREATE, 0, root.Out()))) _exit(3);
  for (uint32_t i = 0; i < 100000; ++i) {
    size_t at = 0;
    HRESULT hr = ApplyAll(root.get(), Step(i), &at);
    if (SUCCEEDED(hr)) hr = root->Commit(STGC_DEFAULT);
    if (FAILED(hr)) {
      std::fprintf(stderr, "writer: commit %u, change %zu: %s\n", i, at, Hex(hr).c_str());
      _exit(4);
    }
    // The number is sent only after Commit has succeeded, so a reported commit is a completed one.
    // The reverse does not hold: a kill between the two calls leaves a completed commit
    // unreported. Four bytes go through a pipe in one piece, so the parent does not see half a
    // number.
    if (::write(reportFd, &i, sizeof i) != sizeof i) _exit(5);
    // The old handle has to go first, because it holds the file with exclusive sharing. The mode
    // lacks STGM_CREATE here, so the reopen continues the existing file, first after commit 49.
    if (i % 50 == 49) {  // now and then a fresh open
      root.Reset();
      if (FAILED(StgOpenStorage(U(path).c_str(), nullptr, mode, nullptr, 0, root.Out()))) _exit(6);
    }
  }
  _exit(0);
}

class StorageCrash : public ::testing::TestWithParam<bool> {};

TEST_P(StorageCrash, KilledWriterLeavesTheLastCommit) {
  const bool transacted = GetParam();
  ScratchDir dir("crash");
  std::mt19937 rng(12345);
  // The state after commit i, replayed from the start (one state in memory at a time:
  // the log stream grows with every commit).
  auto state = [](uint32_t i) {
    // Replays from commit 0 into a fresh model, so the cost grows with i; it is called once per
    // trial, after the writer is dead.
    Node n;
    for (uint32_t k = 0; k <= i; ++k) ApplyAll(&n, Step(k));
    return n;
  };
  const int trials = 12 * LongRunScale(10);
  uint32_t maxCommits = 0;
  for (int t = 0; t < trials; ++t) {
    const std::string path = dir.File("k" + std::to_string(t) + ".cfb");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pipe exists before the fork so that both sides share it. Each side then closes the end
    // it does not use. The parent's copy of the write end matters most: left open, it would keep
    // the draining loop below from ever seeing end of file.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Writer(path, fds[1], transacted);
    }
    ::close(fds[1]);
    uint32_t last = 0;
    // Blocks until commit 0 is reported, so the kill cannot come before there is a committed file
    // to check. If the writer exits early, its end of the pipe closes and the read returns 0
    // instead of hanging.
    ASSERT_EQ(::read(fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last))
        << "the writer died before its first commit";
    // Waits between 0 and 59999 microseconds, so that the kill lands at varying points of the
    // writer's loop.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 60000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;
    // The writer has been reaped, so the pipe holds all that it will ever hold. Reading to the end
    // leaves the highest reported number in last.
    uint32_t v;
    while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) last = v;
    ::close(fds[0]);
    maxCommits = std::max(maxCommits, last);
    // The commit after the last report may have completed before the kill.
    Node want = state(last);
    std::string asLast = CheckFile(path, want);
    // With last = 7 the file may hold commit 7 or commit 8. Commit 9 is out of the question, as it
    // starts only after 8 has been reported. The model is moved on by one step instead of being
    // replayed.
    if (!asLast.empty()) {
      ApplyAll(&want, Step(last + 1));
      std::string asNext = CheckFile(path, want);
      EXPECT_EQ(asNext, "") << "trial " << t << ", last reported commit " << last << ": " << asLast;
    }
    std::remove(path.c_str());
  }
  RecordProperty("most_commits_before_kill", static_cast<int>(maxCommits));
}

INSTANTIATE_TEST_SUITE_P(Modes, StorageCrash, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Transacted" : "Direct";
                         });

struct InProcessCase {
  uint16_t version;
  bool transacted;
  // What becomes of unsynced writes when the crash is applied to the in-memory file system.
  fs::CrashMode crash;
};

class StorageCrashAtWrite : public ::testing::TestWithParam<InProcessCase> {};

// The process dies at the k-th write of a commit, for every k; with durability on,
// unsynced writes may also be torn or dropped (power loss).
TEST_P(StorageCrashAtWrite, EveryInstantLeavesOldOrNewState) {
  // The starting file is built once without faults. Each run then gets its own copy of that image,
  // makes the same changes and crashes one write later than the run before, until a run gets
  // through without reaching its crash point.
  const InProcessCase c = GetParam();
  const std::u16string path = u"/c.cfb";
  fs::MemVfs base;
  Node before, after;
  ApplyAll(&before, SampleOps(1));
  after = before;
  ApplyAll(&after, SampleOps(2));
  {
    StgOptions opt;
    opt.vfs = &base;
    opt.majorVersion = c.version;
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                 opt, root.Out()),
              S_OK);
    ASSERT_EQ(ApplyAll(root.get(), SampleOps(1)), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  std::vector<uint8_t> image;
  ASSERT_TRUE(base.GetFile(A(path), &image));
  bool reachedEnd = false;
  for (uint64_t k = 1; k < 2000 && !reachedEnd; ++k) {
    SCOPED_TRACE("crash at write " + std::to_string(k));
    fs::MemVfs mem;
    mem.SetFile(A(path), image);
    fs::FaultVfs faults(mem);
    StgOptions opt;
    opt.vfs = &faults;
    opt.durable = 1;
    faults.CrashAtWrite(k);
    // Stays a failure when a change already fails, as can happen in direct mode, where changes may
    // reach the file before the commit.
    HRESULT commit = E_FAIL;
    {
      ComPtr<IStorage> root;
      // The crash is armed before this open, which must succeed even for k = 1.
      uint32_t mode =
          STGM_READWRITE | STGM_SHARE_EXCLUSIVE | (c.transacted ? uint32_t{STGM_TRANSACTED} : 0u);
      ASSERT_EQ(StgOpenStorageEx(path.c_str(), mode, opt, root.Out()), S_OK);
      if (SUCCEEDED(ApplyAll(root.get(), SampleOps(2)))) commit = root->Commit(STGC_DEFAULT);
    }
    // Read after the scope has released root, so writes made by the release count too. If a run
    // makes 37 writes, k = 1 to 37 crash and k = 38 ends the loop.
    reachedEnd = !faults.Crashed();
    if (reachedEnd) {
      EXPECT_EQ(commit, S_OK) << "no fault, yet " << Hex(commit);
    } else if (commit == S_OK) {
      // This also catches a release that still writes after a successful commit, since a crash
      // there comes with commit == S_OK.
      ADD_FAILURE() << "a commit that crashed reported success";
    }
    // Applied to the finished run as well: a commit that reported success has to survive the loss
    // of unsynced writes.
    mem.Crash(c.crash, k);
    std::string asNew = CheckFile(A(path), after, &mem);
    if (commit == S_OK) {
      EXPECT_EQ(asNew, "");
    } else if (!asNew.empty()) {
      EXPECT_EQ(CheckFile(A(path), before, &mem), "") << "neither old nor new: " << asNew;
    }
  }
  // Fails if the loop stopped at its bound of 2000 with writes still left to try.
  EXPECT_TRUE(reachedEnd);
}

// Not the full product, but each version meets both modes, and each kind of crash meets both
// versions and both modes. The list serves every TEST_P of this suite, including the one below.
INSTANTIATE_TEST_SUITE_P(Modes, StorageCrashAtWrite,
                         ::testing::Values(InProcessCase{3, true, fs::CrashMode::KeepAll},
                                           InProcessCase{4, false, fs::CrashMode::KeepAll},
                                           InProcessCase{3, false, fs::CrashMode::TearUnsynced},
                                           InProcessCase{4, true, fs::CrashMode::TearUnsynced}),
                         [](const ::testing::TestParamInfo<InProcessCase>& p) {
                           return "v" + std::to_string(p.param.version) +
                                  (p.param.transacted ? "Transacted" : "Direct") +
                                  (p.param.crash == fs::CrashMode::KeepAll ? "Killed"
                                                                           : "PowerLoss");
                         });

// Random trees and random changes, cut off at random writes of their commit.
TEST_P(StorageCrashAtWrite, RandomChangesLeaveOldOrNewState) {
  const InProcessCase c = GetParam();
  const std::u16string path = u"/r.cfb";
  const uint32_t mode =
      STGM_READWRITE | STGM_SHARE_EXCLUSIVE | (c.transacted ? uint32_t{STGM_TRANSACTED} : 0u);
  for (uint32_t seed = 1; seed <= static_cast<uint32_t>(4 * LongRunScale(10)); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Adding the version gives the two formats different sequences: seed 1 becomes 7922 for
    // version 3 and 7923 for version 4.
    RandomOps gen(seed * 7919 + c.version);
    fs::MemVfs base;
    StgOptions opt;
    opt.vfs = &base;
    opt.majorVersion = c.version;
    Node before;
    {
      ComPtr<IStorage> root;
      ASSERT_EQ(
          StgCreateDocfileEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, opt,
                             root.Out()),
          S_OK);
      for (int i = 0; i < 40; ++i) {
        // The generator draws from the model, so the model must follow the storage after each
        // operation.
        TreeOp op = gen.Next(before);
        ASSERT_EQ(ApplyToStorage(root.get(), op), S_OK);
        ApplyToModel(&before, op);
      }
      ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
    }
    // Direct mode may write over committed stream bytes in place (the one thing a
    // crash may then show), so there the change leaves committed streams alone.
    auto touchesCommitted = [&](const TreeOp& op) {
      // Looks the path up in the committed tree, by name. A stream that the change has itself
      // replaced therefore still counts as committed.
      if (op.kind != TreeOp::WriteStream && op.kind != TreeOp::Resize) return false;
      Node* parent = ModelParent(&before, op.path);
      return parent != nullptr && parent->kids.count(op.path.back()) != 0;
    };
    std::vector<TreeOp> change;
    Node after = before;
    // A rejected operation is drawn again and leaves the model alone, so the list ends up with
    // exactly 25 operations that fit one another.
    while (change.size() < 25) {
      TreeOp op = gen.Next(after);
      if (!c.transacted && touchesCommitted(op)) continue;
      change.push_back(op);
      ApplyToModel(&after, op);
    }
    std::vector<uint8_t> image;
    ASSERT_TRUE(base.GetFile(A(path), &image));
    uint64_t writes = 0;
    for (uint64_t k = 0; k <= 12; ++k) {  // k 0: a run without a crash counts the writes
      fs::MemVfs mem;
      mem.SetFile(A(path), image);
      fs::FaultVfs faults(mem);
      // Writes are numbered from 1, and 0 stands for no crash. The count comes from run 0, which
      // has to stay first.
      uint64_t at = k == 0 ? 0 : 1 + gen.Pick(writes);
      SCOPED_TRACE("crash at write " + std::to_string(at) + " of " + std::to_string(writes));
      faults.CrashAtWrite(at);
      opt.vfs = &faults;
      opt.durable = 1;
      HRESULT hr;
      {
        ComPtr<IStorage> root;
        // Unlike in the test above, a failed open is accepted here and simply counts as a commit
        // that did not happen.
        hr = StgOpenStorageEx(path.c_str(), mode, opt, root.Out());
        if (SUCCEEDED(hr)) hr = ApplyAll(root.get(), change);
        if (SUCCEEDED(hr)) hr = root->Commit(STGC_DEFAULT);
      }
      if (k == 0) {
        ASSERT_EQ(hr, S_OK);
        // Taken after the release, so the count covers the open, the changes, the commit and the
        // release.
        writes = faults.Calls(fs::FaultOp::Write);
        ASSERT_GT(writes, 0u);
      }
      mem.Crash(c.crash, seed * 100 + k);
      std::string asNew = CheckFile(A(path), after, &mem);
      if (hr == S_OK) {
        EXPECT_EQ(asNew, "");
      } else if (!asNew.empty()) {
        EXPECT_EQ(CheckFile(A(path), before, &mem), "") << "neither old nor new: " << asNew;
      }
    }
  }
}

}  // namespace
}  // namespace kovard::testkit
