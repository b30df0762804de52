// kvb plot: channels over the base channel of their analysis, as a PNG, SVG or PDF
// file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/export_output.h"
#include "tools/kvb/numbers.h"
#include "tools/kvb/plot_cairo.h"
#include "tools/kvb/select.h"
#include "tools/kvb/text.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {
namespace {

// Picture sizes that the command accepts, in pixels.
constexpr int64_t kMinWidth = 160, kMinHeight = 120, kMaxSide = 4096;
// Values (doubles) that all channels of one plot may expand to.
constexpr uint64_t kMaxValues = uint64_t{1} << 27;

std::string WithUnit(const ChannelNode& c) {
  const std::string name = FromFile(c.name), unit = FromFile(c.unit);
  return unit.empty() ? name : name + " [" + unit + "]";
}

// A whole-number option between lo and hi.
bool SizeOption(const Args& args, const char* name, int64_t lo, int64_t hi, int& out,
                std::string& error) {
  const auto word = args.Get(name);
  // A missing option is no error: out keeps the value that the caller put there.
  if (!word) return true;
  const std::optional<int64_t> v = ParseInteger(*word);
  if (!v || *v < lo || *v > hi) {
    error = std::string("--") + name + " needs a number of pixels from " + std::to_string(lo) +
            " to " + std::to_string(hi) + ", not '" + *word + "'";
    return false;
  }
  out = static_cast<int>(*v);
  return true;
}

// Characters that all name logic levels are drawn at their level (0 L low, 1 H high,
// X Z U W - between), as kvb view draws them; others stay at their codes.
void LogicLevels(std::vector<double>& codes) {
  auto level = [](double c) {
    switch (static_cast<int>(c)) {
      case '0':
      case 'L':
      case 'l': return 0.0;
      case '1':
      case 'H':
      case 'h': return 1.0;
      case 'X':
      case 'x':
      case 'Z':
      case 'z':
      case 'U':
      case 'u':
      case 'W':
      case 'w':
      case '-': return 0.5;
      default: return -1.0;
    }
  };
  for (const double c : codes)
    if (std::isfinite(c) && level(c) < 0) return;
  for (double& c : codes)
    if (std::isfinite(c)) c = level(c);
}

Curve LineOf(std::string label, size_t colour, std::vector<double> y, bool steps) {
  Curve c;
  c.label = std::move(label);
  c.colour = colour;
  c.y = std::move(y);
  c.steps = steps;
  return c;
}

// y (given at x, which rises) at the points of grid, linearly between its points;
// not a number outside the range of x.
Numbers OnGrid(const std::vector<double>& x, const Numbers& y, const std::vector<double>& grid) {
  if (x == grid) return y;
  Numbers out;
  out.complex = y.complex;
  out.re.assign(grid.size(), std::numeric_limits<double>::quiet_NaN());
  if (y.complex) out.im.assign(grid.size(), std::numeric_limits<double>::quiet_NaN());
  size_t j = 0;
  for (size_t k = 0; k < grid.size(); ++k) {
    const double g = grid[k];
    while (j + 1 < x.size() && x[j + 1] < g) ++j;
    if (!x.empty() && x.back() == g) {
      out.re[k] = y.re.back();
      if (y.complex) out.im[k] = y.im.back();
      continue;
    }
    if (j + 1 >= x.size() || !(x[j] <= g && g <= x[j + 1])) continue;
    const double w = x[j + 1] > x[j] ? (g - x[j]) / (x[j + 1] - x[j]) : 0.0;
    out.re[k] = y.re[j] + w * (y.re[j + 1] - y.re[j]);
    if (y.complex) out.im[k] = y.im[j] + w * (y.im[j + 1] - y.im[j]);
  }
  return out;
}

}  // namespace

