// Share modes hold between two processes and between two opens in one process; a
// conflict fails at once. Writers exclude each other, and a reader that denies
// reading excludes every other open; any other reader holds a snapshot of the last
// commit, which keeps no writer out (nor does a writer keep it out).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "storage_kit.h"

namespace kovard::testkit {
namespace {

// A table of ordered open pairs feeds two tests: the first mode is opened and held while the
// second is tried, once in this process and once in a forked child that sends its HRESULT back
// through a pipe. Both results go to ExpectOutcome. SetUp leaves a closed file with one stream, so
// the only opens competing are the pair under test.
struct ShareCase {
  const char* label;
  uint32_t first;
  uint32_t second;
  bool allowed;
};

constexpr uint32_t R = STGM_READ;
constexpr uint32_t RW = STGM_READWRITE;
constexpr uint32_t EXCL = STGM_SHARE_EXCLUSIVE;
constexpr uint32_t DW = STGM_SHARE_DENY_WRITE;
constexpr uint32_t DN = STGM_SHARE_DENY_NONE;

// Order matters, because a denial also applies to opens that already exist:
// DenyWriteVsExclusiveReader fails on the second open's demand, ExclusiveReaderVsReader on the
// first's. Labels become test names, so they must be unique and alphanumeric.
const ShareCase kCases[] = {
    {"ExclusiveWriterVsReader", RW | EXCL, R | DN, true},
    {"ReaderVsExclusiveWriter", R | DN, RW | EXCL, true},
    {"ExclusiveReaderVsReader", R | EXCL, R | DW, false},
    {"DenyWriteReadersTogether", R | DW, R | DW, true},
    {"DenyWriteVsWriter", R | DW, RW | DN, true},
    {"WriterVsDenyWrite", RW | DN, R | DW, true},
    {"WriterDenyingWritesVsReader", RW | DW, R | DN, true},
    {"DenyNoneReaders", R | DN, R | DN, true},
    {"TwoWriters", RW | DN, RW | DN, false},
    {"ReaderVsWriterDenyingWrites", R | DN, RW | DW, true},
    {"WritersDenyingWrites", RW | DW, RW | DW, false},
    {"WriterDenyingWritesVsDenyWrite", RW | DW, R | DW, true},
    {"ExclusiveReaderVsWriter", R | EXCL, RW | DN, false},
    {"WriterVsExclusiveReader", RW | DN, R | EXCL, false},
    {"DenyReadVsReader", R | STGM_SHARE_DENY_READ, R | DN, false},
    {"ReaderVsDenyRead", R | DN, R | STGM_SHARE_DENY_READ, false},
    {"DenyWriteVsExclusiveReader", R | DW, R | EXCL, false},
};

// Uses default options rather than a MemVfs, whose contents a forked child would only have as a
// private copy.
HRESULT OpenRoot(const std::string& path, uint32_t mode, ComPtr<IStorage>* out) {
  return StgOpenStorageEx(U(path).c_str(), mode, StgOptions{}, out->Out());
}

void ExpectOutcome(const ShareCase& c, HRESULT hr, const char* where) {
  if (c.allowed) {
    EXPECT_EQ(hr, S_OK) << where << ": " << Hex(hr);
  } else {
    // Either code counts as a refusal; another failure, such as E_FAIL, still fails the row.
    EXPECT_TRUE(hr == STG_E_SHAREVIOLATION || hr == STG_E_LOCKVIOLATION)
        << where << ": " << Hex(hr);
  }
}

class StorageShareModes : public ::testing::TestWithParam<ShareCase> {
 protected:
  void SetUp() override {
    ComPtr<IStorage> root;
    ASSERT_EQ(StgCreateDocfile(U(path_).c_str(), RW | EXCL | STGM_CREATE, 0, root.Out()), S_OK);
    ComPtr<IStream> s;
    ASSERT_EQ(root->CreateStream(u"data", RW | EXCL, s.Out()), S_OK);
  }
  // Must stay declared before path_, whose initializer calls dir_.File.
  ScratchDir dir_{"share"};
  std::string path_ = dir_.File("s.cfb");
};

TEST_P(StorageShareModes, SecondOpenInOneProcess) {
  const ShareCase& c = GetParam();
  ComPtr<IStorage> first, second;
  ASSERT_EQ(OpenRoot(path_, c.first, &first), S_OK);
  ExpectOutcome(c, OpenRoot(path_, c.second, &second), "second handle");
  // Where both opens succeeded, the second has to go too: in ReaderVsExclusiveWriter it is a
  // writer and would block the reopen below.
  second.Reset();
  first.Reset();
  EXPECT_EQ(OpenRoot(path_, c.second, &second), S_OK) << "free again once the first is closed";
}

TEST_P(StorageShareModes, SecondOpenInAnotherProcess) {
  const ShareCase& c = GetParam();
  ComPtr<IStorage> first;
  ASSERT_EQ(OpenRoot(path_, c.first, &first), S_OK);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ComPtr<IStorage> other;
    HRESULT hr = OpenRoot(path_, c.second, &other);
    // A failed stream open replaces hr, so an allowed row fails even though the root opened.
    if (SUCCEEDED(hr)) {  // the data must be readable through it
      ComPtr<IStream> s;
      hr = other->OpenStream(u"data", STGM_READ | EXCL, s.Out());
    }
    other.Reset();
    ssize_t n = ::write(fds[1], &hr, sizeof hr);
    // _exit skips the destructor of the inherited first and keeps the child from running on into
    // the test framework.
    _exit(n == sizeof hr ? 0 : 1);
  }
  ::close(fds[1]);
  HRESULT hr = E_FAIL;
  // The parent's write end is closed by now, so a child that dies before writing yields end of
  // file here instead of a hang.
  ASSERT_EQ(::read(fds[0], &hr, sizeof hr), static_cast<ssize_t>(sizeof hr));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ExpectOutcome(c, hr, "other process");
  // Catches a child that crashed or failed after its result was sent.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Table, StorageShareModes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ShareCase>& p) {
                           return p.param.label;
                         });

}  // namespace
}  // namespace kovard::testkit
