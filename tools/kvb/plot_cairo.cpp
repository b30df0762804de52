/*
 * Draws a Figure on a cairo surface and sends the bytes to a file descriptor. RenderFile makes the
 * surface for the format, lets DrawFigure paint it, then finishes it and collects the first error.
 * DrawFigure works from the top down: the title and legend fix where the panels start, the x range
 * is shared by the panels, and each panel fits its y axes before it draws grid, curves, frame and
 * labels in that order. The helpers share the cairo context, so font size, colour and line style
 * carry over from one call to the next unless they are saved and restored.
 */
#include "tools/kvb/plot_cairo.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "tools/kvb/decimate.h"
#include "tools/kvb/plot_axes.h"

namespace kovard::kvb {
namespace {

// The look shared with the pages of kvb view (web/view.css and web/view.js).
constexpr const char* kFont = "DejaVu Sans";
constexpr double kFontSize = 12;
constexpr Colour kText{0.13, 0.13, 0.13};
constexpr Colour kGrid{0.90, 0.90, 0.90};
constexpr Colour kFrame{0.62, 0.62, 0.62};
constexpr double kLineWidth = 1.5;

// In cairo's coordinates y grows downwards, so top is the smaller number.
struct Box {
  double left, top, right, bottom;
};

void SetColour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// Measures with the font and size now set in cr, so the size must be chosen before a text is
// measured. The advance also counts spaces at the ends, which the ink width would leave out.
double TextWidth(cairo_t* cr, const std::string& text) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  return e.x_advance;
}

// Text with its baseline's left end at (x, y), moved left by align times its width
// (0 left, 0.5 centred, 1 right aligned).
void Text(cairo_t* cr, double x, double y, const std::string& text, double align = 0) {
  cairo_move_to(cr, x - align * TextWidth(cr, text), y);
  cairo_show_text(cr, text.c_str());
}

// Text turned a quarter counter-clockwise, centred on (x, y).
void TextUp(cairo_t* cr, double x, double y, const std::string& text) {
  cairo_save(cr);
  // The origin moves to (x, y) first, so that the turn is around that point; the restore undoes
  // both for later drawing.
  cairo_translate(cr, x, y);
  cairo_rotate(cr, -M_PI / 2);
  Text(cr, 0, 0, text, 0.5);
  cairo_restore(cr);
}

// The legend strip: one entry per curve, rows wrapped to the width; returns its height.
double Legend(cairo_t* cr, const Figure& f, double left, double top, double right, bool draw) {
  double x = left, y = top + kFontSize;
  for (const Panel& p : f.panels)
    for (const YAxis& a : p.axes)
      for (const Curve& c : a.curves) {
        // An entry is an 18 unit line sample, a gap of 6, the label, and 16 before the next entry.
        const double w = 24 + TextWidth(cr, c.label) + 16;
        // An entry at the start of a row stays there even when it is too wide, since wrapping it
        // would only leave an empty row.
        if (x > left && x + w > right) {
          x = left;
          y += kFontSize + 6;
        }
        if (draw) {
          SetColour(cr, CurveColour(c.colour));
          cairo_set_line_width(cr, 2.5);
          cairo_move_to(cr, x, y - 4);
          cairo_line_to(cr, x + 18, y - 4);
          cairo_stroke(cr);
          SetColour(cr, kText);
          Text(cr, x + 24, y, c.label);
        }
        x += w;
      }
  // One row gives 12 + 6 = 18, and each further row adds 18. A figure without curves still takes
  // the height of one row.
  return y - top + 6;
}

void DrawCurve(cairo_t* cr, const Figure& f, const Curve& c, const Axis& xa, const Axis& ya,
               uint32_t columns, double x0, double x1) {
  // The shorter of the two lengths is passed, so neither vector is read past its end.
  const Points pts =
      Decimate(f.x.data(), c.y.data(), std::min(f.x.size(), c.y.size()), x0, x1, columns, f.logX);
  SetColour(cr, CurveColour(c.colour));
  cairo_set_line_width(cr, kLineWidth);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  bool pen = false;
  double lastY = 0;
  for (size_t i = 0; i < pts.x.size(); ++i) {
    const double px = xa.Map(pts.x[i]), py = ya.Map(pts.y[i]);
    // A point that cannot be mapped lifts the pen, so the next good point starts a new piece
    // instead of being joined across the gap.
    if (std::isnan(px) || std::isnan(py)) {
      pen = false;
      continue;
    }
    if (!pen) {
      cairo_move_to(cr, px, py);
      // A lone point is drawn as a dot.
      const bool alone = i + 1 >= pts.x.size() || std::isnan(xa.Map(pts.x[i + 1])) ||
                         std::isnan(ya.Map(pts.y[i + 1]));
      if (alone) cairo_line_to(cr, px + 0.01, py);
    } else {
      // Runs level at the old value up to the new x, and the line after it makes the jump. lastY
      // is valid here because the pen is down only after a drawn point.
      if (c.steps) cairo_line_to(cr, px, lastY);
      cairo_line_to(cr, px, py);
    }
    pen = true;
    lastY = py;
  }
  // The cap applies when the path is stroked, so setting it after the path is built is enough. The
  // round cap is what makes a dot of the 0.01 long line of a lone point.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_stroke(cr);
}

// The labels of a digital trace: each run of one value named in its middle, above
// the line (below it at the top of the panel), where the run is wide enough.
void SegmentLabels(cairo_t* cr, const Figure& f, const Curve& c, const Axis& xa, const Axis& ya,
                   const Box& box) {
  const size_t n = std::min({f.x.size(), c.y.size(), c.codes.size()});
  // Set before TextWidth is called, so that the fit is judged at the size drawn.
  cairo_set_font_size(cr, kFontSize - 1);
  SetColour(cr, kText);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    // NaN never equals itself, so the second test is needed to keep neighbouring NaN codes in one
    // run, which then gets no label.
    while (j < n &&
           (c.codes[j] == c.codes[i] || (std::isnan(c.codes[j]) && std::isnan(c.codes[i]))))
      ++j;
    const double code = c.codes[i];
    // The order of arguments matters: when the start maps to NaN, as x = 0 does on a logarithmic
    // axis, std::max returns its first argument and the run begins at the left edge.
    const double x0 = std::max(box.left, xa.Map(f.x[i]));
    const double x1 = std::min(box.right, j < n ? xa.Map(f.x[j]) : box.right);
    const double py = ya.Map(c.y[i]);
    if (std::isfinite(code) && std::isfinite(x0) && std::isfinite(x1) && std::isfinite(py)) {
      const auto v = static_cast<int64_t>(code);
      std::string text;
      if (auto it = c.names.find(v); it != c.names.end()) text = it->second;
      else if (c.letters && v >= 32 && v < 127) text = std::string(1, static_cast<char>(v));
      else text = std::to_string(v);
      // Asks for 3 units of room on either side of the text.
      if (x1 - x0 > TextWidth(cr, text) + 6) {
        const double y = py - 14 < box.top ? py + kFontSize : py - 3;
        Text(cr, (x0 + x1) / 2, y, text, 0.5);
      }
    }
    i = j;
  }
  cairo_set_font_size(cr, kFontSize);
}

