// kovard-sim MODEL [--out FILE]: reads a circuit model, runs its analysis, records
// it into a results database and reports what was recorded.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <string>

#include "kovard/kernova.h"
#include "tools/sim/circuit.h"
#include "tools/sim/parser.h"
#include "tools/sim/record_sink.h"
#include "tools/sim/simulate.h"
#include "tools/sim/summary.h"

#ifndef KOVARD_VERSION
// What --version prints when the build does not define the macro.
#define KOVARD_VERSION "unknown"
#endif

using namespace kovard::sim;

namespace {

// The exit statuses listed here are set in main, ModelFault (1) and UsageError (2); a change there
// needs the same change in this text.
constexpr const char* kUsage =
    "usage: kovard-sim MODEL [--out FILE] [--values]\n"
    "\n"
    "Reads the circuit model MODEL, runs its analysis (transient, DC sweep, AC\n"
    "sweep or operating point; once, per .step value or as a Monte Carlo task),\n"
    "records it into a results database and prints a summary of what was\n"
    "recorded.\n"
    "\n"
    "options:\n"
    "  --out FILE   results database to record into (default: MODEL with the\n"
    "               extension .kvb, next to the model); must end in .kvb\n"
    "  --values     also print the first, last, smallest and largest value of\n"
    "               each quantity in every run\n"
    "  --help       show this text\n"
    "  --version    show the version\n"
    "\n"
    "The model format: 'man 5 kvm', and in full share/doc/kovard/model-reference.md\n"
    "of the installation (tools/sim/README.md of the sources); examples are\n"
    "installed in share/kovard/examples; 'man kovard-sim' describes the program.\n"
    "A DC sweep names its source in the task data 'sweep' and 'sweep unit'; a\n"
    "recording that stops early keeps its steps and is marked with 'status'.\n"
    "The recording component is loaded from the library this program runs with, or\n"
    "from the file named by the setting KOVARD_LIBRARY.\n"
    "\n"
    "exit status: 0 success, 1 a model error, a solver failure or a stopped\n"
    "recording, 2 a usage error, 130 interrupted (SIGINT), 143 terminated\n"
    "(SIGTERM)\n";

// Progress on stderr, a few times a second, only when stderr is a terminal.
class Progress {
 public:
  // With enabled false, Show returns at once, m_shown stays false and Done prints nothing.
  explicit Progress(bool enabled) : m_enabled(enabled) {}
  ~Progress() { Done(); }
  // Nothing appears in the first 500 ms, so a short analysis shows no progress, and after that at
  // most one update per 100 ms. The text starts with a carriage return and has no newline, so an
  // update overwrites the one before it. The cast drops the fraction: 0.256 shows as 25%.
  void Show(double fraction) {
    if (!m_enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_start < std::chrono::milliseconds(500) ||
        now - m_last < std::chrono::milliseconds(100))
      return;
    m_last = now;
    m_shown = true;
    std::fprintf(stderr, "\rkovard-sim: %3d%%", static_cast<int>(fraction * 100.0));
    std::fflush(stderr);
  }
  // Wipes the progress text so that the next message starts on an empty line. The blanks must
  // cover "kovard-sim: 100%", which is 16 characters; a longer text in Show needs more of them.
  // Clearing m_shown makes a second call, such as the one from the destructor, do nothing.
  void Done() {
    if (m_shown) std::fprintf(stderr, "\r                \r");
    m_shown = false;
  }

 private:
  bool m_enabled;
  bool m_shown = false;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point m_last{};
};

// Returns the exit status for main to pass on. It prints Message() and not what(), because
// ModelError puts "line N: " in front of the latter and the number would appear twice.
int ModelFault(const std::string& path, const ModelError& e) {
  if (e.Line() > 0)
    std::fprintf(stderr, "kovard-sim: %s:%d: %s\n", path.c_str(), e.Line(), e.Message().c_str());
  else std::fprintf(stderr, "kovard-sim: %s: %s\n", path.c_str(), e.Message().c_str());
  return 1;
}

// Hands every call to both hooks; stops as soon as one of them stops.
class BothSinks : public StepSink {
 public:
  BothSinks(StepSink& first, StepSink& second) : m_first(first), m_second(second) {}
  // The && skips the second hook once the first returns false, so the order given to the
  // constructor matters: main passes the recorder first, and the summary then sees no step that
  // the recorder refused.
  bool BeginRun(const RunInfo& run) override {
    return m_first.BeginRun(run) && m_second.BeginRun(run);
  }
  bool Step(double x, const std::vector<Value>& values) override {
    return m_first.Step(x, values) && m_second.Step(x, values);
  }
  bool EndRun() override { return m_first.EndRun() && m_second.EndRun(); }

