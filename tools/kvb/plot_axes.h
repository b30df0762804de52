// Axes of line plots: data values onto picture coordinates, linear or logarithmic,
// and the ticks with their labels.
#pragma once

#include <string>
#include <vector>

namespace kovard::kvb {

// Data values between lo and hi onto coordinates between p0 (lo) and p1 (hi).
struct Axis {
  bool log = false;
  double lo = 0, hi = 1;
  double p0 = 0, p1 = 1;
  // The coordinate of v; NaN for a value that cannot be shown (not finite, or not
  // positive on a logarithmic axis). Far values are kept far but finite.
  double Map(double v) const;
};

// The range of values to show: lo and hi of the values, widened by 5% on both
// sides when pad (in log10 on a logarithmic axis); no values give [0, 1] ([1, 10]
// on a logarithmic axis), one value a range around it.
void ShownRange(const std::vector<double>& values, bool log, bool pad, double& lo, double& hi);

struct Tick {
  double value;
  std::string text;
};
// About target ticks of the axis: "nice" steps (1, 2 or 5 times a power of ten)
// on a linear axis, powers of ten (and 2 and 5 times them when the range is small)
// on a logarithmic one.
std::vector<Tick> TicksOf(const Axis& axis, int target);

// The building blocks of TicksOf: at most about target + 1 ticks between lo and hi
// (step gets the linear step), and the label of a tick of a linear axis.
std::vector<double> LinearTicks(double lo, double hi, int target, double& step);
std::vector<double> LogTicks(double lo, double hi, int target);
std::string TickText(double v, double step);

}  // namespace kovard::kvb