void DrawFigure(cairo_t* cr, const Figure& f) {
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  // One panel with a right axis widens the margin for all of them, so that the shared x axis keeps
  // the same length in each panel.
  bool right = false;
  for (const Panel& p : f.panels) right = right || p.axes.size() > 1;
  const double W = f.width, H = f.height;
  const double left = 72, rightEdge = W - (right ? 72 : 18), bottom = H - 44;
  double top = 8;
  if (!f.title.empty()) {
    SetColour(cr, kText);
    cairo_set_font_size(cr, kFontSize + 2);
    Text(cr, (left + rightEdge) / 2, top + 14, f.title, 0.5);
    cairo_set_font_size(cr, kFontSize);
    top += 24;
  }
  // The legend is drawn as it is measured, and the height it returns decides where the first panel
  // starts.
  top += Legend(cr, f, left, top, rightEdge, true) + 4;

  double x0 = 0, x1 = 1;
  {
    // Without a usable x value ends stays empty and ShownRange supplies its default range. There
    // is no padding, so the data reach the frame on both sides.
    std::vector<double> ends;
    double lo, hi;
    if (FiniteRange(f.x.data(), f.x.size(), f.logX, lo, hi)) ends = {lo, hi};
    ShownRange(ends, f.logX, false, x0, x1);
  }
  const Axis xa{f.logX, x0, x1, left, rightEdge};
  // About one tick per 90 units: a plot area 710 wide asks for 7.
  const std::vector<Tick> xTicks =
      TicksOf(xa, std::max(2, static_cast<int>((rightEdge - left) / 90)));
  const uint32_t columns = static_cast<uint32_t>(std::max(1.0, rightEdge - left));

  // Digital strips a quarter as high as the other panels.
  const size_t n = std::max<size_t>(1, f.panels.size());
  double weights = 0;
  for (const Panel& p : f.panels) weights += p.strip ? 0.25 : 1;
  // With top 30, bottom 456, one normal panel and one strip, unit is (456 - 30 - 14) / 1.25 =
  // 329.6 and the strip is 82.4 high. The floor of 1 keeps a lone strip at a quarter of the space
  // and avoids dividing by zero without panels.
  const double gap = 14,
               unit = (bottom - top - gap * static_cast<double>(n - 1)) / std::max(weights, 1.0);
  double panelTop = top;
  for (size_t k = 0; k < f.panels.size(); ++k) {
    const Panel& p = f.panels[k];
    const double height = unit * (p.strip ? 0.25 : 1);
    const Box box{left, panelTop, rightEdge, panelTop + height};
    panelTop += height + gap;
    std::vector<Axis> yas;
    for (const YAxis& a : p.axes) {
      std::vector<double> shown;
      for (const Curve& c : a.curves) {
        // The same arguments as in DrawCurve, so the y range is fitted to the very points that are
        // drawn.
        const Points pts = Decimate(f.x.data(), c.y.data(), std::min(f.x.size(), c.y.size()), x0,
                                    x1, columns, f.logX);
        shown.insert(shown.end(), pts.y.begin(), pts.y.end());
      }
      double lo, hi;
      ShownRange(shown, f.logY, true, lo, hi);
      // Bottom comes before top, so that larger values lie higher in the picture. There is one
      // entry per axis of the panel, which lets yas and p.axes share an index below.
      yas.push_back({f.logY, lo, hi, box.bottom, box.top});
    }
    // Grid, then the curves (cut a little outside the frame, so that a line along
    // it is drawn whole), then the frame and the labels.
    cairo_set_line_width(cr, 1);
    SetColour(cr, kGrid);
    for (const Tick& t : xTicks) {
      // The half puts a line of width 1 on a single pixel column; on a whole coordinate it would
      // be smeared over two.
      const double px = std::round(xa.Map(t.value)) + 0.5;
      cairo_move_to(cr, px, box.top);
      cairo_line_to(cr, px, box.bottom);
    }
    const int yTarget = p.strip ? 1 : std::max(2, static_cast<int>(height / 45));
    // Only the left axis gives grid lines; the ticks of a right axis show as labels alone.
    if (!yas.empty())
      for (const Tick& t : TicksOf(yas[0], yTarget)) {
        const double py = std::round(yas[0].Map(t.value)) + 0.5;
        cairo_move_to(cr, box.left, py);
        cairo_line_to(cr, box.right, py);
      }
    cairo_stroke(cr);
    // The matching restore lifts the clip again and also brings back the line cap, join and width
    // that DrawCurve changes, before the frame is drawn.
    cairo_save(cr);
    const double m = kLineWidth + 1;
    cairo_rectangle(cr, box.left - m, box.top - m, box.right - box.left + 2 * m,
                    box.bottom - box.top + 2 * m);
    cairo_clip(cr);
    for (size_t a = 0; a < p.axes.size(); ++a)
      for (const Curve& c : p.axes[a].curves) {
        DrawCurve(cr, f, c, xa, yas[a], columns, x0, x1);
        if (!c.codes.empty()) SegmentLabels(cr, f, c, xa, yas[a], box);
      }
    cairo_restore(cr);
    SetColour(cr, kFrame);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, box.left + 0.5, box.top + 0.5, box.right - box.left - 1,
                    box.bottom - box.top - 1);
    cairo_stroke(cr);
    SetColour(cr, kText);
    for (size_t a = 0; a < yas.size() && a < 2; ++a) {
      for (const Tick& t : TicksOf(yas[a], yTarget)) {
        // Labels use the unrounded position; adding 4 to the baseline centres the digits roughly
        // on the tick.
        const double py = yas[a].Map(t.value);
        if (a == 0) Text(cr, box.left - 6, py + 4, t.text, 1);
        else Text(cr, box.right + 6, py + 4, t.text, 0);
      }
      const double mid = (box.top + box.bottom) / 2;
      TextUp(cr, a == 0 ? 14 : W - 8, mid, p.axes[a].label);
    }
    // The x labels go under the last panel only, into the margin of 44 kept below it.
    if (k + 1 == f.panels.size()) {
      for (const Tick& t : xTicks) Text(cr, xa.Map(t.value), box.bottom + 16, t.text, 0.5);
      Text(cr, (left + rightEdge) / 2, H - 8, f.xLabel, 0.5);
    }
  }
}

