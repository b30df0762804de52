// Moving one data set of 10 million real samples between its table and a dense array:
// reading the 10 million change entries (120 MB, one per step) and expanding them,
// reading 1 million entries that each hold for 10 steps, writing the dense samples
// as change entries, and a plain memcpy of the 80 MB dense result for comparison.
// The files go to KOVARD_BENCH_DIR, else TMPDIR, else /tmp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovard/entry.h"
#include "kovard/kvb_streams.h"

namespace {

using namespace kovard;

constexpr uint32_t kSamples = 10000000;
constexpr size_t kDenseBytes = size_t{kSamples} * 8;

std::string BenchPath(const char* name) {
  const char* d = std::getenv("KOVARD_BENCH_DIR");
  if (d == nullptr || *d == '\0') d = std::getenv("TMPDIR");
  if (d == nullptr || *d == '\0') d = "/tmp";
  return std::string(d) + "/" + name + std::to_string(::getpid()) + ".kvb";
}

// Samples that change every run steps.
std::vector<double> Dense(uint32_t run) {
  std::vector<double> v(kSamples);
  for (uint32_t i = 0; i < kSamples; ++i) v[i] = 0.5 * (i / run);
  return v;
}

// A database whose table "D" holds the samples as change entries.
std::string MakeFile(const char* name, const std::vector<double>& dense) {
  const std::string path = BenchPath(name);
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  if (!db) return "";
  CKVBStreamDataSet* set = db->OpenStreamDataSet("D", 1, 8, 0);
  const int ok =
      set ? db->WriteDataSetBlock(dense.data(), static_cast<int32_t>(kDenseBytes), set, 3) : 0;
  CloseVorandelDataBase(db);
  return ok ? path : "";
}

void Read(benchmark::State& state, uint32_t run) {
  const std::vector<double> expected = Dense(run);
  const std::string path = MakeFile("kovard-bench-blocks-read-", expected);
  if (path.empty()) {
    state.SkipWithError("making the table failed");
    return;
  }
  std::vector<double> out(kSamples);
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  CKVBStreamDataSet* set = db ? db->OpenStreamDataSet("D", 1, 8, 0) : nullptr;
  for (auto _ : state) {
    if (!set || !db->ReadDataSetBlock(out.data(), set, 3, kSamples)) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != expected) state.SkipWithError("wrong samples");
  CloseVorandelDataBase(db);
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDenseBytes));
}

void BM_ReadBlockChangeEveryStep(benchmark::State& state) { Read(state, 1); }
void BM_ReadBlockChangeEvery10Steps(benchmark::State& state) { Read(state, 10); }

void BM_WriteBlock(benchmark::State& state) {
  const std::vector<double> dense = Dense(1);
  const std::string path = BenchPath("kovard-bench-blocks-write-");
  for (auto _ : state) {
    if (MakeFile("kovard-bench-blocks-write-", dense).empty()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDenseBytes));
}

void BM_MemcpyDense(benchmark::State& state) {
  const std::vector<double> src = Dense(1);
  std::vector<double> dst(kSamples);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kDenseBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDenseBytes));
}

BENCHMARK(BM_ReadBlockChangeEveryStep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBlockChangeEvery10Steps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteBlock)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyDense)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
