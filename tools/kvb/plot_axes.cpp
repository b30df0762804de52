/*
 * Turns data ranges into axes: a set of values becomes a range to show, values become picture
 * coordinates, and a range becomes ticks with label text. A caller fits lo and hi with ShownRange,
 * puts them in an Axis, then uses Map for points and TicksOf for ticks, so both work on the same
 * range. One test decides which values count, in fitting as in mapping. Nothing is kept between
 * calls.
 */
#include "tools/kvb/plot_axes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kovard::kvb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Values beyond this magnitude are drawn as if they were this large, so that
// differences of the range never overflow.
constexpr double kLargest = 1e300;
// Coordinates are kept within this distance of the picture.
constexpr double kFar = 1e9;

bool Shown(double v, bool log) { return std::isfinite(v) && (!log || v > 0); }

}  // namespace

double Axis::Map(double v) const {
  if (!Shown(v, log)) return kNaN;
  v = std::clamp(v, -kLargest, kLargest);
  const double t = log ? (std::log10(v) - std::log10(lo)) / (std::log10(hi) - std::log10(lo))
                       : (v - lo) / (hi - lo);
  // On a logarithmic axis with lo 1, hi 100, p0 72 and p1 782, the value 10 gives t 0.5 and the
  // coordinate 427. Equal lo and hi divide by zero above, which ends as NaN here.
  const double p = p0 + t * (p1 - p0);
  return std::isfinite(p) ? std::clamp(p, -kFar, kFar) : kNaN;
}

