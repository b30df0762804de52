/*
 * Shared plumbing for the benchmark scenarios: a scratch folder with a results table, a monotonic
 * clock, file and memory figures, text formatting, and a runner for child processes. Scenarios
 * time work as the difference of two clock readings, turn the numbers into strings here, and
 * collect rows, notes and failures in the context, which prints them together at the end. The
 * context owns the scratch folder from construction to destruction. Child results travel as
 * key=value lines in captured output and are picked out by key.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bench/kovard_bench/bench.h"
#include "kovard/kvb_stream_dataset.h"

extern char** environ;

namespace kovard::bench {

// The process id in the folder name keeps concurrent runs apart, and anything left under the same
// name is removed first. A folder that cannot be made is recorded as a failure, not thrown.
Context::Context(Options options) : m_opt(std::move(options)) {
  std::filesystem::path base = m_opt.dir;
  m_dir = (base / ("kovard-bench-" + std::to_string(::getpid()))).string();
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
  std::filesystem::create_directories(m_dir, ec);
  if (ec) Fail("setup", "cannot make the scratch folder " + m_dir + ": " + ec.message());
}

Context::~Context() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_dir, ec);
}

std::string Context::Scratch(const std::string& name) const {
  return (std::filesystem::path(m_dir) / name).string();
}

// Reports to stderr at once as well as storing the text, so a failure is visible even if the run
// ends before Print.
void Context::Fail(const std::string& scenario, const std::string& what) {
  m_failures.push_back(scenario + ": " + what);
  std::cerr << "kovard-bench: FAILED " << scenario << ": " << what << "\n";
}

void Context::Print() const {
  const char* heads[] = {"scenario", "variant", "time", "throughput", "ratio", "target", "result"};
  constexpr size_t kCols = std::size(heads);
  std::vector<std::array<std::string, kCols>> cells;
  cells.push_back({heads[0], heads[1], heads[2], heads[3], heads[4], heads[5], heads[6]});
  for (const Row& r : m_rows) {
    cells.push_back({r.scenario, r.variant, r.seconds < 0 ? "-" : FormatSeconds(r.seconds),
                     r.throughput, r.ratio, r.target, r.result});
  }
  // Each column is as wide as its longest cell, heading included, counted in bytes.
  std::array<size_t, kCols> width{};
  for (const auto& line : cells)
    for (size_t i = 0; i < kCols; ++i) width[i] = std::max(width[i], line[i].size());
  auto rule = [&] {
    std::string s = "|";
    for (size_t w : width) s += std::string(w + 2, '-') + "|";
    std::cout << s << "\n";
  };
  for (size_t n = 0; n < cells.size(); ++n) {
    std::string s = "|";
    for (size_t i = 0; i < kCols; ++i) {
      s += " " + cells[n][i] + std::string(width[i] - cells[n][i].size(), ' ') + " |";
    }
    std::cout << s << "\n";
    if (n == 0) rule();
  }
  if (!m_notes.empty()) {
    std::cout << "\nNotes:\n";
    for (const std::string& n : m_notes) std::cout << "- " << n << "\n";
  }
  if (!m_failures.empty()) {
    std::cout << "\nFailures:\n";
    for (const std::string& f : m_failures) std::cout << "- " << f << "\n";
  }
  std::cout.flush();
}

// Steady, so clock adjustments cannot distort an interval; only differences between two readings
// mean anything.
double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Counts the blocks open to unprivileged users, in units of f_frsize. A failed query gives 0,
// which callers see as no space.
uint64_t FreeBytes(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return 0;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

void SettleWrites() { ::sync(); }

namespace {
std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}
}  // namespace

std::string FormatSeconds(double s) {
  if (s >= 1.0) return Fixed(s, 2) + " s";
  if (s >= 1e-3) return Fixed(s * 1e3, 1) + " ms";
  return Fixed(s * 1e6, 0) + " us";
}

std::string FormatBytes(double bytes) {
  if (bytes >= 1024.0 * 1024 * 1024) return Fixed(bytes / (1024.0 * 1024 * 1024), 2) + " GiB";
  if (bytes >= 1024.0 * 1024) return Fixed(bytes / (1024.0 * 1024), 1) + " MiB";
  if (bytes >= 1024.0) return Fixed(bytes / 1024.0, 1) + " KiB";
  return Fixed(bytes, 0) + " B";
}

// Decimal megabytes, unlike the binary units of FormatBytes: 8,000,000 bytes in 0.004 s give 2000
// MB/s. Failed timings, passed as -1, come out as "-".
std::string MBps(double bytes, double seconds) {
  if (seconds <= 0) return "-";
  return Fixed(bytes / seconds / 1e6, 0) + " MB/s";
}

std::string SamplesPerSecond(double samples, double seconds) {
  if (seconds <= 0) return "-";
  return Fixed(samples / seconds / 1e6, 1) + " M samples/s";
}

std::string Ratio(double value, const std::string& what) { return Fixed(value, 2) + " x " + what; }

const char* Verdict(bool met) { return met ? "met" : "NOT met"; }

namespace {
// The key must include the colon. The kernel reports kB, so "VmRSS: 2048 kB" becomes 2097152
// bytes; a key that is not found gives 0.
uint64_t StatusValue(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtoull(line.c_str() + n, nullptr, 10) * 1024;
  }
  return 0;
}
}  // namespace

uint64_t PeakRss() { return StatusValue("VmHWM:"); }
uint64_t CurrentRss() { return StatusValue("VmRSS:"); }

// Runs argv[0] without a PATH search and captures stdout and stderr in one stream. A timeout of
// zero or less means no limit.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         double timeoutSeconds) {
  ProcessResult result;
  if (argv.empty()) return result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (char** e = environ; e && *e; ++e) {
    const std::string s = *e;
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
      // Comparing through the "=" keeps an override of PATH from also dropping a variable such as
      // PATHX.
      return s.compare(0, kv.first.size() + 1, kv.first + "=") == 0;
    });
    if (!replaced) envStrings.push_back(s);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // Pointers are taken only once envStrings is complete, since growing it could move the strings.
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  // _exit avoids flushing the child's copy of the parent's stdio buffers; status 127 marks a
  // failed exec.
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  const double deadline = timeoutSeconds > 0 ? Now() + timeoutSeconds : 0;
  bool killed = false;
  // Ends at end of file, which can arrive only because the parent closed its own write end above.
  for (;;) {
    if (deadline > 0) {
      pollfd p{fds[0], POLLIN, 0};
      const double left = deadline - Now();
      // The added millisecond stops a remainder such as 0.0004 s from truncating to a zero wait
      // and spinning.
      const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left * 1000) + 1) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
    }
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // A runaway child cannot fill memory: keep the first 1 MiB.
      if (result.output.size() < (1u << 20)) result.output.append(buf, static_cast<size_t>(n));
      // Output past the cap is still drained, or the child would block on a full pipe.
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal gives -1; timedOut distinguishes the kill made here.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.timedOut = killed;
  return result;
}

// The first matching line wins: "seconds" finds "1.25" in "seconds=1.25". A missing key and an
// empty value both return an empty string.
std::string FindValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return {};
}

// The smallest number of entries whose bytes exceed the pending limit: with 12-byte entries and a
// limit of 100, 100 / 12 + 1 = 9 entries, or 108 bytes.
int32_t BatchSteps() {
  return static_cast<int32_t>(
      CKVBStreamDataSet::kMaxPendingRealBytes / CKVBStreamDataSet::kRealEntrySize + 1);
}

// Three digits is a minimum width: 7 gives c007 and 1234 gives c1234.
std::string ChannelName(int c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "c%03d", c);
  return buf;
}

}  // namespace kovard::bench
