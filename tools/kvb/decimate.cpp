/*
 * Thins a curve to the extremes of each pixel column. Decimate chooses the steps to visit, decides
 * whether all can be kept, and feeds them in order to a Reducer. Add tracks the lowest and highest
 * point of the current column, and Close writes them out when the column changes, the line breaks
 * or Finish is called. Finish moves the points out, so a Reducer serves one curve.
 */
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
    // Unusable values are skipped so that last stays comparable: 1, NaN, 2 ascends, while 1, NaN,
    // 0 does not. Equal neighbours are allowed.
    if (!Usable(x[i], logX)) continue;
    if (x[i] < last) return false;
    last = x[i];
  }
  return true;
}

bool FiniteRange(const double* x, size_t n, bool positive, double& lo, double& hi) {
  // The range starts inverted, so lo <= hi holds at the end only if a usable value was found.
  lo = std::numeric_limits<double>::infinity();
  hi = -lo;
  for (size_t i = 0; i < n; ++i) {
    if (!Usable(x[i], positive)) continue;
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
  }
  return lo <= hi;
}

Reducer::Reducer(double x0, double x1, uint32_t columns, bool logX, bool keepAll)
    : m_x0(x0), m_x1(x1), m_columns(columns), m_logX(logX), m_keepAll(keepAll) {
  m_out.reduced = !keepAll;
  const double a = logX ? std::log10(x0) : x0, b = logX ? std::log10(x1) : x1;
  m_a = a;
  // A range of zero width gets scale 0, which puts its x into column 0 instead of dividing by
  // zero.
  m_scale = b > a ? columns / (b - a) : 0;
}

int64_t Reducer::Column(double v) const {
  if (v < m_x0) return -1;
  if (v > m_x1) return m_columns;
  const double t = ((m_logX ? std::log10(v) : v) - m_a) * m_scale;
  // For 0 to 10 in 5 columns the scale is 0.5, so 4 falls into column 2. The end 10 gives 5 and is
  // clamped to 4, the last column.
  return std::clamp<int64_t>(static_cast<int64_t>(t), 0, int64_t{m_columns} - 1);
}

void Reducer::Gap() {
  // Starts out true, so a curve never begins with a break, and a run of unusable steps gives just
  // one.
  if (m_broken) return;
  m_out.x.push_back(kNaN);
  m_out.y.push_back(kNaN);
  m_broken = true;
}

void Reducer::Point(const Sample& s) {
  m_out.x.push_back(s.x);
  m_out.y.push_back(s.y);
  m_broken = false;
}

void Reducer::Close() {
  if (!m_open) return;
  // Points go out in step order: y values 1, 5, -2 at steps 10, 11, 12 give step 11, then step 12.
  // A column whose extremes are the same step gives one point.
  if (m_min.step == m_max.step) {
    Point(m_min);
  } else if (m_min.step < m_max.step) {
    Point(m_min);
    Point(m_max);
  } else {
    Point(m_max);
    Point(m_min);
  }
  m_open = false;
}

void Reducer::Add(uint64_t step, double x, double y) {
  if (!Usable(x, m_logX) || !std::isfinite(y)) {
    // The open column has to be written first, or its points would land after the break.
    Close();
    Gap();
    return;
  }
  if (m_keepAll) {
    Point({step, x, y});
    return;
  }
  const int64_t c = Column(x);
  if (!m_open || c != m_current) {
    Close();
    m_current = c;
    m_min = m_max = {step, x, y};
    m_open = true;
    return;
  }
  // Strict comparisons keep the earliest step among equal values, so a flat column ends as a
  // single point.
  if (y < m_min.y) m_min = {step, x, y};
  if (y > m_max.y) m_max = {step, x, y};
}

Points Reducer::Finish() {
  Close();
  // A break at the end tells nothing.
  while (!m_out.x.empty() && std::isnan(m_out.x.back())) {
    m_out.x.pop_back();
    m_out.y.pop_back();
  }
  return std::move(m_out);
}

Points Decimate(const double* x, const double* y, size_t n, double x0, double x1, uint32_t columns,
                bool logX, std::optional<bool> ascending) {
  Points out;
  // Written as a negation so that a NaN at either end is refused too.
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
        if (!Usable(x[m], logX) || x[m] < v || (past && x[m] == v)) a = m + 1;
        else b = m;
      }
      return a;
    };
    // For x = 0 to 9 and the window 3 to 6, first is 3 and end is 7, so steps 2 to 7 are visited,
    // one beyond each edge.
    const size_t first = bound(x0, false), end = bound(x1, true);
    lo = first > 0 ? first - 1 : 0;
    hi = std::min(n, end + 1);
  }
  size_t inside = 0;
  // At most two of these steps are the neighbours outside the window, so more than two a column
  // remain and counting can be skipped.
  if (sorted && hi - lo > 2 * size_t{columns} + 2) {
    inside = hi - lo;  // more than can be kept in any case
  } else {
    for (size_t i = lo; i < hi; ++i)
      if (Usable(x[i], logX) && x[i] >= x0 && x[i] <= x1) ++inside;
  }
  Reducer reducer(x0, x1, columns, logX, inside <= 2 * size_t{columns});
  for (size_t i = lo; i < hi; ++i) reducer.Add(i, x[i], y[i]);
  out = reducer.Finish();
  // Set after Finish, whose result replaces the whole struct.
  out.first = static_cast<uint32_t>(lo);
  out.last = static_cast<uint32_t>(hi - 1);
  return out;
}

}  // namespace kovard::kvb
