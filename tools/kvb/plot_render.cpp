/*
 * Turns a Figure into pixels. Render finds the range of the shown values, has ticks chosen and
 * labelled for it, derives the left margin from the label widths, and then paints in layers, so
 * that later parts cover earlier ones. An Axis carries the mapping from data to pixels: it needs
 * its range before ticks are taken and its pixel ends before Map is called. NaN marks a value that
 * cannot be shown, and the curve loop breaks the line there. All drawing ends in Canvas::Set,
 * which drops pixels outside the picture.
 */
#include "tools/kvb/plot_render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tools/kvb/plot_font.h"

namespace kovard::kvb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kGrid{225, 225, 225};
constexpr Rgb kFrameGrey{160, 160, 160};

// Values beyond this magnitude are drawn as if they were this large, so that
// differences of the range never overflow.
constexpr double kLargest = 1e300;
// Pixel coordinates are kept within this distance of the picture.
constexpr double kFarPixel = 1e9;

// Halves go away from zero. The argument must fit an int, which holds for results of Map (within
// 1e9) and for points cut to a clip rectangle.
int Round(double v) { return static_cast<int>(std::lround(v)); }

// One axis: data values between lo and hi onto pixels between p0 (lo) and p1 (hi).
struct Axis {
  // When set, lo and hi must both be positive, since Map takes their logarithms.
  bool log = false;
  double lo = 0, hi = 1;
  // p0 may be the larger one: the y axes put lo at the bottom of the panel, where pixel rows have
  // higher numbers.
  double p0 = 0, p1 = 1;

  // The pixel coordinate of v; NaN for a value that cannot be shown.
  double Map(double v) const {
    if (!std::isfinite(v) || (log && v <= 0)) return kNaN;
    v = std::clamp(v, -kLargest, kLargest);
    // t is the share of the way from lo to hi: on a logarithmic axis from 1 to 1000, the value 10
    // gives 1/3. Values outside the range give t below 0 or above 1 and land outside the panel,
    // where clipping deals with them.
    const double t = log ? (std::log10(v) - std::log10(lo)) / (std::log10(hi) - std::log10(lo))
                         : (v - lo) / (hi - lo);
    const double p = p0 + t * (p1 - p0);
    // With lo equal to hi the division gives infinity or NaN, which comes out as NaN here.
    return std::isfinite(p) ? std::clamp(p, -kFarPixel, kFarPixel) : kNaN;
  }
};

// The same test as at the start of Map, so that the range is built from values that can also be
// drawn.
bool Shown(double v, bool log) { return std::isfinite(v) && (!log || v > 0); }

