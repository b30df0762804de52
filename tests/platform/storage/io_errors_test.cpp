// An I/O error on any read, write or sync fails the call that met it with a code;
// the file keeps its last commit, and holds the new state only when the commit
// reported success.
#include <gtest/gtest.h>

#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "storage_kit.h"
#include "tree_ops.h"

namespace kovard::testkit {
namespace {

struct IoCase {
  fs::FaultOp op;
  uint16_t version;
};

std::string CaseName(const ::testing::TestParamInfo<IoCase>& p) {
  static const char* const kNames[] = {"Read", "Write", "Sync", "Truncate", "Open"};
  return std::string(kNames[static_cast<int>(p.param.op)]) + "V" + std::to_string(p.param.version);
}

class StorageIoErrors : public ::testing::TestWithParam<IoCase> {};

TEST_P(StorageIoErrors, EveryFailingCallLeavesAConsistentFile) {
  const IoCase c = GetParam();
  const std::u16string path = u"/e.cfb";
  fs::MemVfs mem;
  Node before, after;
  ApplyAll(&before, SampleOps(1));
  after = before;
  ApplyAll(&after, SampleOps(2));
  {
    StgOptions opt;
    opt.vfs = &mem;
    opt.majorVersion = c.version;
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                 opt, root.Out()),
              S_OK);
    ASSERT_EQ(ApplyAll(root.get(), SampleOps(1)), S_OK);
  }
  std::vector<uint8_t> image;
  ASSERT_TRUE(mem.GetFile(A(path), &image));
  bool reachedEnd = false;
  for (uint64_t k = 1; k < 1000 && !reachedEnd; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    mem.SetFile(A(path), image);
    fs::FaultVfs faults(mem);
    faults.FailNth(c.op, k, EIO);
    StgOptions opt;
    opt.vfs = &faults;
    opt.durable = 1;
    HRESULT hr;
    {
      ComPtr<IStorage> root;
      hr = StgOpenStorageEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED,
                            opt, root.Out());
      if (SUCCEEDED(hr)) hr = ApplyAll(root.get(), SampleOps(2));
      if (SUCCEEDED(hr)) hr = root->Commit(STGC_DEFAULT);
    }
    reachedEnd = faults.Calls(c.op) < k;  // the fault was never met
    if (reachedEnd) {
      EXPECT_EQ(hr, S_OK);
    } else {
      EXPECT_TRUE(FAILED(hr)) << "an I/O error went unreported";
      EXPECT_NE(hr, E_FAIL) << "a vague code";
    }
    // The outcome is definite: the new state exactly when the commit succeeded.
    EXPECT_EQ(CheckFile(A(path), SUCCEEDED(hr) ? after : before, &mem), "");
  }
  EXPECT_TRUE(reachedEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, StorageIoErrors,
    ::testing::Values(IoCase{fs::FaultOp::Read, 3}, IoCase{fs::FaultOp::Write, 3},
                      IoCase{fs::FaultOp::Sync, 3}, IoCase{fs::FaultOp::Read, 4},
                      IoCase{fs::FaultOp::Write, 4}, IoCase{fs::FaultOp::Sync, 4}),
    CaseName);

}  // namespace
}  // namespace kovard::testkit
