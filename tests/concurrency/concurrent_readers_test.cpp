// Scripts reading a database while the simulator records into it: one writer (this
// process, the kernel driving the recording component, which flushes again and
// again) and reader processes that, until the writer is done, open the file through
// the automation object (list tasks, runs, analyses and channels and read every
// channel), through Python's kovard.open, or with `kvb info` and `kvb cat`. Each
// read must give complete data: a prefix of the final values that a flush left
// (at least as long as the writer's last completed flush), never shorter than the
// reader's read before. Readers read the last commit and never wait for the writer,
// so no read ends busy; the last round after the writer ended sees everything, and
// the writer loses nothing.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "concurrency/recording_kit.h"
#include "core/kvb_retry.h"
#include "kovard/auto_kvb_access.h"
#include "kovard/error_codes.h"
#include "kovard/last_error.h"
#include "module/last_error.h"
#include "outside/scoped_env.h"
#include "platform/text/codepage.h"

namespace kovard::conctest {
namespace {

constexpr int kMaxReaders = 16;
constexpr int kMaxCounts = 64;
constexpr int kMaxBoundaries = 8192;

// How a reader process reads the file.
enum class eReaderKind { Automation, Python, Kvb };

// What one reader process did; written by that process only, read by the writer
// once the reader has ended.
struct ReaderTally {
  int64_t rounds = 0;
  int64_t reads = 0;     // channel reads that gave data
  int64_t busy = 0;      // calls that ended in the busy outcome
  int64_t notYet = 0;    // rounds before the first flush reached the file
  int64_t prefixes = 0;  // distinct sample counts of the time channel seen
  int64_t waits = 0;     // sleeps of the retry loop (the file was held)
  int64_t faults = 0;
  int32_t finalSamples = 0;
  // Distinct sample counts of the time channel seen, in order (the first ones).
  int32_t counts[kMaxCounts] = {};
  int32_t nCounts = 0;
  char fault[1024] = {};