std::string Lower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which a plain char can hold for bytes outside ASCII.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Colour CurveColour(size_t i) {
  // The same ten colours as the pages of kvb view.
  static constexpr Colour kPalette[10] = {
      {0.122, 0.467, 0.706}, {1.000, 0.498, 0.055}, {0.173, 0.627, 0.173}, {0.839, 0.153, 0.157},
      {0.580, 0.404, 0.741}, {0.549, 0.337, 0.294}, {0.890, 0.467, 0.761}, {0.498, 0.498, 0.498},
      {0.737, 0.741, 0.133}, {0.090, 0.745, 0.812}};
  return kPalette[i % 10];
}

std::optional<FileFormat> FormatOfName(const std::string& path) {
  const size_t dot = path.rfind('.');
  // A slash after the last dot means that the dot belongs to a directory, as in "out.d/plot", and
  // the file has no extension.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::nullopt;
  const std::string ext = Lower(path.substr(dot + 1));
  if (ext == "png") return FileFormat::kPng;
  if (ext == "svg") return FileFormat::kSvg;
  if (ext == "pdf") return FileFormat::kPdf;
  return std::nullopt;
}

namespace {

// Where cairo's stream writers put the bytes: a file descriptor, with the reason of
// a failed write.
struct Sink {
  int fd;
  int error = 0;
};

cairo_status_t WriteToSink(void* closure, const unsigned char* data, unsigned int length) {
  Sink& sink = *static_cast<Sink*>(closure);
  // write may take only part of the data, so the loop goes on with the rest. A result of 0 is
  // reported as EIO, as it sets no errno and retrying could loop forever.
  while (length > 0) {
    const ssize_t n = ::write(sink.fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink.error = n < 0 ? errno : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    data += n;
    length -= static_cast<unsigned int>(n);
  }
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

bool RenderFile(const Figure& figure, int fd, FileFormat format, std::string& error) {
  // Declared before the surface, so that it outlives it: the stream surfaces keep a pointer to it
  // and may write until they are finished.
  Sink sink{fd};
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(nullptr,
                                                                             cairo_surface_destroy);
  switch (format) {
    case FileFormat::kPng:
      surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, figure.width, figure.height));
      break;
    case FileFormat::kSvg:
      surface.reset(
          cairo_svg_surface_create_for_stream(WriteToSink, &sink, figure.width, figure.height));
      break;
    case FileFormat::kPdf:
      surface.reset(
          cairo_pdf_surface_create_for_stream(WriteToSink, &sink, figure.width, figure.height));
      break;
  }
  // cairo hands back a surface in an error state rather than null, so the status is what tells
  // whether creation worked.
  cairo_status_t status = cairo_surface_status(surface.get());
  if (status == CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(surface.get());
    DrawFigure(cr, figure);
    status = cairo_status(cr);
    cairo_destroy(cr);
  }
  if (status == CAIRO_STATUS_SUCCESS) {
    if (format == FileFormat::kPng)
      status = cairo_surface_write_to_png_stream(surface.get(), WriteToSink, &sink);
    // Finishing makes the SVG and PDF surfaces write what they still hold, so write errors can
    // appear only now. A PNG has to be written before this, while the image can still be read. An
    // earlier error is kept.
    cairo_surface_finish(surface.get());
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
  }
  // cairo's static data may be reset only once its objects are gone, so the surface goes first;
  // fontconfig is shut down after cairo has let go of its fonts.
  surface.reset();
  // The font caches of cairo and fontconfig live until the process ends; kvb draws
  // one picture, so they are given back here (leak checkers then see none).
  cairo_debug_reset_static_data();
  FcFini();
  if (status != CAIRO_STATUS_SUCCESS) {
    // cairo knows only that a write failed; the errno kept in the sink gives the actual reason.
    error = sink.error ? std::strerror(sink.error) : cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace kovard::kvb
