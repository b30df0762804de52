/*
 * Computes the value of a source at a given time, and how many points an analysis has and where
 * each one lies. PointX asks PointCount which point is the last, so a change of rounding in one
 * needs a look at the other. Nothing here checks its input: the divisions rely on the parser
 * having refused a step of 0 and frequencies that are not positive.
 */
#include "tools/sim/model.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kovard::sim {

const char* AnalysisName(AnalysisKind kind) {
  switch (kind) {
    case AnalysisKind::Transient: return "transient";
    case AnalysisKind::DcSweep: return "DC sweep";
    case AnalysisKind::AcSweep: return "AC sweep";
    case AnalysisKind::OperatingPoint: return "operating point";
  }
  return "?";
}

double Waveform::ValueAt(double t) const {
  switch (shape) {
    case Shape::Dc: return dc;
    case Shape::Pulse: {
      const double v1 = pulse[0], v2 = pulse[1], delay = pulse[2], rise = pulse[3], fall = pulse[4],
                   width = pulse[5], period = pulse[6];
      // At t == delay the value is still v1, so a pulse with rise 0 and delay 0 starts from v1 at
      // t = 0.
      if (t <= delay) return v1;
      double u = t - delay;
      if (period > 0.0) u = std::fmod(u, period);
      // With rise 0 this test fails for every u from 0 up, so there is no division by 0; the fall
      // below works the same way.
      if (u < rise) return v1 + (v2 - v1) * u / rise;
      u -= rise;
      if (u <= width) return v2;
      u -= width;
      if (u < fall) return v2 + (v1 - v2) * u / fall;
      return v1;
    }
    case Shape::Sine: {
      const double offset = sine[0], amplitude = sine[1], frequency = sine[2], delay = sine[3];
      if (t < delay) return offset;
      return offset + amplitude * std::sin(2.0 * std::numbers::pi * frequency * (t - delay));
    }
  }
  return dc;
}

std::size_t Analysis::PointCount() const {
  const Analysis& a = *this;
  switch (a.kind) {
    case AnalysisKind::Transient:
      // Rounded up, so a shorter last step reaches stop: step 0.3 and stop 1 give 4 + 1 points, at
      // 0, 0.3, 0.6, 0.9 and 1.
      return static_cast<std::size_t>(std::ceil(a.stop / a.step - 1e-9)) + 1;
    case AnalysisKind::DcSweep:
      // Rounded down, so the end may not be reached: 0 to 5 by 2 gives 0, 2 and 4.
      return static_cast<std::size_t>(std::floor((a.end - a.start) / a.increment + 1e-9)) + 1;
    case AnalysisKind::OperatingPoint: return 1;
    case AnalysisKind::AcSweep:
      if (!a.decade) return static_cast<std::size_t>(a.points);
      return static_cast<std::size_t>(
                 std::floor(std::log10(a.fStop / a.fStart) * a.points + 1e-9)) +
             1;
  }
  return 0;
}

double Analysis::PointX(std::size_t k) const {
  const Analysis& a = *this;
  const double kd = static_cast<double>(k);
  const bool last = k + 1 == PointCount();
  // The last point lands exactly on the stop value when rounding alone keeps it off.
  const auto snap = [](double x, double target, double tolerance) {
    return std::abs(x - target) <= tolerance ? target : x;
  };
  switch (a.kind) {
    case AnalysisKind::Transient: return last ? a.stop : std::min(kd * a.step, a.stop);
    case AnalysisKind::DcSweep: {
      const double x = a.start + kd * a.increment;
      return last ? snap(x, a.end, 1e-9 * std::abs(a.increment)) : x;
    }
    case AnalysisKind::OperatingPoint: return 0.0;
    case AnalysisKind::AcSweep:
      if (a.decade) {
        const double f = a.fStart * std::pow(10.0, kd / a.points);
        return last ? snap(f, a.fStop, 1e-9 * a.fStop) : f;
      }
      // A single point is also the last one and would otherwise land on fStop.
      if (a.points == 1) return a.fStart;
      return last ? a.fStop : a.fStart + kd * (a.fStop - a.fStart) / (a.points - 1);
  }
  return 0.0;
}

const Element* Model::FindElement(const std::string& name) const {
  for (const auto& e : elements)
    if (e.name == name) return &e;
  return nullptr;
}

bool IsGroundNode(const std::string& name) { return name == "0" || name == "gnd"; }

}  // namespace kovard::sim
