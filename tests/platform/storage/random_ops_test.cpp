// Thousands of random changes, in direct and transacted mode, checked against a
// model after every session and every reopen. KOVARD_LONG_TESTS=1 runs many more
// (the CTest "storage.random_long", label long).
#include <gtest/gtest.h>

#include "platform/fs/mem_vfs.h"
#include "storage_kit.h"
#include "tree_ops.h"

namespace kovard::testkit {
namespace {

// Parameterized over major version and write mode, the test drives one in-memory file through
// open, change and close sessions. Two model trees travel with it: working follows the open root,
// and committed is what the next open must find. An operation is generated from working, applied
// to the storage and then to the model. Commit, Revert or a plain release then decides which tree
// carries over, and CheckFile compares the file with committed once the root is released.
struct RandomCase {
  uint16_t version;
  bool transacted;
};

class StorageRandomOps : public ::testing::TestWithParam<RandomCase> {};

TEST_P(StorageRandomOps, MatchesTheModelAfterEverySession) {
  const RandomCase c = GetParam();
  const int sessions = 30 * LongRunScale(25);
  for (uint32_t seed : {1u, 2u, 3u}) {
    // Gives each seed and parameter pair its own sequence: seed 2 on version 4 transacted gives
    // 2000 + 40 + 1 = 2041.
    const uint32_t fullSeed = seed * 1000 + c.version * 10 + (c.transacted ? 1 : 0);
    SCOPED_TRACE("seed " + std::to_string(fullSeed));
    fs::MemVfs vfs;
    StgOptions opt;
    opt.vfs = &vfs;
    opt.majorVersion = c.version;
    const std::u16string path = u"/r.cfb";
    {
      // Scoped so that this exclusive writer is gone before the first session opens the file for
      // writing.
      ComPtr<IStorage> root;
      ASSERT_EQ(
          StgCreateDocfileEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, opt,
                             root.Out()),
          S_OK);
    }
    // One generator runs through all sessions, so a session's steps depend on every draw before it
    // and a failing one can't be replayed alone.
    RandomOps gen(fullSeed);
    Node committed;  // what the file holds
    for (int session = 0; session < sessions; ++session) {
      SCOPED_TRACE("session " + std::to_string(session));
      ComPtr<IStorage> root;
      uint32_t mode =
          STGM_READWRITE | STGM_SHARE_EXCLUSIVE | (c.transacted ? uint32_t{STGM_TRANSACTED} : 0u);
      ASSERT_EQ(StgOpenStorageEx(path.c_str(), mode, opt, root.Out()), S_OK);
      Node working = committed;
      std::string log;  // this session's steps, shown when it fails
      auto note = [&](const std::string& step) { log += "  " + step + "\n"; };
      const int ops = 5 + static_cast<int>(gen.Pick(40));
      for (int i = 0; i < ops; ++i) {
        TreeOp op = gen.Next(working);
        HRESULT hr = ApplyToStorage(root.get(), op);
        // The failing step is printed here because log only receives steps that succeeded.
        ASSERT_EQ(hr, S_OK) << "op " << i << " kind " << op.kind << " on " << A(op.path.back())
                            << " size " << op.size << " offset " << op.offset << ": " << Hex(hr);
        ApplyToModel(&working, op);
        // Indexed by op.kind, so the order must match the kinds TreeOp uses, and a new kind needs
        // a name here.
        static const char* const kKinds[] = {"mkstg", "put", "write", "resize", "rm"};
        std::string at;
        for (const auto& part : op.path) at += "/" + A(part);
        note(std::string(kKinds[op.kind]) + " " + at + " offset " + std::to_string(op.offset) +
             " size " + std::to_string(op.size) + " seed " + std::to_string(op.seed));
        if (gen.Pick(8) == 0) {  // the open file shows every change at once
          Node seen;
          std::string where;
          ASSERT_EQ(ReadTree(root.get(), &seen, &where), S_OK) << where;
          ASSERT_EQ(Diff(working, seen), "") << "after op " << i << ", session:\n" << log;
        }
        // Direct mode stops at the first operand and draws nothing, so the two modes consume the
        // generator differently.
        if (c.transacted && gen.Pick(10) == 0) {
          if (gen.Pick(2) == 0) {
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            committed = working;
            note("commit");
          } else {
            ASSERT_EQ(root->Revert(), S_OK);
            // Goes back to the last commit, which may be one made earlier in this session rather
            // than the state at its start.
            working = committed;
            note("revert");
          }
        }
      }
      switch (gen.Pick(3)) {
        case 0:  // commit explicitly
          note("commit, release");
          ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
          committed = working;
          break;
        case 1:  // release: direct mode keeps the changes, transacted drops them
          note("release");
          // A transacted release loses only what followed the last mid-session commit, which
          // committed already holds.
          if (!c.transacted) committed = working;
          break;
        default:
          note(c.transacted ? "revert, release" : "commit, release");
          if (c.transacted) {
            ASSERT_EQ(root->Revert(), S_OK);
          } else {
            ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
            committed = working;
          }
      }
      // Must come before CheckFile: the plain release case has no other step that ends the
      // session.
      root.Reset();
      std::string d = CheckFile(A(path), committed, &vfs);
      ASSERT_EQ(d, "") << "after reopen; the session:\n" << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StorageRandomOps,
                         ::testing::Values(RandomCase{3, false}, RandomCase{3, true},
                                           RandomCase{4, false}, RandomCase{4, true}),
                         [](const ::testing::TestParamInfo<RandomCase>& p) {
                           return "v" + std::to_string(p.param.version) +
                                  (p.param.transacted ? "Transacted" : "Direct");
                         });

}  // namespace
}  // namespace kovard::testkit