  void Seen(int32_t n) {
    if (nCounts > 0 && counts[nCounts - 1] == n) return;
    if (nCounts < kMaxCounts) counts[nCounts++] = n;
  }
};

// Shared between the writer and its readers (an anonymous shared mapping).
struct Board {
  std::atomic<int32_t> fileMade{0};
  std::atomic<int32_t> started{0};
  std::atomic<int32_t> writerDone{0};
  // Steps in the file for sure: those of the writer's last completed flush.
  std::atomic<int32_t> committed{0};
  // The sample counts that the writer's flushes left in the file, in order.
  std::atomic<int32_t> nBoundaries{0};
  int32_t boundaries[kMaxBoundaries] = {};
  ReaderTally readers[kMaxReaders];
};

// Retry sleeps of this process, counted, then slept for real (or not at all).
std::atomic<int64_t> g_waits{0};
std::atomic<uint64_t> g_sleptMs{0};
void CountingSleep(uint32_t ms) {
  ++g_waits;
  g_sleptMs += ms;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
void NoSleep(uint32_t ms) {
  ++g_waits;
  g_sleptMs += ms;
}

VARIANT Omit() { return VARIANT::Error(); }
VARIANT Text(const std::string& s) { return VARIANT::FromAnsi(s); }

// One reader: rounds over the file through the dispatch interface.
class PollingReader {
 public:
  PollingReader(IDispatch* disp, std::string file, const std::vector<RecordedQuantity>& quantities,
                int32_t steps, ReaderTally& tally)
      : m_disp(disp), m_file(std::move(file)), m_steps(steps), m_tally(tally) {
    m_names.push_back("t");
    m_kinds.push_back(eQuantityKind::Real);
    for (const RecordedQuantity& q : quantities) {
      m_names.push_back(q.name);
      m_kinds.push_back(q.kind);
    }
  }

  // One round; committed: steps that a flush completed before the round made part
  // of the file; final: the writer has ended, so everything must be there.
  void Round(bool final, int32_t committed) {
    ++m_tally.rounds;
    m_final = final;
    m_committed = final ? m_steps : committed;
    VARIANT handle;
    if (!Call(kDispOpenKVBFile, {Text(m_file)}, &handle) || handle.lVal() == 0) {
      Failed("OpenKVBFile");
      return;
    }
    const int32_t h = handle.lVal();
    Browse(h);
    VARIANT closed;
    if (!Call(kDispCloseKVBFile, {VARIANT(h)}, &closed) || !closed.boolVal()) {
      Fault("CloseKVBFile failed: " + LastText());
    }
  }

 private:
  void Browse(int32_t h) {
    VARIANT tasks;
    if (!Call(kDispGetAvailableTasks, {VARIANT(h)}, &tasks) || !tasks.IsArray()) {
      Failed("GetAvailableTasks");
      return;
    }
    const std::vector<std::string> names = Strings(tasks);
    if (names.empty()) {
      NotYet("no task");
      return;
    }
    if (names != std::vector<std::string>{kTaskName}) {
      Fault("tasks " + Join(names));
      return;
    }
    m_bSeenTask = true;
    VARIANT runs;
    if (!Call(kDispGetNumberOfRuns, {VARIANT(h), Text(kTaskName)}, &runs)) return;
    if (runs.lVal() != 1) {
      // A count without an error text is a wrong count, not a failed call.
      LastText().empty() ? Fault("runs " + std::to_string(runs.lVal())) : Failed("GetNumberOfRuns");
      return;
    }
    VARIANT analyses;
    if (!Call(kDispGetAvailableAnalysis, {VARIANT(h), Text(kTaskName)}, &analyses) ||
        !analyses.IsArray()) {
      Failed("GetAvailableAnalysis");
      return;
    }
    // One transient analysis (type 1).
    const SAFEARRAY* types = analyses.parray();
    if (types->Count() != 1 || types->At(types->LowerBound())->lVal() != 1) {
      Fault("analyses: " + std::to_string(types->Count()));
      return;
    }
    VARIANT channels;
    if (!Call(kDispGetAvailableChannels, {VARIANT(h), Text(kTaskName), Omit()}, &channels) ||
        !channels.IsArray()) {
      Failed("GetAvailableChannels");
      return;
    }
    if (Strings(channels) != m_names) {
      Fault("channels " + Join(Strings(channels)));
      return;
    }
    for (size_t k = 0; k < m_names.size(); ++k) {
      ReadChannel(h, k, false);
      if (m_kinds[k] == eQuantityKind::Complex) ReadChannel(h, k, true);
    }
  }

  void ReadChannel(int32_t h, size_t k, bool imag) {
    const std::string what = (imag ? "ReadImagData " : "ReadData ") + m_names[k];
    VARIANT data;
    if (!Call(imag ? kDispReadImagData : kDispReadData,
              {VARIANT(h), Text(kTaskName), Text(m_names[k]), VARIANT(int32_t{1}), Omit(), Omit()},
              &data) ||
        !data.IsArray()) {
      Failed(what);
      return;
    }
    const SAFEARRAY* a = data.parray();
    const auto n = static_cast<int32_t>(a->Count());
    int32_t& last = m_lastCount[what];
    if (n < 1 || n > m_steps || n < last || n < m_committed) {
      Fault(what + ": " + std::to_string(n) + " samples after " + std::to_string(last) + ", " +
            std::to_string(m_committed) + " committed, of " + std::to_string(m_steps));
      return;
    }
    for (int32_t i = 0; i < n; ++i) {
      const Sample want = Expected(m_kinds[k], k, i + 1);
      const VARIANT& v = *a->At(a->LowerBound() + i);
      const double expected = imag ? want.imag : want.value;
      const double got = m_kinds[k] == eQuantityKind::Integer ? v.lVal() : v.dblVal();
      const VARTYPE type = m_kinds[k] == eQuantityKind::Integer ? VT_I4 : VT_R8;
      if (v.vt() != type || got != expected) {
        std::ostringstream out;
        out.precision(17);
        out << what << ": sample " << i + 1 << " of " << n << " is " << got << " (vt " << v.vt()
            << "), not " << expected;
        Fault(out.str());
        return;
      }
    }
    if (k == 0 && !imag && n != last) ++m_tally.prefixes;
    if (k == 0 && !imag) m_tally.Seen(n);
    last = n;
    if (k == 0 && !imag) m_tally.finalSamples = n;
    ++m_tally.reads;
  }

  // A call through Invoke; false when Invoke itself failed.
  bool Call(DISPID id, std::vector<VARIANT> args, VARIANT* result) {
    SetLastKVBError(0);
    const uint64_t slept = g_sleptMs.load();
    const HRESULT hr = CallMethod(m_disp, id, std::move(args), result);
    m_code = GetLastKVBError();
    m_bRetriedOut = g_sleptMs.load() - slept > kKVBRetryLimitMs;
    if (hr != S_OK) {
      Fault("Invoke of " + std::to_string(id) + " gave " + std::to_string(hr));
      return false;
    }
    return true;
  }
  std::string LastText() {
    VARIANT text;
    CallMethod(m_disp, kDispGetLastError, {}, &text);
    return text.Ansi();
  }

  // A call failed: the busy outcome (the call slept longer than one open's retries
  // and gave its read text), the file before its first flush, or a fault.
  void Failed(const std::string& what) {
    const std::string text = LastText();
    if (m_bRetriedOut && !m_final &&
        (text == "Error while reading KVB!" || text == "Could not open KVB!")) {
      ++m_tally.busy;
    } else if (!m_bSeenTask && m_committed == 0) {
      NotYet(what + ": " + text);
    } else {
      Fault(what + " failed: \"" + text + "\" (code " + std::to_string(m_code) + ")");
    }
  }
  void NotYet(const std::string& what) {
    if (m_bSeenTask || m_committed > 0) {
      Fault(what + " after the task reached the file");
      return;
    }
    ++m_tally.notYet;
  }
  void Fault(const std::string& text) {
    if (m_tally.faults++ == 0) {
      const std::string line = "round " + std::to_string(m_tally.rounds) + ": " + text;
      std::snprintf(m_tally.fault, sizeof m_tally.fault, "%s", line.c_str());
    }
  }

  static std::vector<std::string> Strings(const VARIANT& array) {
    std::vector<std::string> out;
    const SAFEARRAY* a = array.parray();
    for (uint32_t i = 0; i < a->Count(); ++i) {
      out.push_back(a->At(a->LowerBound() + static_cast<int32_t>(i))->Ansi());
    }
    return out;
  }
  static std::string Join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const std::string& s : items) out += (out.size() > 1 ? ", " : "") + s;
    return out + "]";
  }

