// Two processes on one file: while another process holds the file against it, an
// open waits in 500 ms steps and succeeds once the file is free, or gives up after
// about 10.5 s (909 reading, 905 writing). A writer holds the file against writers
// only: a reader reads its last commit at once. An open that denies reading holds it
// against readers too.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/core_fixture.h"

namespace kovard::coretest {
namespace {

struct HoldCase {
  const char* label;
  int holdSeconds;
  uint32_t holderMode;  // how the other process opens the file
  bool write;
  int result;
  uint32_t code;
  double minSeconds, maxSeconds;
};

constexpr uint32_t kWriter = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
constexpr uint32_t kDenyingReader = STGM_SHARE_EXCLUSIVE | STGM_READ;

const HoldCase kHoldCases[] = {
    {"ReadWaitsAndSucceeds", 3, kDenyingReader, false, 1, 0, 2.5, 6.0},
    {"WriteWaitsAndSucceeds", 3, kWriter, true, 1, 0, 2.5, 6.0},
    {"ReadGivesUp", 12, kDenyingReader, false, 0, 909, 10.4, 11.8},
    {"WriteGivesUp", 12, kWriter, true, 0, 905, 10.4, 11.8},
    {"ReadWhileWrittenAtOnce", 3, kWriter, false, 1, 0, 0.0, 1.0},
};

class RetryProcessTest : public CoreTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(RetryProcessTest, OpenWhileAnotherProcessHoldsTheFile) {
  const HoldCase& c = GetParam();
  const std::string file = Path("shared.kvb");
  CKVBase* made = CreateVorandelDataBase(file.c_str());
  ASSERT_NE(made, nullptr);
  CloseVorandelDataBase(made);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    const std::u16string w = text::AnsiToUtf16(file);
    IStorage* root = nullptr;
    const HRESULT hr = StgOpenStorage(w.c_str(), nullptr, c.holderMode, nullptr, 0, &root);
    const char ok = SUCCEEDED(hr) ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    std::this_thread::sleep_for(std::chrono::seconds(c.holdSeconds));
    if (root) root->Release();
    ::_exit(ok ? 0 : 1);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);

  SetLastKVBError(0);
  Db d(file.c_str(), c.write ? KVB_MODE_DB_WRITE : KVB_MODE_DB_READ);
  const auto start = std::chrono::steady_clock::now();
  const int result = c.write ? d.OpenWEx(nullptr) : d.OpenREx(1);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  d.CloseEx();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(GetLastKVBError(), c.code);
  EXPECT_GE(seconds, c.minSeconds);
  EXPECT_LE(seconds, c.maxSeconds);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Core, RetryProcessTest, ::testing::ValuesIn(kHoldCases),
                         [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace kovard::coretest