int RunPlot(const Args& args) {
  std::string taskArg;
  std::vector<std::string> channelNames;
  if (args.positional.empty())
    return UsageError("plot", "plot needs FILE [TASK] CHANNEL... and -o OUT.png");
  if (std::string error; !TaskAndChannels(args, taskArg, channelNames, error))
    return UsageError("plot", error);
  const auto o = args.Get("o"), output = args.Get("output");
  if (o && output) return UsageError("plot", "give the output file once (-o or --output)");
  if (!o && !output) return UsageError("plot", "plot needs the output file: -o OUT.png");
  const std::string out = o ? *o : *output;
  if (out.empty()) return UsageError("plot", "the output file name is empty");
  RunSelector run;
  if (std::string error; !RunOption(args, false, run, error)) return UsageError("plot", error);
  Figure figure;
  std::string error;
  if (!SizeOption(args, "width", kMinWidth, kMaxSide, figure.width, error) ||
      !SizeOption(args, "height", kMinHeight, kMaxSide, figure.height, error))
    return UsageError("plot", error);
  // "-" is standard output, as PNG.
  const bool toStdout = out == "-";
  const std::optional<FileFormat> format = toStdout ? FileFormat::kPng : FormatOfName(out);
  if (toStdout && ::isatty(STDOUT_FILENO) == 1)
    return UsageError("plot", "standard output is a terminal; redirect it, or give -o OUT.png");
  if (!format) {
    const size_t dot = out.rfind('.');
    return UsageError(
        "plot", "kvb plot writes PNG, SVG and PDF files (OUT ending in .png, .svg or .pdf), not " +
                    (dot == std::string::npos || out.find('/', dot) != std::string::npos
                         ? std::string("a name without one")
                         : "'" + out.substr(dot) + "'"));
  }
  figure.logY = args.Get("logy").has_value();
  const std::string& path = args.positional[0];
  // One rule for every output file: an existing one is replaced only with --force,
  // and only by a whole picture.
  OutputFile picture;
  if (!picture.Begin(out, path, args.Get("force").has_value())) return 1;

  OpenedDb db(path, false);
  if (!db.get()) return 1;
  const Tree tree = ReadTree(*db.get(), false, nullptr);
  const TaskNode* task = FindTask(tree, taskArg, error);
  std::vector<const RunNode*> runs;
  if (!task || !FindRuns(*task, run, runs, error)) return Fail(error);

  // Every asked-for channel of every chosen run (one curve each), over the steps of
  // the first run: later runs are interpolated onto them.
  std::vector<const ChannelNode*> channels;
  std::vector<std::string> labels;
  std::vector<Numbers> ys;
  const AnalysisNode* a = nullptr;
  bool complex = false;
  uint64_t values = 0;
  for (const RunNode* r : runs) {
    const AnalysisNode* own = FindAnalysis(*task, *r, args.Get("analysis"), error);
    if (!own) return Fail(error);
    if (own->channels.empty())
      return Fail("the analysis '" + FromFile(own->name) + "' has no channels");
    if (a && own->type != a->type) return Fail("the runs hold analyses of different types");
    const uint32_t count = StepsOf(*db.get(), *own);
    values += count;
    std::vector<const ChannelNode*> mine;
    for (const std::string& name : channelNames) {
      const ChannelNode* c = FindChannel(*own, name, error);
      if (!c) return Fail(error);
      mine.push_back(c);
      values += uint64_t{count} * (c->dataType == kKVBTypeComplex ? 2 : 1);
    }
    if (values > kMaxValues) return Fail("the channels have too many samples to plot");
    Numbers x;
    if (!ReadNumbers(*db.get(), own->channels.front(), count, x, error)) return Fail(error);
    if (!a) {
      a = own;
      figure.x = x.re;
    }
    // With several runs each curve says which run it is, with the run's parameters.
    std::string which;
    if (run.Several()) {
      which = ", run " + RunText(r->number);
      for (size_t k = 0; k < r->parameters.size() && k < 2; ++k)
        which += (k ? ", " : " (") + FromFile(r->parameters[k].first) + "=" +
                 NumberText(r->parameters[k].second);
      if (!r->parameters.empty()) which += ")";
    }
    for (const ChannelNode* c : mine) {
      Numbers y;
      if (!ReadNumbers(*db.get(), *c, count, y, error)) return Fail(error);
      if (r != runs.front()) y = OnGrid(x.re, y, figure.x);
      complex = complex || y.complex;
      channels.push_back(c);
      labels.push_back(WithUnit(*c) + which);
      ys.push_back(std::move(y));
    }
  }
  if (!a) return Fail("nothing to plot");
  const size_t count = figure.x.size();

  figure.title = taskArg +
                 (runs.size() == 1 ? " - run " + RunText(runs.front()->number)
                                   : " - " + std::to_string(runs.size()) + " runs") +
                 " - " + (a->name.empty() ? AnalysisTypeText(a->type) : FromFile(a->name));
  const BaseLabel xLabel = BaseLabelOf(*task, *a);
  figure.xLabel = xLabel.unit.empty() ? xLabel.name : xLabel.name + " [" + xLabel.unit + "]";
  figure.logX = a->type == kKVBAnalysisAC;  // over frequency
  if (complex) {
    // Every channel as magnitude in dB and phase in degrees.
    YAxis magnitude{"magnitude [dB]", {}}, phase{"phase [\u00B0]", {}};
    for (size_t i = 0; i < channels.size(); ++i) {
      if (!ys[i].complex) ys[i].im.assign(count, 0.0);
      ys[i].complex = true;
      Numbers copy = ys[i];
      magnitude.curves.push_back(LineOf(labels[i], i, PartOf(std::move(copy), Part::kDb), false));
      phase.curves.push_back(
          LineOf(labels[i] + " phase", i, PartOf(std::move(ys[i]), Part::kPhase), false));
    }
    figure.panels = {Panel{{std::move(magnitude)}}, Panel{{std::move(phase)}}};
  } else {
    // One y axis per unit, in the order the channels name them: two to a panel
    // (left and right), more units in more panels.
    // Enumerations and characters in low strips of their own below, as kvb view shows them.
    std::vector<YAxis> axes;
    std::vector<Panel> strips;
    std::map<std::string, size_t> axisOf;
    for (size_t i = 0; i < channels.size(); ++i) {
      if (channels[i]->dataType == kKVBTypeEnum || channels[i]->dataType == kKVBTypeChar) {
        Curve curve = LineOf(labels[i], i, ys[i].re, true);
        curve.codes = std::move(ys[i].re);
        curve.letters = channels[i]->dataType == kKVBTypeChar;
        if (channels[i]->dataType == kKVBTypeChar) LogicLevels(curve.y);
        if (const auto& d = channels[i]->description; d && channels[i]->dataType == kKVBTypeEnum)
          for (int32_t k = 0; k < d->GetEnumMeaningCount(); ++k)
            curve.names.emplace(d->GetEnumMeaningAt(k)->GetValue(),
                                FromFile(d->GetEnumMeaningAt(k)->GetMeaningString()));
        Panel strip{{YAxis{FromFile(channels[i]->name), {}}}, true};
        strip.axes[0].curves.push_back(std::move(curve));
        strips.push_back(std::move(strip));
        continue;
      }
      const std::string unit = FromFile(channels[i]->unit);
      auto [it, added] = axisOf.emplace(unit, axes.size());
      if (added) axes.push_back({unit.empty() ? "" : "[" + unit + "]", {}});
      // Integers hold their value until the next step.
      const bool steps = channels[i]->dataType == kKVBTypeInteger;
      axes[it->second].curves.push_back(LineOf(labels[i], i, std::move(ys[i].re), steps));
    }
    for (size_t k = 0; k < axes.size(); k += 2) {
      Panel p;
      for (size_t j = k; j < std::min(axes.size(), k + 2); ++j)
        p.axes.push_back(std::move(axes[j]));
      figure.panels.push_back(std::move(p));
    }
    for (Panel& p : strips) figure.panels.push_back(std::move(p));
  }
  const int fd = toStdout ? STDOUT_FILENO
                          : ::open(picture.TempPathToCreate().c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(out + ": cannot be written (" + std::strerror(errno) + ")");
  bool drawn = RenderFile(figure, fd, *format, error);
  if (!toStdout && ::close(fd) != 0 && drawn) {
    drawn = false;
    error = std::strerror(errno);
  }
  if (!drawn) return Fail((toStdout ? std::string("standard output") : out) + ": " + error);
  return toStdout || picture.Commit() ? 0 : 1;
}

}  // namespace kovard::kvb
