// Line plots drawn into an RGB image: panels over one shared x axis, each with its
// axes, grid, numeric tick labels and curves, and one legend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovard::kvb {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// The colour of the i-th curve (the palette repeats after ten).
Rgb CurveColour(size_t i);

// A picture of width x height pixels, 3 bytes (R, G, B) a pixel, rows top down.
// Drawing outside the picture is cut off.
class Canvas {
 public:
  Canvas(int width, int height, Rgb background);
  int Width() const { return m_width; }
  int Height() const { return m_height; }
  const std::vector<uint8_t>& Pixels() const { return m_pixels; }
  Rgb At(int x, int y) const;

  void Set(int x, int y, Rgb c);
  void Fill(int x0, int y0, int x1, int y1, Rgb c);  // inclusive corners
  void Frame(int x0, int y0, int x1, int y1, Rgb c);
  // A line of thickness 2 from (x0, y0) to (x1, y1), cut to the rectangle clip
  // (x0, y0, x1, y1, inclusive); coordinates may lie anywhere, even far outside.
  void Line(double x0, double y0, double x1, double y1, Rgb c, const int clip[4]);
  // Text with its top left corner at (x, y).
  void Text(int x, int y, const std::string& utf8, Rgb c);

 private:
  int m_width, m_height;
  std::vector<uint8_t> m_pixels;
};

struct Curve {
  Rgb colour;
  std::vector<double> y;  // one per x; values that are not finite break the line
};

struct Panel {
  std::string yLabel;
  std::vector<Curve> curves;
};

struct Figure {
  int width = 800, height = 500;
  std::string title, xLabel;
  bool logX = false;      // a logarithmic x axis (x values <= 0 break the lines)
  std::vector<double> x;  // the shared x values
  std::vector<Panel> panels;
  std::vector<std::pair<std::string, Rgb>> legend;  // drawn in the first panel
};

Canvas Render(const Figure& figure);

// Tick positions between lo and hi: "nice" steps (1, 2 or 5 times a power of ten)
// on a linear axis, powers of ten (and 2 and 5 times them when the range is small)
// on a logarithmic one. At most about target + 1 ticks; step gets the linear step.
std::vector<double> LinearTicks(double lo, double hi, int target, double& step);
std::vector<double> LogTicks(double lo, double hi, int target);
// The label of a tick of a linear axis with the given step.
std::string TickText(double v, double step);

}  // namespace kovard::kvb
