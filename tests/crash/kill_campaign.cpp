// Kills a recording process with SIGKILL at random instants and checks what it left:
//   kill_campaign RECORDER LIBRARY KVB SCRATCH TRIALS
// One complete recording first measures how long a recording takes (and must itself
// check clean). Then each trial starts the recorder on a fresh file, kills it after a
// random delay within that time and checks the file: it opens read-only, "kvb check"
// passes, every run holds exactly its signal with one sample count for all its
// channels, the runs form a prefix of the plan (each complete but the last), and
// the last one reaches at least what the recorder reported committed before the
// kill. A kill while the database itself is being made leaves no file or a whole
// new database (at most a stray file under the creation name beside it); every file
// must open and check. A
// recording resumed on the killed file then adds a run, and the file checks again
// with the old runs unchanged.
// With READERS, that many reader processes read the file over and over while the
// recorder runs (each a whole read of one snapshot: every run holds exactly its
// signal, the runs form a prefix of the plan, the file never goes back), before and
// after the kill; each is killed too, at a random instant of the trial.
// The delays come from a seeded generator; the seed is printed (KOVARD_CRASH_SEED
// repeats a campaign). Exit code 0 when every trial passed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crash/crash_plan.h"

namespace {

using namespace kovard::crash;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 4;
constexpr int32_t kSweepSteps = 100;
constexpr int32_t kTranSteps = 20000;

struct Paths {
  std::string recorder, library, kvb;
};

struct Child {
  pid_t pid = -1;
  int reports = -1;  // read end of the recorder's standard output
};

Child StartRecorder(const Paths& p, const std::string& dir, bool resume) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const std::string runs = std::to_string(kRuns), sweep = std::to_string(kSweepSteps),
                    tran = std::to_string(kTranSteps);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<const char*> args = {p.recorder.c_str(), p.library.c_str(), dir.c_str(), "rec",
                                     runs.c_str(),       sweep.c_str(),     tran.c_str()};
    if (resume) args.push_back("resume");
    args.push_back(nullptr);
    ::execv(p.recorder.c_str(), const_cast<char* const*>(args.data()));
    std::_Exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

struct Reports {
  size_t count = 0;
  size_t g = SIZE_MAX;  // run of the last report (SIZE_MAX: none)
  int32_t committed = 0;
};

// Reads what the recorder reported until its output closes.
Reports ReadReports(int fd) {
  Reports r;
  int32_t pair[2];
  size_t have = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(pair);
  for (;;) {
    const ssize_t n = ::read(fd, bytes + have, sizeof pair - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (have == sizeof pair) {
      ++r.count;
      r.g = static_cast<size_t>(pair[0]);
      r.committed = pair[1];
      have = 0;
    }
  }
  ::close(fd);
  return r;
}

// A reader process: reads file over and over until it is killed; prints "FAULT ..."
// and ends with 1 at the first thing wrong.
[[noreturn]] void ReaderLoop(const std::string& file, const std::vector<RunPlan>& plan) {
  int64_t before = -1;
  for (;;) {
    if (std::filesystem::exists(file)) {
      const Found found = Inspect(file, plan, true);
      int64_t total = 0;
      for (int32_t n : found.steps) total += n > 0 ? n : 0;
      std::vector<std::string> problems = found.problems;
      if (found.opened) {
        const std::vector<std::string> prefix = CheckPrefix(found, plan, SIZE_MAX, 0);
        problems.insert(problems.end(), prefix.begin(), prefix.end());
        if (total < before)
          problems.push_back("the file went back to " + std::to_string(total) + " steps");
        before = std::max(before, total);
      } else if (before >= 0) {
        problems.push_back("the file does not open any more");
      }
      if (!problems.empty()) {
        for (const std::string& p : problems) std::printf("FAULT %s\n", p.c_str());
        std::fflush(stdout);
        std::_Exit(1);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Starts a reader process of file, its output into log.
pid_t StartReader(const std::string& self, const std::string& file, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, STDOUT_FILENO);
    const char* args[] = {self.c_str(), "--reader", file.c_str(), nullptr};
    ::execv(self.c_str(), const_cast<char* const*>(args));
    std::_Exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

// Exit code of "kvb check FILE" (its output goes to log).
int KvbCheck(const Paths& p, const std::string& file, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    const char* args[] = {p.kvb.c_str(), "check", file.c_str(), nullptr};
    ::execv(p.kvb.c_str(), const_cast<char* const*>(args));
    std::_Exit(127);
  }
  const int status = Wait(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Slurp(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Checks of one file; every problem is added to problems. reports: what the
// recorder said it committed (null: the file need not hold a prefix of the plan).
void CheckFile(const Paths& p, const std::string& file, const std::vector<RunPlan>& plan,
               const Reports* reports, std::vector<std::string>& problems, Found* found) {
  *found = Inspect(file, plan);
  problems.insert(problems.end(), found->problems.begin(), found->problems.end());
  if (reports) {
    const std::vector<std::string> prefix =
        CheckPrefix(*found, plan, reports->g, reports->committed);
    problems.insert(problems.end(), prefix.begin(), prefix.end());
  }
  const std::string log = file + ".check.txt";
  if (const int rc = KvbCheck(p, file, log); rc != 0)
    problems.push_back("kvb check exits " + std::to_string(rc) + ": " + Slurp(log));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--reader")
    ReaderLoop(argv[2], MakePlan(kRuns, kSweepSteps, kTranSteps));
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: kill_campaign RECORDER LIBRARY KVB SCRATCH TRIALS [READERS]\n");
    return 2;
  }
  const Paths paths{argv[1], argv[2], argv[3]};
  const int trials = std::atoi(argv[5]);
  const int readers = argc == 7 ? std::atoi(argv[6]) : 0;
  std::error_code selfError;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", selfError).string();
  std::filesystem::create_directories(argv[4]);
  std::string scratch = std::string(argv[4]) + "/campaign-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("KOVARD_CRASH_SEED"); s && *s)
    seed = std::strtoull(s, nullptr, 10);
  std::printf("kill campaign: seed %llu, %d trials, %d readers, scratch %s\n",
              static_cast<unsigned long long>(seed), trials, readers, scratch.c_str());
  std::fflush(stdout);
  std::mt19937_64 rng(seed);

  const std::vector<RunPlan> plan = MakePlan(kRuns, kSweepSteps, kTranSteps);
  std::vector<RunPlan> resumed = plan;
  resumed.push_back(ResumeRun());
  const auto campaignStart = Clock::now();
  int failures = 0;

  // A whole recording: how long it takes, and that it checks clean.
  double fullSeconds = 0;
  size_t fullReports = 0;
  {
    const std::string dir = scratch + "/full";
    std::filesystem::create_directories(dir);
    const auto start = Clock::now();
    const Child c = StartRecorder(paths, dir, false);
    const Reports r = ReadReports(c.reports);
    const int status = Wait(c.pid);
    fullSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    fullReports = r.count;
    std::vector<std::string> problems;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) problems.push_back("the recorder failed");
    Found found;
    CheckFile(paths, dir + "/rec.kvb", plan, &r, problems, &found);
    if (r.g != plan.size() - 1 || r.committed != plan.back().steps)
      problems.push_back("the recorder did not report the end of its last run");
    std::printf("whole recording: %.3f s, %zu flush reports\n", fullSeconds, fullReports);
    for (const std::string& s : problems) std::printf("  whole recording: %s\n", s.c_str());
    if (!problems.empty()) return 1;
  }

  // Where the kills landed: before the file held a run, in a sweep or tran run, after the end.
  int killed = 0, survived = 0, beforeFirstRun = 0, inSweep = 0, inTran = 0, afterEnd = 0;
  int strayCreations = 0;  // kills during the creation that left its file beside rec.kvb
  int newWithoutTasks = 0;
  std::vector<size_t> reportCounts;
  std::uniform_real_distribution<double> delay(0.0, fullSeconds);
  for (int t = 0; t < trials; ++t) {
    const std::string dir = scratch + "/t" + std::to_string(t);
    std::filesystem::create_directories(dir);
    const double wait = delay(rng);
    // Readers, each killed at its own instant: during the recording or after the
    // kill, once they read what it left.
    struct Reader {
      pid_t pid;
      std::string log;
      double killAt;
    };
    std::vector<Reader> readerProcs;
    std::uniform_real_distribution<double> readerEnd(0.0, wait + 0.05);
    for (int k = 0; k < readers; ++k) {
      const std::string log = dir + "/reader" + std::to_string(k) + ".txt";
      readerProcs.push_back({StartReader(self, dir + "/rec.kvb", log), log, readerEnd(rng)});
    }
    std::sort(readerProcs.begin(), readerProcs.end(),
              [](const Reader& a, const Reader& b) { return a.killAt < b.killAt; });
    const auto trialStart = Clock::now();
    auto killReadersUntil = [&](double until, size_t* next) {
      for (; *next < readerProcs.size() && readerProcs[*next].killAt <= until; ++*next) {
        std::this_thread::sleep_until(
            trialStart + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(readerProcs[*next].killAt)));
        ::kill(readerProcs[*next].pid, SIGKILL);
      }
    };
    size_t nextReader = 0;
    const Child c = StartRecorder(paths, dir, false);
    killReadersUntil(wait, &nextReader);
    std::this_thread::sleep_until(trialStart + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(wait)));
    ::kill(c.pid, SIGKILL);
    const Reports r = ReadReports(c.reports);
    const int status = Wait(c.pid);
    killReadersUntil(wait + 1.0, &nextReader);
    std::vector<std::string> problems;
    for (const Reader& rd : readerProcs) {
      const int st = Wait(rd.pid);
      const std::string said = Slurp(rd.log);
      if (!said.empty() || (WIFEXITED(st) && WEXITSTATUS(st) != 0))
        problems.push_back("a reader: " +
                           (said.empty() ? "ended with " + std::to_string(st) : said));
      std::filesystem::remove(rd.log);
    }
    if (WIFSIGNALED(status)) {
      ++killed;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      problems.push_back("the recorder failed before the kill");
    }
    reportCounts.push_back(r.count);
    const std::string file = dir + "/rec.kvb";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("rec.kvb.creating-", 0) == 0) {
        ++strayCreations;
        break;
      }
    }
    Found found;
    if (!std::filesystem::exists(file)) {
      // Killed before the file was made: nothing to check, but a resumed recording
      // must make it.
      ++beforeFirstRun;
      found.steps.assign(plan.size(), -1);
    } else {
      CheckFile(paths, file, plan, &r, problems, &found);
      if (r.count == 0 && found.opened && found.problems.empty() && problems.size() == 1 &&
          problems[0].find("task table 'Main' is missing") != std::string::npos) {
        // Killed after the database was made and before its first task was flushed:
        // a whole new database, which has no task table yet ("kvb check" says so).
        ++newWithoutTasks;
        problems.clear();
      }
      const auto last =
          std::find_if(found.steps.rbegin(), found.steps.rend(), [](int32_t n) { return n >= 0; });
      if (last == found.steps.rend()) {
        ++beforeFirstRun;
      } else {
        const auto g = static_cast<size_t>(found.steps.rend() - last - 1);
        if (g == plan.size() - 1 && *last == plan.back().steps) ++afterEnd;
        else if (plan[g].analysisKind == 1) ++inSweep;
        else ++inTran;
      }
    }
    // A recording resumed on what the kill left.
    if (problems.empty()) {
      const Child again = StartRecorder(paths, dir, true);
      ReadReports(again.reports);
      const int st = Wait(again.pid);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        problems.push_back("the resumed recording failed");
      Found after;
      CheckFile(paths, file, resumed, nullptr, problems, &after);
      for (size_t g = 0; g < plan.size(); ++g) {
        if (after.steps[g] != found.steps[g])
          problems.push_back("run " + std::to_string(g) + " changed when the recording resumed");
      }
      if (after.steps.back() != resumed.back().steps)
        problems.push_back("the resumed run holds " + std::to_string(after.steps.back()) +
                           " steps");
    }
    if (problems.empty()) {
      ++survived;
      std::filesystem::remove_all(dir);
    } else {
      ++failures;
      std::printf(
          "trial %d (kill after %.4f s, %zu reports, last run %zu committed %d): FAILED, kept in "
          "%s\n",
          t, wait, r.count, r.g, r.committed, dir.c_str());
      for (const std::string& s : problems) std::printf("  %s\n", s.c_str());
    }
  }
  std::printf("killed while the database was being made, leaving its creation file: %d\n",
              strayCreations);
  std::printf("killed before the first task was flushed (a new database without tasks): %d\n",
              newWithoutTasks);
  std::sort(reportCounts.begin(), reportCounts.end());
  const double seconds = std::chrono::duration<double>(Clock::now() - campaignStart).count();
  std::printf(
      "trials %d, killed %d, survived %d, failed %d; last run in the file: none %d, sweep %d, "
      "tran %d, all complete %d\n",
      trials, killed, survived, failures, beforeFirstRun, inSweep, inTran, afterEnd);
  if (!reportCounts.empty()) {
    std::printf(
        "flush reports before the kill: min %zu, median %zu, max %zu (whole recording %zu); %.1f "
        "s\n",
        reportCounts.front(), reportCounts[reportCounts.size() / 2], reportCounts.back(),
        fullReports, seconds);
  }
  if (failures == 0) std::filesystem::remove_all(scratch);
  return failures == 0 ? 0 : 1;
}
