// Reduction of a curve to what a picture of a given width can show: per pixel
// column the smallest and the largest value, in the order of their steps, so that
// every peak stays visible while at most two points a column are drawn. Used by
// kvb plot and by the pages of kvb view alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kovard::kvb {

struct Points {
  std::vector<double> x, y;      // y NaN: a break in the line
  uint32_t first = 0, last = 0;  // the steps that were looked at (last inclusive)
  bool reduced = false;          // false: every step of the window is there
};

// The x range [x0, x1] split into columns (of equal width in log10 x when logX),
// over the steps of x and y (n each). Steps outside the range are left out, except
// the one next to each end, so that lines run to the edges. Steps whose x or y is
// not finite (or x <= 0 on a log axis) break the line. With at most two steps a
// column in the range every step is kept as it is. ascending, when known, tells
// whether the usable x never decrease (as Ascending finds).
Points Decimate(const double* x, const double* y, size_t n, double x0, double x1, uint32_t columns,
                bool logX, std::optional<bool> ascending = std::nullopt);

// The reduction of a curve whose steps come in order, a piece at a time (as a
// server reads a long channel in slices): the same points as Decimate gives.
class Reducer {
 public:
  // keepAll: every step of the range is kept (at most two a column lie in it).
  Reducer(double x0, double x1, uint32_t columns, bool logX, bool keepAll);
  // The column of a usable x: -1 and columns for x beyond the ends.
  int64_t Column(double x) const;
  // The next step; an x that is not usable or a y that is not finite breaks the line.
  void Add(uint64_t step, double x, double y);
  // The points so far (the reducer is done then); reduced is !keepAll.
  Points Finish();

 private:
  struct Sample {
    uint64_t step;
    double x, y;
  };
  void Close();
  void Gap();
  void Point(const Sample& s);

  double m_x0, m_x1, m_a = 0, m_scale = 0;
  uint32_t m_columns;
  bool m_logX, m_keepAll;
  Points m_out;
  bool m_broken = true;  // the last point given is a break (or there is none yet)
  bool m_open = false;
  int64_t m_current = 0;
  Sample m_min{}, m_max{};
};

// True when the usable x values (finite, and > 0 when logX) never decrease.
bool Ascending(const double* x, size_t n, bool logX);

// The smallest and largest finite x of a curve (x <= 0 left out when positive);
// false when there is none.
bool FiniteRange(const double* x, size_t n, bool positive, double& lo, double& hi);

}  // namespace kovard::kvb