// The range of the shown values of several sets; pad widens a linear range by 5%
// on both sides. A range without values is [0, 1] ([1, 10] on a log axis); a range
// of one value is widened around it.
void RangeOf(const std::vector<const std::vector<double>*>& sets,
             const std::vector<bool>* take, bool log, bool pad, double& lo, double& hi) {
  // Starts inverted, so that lo > hi after the loops means that no value was taken.
  lo = std::numeric_limits<double>::infinity();
  hi = -lo;
  for (const std::vector<double>* s : sets) {
    for (size_t i = 0; i < s->size(); ++i) {
      double v = (*s)[i];
      // take leaves out points whose x value is not shown, and those past the end of x; they are
      // never drawn and must not stretch the y range.
      if (!Shown(v, log) || (take && (i >= take->size() || !(*take)[i]))) continue;
      v = std::clamp(v, -kLargest, kLargest);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (lo > hi) {
    lo = log ? 1 : 0;
    hi = log ? 10 : 1;
    return;
  }
  if (log) {
    // Widens by the square root of ten to each side, which makes one full decade: a lone 100
    // becomes about 31.6 to 316.
    if (hi / lo < 1.0001) {
      lo /= 3.1622776601683795;
      hi *= 3.1622776601683795;
    }
    return;
  }
  // Relative to the size of the values, so that rounding noise on a constant is not blown up to
  // full height. A constant 5 gets the range 4.5 to 5.5, a constant 0 gets -1 to 1.
  if (hi - lo <= std::fabs(hi) * 1e-12) {
    const double d = lo == 0 ? 1 : std::fabs(lo) * 0.1;
    lo -= d;
    hi += d;
  } else if (pad) {
    const double d = (hi - lo) * 0.05;
    lo -= d;
    hi += d;
  }
}

// Cuts the segment to the rectangle (Liang-Barsky); false when nothing is left.
bool ClipSegment(double& x0, double& y0, double& x1, double& y1, const double r[4]) {
  const double dx = x1 - x0, dy = y1 - y0;
  // One entry per edge: left, right, top, bottom. A negative p means the segment runs inwards
  // across that edge, a positive one outwards; a negative q means the start lies outside it. From
  // x = 0 to 10 with the left edge at 4, p is -10 and q is -4, so the kept part begins at t = 0.4,
  // which is x = 4.
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0 - r[0], r[2] - x0, y0 - r[1], r[3] - y0};
  double t0 = 0, t1 = 1;
  for (int i = 0; i < 4; ++i) {
    // Parallel to this edge: the segment is outside as a whole, or the edge does not cut it.
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
  }
  // The start is copied because x0 and y0 are overwritten before the new end is computed from it.
  const double sx = x0, sy = y0;
  x0 = sx + t0 * dx;
  y0 = sy + t0 * dy;
  x1 = sx + t1 * dx;
  y1 = sy + t1 * dy;
  return true;
}

void TextRight(Canvas& c, int right, int y, const std::string& text, Rgb colour) {
  c.Text(right - TextWidth(text), y, text, colour);
}

void TextCentred(Canvas& c, int centre, int y, const std::string& text, Rgb colour) {
  c.Text(centre - TextWidth(text) / 2, y, text, colour);
}

struct Tick {
  double value;
  std::string text;
};

// Uses only log, lo and hi of the axis, so Render can call it for the y axes before their pixel
// ends are known.
std::vector<Tick> TicksOf(const Axis& a, int target) {
  std::vector<Tick> out;
  // Less than a decade: ticks of a linear axis, placed on the logarithmic one.
  if (a.log && a.hi < a.lo * 10) {
    double step = 1;
    for (const double t : LinearTicks(a.lo, a.hi, target, step)) out.push_back({t, TickText(t, step)});
    // Fewer than three linear ticks say too little, so the logarithmic choice below takes over.
    if (out.size() >= 3) return out;
    out.clear();
  }
  if (a.log) {
    for (const double t : LogTicks(a.lo, a.hi, target)) {
      // 1, 2 and 5 times a power of ten need one digit; the ends of a narrow
      // range (the only ticks then) need the digits of a tenth of it.
      const double m = t / std::pow(10.0, std::floor(std::log10(t)));
      // The tolerance absorbs the rounding of pow and log10. A round tick is passed as its own
      // step, so that 0.05 is written with two decimals and 20 with none.
      const bool round = std::fabs(m - std::round(m)) < 1e-9 && (std::round(m) == 1 ||
                                                                  std::round(m) == 2 || std::round(m) == 5);
      out.push_back({t, TickText(t, round ? t : (a.hi - a.lo) / 10)});
    }
  } else {
    double step = 1;
    for (const double t : LinearTicks(a.lo, a.hi, target, step)) out.push_back({t, TickText(t, step)});
  }
  return out;
}

}  // namespace

Rgb CurveColour(size_t i) {
  static constexpr Rgb kPalette[10] = {
      {31, 119, 180}, {255, 127, 14}, {44, 160, 44},  {214, 39, 40},  {148, 103, 189},
      {140, 86, 75},  {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {23, 190, 207}};
  return kPalette[i % 10];
}

// A size below 1 is raised to 1, so there is always at least one pixel. The pixel count uses
// m_width and m_height, which must therefore stay declared before m_pixels.
Canvas::Canvas(int width, int height, Rgb background)
    : m_width(std::max(width, 1)), m_height(std::max(height, 1)),
      m_pixels(static_cast<size_t>(m_width) * static_cast<size_t>(m_height) * 3) {
  for (size_t i = 0; i < m_pixels.size(); i += 3) {
    m_pixels[i] = background.r;
    m_pixels[i + 1] = background.g;
    m_pixels[i + 2] = background.b;
  }
}

Rgb Canvas::At(int x, int y) const {
  // Outside the picture the result is black, the same as for a black pixel.
  if (x < 0 || y < 0 || x >= m_width || y >= m_height) return {};
  // Computed in size_t, so that large pictures do not overflow an int. At width 800 the pixel (2,
  // 1) starts at byte 802 * 3 = 2406.
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(m_width) + static_cast<size_t>(x)) * 3;
  return {m_pixels[i], m_pixels[i + 1], m_pixels[i + 2]};
}

void Canvas::Set(int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= m_width || y >= m_height) return;
  const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(m_width) + static_cast<size_t>(x)) * 3;
  m_pixels[i] = c.r;
  m_pixels[i + 1] = c.g;
  m_pixels[i + 2] = c.b;
}

