#include "tools/kvb/decimate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovard::kvb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool Usable(double x, bool logX) { return std::isfinite(x) && (!logX || x > 0); }

}  // namespace

bool Ascending(const double* x, size_t n, bool logX) {
  double last = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i) {
    if (!Usable(x[i], logX)) continue;
    if (x[i] < last) return false;
    last = x[i];
  }
  return true;
}

bool FiniteRange(const double* x, size_t n, bool positive, double& lo, double& hi) {
  lo = std::numeric_limits<double>::infinity();
  hi = -lo;
  for (size_t i = 0; i < n; ++i) {
    if (!Usable(x[i], positive)) continue;
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
  }
  return lo <= hi;
}

Points Decimate(const double* x, const double* y, size_t n, double x0, double x1,
                uint32_t columns, bool logX, std::optional<bool> ascending) {
  Points out;
  if (n == 0 || columns == 0 || !(x0 <= x1)) return out;
  // The run of steps to look at: on ascending x the window and one step either side
  // (found by bisection), otherwise every step.
  size_t lo = 0, hi = n;
  const bool sorted = ascending ? *ascending : Ascending(x, n, logX);
  if (sorted) {
    // The first step at or after v (after: past v); steps with unusable x count as
    // lying before, which is only approximate, but they are breaks anyway.
    auto bound = [&](double v, bool past) {
      size_t a = 0, b = n;
      while (a < b) {
        const size_t m = a + (b - a) / 2;
        if (!Usable(x[m], logX) || x[m] < v || (past && x[m] == v)) a = m + 1; else b = m;
      }
      return a;
    };
    const size_t first = bound(x0, false), end = bound(x1, true);
    lo = first > 0 ? first - 1 : 0;
    hi = std::min(n, end + 1);
  }
  out.first = static_cast<uint32_t>(lo);
  out.last = static_cast<uint32_t>(hi - 1);
  const double a = logX ? std::log10(x0) : x0, b = logX ? std::log10(x1) : x1;
  const double scale = b > a ? columns / (b - a) : 0;
  // The column of a step: -1 and columns for the steps beyond the ends.
  auto column = [&](double v) -> int64_t {
    if (v < x0) return -1;
    if (v > x1) return columns;
    const double t = ((logX ? std::log10(v) : v) - a) * scale;
    return std::clamp<int64_t>(static_cast<int64_t>(t), 0, int64_t{columns} - 1);
  };
  size_t inside = 0;
  if (sorted && hi - lo > 2 * size_t{columns} + 2) {
    inside = hi - lo;  // more than can be kept in any case
  } else {
    for (size_t i = lo; i < hi; ++i)
      if (Usable(x[i], logX) && x[i] >= x0 && x[i] <= x1) ++inside;
  }
  const bool keepAll = inside <= 2 * size_t{columns};
  out.reduced = !keepAll;
  bool broken = true;  // the last point given is a break (or there is none yet)
  auto gap = [&] {
    if (broken) return;
    out.x.push_back(kNaN);
    out.y.push_back(kNaN);
    broken = true;
  };
  auto point = [&](size_t i) {
    out.x.push_back(x[i]);
    out.y.push_back(y[i]);
    broken = false;
  };
  int64_t current = std::numeric_limits<int64_t>::min();
  size_t minAt = 0, maxAt = 0;
  bool open = false;
  auto close = [&] {
    if (!open) return;
    if (minAt == maxAt) {
      point(minAt);
    } else {
      point(std::min(minAt, maxAt));
      point(std::max(minAt, maxAt));
    }
    open = false;
  };
  for (size_t i = lo; i < hi; ++i) {
    if (!Usable(x[i], logX) || !std::isfinite(y[i])) {
      close();
      gap();
      continue;
    }
    if (keepAll) {
      point(i);
      continue;
    }
    const int64_t c = column(x[i]);
    if (!open || c != current) {
      close();
      current = c;
      minAt = maxAt = i;
      open = true;
      continue;
    }
    if (y[i] < y[minAt]) minAt = i;
    if (y[i] > y[maxAt]) maxAt = i;
  }
  close();
  // A break at the end tells nothing.
  while (!out.x.empty() && std::isnan(out.x.back())) {
    out.x.pop_back();
    out.y.pop_back();
  }
  return out;
}

}  // namespace kovard::kvb
