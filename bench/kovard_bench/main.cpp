// kovard-bench [--quick] [--dir DIR] [--only NAME] [--kvb PATH] [--python-path DIR] [--channels N]
//                    [--steps N]
//
// Runs every scenario beside its comparisons and prints one table. The exit status
// is 0 unless something failed functionally; speed is reported, never asserted.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "bench/kovard_bench/bench.h"

namespace {

using namespace kovard::bench;

// Reads the options, fills in the paths that were not given and runs the wanted scenarios in a
// fixed order against one Context, which gathers the rows and failures until they are printed at
// the end. Started with --child, the program instead does one task for a parent run and returns
// its status. The recording scenarios share files through rec, so they form one block that records
// first and removes the files last; the others are independent calls.
const char* kUsage =
    "usage: kovard-bench [--quick] [--dir DIR] [--only NAME] [--kvb PATH] [--python-path DIR]\n"
    "                    [--channels N] [--steps N]\n"
    "scenarios (--only): record, record-api, read, sweep, flush-open, channels, change-only,\n"
    "                    memory, window, xarray, pollers\n";

// The result is used to start this program again as a child and to find its neighbours. argv[0] is
// the fallback when the link cannot be read, and it may be a bare name or a relative path.
std::string SelfPath(const char* argv0) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : p.string();
}

// The kvb tool: next to this program (installed), else the one of the build tree.
std::string DefaultKvb(const std::string& self) {
  const std::filesystem::path beside = std::filesystem::path(self).parent_path() / "kvb";
  if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  return KOVARD_BENCH_KVB;
}

// A folder that holds the package kovard with its extension module built.
bool HasPackage(const std::filesystem::path& dir) {
  // With an error code these calls do not throw: a folder that is missing or unreadable simply
  // counts as having no package.
  std::error_code ec;
  if (!std::filesystem::exists(dir / "kovard" / "__init__.py", ec)) return false;
  for (const auto& e : std::filesystem::directory_iterator(dir / "kovard", ec)) {
    const std::string n = e.path().filename().string();
    // extension() gives the part from the last dot, so a name such as _kovard.abi.so passes as
    // well as _kovard.so.
    if (n.rfind("_kovard", 0) == 0 && e.path().extension() == ".so") return true;
  }
  return false;
}

