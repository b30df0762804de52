// What kvb view's server spends on a channel of 10 million steps (a transient of
// 10 s in steps of 1 us, with a narrow pulse every 3 ms): the first window of a new
// server (which learns the base channel and the extremes of the blocks of the
// channel), the first window after a commit, and the zooms after it, each answered
// as the page asks for it, 1200 pixel columns wide.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kovard/kovard.h"
#include "tools/kvb/view_files.h"

namespace {

constexpr int32_t kSteps = 10000001;

// The database, recorded once into a directory of its own, removed at exit.
struct BigFile {
  std::string dir, path;
  BigFile() {
    char name[] = "/tmp/kovard-view-bench-XXXXXX";
    if (!::mkdtemp(name)) std::abort();
    dir = name;
    path = dir + "/big.kvb";
    using namespace kovard;
    CKVBase* db = CreateVorandelDataBase(path.c_str());
    if (!db) std::abort();
    db->SetProgressDialogMode(0);
    CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "big", 1, 0, "t");
    CKVBStreamDataSet* t = table ? db->USER_AddChannel(table, "t", "s", "", 1) : nullptr;
    CKVBStreamDataSet* v = table ? db->USER_AddChannel(table, "v(out)", "V", "", 1) : nullptr;
    if (!t || !v) std::abort();
    for (int32_t k = 0; k < kSteps; ++k) {
      const double time = k * 1e-6;
      const double value = std::fmod(time, 3e-3) < 2e-6 ? 1.0 : std::sin(time * 6283.0) * 0.1;
      if (t->Store(time, k + 1) != 1 || v->Store(value, k + 1) != 1) std::abort();
    }
    CloseVorandelDataBase(db);
  }
  ~BigFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

const std::string& TheFile() {
  static const BigFile file;
  return file.path;
}

kovard::kvb::DataQuery Window(double x0, double x1) {
  kovard::kvb::DataQuery q;
  q.channel = 1;
  q.width = 1200;
  if (x1 > x0) {
    q.x0 = x0;
    q.x1 = x1;
  }
  return q;
}

void Answer(kovard::kvb::ViewFiles& files, const kovard::kvb::DataQuery& q,
            benchmark::State& state) {
  std::string body;
  if (files.DataJson(q, body) != 200) state.SkipWithError(body.c_str());
  benchmark::DoNotOptimize(body.data());
}

// The whole channel from a server that has not seen the file yet.
void BM_ViewFirstWindow(benchmark::State& state) {
  const std::string& path = TheFile();
  for (auto _ : state) {
    kovard::kvb::ViewFiles files({path});
    files.TreeJson();
    Answer(files, Window(0, 0), state);
  }
}

// The whole channel again after the file changed (its time stamp set anew, as a
// commit that appended nothing does): what was learnt is checked and carried on.
void BM_ViewAfterCommit(benchmark::State& state) {
  kovard::kvb::ViewFiles files({TheFile()});
  files.TreeJson();
  Answer(files, Window(0, 0), state);
  for (auto _ : state) {
    if (::utimensat(AT_FDCWD, TheFile().c_str(), nullptr, 0) != 0)
      state.SkipWithError("cannot touch the file");
    Answer(files, Window(0, 0), state);
  }
}

// Zooms after the first window: the whole range again, a tenth, a hundredth and
// a window of 100 steps.
void BM_ViewZoom(benchmark::State& state, double x0, double x1) {
  static kovard::kvb::ViewFiles files({TheFile()});
  Answer(files, Window(0, 0), state);
  for (auto _ : state) Answer(files, Window(x0, x1), state);
}

BENCHMARK(BM_ViewFirstWindow)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ViewAfterCommit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewZoom, whole, 0, 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewZoom, tenth, 4, 5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewZoom, hundredth, 4.5, 4.6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ViewZoom, hundred_steps, 4.5, 4.5001)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