  IDispatch* m_disp;
  std::string m_file;
  int32_t m_steps;
  ReaderTally& m_tally;
  std::vector<std::string> m_names;
  std::vector<eQuantityKind> m_kinds;
  std::map<std::string, int32_t> m_lastCount;
  uint32_t m_code = 0;
  bool m_bRetriedOut = false;
  bool m_bSeenTask = false;
  bool m_final = false;
  int32_t m_committed = 0;
};

// A fault of a reader that is not the automation object's: the first one is told.
void TallyFault(ReaderTally& tally, const std::string& text) {
  if (tally.faults++ == 0) {
    const std::string line = "round " + std::to_string(tally.rounds) + ": " + text;
    std::snprintf(tally.fault, sizeof tally.fault, "%s", line.c_str());
  }
}

// A sample count a reader read: never fewer than its last, never more than the
// recording has, at least what was committed when the round began.
bool TallyCount(ReaderTally& tally, int32_t n, int32_t* last, int32_t committed, int32_t steps) {
  if (n < *last || n > steps || n < committed) {
    TallyFault(tally, std::to_string(n) + " samples after " + std::to_string(*last) + ", " +
                          std::to_string(committed) + " committed, of " + std::to_string(steps));
    return false;
  }
  *last = n;
  tally.Seen(n);
  tally.finalSamples = n;
  ++tally.reads;
  return true;
}

// The output and exit status of a shell command.
int RunCommand(const std::string& command, std::string* out) {
  out->clear();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out->append(buffer, n);
  return ::pclose(pipe);
}

#ifdef KOVARD_KVB_PATH
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// One round of `kvb info` and `kvb cat FILE soak v1`; false when the reader is done.
void KvbRound(const std::string& file, int32_t steps, int32_t committed, int32_t* last,
              ReaderTally& tally) {
  ++tally.rounds;
  std::string out;
  const bool before = *last == 0 && committed == 0;
  auto failed = [&](const std::string& what) {
    if (before) ++tally.notYet;
    else if (out.find("busy") != std::string::npos || out.find("locked") != std::string::npos)
      ++tally.busy;
    else TallyFault(tally, what + " failed: " + out.substr(0, 300));
  };
  if (RunCommand(Quote(KOVARD_KVB_PATH) + " info " + Quote(file) + " 2>&1", &out) != 0 ||
      out.find("tasks: 1") == std::string::npos) {
    failed("kvb info");
    return;
  }
  if (RunCommand(Quote(KOVARD_KVB_PATH) + " cat " + Quote(file) + " soak v1 2>&1", &out) != 0) {
    failed("kvb cat");
    return;
  }
  std::istringstream rows(out);
  std::string line;
  if (!std::getline(rows, line) || line != "t,v1") {
    TallyFault(tally, "kvb cat header: " + line);
    return;
  }
  int32_t n = 0;
  while (std::getline(rows, line)) {
    ++n;
    char* end = nullptr;
    const double t = std::strtod(line.c_str(), &end);
    const double v = *end == ',' ? std::strtod(end + 1, nullptr) : 0.0;
    if (*end != ',' || t != SignalReal(0, n) || v != SignalReal(1, n)) {
      TallyFault(tally, "kvb cat row " + std::to_string(n) + ": " + line);
      return;
    }
  }
  TallyCount(tally, n, last, committed, steps);
}
#endif

// A reader of the kind that is not the automation object's: polls every pauseMs
// until the writer is done, then once more.
void CommandRounds(eReaderKind kind, const std::string& file, int32_t steps, Board* board,
                   ReaderTally& tally, int pauseMs) {
  int32_t last = 0;
  if (kind == eReaderKind::Kvb) {
#ifdef KOVARD_KVB_PATH
    for (;;) {
      const bool done = board->writerDone.load() != 0;
      KvbRound(file, steps, done ? steps : board->committed.load(), &last, tally);
      if (done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
#else
    (void)board;  // without the kvb program there is no kvb reader
#endif
    return;
  }
  // Python: one script that polls on its own and says what each round saw; it ends
  // once the stop file is there (made when the writer is done).
  ::setenv("PYTHONPATH", KOVARD_BINARY_DIR "/python", 1);
  FILE* pipe =
      ::popen(("/usr/bin/python3 '" KOVARD_SOURCE_DIR "/tests/concurrency/poll_reader.py' '" +
               file + "' soak " + std::to_string(pauseMs) + " '" + file + ".stop' 2>&1")
                  .c_str(),
              "r");
  if (!pipe) {
    TallyFault(tally, "no python");
    return;
  }
  char buffer[2048];
  bool ended = false;
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line == "end") {
      ended = true;
      break;
    }
    ++tally.rounds;
    if (line.rfind("ok ", 0) == 0) {
      TallyCount(tally, std::atoi(line.c_str() + 3), &last, 0, steps);
    } else if (line == "notyet" && last == 0) {
      ++tally.notYet;
    } else if (line.rfind("busy", 0) == 0) {
      ++tally.busy;
    } else {
      TallyFault(tally, "python: " + line);
    }
  }
  const int status = ::pclose(pipe);
  if (!ended || status != 0)
    TallyFault(tally, "python ended with status " + std::to_string(status));
}

// The body of a reader process; never returns. pauseMs: the pause between rounds
// (0: none, but after a round before the first flush).
[[noreturn]] void ReaderProcess(const std::string& file,
                                const std::vector<RecordedQuantity>& quantities, int32_t steps,
                                Board* board, int index, eReaderKind kind, int pauseMs) {
  ReaderTally& tally = board->readers[index];
  g_waits = 0;
  if (kind != eReaderKind::Automation) {
    while (board->fileMade.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++board->started;
    CommandRounds(kind, file, steps, board, tally, pauseMs);
    ::_exit(tally.faults == 0 ? 0 : 1);
  }
  IDispatch* disp = nullptr;
  if (FAILED(CreateObjectByProgID(kAutoKVBAccessProgID, &disp)) || !disp) {
    std::snprintf(tally.fault, sizeof tally.fault, "no automation object");
    tally.faults = 1;
    ::_exit(2);
  }
  while (board->fileMade.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ++board->started;
  {
    PollingReader reader(disp, file, quantities, steps, tally);
    for (;;) {
      const bool done = board->writerDone.load() != 0;
      const int64_t before = tally.notYet;
      reader.Round(done, board->committed.load());
      if (done) break;
      if (pauseMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      } else if (tally.notYet != before) {
        // A script that finds no results yet asks again a moment later.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  disp->Release();
  tally.waits = g_waits.load();
  ::_exit(tally.faults == 0 ? 0 : 1);
}

struct CampaignResult {
  double writerSeconds = 0.0;
  int32_t flushes = 0;
  int64_t writerWaits = 0;
  int32_t flushesGivenUp = 0;  // the file stayed held through all retries
  std::vector<ReaderTally> readers;
};

const std::vector<RecordedQuantity> kQuantities = {{"v1", eQuantityKind::Real},
                                                   {"z", eQuantityKind::Complex},
                                                   {"n", eQuantityKind::Integer},
                                                   {"v4", eQuantityKind::Real}};

constexpr int32_t kPaceSteps = 100;

void AddBoundary(Board* board, int32_t steps) {
  const int32_t n = board->nBoundaries.load();
  if (n < kMaxBoundaries) {
    board->boundaries[n] = steps;
    board->nBoundaries = n + 1;
  }
}

// Whether the built package imports (not in sanitizer builds, whose extension needs
// the sanitizer's runtime loaded first); Python readers become automation readers
// otherwise.
bool PythonBuilt() {
  static const bool built = [] {
    if (!std::filesystem::exists(KOVARD_BINARY_DIR "/python/kovard/__init__.py")) return false;
    std::string out;
    const bool ok = RunCommand("PYTHONPATH='" KOVARD_BINARY_DIR
                               "/python' /usr/bin/python3 -c 'import kovard' 2>&1",
                               &out) == 0;
    if (!ok)
      std::printf("note: the Python package does not import here; automation readers instead\n");
    return ok;
  }();
  return built;
}

class ConcurrentReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = FreshScratchDir("readers");
    std::filesystem::create_directories(m_dir / "config");
    // The automation object is the one of this build, whatever the user registered.
    m_config = std::make_unique<testing::ScopedEnv>("XDG_CONFIG_HOME", (m_dir / "config").c_str());
    m_previousSleep = SetKVBRetrySleepHook(&CountingSleep);
  }
  void TearDown() override { SetKVBRetrySleepHook(m_previousSleep); }

  // One recording of steps steps with readers reader processes; checks the file.
  // How the readers of a campaign read: kinds[r % size] for reader r, each with a
  // pause between rounds from pauseMs (0: none).
  struct Readers {
    int count = 0;
    std::vector<eReaderKind> kinds{eReaderKind::Automation};
    int minPauseMs = 0;
    int maxPauseMs = 0;
  };

  CampaignResult Campaign(const std::string& name, int readers, int32_t steps) {
    return Campaign(name, Readers{readers}, steps);
  }
  CampaignResult Campaign(const std::string& name, const Readers& how, int32_t steps) {
    const int readers = how.count;
    CampaignResult result;
    EXPECT_LE(readers, kMaxReaders);
    if (readers > kMaxReaders) return result;
    const std::filesystem::path dir = m_dir / name;
    std::filesystem::create_directories(dir);
    // Readers are processes of their own, made before the recording begins (they
    // share nothing of the writer's state), and start reading once the file is there.
    void* shared =
        ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(shared, MAP_FAILED);
    if (shared == MAP_FAILED) return result;
    Board* board = new (shared) Board();
    const std::string file = (dir / "model.kvb").string();
    std::vector<pid_t> children;
    for (int r = 0; r < readers; ++r) {
      eReaderKind kind = how.kinds[static_cast<size_t>(r) % how.kinds.size()];
      if (kind == eReaderKind::Python && !PythonBuilt()) kind = eReaderKind::Automation;
#ifndef KOVARD_KVB_PATH
      if (kind == eReaderKind::Kvb) kind = eReaderKind::Automation;
#endif
      std::mt19937 rng(static_cast<uint32_t>(r) + 1);
      const int pause =
          how.maxPauseMs > 0
              ? how.minPauseMs + static_cast<int>(rng() % static_cast<uint32_t>(how.maxPauseMs -
                                                                                how.minPauseMs + 1))
              : 0;
      const pid_t pid = ::fork();
      if (pid == 0) ReaderProcess(file, kQuantities, steps, board, r, kind, pause);
      EXPECT_GT(pid, 0);
      if (pid > 0) children.push_back(pid);
    }
    Recording rec(dir, kQuantities, steps);
    EXPECT_TRUE(rec.Start());
    EXPECT_EQ(rec.File(), file);
    board->fileMade = 1;

    // The writer starts once every reader is at work (or has died).
    while (board->started.load() < static_cast<int32_t>(children.size())) {
      int status = 0;
      bool gone = false;
      for (pid_t pid : children) gone = gone || ::waitpid(pid, &status, WNOHANG) == pid;
      if (gone) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    g_waits = 0;
    const auto start = std::chrono::steady_clock::now();
    // The solver's own time between steps: a pause every kPaceSteps steps.
    bool stepped = true;
    while (stepped && rec.StepCount() < steps) {
      SetLastKVBError(0);
      stepped = rec.Step();
      if (GetLastKVBError() == kKVBErrOpenWLocked) ++result.flushesGivenUp;
      if (rec.CommittedSteps() != board->committed.load()) AddBoundary(board, rec.CommittedSteps());
      board->committed = rec.CommittedSteps();
      if (rec.StepCount() % kPaceSteps == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    EXPECT_TRUE(stepped);
    EXPECT_TRUE(rec.Finish());
    result.writerSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.writerWaits = g_waits.load();
    result.flushes = rec.Flushes();
    AddBoundary(board, steps);
    board->writerDone = 1;
    { std::ofstream stop(file + ".stop"); }

    for (size_t r = 0; r < children.size(); ++r) {
      int status = 0;
      ::waitpid(children[r], &status, 0);
      const ReaderTally& t = board->readers[r];
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << name << " reader " << r << " ended with status " << status << ": " << t.fault;
      EXPECT_EQ(t.faults, 0) << t.fault;
      EXPECT_EQ(t.busy, 0) << "reader " << r;
      EXPECT_EQ(t.finalSamples, steps) << "reader " << r;
      // Every count a flush left: the state of one commit, whole.
      const std::set<int32_t> flushed(board->boundaries,
                                      board->boundaries + board->nBoundaries.load());
      for (int32_t k = 0; k < t.nCounts; ++k)
        EXPECT_EQ(flushed.count(t.counts[k]), 1u)
            << "reader " << r << " read " << t.counts[k] << " samples";
      result.readers.push_back(t);
    }
    board->~Board();
    ::munmap(shared, sizeof(Board));

    ExpectWholeRecording(rec, steps);
    std::string output;
    EXPECT_TRUE(KvbCheck(rec.File(), &output)) << output;
    return result;
  }

  // Writer alone, then with readers, on the same work; the figures on stdout and in
  // the test's properties.
  void Compare(int readers, int32_t steps) { Compare(Readers{readers}, steps); }
  void Compare(const Readers& how, int32_t steps) {
    const int readers = how.count;
    // Folders of their own for each comparison of a test.
    const std::string n = std::to_string(++m_compares);
    const CampaignResult alone = Campaign("alone" + n, 0, steps);
    const CampaignResult shared = Campaign("shared" + n, how, steps);
    // The file on disk, and what it grew to against the recording alone.
    const auto sizeOf = [this](const std::string& name) {
      std::error_code ec;
      return std::filesystem::file_size(m_dir / name / "model.kvb", ec);
    };
    std::printf("file %ju bytes alone, %ju with readers\n",
                static_cast<uintmax_t>(sizeOf("alone" + n)),
                static_cast<uintmax_t>(sizeOf("shared" + n)));
    EXPECT_GT(shared.flushes, 1);
    int64_t rounds = 0, reads = 0, busy = 0, notYet = 0, prefixes = 0, waits = 0;
    for (const ReaderTally& t : shared.readers) {
      rounds += t.rounds;
      reads += t.reads;
      busy += t.busy;
      notYet += t.notYet;
      prefixes += t.prefixes;
      waits += t.waits;
    }
    const double slowdown =
        alone.writerSeconds > 0 ? shared.writerSeconds / alone.writerSeconds : 0;
    std::printf(
        "readers %d, steps %d, flushes %d: writer %.3f s alone, %.3f s with readers (x%.2f, "
        "%lld retry sleeps, %d flushes given up); rounds %lld, reads %lld, busy %lld, before the "
        "first flush %lld, "
        "prefixes seen %lld, reader retry sleeps %lld\n",
        readers, steps, shared.flushes, alone.writerSeconds, shared.writerSeconds, slowdown,
        static_cast<long long>(shared.writerWaits), shared.flushesGivenUp,
        static_cast<long long>(rounds), static_cast<long long>(reads), static_cast<long long>(busy),
        static_cast<long long>(notYet), static_cast<long long>(prefixes),
        static_cast<long long>(waits));
    RecordProperty("readers", readers);
    RecordProperty("flushes", shared.flushes);
    RecordProperty("reads", static_cast<int>(reads));
    RecordProperty("busy", static_cast<int>(busy));
    RecordProperty("prefixes", static_cast<int>(prefixes));
    RecordProperty("writer_ms_alone", static_cast<int>(alone.writerSeconds * 1000));
    RecordProperty("writer_ms_readers", static_cast<int>(shared.writerSeconds * 1000));
  }

  std::filesystem::path m_dir;
  int m_compares = 0;
  std::unique_ptr<testing::ScopedEnv> m_config;
  KvbSleepHook m_previousSleep = nullptr;
};

// A few flushes: the normal run.
TEST_F(ConcurrentReaders, FourReadersDuringAShortRecording) { Compare(4, 60000); }

// Many flushes (label long; run by its own CTest entry).
TEST_F(ConcurrentReaders, DISABLED_FourReadersDuringALongRecording) { Compare(4, 1000000); }

// Scripts that poll every 10 to 50 ms, through every way of reading: the automation
// object, Python's kovard.open, and kvb info and kvb cat.
const std::vector<eReaderKind> kEveryKind = {eReaderKind::Automation, eReaderKind::Python,
                                             eReaderKind::Kvb};

TEST_F(ConcurrentReaders, PollersOfEveryKindDuringAShortRecording) {
  Compare(Readers{4, kEveryKind, 10, 50}, 120000);
}

TEST_F(ConcurrentReaders, DISABLED_OnePollerDuringALongRecording) {
  for (eReaderKind kind : kEveryKind) Compare(Readers{1, {kind}, 10, 50}, 1000000);
}

TEST_F(ConcurrentReaders, DISABLED_FourPollersDuringALongRecording) {
  Compare(Readers{4, kEveryKind, 10, 50}, 2000000);
}

TEST_F(ConcurrentReaders, DISABLED_SixteenPollersDuringALongRecording) {
  Compare(Readers{16, kEveryKind, 10, 50}, 2000000);
}

// The busy outcome itself: while an open that denies reading keeps the file, a
// script's calls retry for more than 10000 ms of sleeping and then fail with their
// documented value and text; once it lets go, the same handle reads again. A writer
// that keeps the file open (the write lock) keeps no reader out: they read the last
// commit at once.

TEST_F(ConcurrentReaders, BusyOutcomeWhileTheWriterHoldsTheFile) {
  const std::filesystem::path dir = m_dir / "busy";
  std::filesystem::create_directories(dir);
  Recording rec(dir, kQuantities, 10);
  ASSERT_TRUE(rec.Start());
  ASSERT_TRUE(rec.Finish());
  SetKVBRetrySleepHook(&NoSleep);

  IDispatch* disp = nullptr;
  ASSERT_EQ(CreateObjectByProgID(kAutoKVBAccessProgID, &disp), S_OK);
  VARIANT handle;
  ASSERT_EQ(CallMethod(disp, kDispOpenKVBFile, {Text(rec.File())}, &handle), S_OK);
  ASSERT_NE(handle.lVal(), 0);
  const VARIANT task = Text(kTaskName);
  const VARIANT run = VARIANT(int32_t{1});
  struct BusyCase {
    const char* label;
    DISPID id;
    std::vector<VARIANT> args;
    const char* text;
  };
  const std::vector<BusyCase> cases = {
      {"open", kDispOpenKVBFile, {Text(rec.File())}, "Could not open KVB!"},
      {"tasks", kDispGetAvailableTasks, {handle}, "Error while reading KVB!"},
      {"channels", kDispGetAvailableChannels, {handle, task, Omit()}, "Error while reading KVB!"},
      {"samples", kDispGetNumberOfSamples, {handle, task, run, Omit()}, "Error while reading KVB!"},
      {"read",
       kDispReadData,
       {handle, task, Text("v1"), run, Omit(), Omit()},
       "Error while reading KVB!"},
  };

  ComPtr<IStorage> holder;
  ASSERT_EQ(StgOpenStorage(text::AnsiToUtf16(rec.File()).c_str(), nullptr,
                           STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, holder.Out()),
            S_OK);
  for (const BusyCase& c : cases) {
    g_sleptMs = 0;
    SetLastKVBError(0);
    VARIANT result, text;
    ASSERT_EQ(CallMethod(disp, c.id, c.args, &result), S_OK) << c.label;
    ASSERT_EQ(CallMethod(disp, kDispGetLastError, {}, &text), S_OK);
    EXPECT_TRUE(result.vt() == VT_EMPTY || (result.vt() == VT_I4 && result.lVal() <= 0))
        << c.label << ": vt " << result.vt();
    EXPECT_EQ(text.Ansi(), c.text) << c.label;
    EXPECT_GT(g_sleptMs, 10000u) << c.label;
  }
  holder.Reset();

  CKVBase* writer = OpenVorandelDataBase(rec.File().c_str());
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(LockVorandelDataBase(writer), 1);
  for (const BusyCase& c : cases) {
    g_sleptMs = 0;
    SetLastKVBError(0);
    VARIANT result;
    ASSERT_EQ(CallMethod(disp, c.id, c.args, &result), S_OK) << c.label;
    EXPECT_TRUE(result.IsArray() || (result.vt() == VT_I4 && result.lVal() > 0))
        << c.label << " while the writer holds the file: vt " << result.vt();
    EXPECT_EQ(g_sleptMs, 0u) << c.label;
  }
  CloseVorandelDataBase(writer);

  VARIANT data;
  ASSERT_EQ(CallMethod(disp, kDispReadData, {handle, task, Text("v1"), run, Omit(), Omit()}, &data),
            S_OK);
  ASSERT_TRUE(data.IsArray());
  EXPECT_EQ(data.parray()->Count(), 10u);
  disp->Release();
}

}  // namespace
}  // namespace kovard::conctest