// The Python package: installed beside this program's prefix, else the build tree's.
std::string DefaultPythonPath(const std::string& self) {
  // Two steps up from the program: /usr/bin/kovard-bench leads to /usr/lib/python3/dist-packages.
  const std::filesystem::path installed =
      std::filesystem::path(self).parent_path().parent_path() / "lib" / "python3" / "dist-packages";
  if (HasPackage(installed)) return installed.string();
  const std::string built = KOVARD_BENCH_PYTHONPATH;
  if (!built.empty() && HasPackage(built)) return built;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before anything else so that a child makes no Context and prints no heading; its parent
  // parses what it prints. The program name and the flag are cut off.
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) {
    return RunChild(std::vector<std::string>(argv + 2, argv + argc));
  }
  Options opt;
  opt.self = SelfPath(argv[0]);
  const char* tmp = std::getenv("TMPDIR");
  opt.dir = tmp && *tmp ? tmp : "/tmp";
  bool kvbGiven = false, pythonGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the current one and moves i, which it holds by reference, so the
    // loop does not read the value as an option.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::cerr << "kovard-bench: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      into = argv[++i];
    };
    if (a == "--quick") {
      opt.quick = true;
    } else if (a == "--dir") {
      value(opt.dir);
    } else if (a == "--only") {
      value(opt.only);
    } else if (a == "--kvb") {
      value(opt.kvb);
      // The flag, not the text, decides whether the default applies, so even an empty path given
      // by the user is kept.
      kvbGiven = true;
    } else if (a == "--python-path") {
      value(opt.pythonPath);
      pythonGiven = true;
    } else if (a == "--channels") {
      std::string n;
      value(n);
      // atoi gives 0 for text without a number, which the lower limit then rejects.
      opt.manyChannels = std::atoi(n.c_str());
      if (opt.manyChannels < 2 || opt.manyChannels > 1000000) {
        std::cerr << "kovard-bench: --channels needs a count from 2 to 1000000\n";
        return 2;
      }
    } else if (a == "--steps") {
      std::string n;
      value(n);
      opt.steps = std::atoi(n.c_str());
      if (opt.steps < 10 || opt.steps > 100000000) {
        std::cerr << "kovard-bench: --steps needs a count from 10 to 100000000\n";
        return 2;
      }
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "kovard-bench: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  const char* names[] = {"record",      "record-api", "read",   "sweep",  "flush-open", "channels",
                         "change-only", "memory",     "window", "xarray", "pollers"};
  // A misspelt name ends the program before any work. The list has to agree with the names passed
  // to run and want below, or a scenario cannot be selected.
  if (!opt.only.empty() &&
      std::find(std::begin(names), std::end(names), opt.only) == std::end(names)) {
    std::cerr << "kovard-bench: no scenario " << opt.only << "\n" << kUsage;
    return 2;
  }
  if (!kvbGiven) opt.kvb = DefaultKvb(opt.self);
  if (!pythonGiven) opt.pythonPath = DefaultPythonPath(opt.self);

  Context ctx(opt);
  // An explicit --steps wins over --quick, and the full length applies when neither is given.
  const Shape shape{100, opt.steps > 0 ? opt.steps : opt.quick ? 20000 : 1000000};
  // Multiplied as double, so the product cannot overflow a long.
  const double memory =
      static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::cout << "kovard-bench" << (opt.quick ? " --quick" : "") << ": "
            << std::thread::hardware_concurrency() << " cores, " << FormatBytes(memory)
            << " memory; scratch " << ctx.ScratchDir() << " ("
            << FormatBytes(static_cast<double>(FreeBytes(ctx.ScratchDir()))) << " free)\n"
            << "recordings: " << shape.channels << " real channels and the independent variable, "
            << shape.steps << " steps; kvb: " << opt.kvb
            << "; Python package: " << (opt.pythonPath.empty() ? "none" : opt.pythonPath) << "\n"
            << std::endl;

  auto want = [&](const char* n) { return opt.only.empty() || opt.only == n; };
  // Progress on stderr: the table comes at the end.
  auto run = [&](const char* n, const std::function<void()>& body) {
    if (!want(n)) return;
    std::cerr << "kovard-bench: " << n << "..." << std::endl;
    body();
  };
  Recorded rec;
  if (want("record") || want("record-api") || want("read")) {
    std::cerr << "kovard-bench: record..." << std::endl;
    // Called directly because record-api and read depend on it: with --only read, run("record")
    // would skip the recording they need.
    RunRecording(ctx, shape, rec);
    if (!rec.plainFile.empty()) {  // not skipped for want of space
      run("record-api", [&] { RunRecordingApi(ctx, shape); });
      run("read", [&] { RunReading(ctx, shape, rec); });
    }
    // Removed only here, after the reading scenario has used them.
    RemoveFile(rec.kovardFile);
    RemoveFile(rec.plainFile);
    RemoveFile(rec.hdf5File);
  }
  run("sweep", [&] { RunSizeSweep(ctx); });
  run("flush-open", [&] { RunFlushAndOpen(ctx); });
  run("channels", [&] { RunManyChannels(ctx); });
  run("change-only", [&] { RunChangeOnly(ctx); });
  run("memory", [&] { RunMemory(ctx); });
  run("window", [&] { RunWindows(ctx); });
  run("xarray", [&] { RunScientificPython(ctx); });
  run("pollers", [&] { RunRecordWithPollers(ctx); });

  ctx.Print();
  return ctx.Failures() == 0 ? 0 : 1;
}
