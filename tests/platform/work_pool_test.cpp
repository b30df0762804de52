#include "platform/work_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kovard {
namespace {

// Runs parts parts and checks that each ran exactly once.
bool EachOnce(unsigned parts) {
  std::vector<std::atomic<int>> runs(parts);
  RunParts(parts, [&](unsigned i) { runs[i].fetch_add(1); });
  return std::all_of(runs.begin(), runs.end(),
                     [](const std::atomic<int>& r) { return r.load() == 1; });
}

TEST(WorkPool, EveryPartRunsOnceFromManyCallersAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c) {
    callers.emplace_back([&] {
      for (unsigned parts : {0u, 1u, 2u, 3u, 8u, 64u, 200u}) {
        for (int k = 0; k < 30; ++k) wrong += EachOnce(parts) ? 0 : 1;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The threads are kept, not started per call: never more than the machine's cores.
  EXPECT_LE(WorkPoolThreads(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(WorkPool, ChildOfForkRunsItsPartsWhileTheParentIsBusy) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer's runtime cannot start threads in the child of a process
  // that has several: that child dies inside the runtime, whatever the pool does.
  GTEST_SKIP() << "threads in the child of a multi-threaded fork: not under the thread sanitizer";
#endif
  ASSERT_TRUE(EachOnce(8));  // the parent's pool has threads
  std::atomic<bool> stop{false};
  // The parent keeps its pool busy, so forks fall in the middle of its calls.
  std::thread busy([&] {
    while (!stop.load()) EachOnce(16);
  });
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int k = 0; k < 5; ++k) ok = EachOnce(8) && ok;
      ::_exit(ok && WorkPoolThreads() >= 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    failures += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace kovard
