// Helpers of the simulator tests: models from text and a hook that keeps every point.
#pragma once

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tools/sim/parser.h"
#include "tools/sim/simulate.h"

namespace kovard::sim::test {

inline Model FromText(const std::string& text) {
  std::istringstream in(text);
  return ParseModel(in);
}

struct RecordedRun {
  RunInfo info;
  std::vector<QuantityInfo> quantities;
  std::vector<double> xs;
  std::vector<std::vector<Value>> values;  // per point, per quantity

  // Index of the quantity of that name.
  std::size_t Quantity(const std::string& name) const {
    for (std::size_t i = 0; i < quantities.size(); ++i)
      if (quantities[i].name == name) return i;
    return quantities.size();
  }
};

class CollectSink : public StepSink {
 public:
  bool BeginRun(const RunInfo& run) override {
    RecordedRun r;
    r.info = run;
    r.quantities = *run.quantities;
    r.info.quantities = nullptr;
    runs.push_back(std::move(r));
    return true;
  }
  bool Step(double x, const std::vector<Value>& values) override {
    runs.back().xs.push_back(x);
    runs.back().values.push_back(values);
    return stopAfter == 0 || runs.back().xs.size() < stopAfter;
  }
  bool EndRun() override {
    ++ended;
    return true;
  }

  std::vector<RecordedRun> runs;
  std::size_t stopAfter = 0;  // Step returns false at that many points of a run
  int ended = 0;
};

// The voltage of a diode (saturation current is, emission coefficient n) fed from
// v through r: the Shockley equation solved by bisection.
inline double DiodeVoltage(double v, double r, double is, double n) {
  const double vt = n * 0.025852;
  double lo = std::min(v, 0.0) - 1, hi = std::max(v, 0.0) + 1;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    const double f = (v - mid) / r - is * std::expm1(mid / vt);
    (f > 0 ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

inline std::vector<RecordedRun> RunModel(const std::string& text) {
  CollectSink sink;
  Simulate(FromText(text), sink);
  return sink.runs;
}

}  // namespace kovard::sim::test
