/*
 * Drives a model through its analysis, once or once per Monte Carlo run or step value, and streams
 * the results to a sink. For each run a fresh circuit and evaluator are built, the run is
 * described to the sink through BeginRun, and each solved point is turned into values and passed
 * to Step before EndRun closes the run. Random element values are derived from the seed and run
 * number alone, so a run can be reproduced without its predecessors.
 */
#include "tools/sim/simulate.h"

#include <cmath>

#include "tools/sim/circuit.h"
#include "tools/sim/parser.h"

namespace kovard::sim {

namespace {

// A small deterministic generator (the same numbers on every platform).
uint64_t SplitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [-1, 1).
double Symmetric(uint64_t& state) {
  // The shift keeps 53 bits, which a double holds exactly; scaling gives [0, 2), so 1.0 is never
  // reached after the subtraction.
  return static_cast<double>(SplitMix64(state) >> 11) * 0x1.0p-52 - 1.0;
}

void FillRunInfo(const Model& model, RunInfo& info) {
  const Analysis& a = model.analysis;
  info.analysis = a.kind;
  info.pointCount = a.PointCount();
  info.xStart = a.PointX(0);
  // Needs at least one point: pointCount is unsigned, and 0 - 1 would wrap.
  info.xEnd = a.PointX(info.pointCount - 1);
  switch (a.kind) {
    case AnalysisKind::Transient:
      info.xName = "t";
      info.xUnit = "s";
      info.xStepMin = std::min(a.step, a.stop);
      break;
    case AnalysisKind::DcSweep: {
      const Element* e = model.FindElement(a.source);
      info.xName = a.source;
      info.xUnit = e != nullptr && e->kind == ElementKind::CurrentSource ? "A" : "V";
      info.xStepMin = std::abs(a.increment);
      break;
    }
    case AnalysisKind::OperatingPoint:
      info.xName = "t";
      info.xUnit = "s";
      break;
    case AnalysisKind::AcSweep:
      info.xName = "f";
      info.xUnit = "Hz";
      info.xStepMin = info.pointCount > 1 ? a.PointX(1) - info.xStart : 0.0;
      break;
  }
  info.changeOnly = model.changeOnly;
  info.relChangePercent = model.relChangePercent;
}

}  // namespace

std::vector<std::pair<std::size_t, double>> MonteCarloValues(const Model& model, uint64_t seed,
                                                             int32_t run) {
  // Each run has a stream of its own, so that run k does not depend on the runs before it.
  uint64_t state = seed ^ (0xD1B54A32D192ED03ull * static_cast<uint64_t>(run));
  std::vector<std::pair<std::size_t, double>> values;
  for (std::size_t i = 0; i < model.elements.size(); ++i) {
    const Element& e = model.elements[i];
    // Only elements with a tolerance draw a number, so giving one a tolerance shifts the draws of
    // those after it. A value of 1000 with tolerance 0.05 and draw 0.5 becomes 1025.
    if (e.tolerance > 0.0) values.emplace_back(i, e.value * (1.0 + e.tolerance * Symmetric(state)));
  }
  return values;
}

bool Simulate(const Model& model, StepSink& sink, const SimulateOptions& options) {
  const bool monteCarlo = model.monteCarlo.runs > 0;
  const bool stepped = model.step.active;
  const int32_t runCount = monteCarlo ? model.monteCarlo.runs
                           : stepped  ? static_cast<int32_t>(model.step.values.size())
                                      : 1;
  const double total =
      static_cast<double>(runCount) * static_cast<double>(model.analysis.PointCount());
  std::vector<Value> values;
  // A step without values gives runCount 0: no run takes place and the result is still true.
  for (int32_t run = monteCarlo || stepped ? 1 : 0; run <= (monteCarlo || stepped ? runCount : 0);
       ++run) {
    // A stepped parameter reads the model again: every value derived from it follows.
    const Model own =
        stepped ? WithStepValue(model, model.step.values[static_cast<std::size_t>(run - 1)])
                : Model{};
    // The evaluator keeps pointers to the model's probes, so own must outlive it and is declared
    // first.
    const Model& m = stepped ? own : model;
    Circuit circuit(m);
    QuantityEvaluator evaluator(m, circuit);
    RunInfo info;
    FillRunInfo(m, info);
    info.taskName = options.taskName;
    // Points into this run's evaluator; a sink must not use it after the run.
    info.quantities = &evaluator.Quantities();
    info.taskType = monteCarlo ? kTaskMonteCarlo : stepped ? kTaskMultiple : kTaskSingle;
    info.runCount = runCount;
    info.runNumber = run;
    if (monteCarlo) {
      for (const auto& [element, value] : MonteCarloValues(model, model.monteCarlo.seed, run)) {
        circuit.SetElementValue(element, value);
        info.parameters.emplace_back(model.elements[element].name, value);
      }
    } else if (stepped) {
      info.parameters.emplace_back(model.step.name,
                                   model.step.values[static_cast<std::size_t>(run - 1)]);
    }
    evaluator.Reset();
    if (!sink.BeginRun(info)) return false;
    // Points of the finished runs: in run 2 of 4 with 2048 points each, k = 1024 reports (2048 +
    // 1024) / 8192 = 0.375.
    const double before =
        static_cast<double>(run > 0 ? run - 1 : 0) * static_cast<double>(info.pointCount);
    std::size_t k = 0;
    const bool done = circuit.Run(m.analysis, [&](double x, const PointSolution& point) {
      evaluator.Evaluate(point, values);
      if (options.progress && (++k & 1023u) == 0)
        options.progress((before + static_cast<double>(k)) / total);
      return sink.Step(x, values);
    });
    // A stopped run gets no EndRun, which leaves it open for RecordSink's MarkStopped or
    // destructor to close.
    if (!done || !sink.EndRun()) return false;
  }
  if (options.progress) options.progress(1.0);
  return true;
}

}  // namespace kovard::sim
