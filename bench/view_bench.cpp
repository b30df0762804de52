// The reduction that kvb view and kvb plot make of a curve of 10 million samples to
// 1200 pixel columns: the whole range, a tenth of it, and a window of 100 steps
// (found by bisection), each from the samples in memory.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tools/kvb/decimate.h"

namespace {

constexpr size_t kSamples = 10000000;
constexpr uint32_t kColumns = 1200;

struct Curve {
  std::vector<double> x, y;
  Curve() : x(kSamples), y(kSamples) {
    for (size_t i = 0; i < kSamples; ++i) {
      x[i] = static_cast<double>(i) * 1e-6;
      y[i] = std::sin(x[i] * 6283.0) + (i % 7919 == 0 ? 5.0 : 0.0);
    }
  }
};

const Curve& TheCurve() {
  static const Curve curve;
  return curve;
}

void Reduce(benchmark::State& state, double x0, double x1) {
  const Curve& c = TheCurve();
  const bool ascending = kovard::kvb::Ascending(c.x.data(), kSamples, false);
  for (auto _ : state) {
    const kovard::kvb::Points p =
        kovard::kvb::Decimate(c.x.data(), c.y.data(), kSamples, x0, x1, kColumns, false, ascending);
    benchmark::DoNotOptimize(p.x.data());
  }
}

void BM_ReduceWhole(benchmark::State& state) { Reduce(state, 0, 10); }
void BM_ReduceTenth(benchmark::State& state) { Reduce(state, 4, 5); }
void BM_ReduceHundredSteps(benchmark::State& state) { Reduce(state, 4.5, 4.5001); }
BENCHMARK(BM_ReduceWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceTenth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReduceHundredSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
