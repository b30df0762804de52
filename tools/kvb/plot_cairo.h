// Line plots drawn with cairo into PNG, SVG or PDF files: panels stacked over one
// shared x axis, each with a y axis on the left and optionally one on the right,
// grid, tick labels, the curves anti-aliased and one legend. The colours, fonts
// and grid are those of the pages of kvb view.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovard::kvb {

struct Colour {
  double r, g, b;
};
// The colour of the i-th curve (the palette repeats after ten).
Colour CurveColour(size_t i);

struct Curve {
  std::string label;
  size_t colour = 0;
  std::vector<double> y;  // one per x; values that are not finite break the line
  bool steps = false;     // a value holds until the next step (digital traces)
  // Digital traces are labelled where they hold a value: by the name of codes[i]
  // (an enumeration's meaning), else by its letter (characters) or number.
  std::vector<double> codes;
  std::map<int64_t, std::string> names;
  bool letters = false;
};

struct YAxis {
  std::string label;  // the unit as "[V]", or a name
  std::vector<Curve> curves;
};

struct Panel {
  std::vector<YAxis> axes;  // one (left) or two (left, right)
  bool strip = false;       // a low panel of one digital trace
};

struct Figure {
  int width = 800, height = 500;
  std::string title, xLabel;
  bool logX = false, logY = false;  // values <= 0 break the lines of a log axis
  std::vector<double> x;            // the shared x values
  std::vector<Panel> panels;
};

enum class FileFormat { kPng, kSvg, kPdf };
// The format that the name of an output file asks for by its extension (.png,
// .svg, .pdf, in any case); nothing for another one.
std::optional<FileFormat> FormatOfName(const std::string& path);

// Draws the figure and writes it to the open file descriptor fd. On failure returns
// false with the reason in error. Frees the font caches of the process afterwards.
bool RenderFile(const Figure& figure, int fd, FileFormat format, std::string& error);

}  // namespace kovard::kvb