 private:
  // Both hooks are borrowed and must outlive this object.
  StepSink& m_first;
  StepSink& m_second;
};

// The signal, SIGINT or SIGTERM, that arrived: the recording stops at the next step
// and is marked. 0 while none did.
volatile sig_atomic_t g_interrupted = 0;

// Does nothing but store the number, since a signal handler may write a volatile sig_atomic_t but
// must not print or use the database. A later signal replaces the number of an earlier one.
void OnInterrupt(int signal) { g_interrupted = signal; }

// Stops the simulation at the first step after an interrupt.
class InterruptibleSink : public StepSink {
 public:
  explicit InterruptibleSink(StepSink& inner) : m_inner(inner) {}
  bool BeginRun(const RunInfo& run) override { return !g_interrupted && m_inner.BeginRun(run); }
  // The flag is tested before the step is handed on, so a step that comes after the signal is not
  // recorded.
  bool Step(double x, const std::vector<Value>& values) override {
    return !g_interrupted && m_inner.Step(x, values);
  }
  // Does not look at the flag: a signal that arrives after the last step of a run still lets that
  // run be closed.
  bool EndRun() override { return m_inner.EndRun(); }

 private:
  StepSink& m_inner;
};

// What was recorded: file, task, runs, analyses, channels and steps.
void PrintAccount(const RecordSink& recorder) {
  const RecordSink::Account& a = recorder.Recorded();
  std::printf("recorded: %s\n", recorder.Database().c_str());
  std::printf("task: %s (type %d)", a.taskName.c_str(), static_cast<int>(a.taskType));
  if (a.taskName != a.modelTaskName)
    std::printf(", for the title \"%s\", cut to fit the table names", a.modelTaskName.c_str());
  std::printf("\n");
  std::string runs;
  // One run prints as "3", runs 3 to 7 as "3..7". Only the two ends are shown; the count printed
  // before them is the real number of runs.
  if (a.runNumbers.size() == 1) {
    runs = std::to_string(a.runNumbers.front());
  } else if (!a.runNumbers.empty()) {
    runs = std::to_string(a.runNumbers.front()) + ".." + std::to_string(a.runNumbers.back());
  }
  std::printf("runs: %zu (%s)\n", a.runNumbers.size(), runs.c_str());
  std::string analyses;
  for (AnalysisKind k : a.analyses)
    analyses += std::string(analyses.empty() ? "" : ", ") + AnalysisName(k);
  std::printf("analyses: %s\n", analyses.c_str());
  // The component names the independent variable "f" over frequency, else "t".
  const bool overFrequency = a.analyses.count(AnalysisKind::AcSweep) != 0;
  // The + 1 is the independent variable, which a.quantities does not hold.
  std::printf("channels: %zu per run: %s", a.quantities.size() + 1, overFrequency ? "f" : "t");
  for (const QuantityInfo& q : a.quantities)
    std::printf(", %s (%s)", q.name.c_str(), QuantityKindName(q.kind));
  std::printf("\n");
  std::printf("steps: %zu in all\n", a.steps);
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "kovard-sim: %s\nTry 'kovard-sim --help'.\n", message.c_str());
  return 2;
}

}  // namespace