void ShownRange(const std::vector<double>& values, bool log, bool pad, double& lo, double& hi) {
  lo = std::numeric_limits<double>::infinity();
  hi = -lo;
  for (double v : values) {
    if (!Shown(v, log)) continue;
    v = std::clamp(v, -kLargest, kLargest);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // The infinities are still crossed only when no value passed the test.
  if (lo > hi) {
    lo = log ? 1 : 0;
    hi = log ? 10 : 1;
    return;
  }
  if (log) {
    double a = std::log10(lo), b = std::log10(hi);
    // Equal ends would leave Map dividing by zero, so a single value of 10 gets a decade around
    // it, about 3.16 to 31.6.
    if (b - a < 1e-12) {
      a -= 0.5;
      b += 0.5;
    } else if (pad) {
      const double m = (b - a) * 0.05;
      a -= m;
      b += m;
    }
    lo = std::pow(10.0, a);
    hi = std::pow(10.0, b);
    return;
  }
  // The tolerance grows with hi, so values that differ only by rounding count as one. A lone 5
  // gives 4.5 to 5.5; a lone 0 has no size to take a tenth of and gives -1 to 1.
  if (hi - lo <= std::fabs(hi) * 1e-12) {
    const double m = lo == 0 ? 1 : std::fabs(lo) * 0.1;
    lo -= m;
    hi += m;
  } else if (pad) {
    const double m = (hi - lo) * 0.05;
    lo -= m;
    hi += m;
  }
}

std::vector<Tick> TicksOf(const Axis& a, int target) {
  std::vector<Tick> out;
  // Less than a decade: ticks of a linear axis, placed on the logarithmic one.
  if (a.log && a.hi < a.lo * 10) {
    double step = 1;
    for (const double t : LinearTicks(a.lo, a.hi, target, step))
      out.push_back({t, TickText(t, step)});
    if (out.size() >= 3) return out;
    out.clear();
  }
  if (a.log) {
    for (const double t : LogTicks(a.lo, a.hi, target)) {
      // 1, 2 and 5 times a power of ten need one digit; the ends of a narrow
      // range (the only ticks then) need the digits of a tenth of it.
      const double m = t / std::pow(10.0, std::floor(std::log10(t)));
      const bool round = std::fabs(m - std::round(m)) < 1e-9 &&
                         (std::round(m) == 1 || std::round(m) == 2 || std::round(m) == 5);
      out.push_back({t, TickText(t, round ? t : (a.hi - a.lo) / 10)});
    }
  } else {
    double step = 1;
    for (const double t : LinearTicks(a.lo, a.hi, target, step))
      out.push_back({t, TickText(t, step)});
  }
  return out;
}

std::vector<double> LinearTicks(double lo, double hi, int target, double& step) {
  const double raw = (hi - lo) / std::max(target, 1);
  // Set before the early return, so that the caller has a step to label the two ends with.
  step = hi - lo;
  if (!(raw > 0) || !std::isfinite(raw)) return {lo, hi};
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double norm = raw / magnitude;
  // From 0 to 10 with target 4, raw is 2.5, so the step is 2 and the ticks are 0, 2, 4, 6, 8 and
  // 10.
  step = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * magnitude;
  const double first = std::ceil(lo / step), last = std::floor(hi / step);
  // The negated test also fails for NaN, and it bounds the cast to int below.
  if (!std::isfinite(step) || !(last - first >= 0 && last - first <= 100)) {
    step = hi - lo;
    return {lo, hi};
  }
  std::vector<double> out;
  const int n = static_cast<int>(last - first);
  for (int i = 0; i <= n; ++i) {
    // Multiplying instead of summing steps keeps rounding errors from adding up along the axis.
    double t = (first + i) * step;
    if (std::fabs(t) < step * 1e-9) t = 0;
    out.push_back(t);
  }
  return out;
}

std::vector<double> LogTicks(double lo, double hi, int target) {
  const double a = std::log10(lo), b = std::log10(hi);
  if (!std::isfinite(a) || !std::isfinite(b) || !(a < b)) return {lo, hi};
  // The tolerance keeps a power of ten at the end of the range when log10 lands slightly off it.
  const int first = static_cast<int>(std::ceil(a - 1e-9)),
            last = static_cast<int>(std::floor(b + 1e-9));
  std::vector<double> out;
  if (last - first >= 1) {
    // Twelve decades with target 5 give every = 17 / 5 = 3, hence five ticks.
    const int every = std::max(1, (last - first + target) / std::max(target, 1));
    for (int k = first; k <= last; k += every) out.push_back(std::pow(10.0, k));
    return out;
  }
  // A range of 3 to 60 holds a single power of ten and gets 5, 10, 20 and 50.
  for (int k = static_cast<int>(std::floor(a)); k <= static_cast<int>(std::ceil(b)); ++k)
    for (const double m : {1.0, 2.0, 5.0}) {
      const double t = m * std::pow(10.0, k);
      if (t >= lo * (1 - 1e-9) && t <= hi * (1 + 1e-9)) out.push_back(t);
    }
  if (out.size() < 2) return {lo, hi};
  return out;
}

std::string TickText(double v, double step) {
  step = std::fabs(step);
  if (!std::isfinite(v)) return "";
  if (std::fabs(v) < step * 1e-9 || v == 0) return "0";
  // The decimal exponent of the step tells how many digits the ticks differ in.
  const int k = std::isfinite(step) && step > 0
                    ? static_cast<int>(std::floor(std::log10(step) + 1e-9))
                    : static_cast<int>(std::floor(std::log10(std::fabs(v))));
  const double a = std::fabs(v);
  char buf[64];
  // A step of 0.5 has k = -1, so one decimal is printed.
  if (a >= 1e-4 && a < 1e6 && k >= -9) {
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, -k), v);
    return buf;
  }
  // 1500000 with a step of 500000 has the exponents 6 and 5, so one digit follows the point.
  const int digits = std::clamp(static_cast<int>(std::floor(std::log10(a))) - k, 0, 15);
  std::snprintf(buf, sizeof buf, "%.*e", digits, v);
  // "1.5e+06" as "1.5e6", "2e-07" as "2e-7".
  std::string text = buf;
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  // Stops before the last digit, so that an exponent of "00" leaves "0".
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

}  // namespace kovard::kvb
