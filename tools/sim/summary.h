// A recording hook that keeps a short account of each run and prints it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/sim/simulate.h"

namespace kovard::sim {

// The text of a value: "0.5", "0.707107 /_ -45 deg", "'H'", "high (2)", "[1, 2]", "{v=1, i=2}".
std::string FormatValue(const Value& value, const QuantityInfo& info);

class SummarySink : public StepSink {
 public:
  // At most maxRuns runs are described in full; later ones get one line.
  explicit SummarySink(std::FILE* out, int maxRuns = 8) : m_out(out), m_maxRuns(maxRuns) {}

  bool BeginRun(const RunInfo& run) override;
  bool Step(double x, const std::vector<Value>& values) override;
  bool EndRun() override;

  std::size_t Points() const { return m_points; }
  int Runs() const { return m_runs; }

 private:
  struct Account {
    Value first, last;
    double min = 0.0, max = 0.0;  // of the real value (AC: the magnitude)
    std::size_t changes = 0;      // points whose value differs from the point before
  };

  std::FILE* m_out;
  int m_maxRuns;
  RunInfo m_run;
  std::vector<QuantityInfo> m_infos;
  std::vector<Account> m_accounts;
  double m_xFirst = 0.0, m_xLast = 0.0;
  std::size_t m_runPoints = 0;
  std::size_t m_points = 0;
  int m_runs = 0;
};

}  // namespace kovard::sim