void Canvas::Fill(int x0, int y0, int x1, int y1, Rgb c) {
  // Cutting the corners first keeps the loops within the picture however large the rectangle is.
  // Corners in reversed order, or a rectangle wholly outside, draw nothing.
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, m_width - 1);
  y1 = std::min(y1, m_height - 1);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) Set(x, y, c);
}

void Canvas::Frame(int x0, int y0, int x1, int y1, Rgb c) {
  Fill(x0, y0, x1, y0, c);
  Fill(x0, y1, x1, y1, c);
  Fill(x0, y0, x0, y1, c);
  Fill(x1, y0, x1, y1, c);
}

void Canvas::Line(double x0, double y0, double x1, double y1, Rgb c, const int clip[4]) {
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
  const double r[4] = {static_cast<double>(clip[0]), static_cast<double>(clip[1]),
                       static_cast<double>(clip[2]), static_cast<double>(clip[3])};
  // Cutting comes before rounding: it bounds the number of steps of the loop below and keeps the
  // coordinates within the range of int.
  if (!ClipSegment(x0, y0, x1, y1, r)) return;
  int x = Round(x0), y = Round(y0);
  const int xe = Round(x1), ye = Round(y1);
  // Bresenham's method with dy kept negative, so that one error term serves all slopes. From (0,
  // 0) to (4, 2) err starts at 2, and the pixels are (0, 0), (1, 1), (2, 1), (3, 2), (4, 2).
  const int dx = std::abs(xe - x), dy = -std::abs(ye - y);
  const int sx = x < xe ? 1 : -1, sy = y < ye ? 1 : -1;
  int err = dx + dy;
  for (;;) {
    // Two pixels wide: the pixel and its neighbours right and below, inside the clip.
    for (int k = 0; k < 4; ++k) {
      const int px = x + (k & 1), py = y + (k >> 1);
      if (px >= clip[0] && px <= clip[2] && py >= clip[1] && py <= clip[3]) Set(px, py, c);
    }
    // Tested after drawing, so a line whose ends round to the same pixel still shows.
    if (x == xe && y == ye) break;
    // Taken once, before err changes, so that both steps can happen in one round and give a
    // diagonal move.
    const int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

void Canvas::Text(int x, int y, const std::string& utf8, Rgb c) {
  for (const GlyphRows* g : GlyphsOf(utf8)) {
    // The position only moves right, so no later glyph could be visible.
    if (x >= m_width) break;
    for (int row = 0; row < 8; ++row)
      for (int col = 0; col < 5; ++col)
        if ((*g)[static_cast<size_t>(row)] & (0x10 >> col)) Set(x + col, y + row, c);
    x += kGlyphCellWidth;
  }
}

std::vector<double> LinearTicks(double lo, double hi, int target, double& step) {
  const double raw = (hi - lo) / std::max(target, 1);
  step = hi - lo;
  // Catches an empty or reversed range, NaN and overflow; the ends then serve as ticks and step is
  // the whole width.
  if (!(raw > 0) || !std::isfinite(raw)) return {lo, hi};
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  const double norm = raw / magnitude;
  // Rounds the raw step to 1, 2, 5 or 10 times its power of ten. For -0.5 to 10.5 with target 5
  // the raw step 2.2 becomes 2, giving the ticks 0, 2, 4, 6, 8, 10.
  step = (norm < 1.5 ? 1 : norm < 3 ? 2 : norm < 7 ? 5 : 10) * magnitude;
  const double first = std::ceil(lo / step), last = std::floor(hi / step);
  // No multiple of the step may lie in the range: 0.1 to 0.9 with target 1 gives step 1, first 1
  // and last 0. The limit of 100 also keeps the conversion to int below in range.
  if (!std::isfinite(step) || !(last - first >= 0 && last - first <= 100)) {
    step = hi - lo;
    return {lo, hi};
  }
  std::vector<double> out;
  const int n = static_cast<int>(last - first);
  for (int i = 0; i <= n; ++i) {
    // Each tick is a multiple of step rather than a running sum, so rounding errors do not add up.
    double t = (first + i) * step;
    if (std::fabs(t) < step * 1e-9) t = 0;
    out.push_back(t);
  }
  return out;
}

std::vector<double> LogTicks(double lo, double hi, int target) {
  const double a = std::log10(lo), b = std::log10(hi);
  if (!std::isfinite(a) || !std::isfinite(b) || !(a < b)) return {lo, hi};
  // The 1e-9 keeps a range end that is a power of ten when its logarithm comes out slightly off.
  const int first = static_cast<int>(std::ceil(a - 1e-9)), last = static_cast<int>(std::floor(b + 1e-9));
  std::vector<double> out;
  if (last - first >= 1) {
    // Thins out the decades on wide ranges: from 1 to 1e12 with target 5 this is 17 / 5 = 3, which
    // leaves 1, 1e3, 1e6, 1e9 and 1e12.
    const int every = std::max(1, (last - first + target) / std::max(target, 1));
    for (int k = first; k <= last; k += every) out.push_back(std::pow(10.0, k));
    return out;
  }
  // Starts at the decade that lo falls in, as its 2 and 5 may still be in range: 3 to 60 gives 5,
  // 10, 20 and 50.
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
  // A value tiny against the step is rounding left over from computing the tick and is written as
  // a plain zero.
  if (std::fabs(v) < step * 1e-9 || v == 0) return "0";
  // The decimal exponent of the step tells how many digits the ticks differ in.
  const int k = std::isfinite(step) && step > 0 ? static_cast<int>(std::floor(std::log10(step) + 1e-9))
                                                : static_cast<int>(std::floor(std::log10(std::fabs(v))));
  const double a = std::fabs(v);
  char buf[64];
  // Plain notation with as many decimals as the step needs: step 0.5 has k = -1 and gives "2.5",
  // step 20 has k = 1 and gives none.
  if (a >= 1e-4 && a < 1e6 && k >= -9) {
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, -k), v);
    return buf;
  }
  // Digits after the point reach down to the step: 1.5e6 with step 5e5 has exponents 6 and 5, so
  // one digit, "1.5e+06".
  const int digits = std::clamp(static_cast<int>(std::floor(std::log10(a))) - k, 0, 15);
  std::snprintf(buf, sizeof buf, "%.*e", digits, v);
  // "1.5e+06" as "1.5e6", "2e-07" as "2e-7".
  std::string text = buf;
  const size_t e = text.find('e');
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
  // Drops leading zeros but keeps the last digit, so that an exponent "00" becomes "0" and not an
  // empty text.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

// Works in two passes over the panels: the first fixes ranges and tick labels, the second draws.
// The margins must be settled in between, because they place all axes.
Canvas Render(const Figure& f) {
  Canvas c(f.width, f.height, kWhite);
  const int right = 16, top = 36, bottom = 44, gap = 26;
  const int panels = static_cast<int>(std::max<size_t>(f.panels.size(), 1));
  // The height left after margins and gaps is shared evenly: 500 pixels with two panels give (500
  // - 36 - 44 - 26) / 2 = 197. The minimum of 10 keeps the panels upright in tiny pictures; what
  // no longer fits is cut off by the Canvas.
  const int plotHeight = std::max((c.Height() - top - bottom - gap * (panels - 1)) / panels, 10);

  Axis xa;
  xa.log = f.logX;
  // The x range is not padded, so the curves reach from one side of the frame to the other.
  RangeOf({&f.x}, nullptr, xa.log, false, xa.lo, xa.hi);
  std::vector<bool> xShown(f.x.size());
  for (size_t i = 0; i < f.x.size(); ++i) xShown[i] = Shown(f.x[i], xa.log);

  // The y axes first: their labels decide the left margin.
  std::vector<Axis> ya(f.panels.size());
  std::vector<std::vector<Tick>> yTicks(f.panels.size());
  int labelWidth = 0;
  for (size_t p = 0; p < f.panels.size(); ++p) {
    std::vector<const std::vector<double>*> sets;
    for (const Curve& curve : f.panels[p].curves) sets.push_back(&curve.y);
    RangeOf(sets, &xShown, false, true, ya[p].lo, ya[p].hi);
    yTicks[p] = TicksOf(ya[p], std::max(2, plotHeight / 40));
    for (const Tick& t : yTicks[p]) labelWidth = std::max(labelWidth, TextWidth(t.text));
  }
  // Room for the widest label, but at most a third of the width. The inner max keeps the upper
  // bound from falling below 40, which clamp requires.
  const int left = std::clamp(labelWidth + 14, 40, std::max(40, c.Width() / 3));
  const int plotRight = std::max(c.Width() - right, left + 10);
  xa.p0 = left;
  xa.p1 = plotRight;
  const std::vector<Tick> xTicks = TicksOf(xa, std::max(2, (plotRight - left) / 90));

  TextCentred(c, c.Width() / 2, 8, f.title, kBlack);
  for (size_t p = 0; p < f.panels.size(); ++p) {
    const int panelTop = top + static_cast<int>(p) * (plotHeight + gap);
    const int panelBottom = panelTop + plotHeight;
    Axis& y = ya[p];
    y.p0 = panelBottom;
    y.p1 = panelTop;
    // One pixel inside the frame on each side, so that curves do not paint over it.
    const int clip[4] = {left + 1, panelTop + 1, plotRight - 1, panelBottom - 1};
    // Grid and ticks.
    for (const Tick& t : yTicks[p]) {
      const double py = y.Map(t.value);
      if (std::isnan(py)) continue;
      const int iy = Round(py);
      c.Fill(left + 1, iy, plotRight - 1, iy, kGrid);
      c.Fill(left - 4, iy, left - 1, iy, kBlack);
      TextRight(c, left - 7, iy - 3, t.text, kBlack);
    }
    // Far to the left, so that the first label of the panel always has room.
    int lastLabelEnd = -1000000;
    for (const Tick& t : xTicks) {
      const double px = xa.Map(t.value);
      if (std::isnan(px)) continue;
      const int ix = Round(px);
      c.Fill(ix, panelTop + 1, ix, panelBottom - 1, kGrid);
      c.Fill(ix, panelBottom + 1, ix, panelBottom + 4, kBlack);
      if (p + 1 != f.panels.size()) continue;  // labels under the last panel only
      // Centred under the tick, but inside the picture and clear of the last label.
      const int w = TextWidth(t.text);
      const int x = std::max(std::min(ix - w / 2, c.Width() - w - 1), 0);
      // Only the label is left out; its tick and grid line are already drawn.
      if (x <= lastLabelEnd + 6) continue;
      c.Text(x, panelBottom + 8, t.text, kBlack);
      lastLabelEnd = x + w;
    }
    // Curves: lines between neighbouring shown points, a dot for a lone one.
    for (const Curve& curve : f.panels[p].curves) {
      // Curves may be shorter or longer than x; points without a partner are ignored.
      const size_t n = std::min(f.x.size(), curve.y.size());
      double lastX = 0, lastY = 0;
      size_t run = 0;
      // Ends a stretch of neighbouring shown points. Two or more are already joined by lines; a
      // lone one gets a dot of 3 x 3 pixels cut to the clip, and one far outside leaves reversed
      // corners, for which Fill draws nothing.
      auto endRun = [&] {
        if (run == 1) {
          const int dotX = Round(lastX), dotY = Round(lastY);
          c.Fill(std::max(dotX - 1, clip[0]), std::max(dotY - 1, clip[1]),
                 std::min(dotX + 1, clip[2]), std::min(dotY + 1, clip[3]), curve.colour);
        }
        run = 0;
      };
      for (size_t i = 0; i < n; ++i) {
        const double px = xa.Map(f.x[i]), py = y.Map(curve.y[i]);
        if (std::isnan(px) || std::isnan(py)) {
          endRun();
          continue;
        }
        if (run > 0) c.Line(lastX, lastY, px, py, curve.colour, clip);
        lastX = px;
        lastY = py;
        ++run;
      }
      // The last stretch has no gap after it to end it, and may be a lone point.
      endRun();
    }
    c.Frame(left, panelTop, plotRight, panelBottom, kBlack);
    c.Text(left, panelTop - 12, f.panels[p].yLabel, kBlack);
  }
  if (!f.panels.empty()) TextCentred(c, (left + plotRight) / 2, c.Height() - 14, f.xLabel, kBlack);

  // The legend in the top right corner of the first panel.
  if (!f.legend.empty()) {
    int textWidth = 0;
    for (const auto& [text, colour] : f.legend) textWidth = std::max(textWidth, TextWidth(text));
    const int boxWidth = textWidth + 36;
    const int boxHeight = static_cast<int>(f.legend.size()) * 12 + 6;
    // A legend wider than the panel keeps its left edge inside and runs out on the right.
    const int x0 = std::max(plotRight - 6 - boxWidth, left + 2), y0 = top + 6;
    // Painted after the curves, so the box hides what lies behind it.
    c.Fill(x0, y0, x0 + boxWidth, y0 + boxHeight, kWhite);
    c.Frame(x0, y0, x0 + boxWidth, y0 + boxHeight, kFrameGrey);
    int y = y0 + 5;
    for (const auto& [text, colour] : f.legend) {
      c.Fill(x0 + 6, y + 3, x0 + 23, y + 4, colour);
      c.Text(x0 + 28, y, text, kBlack);
      y += 12;
    }
  }
  return c;
}

}  // namespace kovard::kvb
