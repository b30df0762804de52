// A write that does not fit reports STG_E_MEDIUMFULL, the file keeps its last
// committed state, and the same work succeeds once there is room.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"
#include "storage_kit.h"
#include "tree_ops.h"

namespace kovard::testkit {
namespace {

// Opens path, makes the changes and commits; the first failing code. *failedAt is
// the index of the change that failed, ops.size() when the commit did.
HRESULT ChangeAndCommit(const std::u16string& path, const StgOptions& opt, uint32_t extraMode,
                        const std::vector<TreeOp>& ops, size_t* failedAt = nullptr) {
  size_t at = ops.size();
  ComPtr<IStorage> root;
  HRESULT hr = StgOpenStorageEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | extraMode,
                                opt, root.Out());
  if (SUCCEEDED(hr)) hr = ApplyAll(root.get(), ops, &at);
  if (SUCCEEDED(hr)) hr = root->Commit(STGC_DEFAULT);
  if (failedAt != nullptr) *failedAt = at;
  return hr;
}

// What a direct-mode writer leaves after a change failed: releasing the root commits
// the changes that were made, so the file holds before plus the changes up to the
// failing one; the element that one was writing may hold any part of its data.
std::string CheckDirectLeftover(const std::string& path, fs::Vfs* vfs, const Node& before,
                                const std::vector<TreeOp>& ops, size_t failedAt) {
  if (CheckFile(path, before, vfs).empty()) return "";
  Node want = before;
  ApplyAll(&want, std::vector<TreeOp>(ops.begin(), ops.begin() + static_cast<long>(failedAt)));
  if (failedAt == ops.size()) return CheckFile(path, want, vfs);
  StgOptions opt;
  opt.vfs = vfs;
  ComPtr<IStorage> root;
  HRESULT hr =
      StgOpenStorageEx(U(path).c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, opt, root.Out());
  if (FAILED(hr)) return "open failed " + Hex(hr);
  Node got;
  std::string where;
  hr = ReadTree(root.get(), &got, &where);
  if (FAILED(hr)) return "read failed " + Hex(hr) + " at " + where;
  const TreeOp& failed = ops[failedAt];
  for (Node* n : {&want, &got})
    if (Node* parent = ModelParent(n, failed.path)) parent->kids.erase(failed.path.back());
  return Diff(want, got);
}

class StorageFullDisk : public ::testing::TestWithParam<uint32_t> {};

TEST_P(StorageFullDisk, EveryBudgetFailsCleanlyThenSucceeds) {
  const uint32_t mode = GetParam();
  const std::u16string path = u"/f.cfb";
  fs::MemVfs mem;
  fs::FaultVfs faults(mem);
  StgOptions opt;
  opt.vfs = &faults;
  opt.majorVersion = 3;
  Node before, after;
  ApplyAll(&before, SampleOps(1));
  after = before;
  ApplyAll(&after, SampleOps(2));
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfileEx(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                 opt, root.Out()),
              S_OK);
    ASSERT_EQ(ApplyAll(root.get(), SampleOps(1)), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  std::vector<uint8_t> image;
  ASSERT_TRUE(mem.GetFile(A(path), &image));
  // How much the whole change writes when there is room.
  faults.ResetCounters();
  ASSERT_EQ(ChangeAndCommit(path, opt, mode, SampleOps(2)), S_OK);
  const uint64_t needed = faults.BytesWritten();
  ASSERT_GT(needed, 0u);

  for (uint64_t budget = 0; budget < needed; budget += 1 + needed / 97) {
    SCOPED_TRACE("budget " + std::to_string(budget) + " of " + std::to_string(needed));
    mem.SetFile(A(path), image);
    faults.SetByteBudget(budget);
    size_t failedAt = 0;
    HRESULT hr = ChangeAndCommit(path, opt, mode, SampleOps(2), &failedAt);
    faults.ClearByteBudget();
    if (hr == S_OK) continue;  // the engine needed less this time (reused space)
    EXPECT_EQ(hr, STG_E_MEDIUMFULL) << "change " << failedAt;
    if (mode == STGM_TRANSACTED) EXPECT_EQ(CheckFile(A(path), before, &mem), "");
    else EXPECT_EQ(CheckDirectLeftover(A(path), &mem, before, SampleOps(2), failedAt), "");
    // Room again: the same work now succeeds on the file the failure left.
    EXPECT_EQ(ChangeAndCommit(path, opt, mode, SampleOps(2)), S_OK);
    EXPECT_EQ(CheckFile(A(path), after, &mem), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StorageFullDisk,
                         ::testing::Values(uint32_t{STGM_DIRECT}, uint32_t{STGM_TRANSACTED}),
                         [](const ::testing::TestParamInfo<uint32_t>& p) {
                           return p.param == STGM_TRANSACTED ? "Transacted" : "Direct";
                         });

// A real small file system: tmpfs of 2 MiB, mounted in a scratch folder.
TEST(StorageFullDisk, SmallTmpfs) {
  ScratchDir dir("tmpfs");
  if (::mount("kovard-test", dir.path().c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{dir.path()};
  const std::string file = dir.path() + "/db.cfb";
  const std::string filler = dir.path() + "/filler";
  Node before;
  ApplyAll(&before, SampleOps(1));
  {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(U(file).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                               0, root.Out()),
              S_OK);
    ASSERT_EQ(ApplyAll(root.get(), SampleOps(1)), S_OK);
    ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  }
  {
    std::ofstream f(filler, std::ios::binary);
    std::vector<char> mb(1 << 20, 'x');
    f.write(mb.data(), static_cast<std::streamsize>(mb.size()));
  }
  // 1 MiB more does not fit beside the filler, but does without it.
  const std::vector<TreeOp> grow = {{TreeOp::PutStream, {u"huge"}, 0, 1u << 20, 9}};
  Node after = before;
  ApplyAll(&after, grow);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second one on what the first left
    EXPECT_EQ(ChangeAndCommit(U(file), StgOptions{}, STGM_TRANSACTED, grow), STG_E_MEDIUMFULL);
    EXPECT_EQ(CheckFile(file, before), "");
  }
  std::error_code ec;
  const auto leftSize = std::filesystem::file_size(file, ec);
  ASSERT_EQ(std::remove(filler.c_str()), 0);
  EXPECT_EQ(ChangeAndCommit(U(file), StgOptions{}, STGM_TRANSACTED, grow), S_OK)
      << "the failed attempts left a file of " << leftSize << " bytes";
  EXPECT_EQ(CheckFile(file, after), "");
}

}  // namespace
}  // namespace kovard::testkit