// Works in a fixed order: read the options, load and check the model, warn about nodes, then
// simulate into the recorder and report. Faults found before the recorder is made leave through
// UsageError or ModelFault without any recording.
int main(int argc, char** argv) {
  std::string modelPath, outPath;
  bool values = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("kovard-sim %s\n", KOVARD_VERSION);
      return 0;
    }
    if (arg == "--values") {
      values = true;
    } else if (arg == "--out") {
      // The word after --out is taken as it stands, even when it starts with '-'.
      if (i + 1 >= argc) return UsageError("--out needs a file name");
      outPath = argv[++i];
    } else if (arg.rfind("--out=", 0) == 0) {
      outPath = arg.substr(6);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg + "'");
    } else if (modelPath.empty()) {
      modelPath = arg;
    } else {
      return UsageError("only one model file, please");
    }
  }
  if (modelPath.empty()) return UsageError("no model file given");
  // The default keeps the directory of the model: "a/rc.kvm" gives "a/rc.kvb".
  if (outPath.empty())
    outPath = std::filesystem::path(modelPath).replace_extension(".kvb").string();
  if (outPath.empty() || std::filesystem::path(outPath).filename().empty())
    return UsageError("--out needs a file name");
  if (std::filesystem::path(outPath).extension() != ".kvb")
    return UsageError("the results file must end in .kvb");
  // Compared in normal form, so "./rc.kvb" and "rc.kvb" count as the same file. This also catches
  // a model that is itself named .kvb and given without --out, where the default equals the model
  // path.
  if (std::filesystem::path(outPath).lexically_normal() ==
      std::filesystem::path(modelPath).lexically_normal())
    return UsageError("the results file would replace the model");

  Model model;
  try {
    model = LoadModel(modelPath);
  } catch (const ModelError& e) {
    return ModelFault(modelPath, e);
  }

  std::printf("model: %s%s%s\n", modelPath.c_str(), model.title.empty() ? "" : " - ",
              model.title.c_str());
  std::fflush(stdout);  // before any warning on stderr
  try {
    for (const std::string& node : Circuit(model).NodesWithoutDcPath())
      std::fprintf(stderr, "kovard-sim: warning: node '%s' has no DC path to the reference node\n",
                   node.c_str());
  } catch (const ModelError& e) {
    return ModelFault(modelPath, e);
  }
  // The component's warnings repeat with every run of a task: each is shown once.
  std::set<std::string> warned;
  // The handler keeps a reference to warned, which is declared first and so outlives it. The
  // recorder comes later and is destroyed earlier, so reports made while it closes still pass
  // through here.
  kovard::ScopedKernovaReportHandler reports([&warned](const kovard::KernovaReportInfo& info) {
    if (info.nType != kovard::kReportWarning) return kovard::DefaultKernovaReport(info);
    if (warned.insert(kovard::FormatKernovaReportLine(info)).second)
      kovard::DefaultKernovaReport(info);
    return 0;
  });
  RecordSink recorder(outPath, ComponentLibraryPath());
  SummarySink summary(stdout);
  BothSinks both(recorder, summary);
  Progress progress(isatty(STDERR_FILENO) == 1);
  SimulateOptions options;
  options.taskName =
      model.title.empty() ? std::filesystem::path(modelPath).stem().string() : model.title;
  options.progress = [&progress](double f) { progress.Show(f); };
  // The word struct is needed because sigaction is also the name of a function. Until these calls
  // a signal has its default effect and ends the program, which is harmless to the results as no
  // step is recorded yet.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  bool done = false;
  std::string stopped;  // why the simulation ended early
  try {
    // The cast gives both branches the type StepSink&; without it the two unrelated classes have
    // no common type.
    InterruptibleSink sink(values ? static_cast<StepSink&>(both) : recorder);
    done = Simulate(model, sink, options);
  } catch (const ModelError& e) {
    progress.Done();
    // An error without a line number, such as one from the solver, may come after steps were
    // recorded, so the database is marked before the message goes out.
    if (e.Line() <= 0) recorder.MarkStopped(e.Message());
    return ModelFault(modelPath, e);
  } catch (const std::exception& e) {
    stopped = e.what();
  }
  progress.Done();
  if (!done) {
    // The first reason that applies wins: the text of an exception, then the signal, then the
    // recorder's own error, then a general text.
    if (stopped.empty())
      stopped = g_interrupted == SIGTERM   ? "terminated"
                : g_interrupted            ? "interrupted"
                : recorder.Error().empty() ? "the recording stopped"
                                           : recorder.Error();
    // What was recorded up to here stays, marked as stopped early.
    const bool marked = recorder.MarkStopped(stopped);
    std::fprintf(stderr, "kovard-sim: %s: %s\n", modelPath.c_str(), stopped.c_str());
    if (marked)
      std::fprintf(stderr, "kovard-sim: %s holds the steps before it, marked as stopped\n",
                   recorder.Database().c_str());
    // The shell's convention for a program ended by a signal: 128 + its number.
    return g_interrupted ? 128 + g_interrupted : 1;
  }
  PrintAccount(recorder);
  return 0;
}
