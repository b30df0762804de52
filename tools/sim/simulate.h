// Running a model's analysis (once, or once per Monte Carlo run) and handing every
// point to a recording hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/sim/model.h"
#include "tools/sim/quantities.h"

namespace kovard::sim {

// Task types of the results database: one simulation, or a Monte Carlo task.
inline constexpr int32_t kTaskSingle = 1;
inline constexpr int32_t kTaskMultiple = 2;  // a stepped parameter or element: one run per value
inline constexpr int32_t kTaskMonteCarlo = 4;

// What a recording hook learns at the start of a run.
struct RunInfo {
  AnalysisKind analysis = AnalysisKind::Transient;  // 0 transient, 1 DC sweep, 2 AC sweep
  int32_t taskType = kTaskSingle;
  std::string taskName;
  int32_t runNumber = 0;  // 0 for a single simulation, 1..runCount in Monte Carlo and steps
  int32_t runCount = 1;
  // The varied element values of this run (Monte Carlo), in model order, or the
  // stepped parameter or element with its value.
  std::vector<std::pair<std::string, double>> parameters;
  // The independent variable: "t" in s, the swept source in V or A, "f" in Hz.
  std::string xName, xUnit;
  double xStart = 0.0, xEnd = 0.0;
  std::size_t pointCount = 0;
  double xStepMin = 0.0;  // the smallest distance of two points
  // Recording options of the model.
  bool changeOnly = false;
  double relChangePercent = 0.0;
  const std::vector<QuantityInfo>* quantities = nullptr;
};

// The recording hook. Each call returns false to stop the simulation.
class StepSink {
 public:
  virtual ~StepSink() = default;
  virtual bool BeginRun(const RunInfo& run) = 0;
  // One point: x and one value per quantity of RunInfo::quantities, in order.
  virtual bool Step(double x, const std::vector<Value>& values) = 0;
  virtual bool EndRun() = 0;
};

struct SimulateOptions {
  std::string taskName;
  // Called now and then with the part done so far (0 to 1).
  std::function<void(double)> progress;
};

// The element values of Monte Carlo run `run` (1-based): each element with a
// tolerance varies uniformly within it; the same seed gives the same values.
std::vector<std::pair<std::size_t, double>> MonteCarloValues(const Model& model, uint64_t seed,
                                                             int32_t run);

// Runs the model. Returns false when the sink stopped it; throws ModelError or
// SolveError.
bool Simulate(const Model& model, StepSink& sink, const SimulateOptions& options = {});

}  // namespace kovard::sim
