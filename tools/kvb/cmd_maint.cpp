// kvb compress, kvb defrag and kvb convert: maintenance of a database in place.
#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/progress.h"

namespace kovard::kvb {
namespace {

// The signal that asked the work under way to stop; 0 while none did.
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void NoteStop(int signal) { g_stopSignal = signal; }

// While it lives, SIGINT, SIGTERM and SIGHUP (where they would end the program) ask
// the database's maintenance to stop at its next step instead, so that it cleans up
// (a defragmentation's half-made copy goes) and the file stays sound.
class StopOnSignals {
 public:
  explicit StopOnSignals(CKVBase& db) : m_db(db) {
    g_stopSignal = 0;
    for (size_t i = 0; i < kCount; ++i) {
      struct sigaction old {};
      if (::sigaction(kSignals[i], nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = NoteStop;
      m_caught[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
    }
    m_db.SetMaintenanceStop([] { return g_stopSignal != 0; });
  }
  ~StopOnSignals() {
    m_db.SetMaintenanceStop(nullptr);
    for (size_t i = 0; i < kCount; ++i) {
      if (!m_caught[i]) continue;
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(kSignals[i], &sa, nullptr);
    }
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;
  // The signal that stopped the work; 0 when none came.
  static int Stopped() { return g_stopSignal; }

 private:
  static constexpr size_t kCount = 3;
  static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
  CKVBase& m_db;
  bool m_caught[kCount] = {false, false, false};
};

// The exit status of a command stopped by signal (as the shell reports one that
// ended by it), after the message of what became of the file.
int Interrupted(const std::string& path, const char* left, int signal) {
  Fail(path + ": interrupted; " + left);
  return 128 + signal;
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// What a maintenance command says when it is done: nothing with --quiet, the line
// "FILE: DONE", and with --verbose the file size before and after.
void Report(const Args& args, const std::string& path, const char* done, uint64_t before) {
  if (args.Get("quiet")) return;
  std::printf("%s: %s\n", path.c_str(), done);
  if (args.Get("verbose")) {
    std::printf("%s: %llu bytes before, %llu bytes after\n", path.c_str(),
                static_cast<unsigned long long>(before),
                static_cast<unsigned long long>(FileSize(path)));
  }
}

// Runs work on the database at the only positional argument, opened for writing,
// with a progress bar fed by the library.
template <class F>
int Maintain(const Args& args, const char* command, const char* done, const char* left, F work) {
  if (args.positional.size() != 1)
    return UsageError(command, std::string(command) + " needs one FILE");
  const std::string& path = args.positional[0];
  const uint64_t before = FileSize(path);
  OpenedDb db(path, true);
  if (!db.get()) return 1;
  // The bar below is the command's only progress display: the library's own, which
  // its close would draw on the terminal, stays hidden (also with --quiet).
  db.get()->SetProgressDialogMode(0);
  int worked = 0;
  {
    // (The bar is gone before anything else is printed.)
    Progress progress(command, 1, !args.Get("quiet"));
    db.get()->SetMaintenanceProgress(
        [&progress](uint64_t part, uint64_t total) { progress.Update(part, total); });
    StopOnSignals stop(*db.get());
    worked = work(*db.get());
    db.get()->SetMaintenanceProgress(nullptr);
  }
  if (!worked && StopOnSignals::Stopped()) {
    db.Close();
    return Interrupted(path, left, StopOnSignals::Stopped());
  }
  if (!worked) {
    return Fail(path + ": " + command + " failed (error " + std::to_string(GetLastKVBError()) +
                ")");
  }
  if (!db.Close()) return 1;
  Report(args, path, done, before);
  return 0;
}

}  // namespace

int RunCompress(const Args& args) {
  return Maintain(args, "compress", "compressed", "the data sets done so far are compressed",
                  [](CKVBase& db) { return db.Compress(); });
}

int RunDefrag(const Args& args) {
  return Maintain(args, "defrag", "defragmented", "the file is left as it was",
                  [](CKVBase& db) { return db.Defrag(); });
}

int RunConvert(const Args& args) {
  if (args.positional.size() != 1) return UsageError("convert", "convert needs one FILE");
  const std::string& path = args.positional[0];
  const uint64_t before = FileSize(path);
  int32_t version = 0;
  {
    OpenedDb ro(path, false);
    if (!ro.get()) return 1;
    version = ro.get()->GetVersion();
  }
  if (version == 4) {
    if (!args.Get("quiet")) std::printf("%s: already version 4\n", path.c_str());
    return 0;
  }
  // The conversion is whole or not at all, as when an open for writing does it; called
  // here directly, it tells its progress.
  CKVBase converter(path.c_str(), KVB_MODE_DB_WRITE);
  int converted = 0;
  {
    Progress progress("convert", 1, !args.Get("quiet"));
    converter.SetMaintenanceProgress(
        [&progress](uint64_t part, uint64_t total) { progress.Update(part, total); });
    StopOnSignals stop(converter);
    converted = converter.ConvertKVBFrom3();
    converter.SetMaintenanceProgress(nullptr);
  }
  if (!converted && StopOnSignals::Stopped())
    return Interrupted(path, "the file is left as it was", StopOnSignals::Stopped());
  if (!converted) {
    // The code an open for writing gives a file it could not convert.
    return Fail(path + ": cannot be converted to version 4 (error " +
                std::to_string(kKVBErrOpenVersion) + "); the file is left as it was");
  }
  Report(args, path, "converted to version 4", before);
  return 0;
}

}  // namespace kovard::kvb
