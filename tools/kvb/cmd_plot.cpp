// kvb plot: channels over the base channel of their analysis, as a PNG file.
#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/plot_png.h"
#include "tools/kvb/plot_render.h"
#include "tools/kvb/samples.h"
#include "tools/kvb/select.h"
#include "tools/kvb/text.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {
namespace {

// Picture sizes that the command accepts, in pixels.
constexpr int64_t kMinWidth = 160, kMinHeight = 120, kMaxSide = 4096;
// Values (doubles) that all channels of one plot may expand to.
constexpr uint64_t kMaxValues = uint64_t{1} << 27;

// The samples of one channel as numbers: re, and im for complex channels.
struct Numbers {
  // re has one value per step for every channel. im stays empty unless complex is set, so test
  // complex before indexing it.
  std::vector<double> re, im;
  bool complex = false;
};

// Words the refusal in ReadNumbers for types that NumberSize gives no size.
std::string DataTypeText(const ChannelNode& c) {
  switch (c.dataType) {
    case 0: return "free data";
    case 4: return "arrays";
    case 8: return "records";
    default: return "values of data type " + std::to_string(c.dataType);
  }
}

// The bytes of one sample of the plain numeric data types; 0 for the others.
size_t NumberSize(int32_t dataType) {
  switch (dataType) {
    case 1: return 8;
    case 2: return 16;
    case 5:
    case 6: return 4;
    case 7: return 1;
    default: return 0;
  }
}

// Checks the data type and the stored entry size first, then reads all count samples into one byte
// block and spreads them into out.re and out.im. On failure error names the channel.
bool ReadNumbers(CKVBase& db, const ChannelNode& c, uint32_t count, Numbers& out,
                 std::string& error) {
  const std::string name = FromFile(c.name);
  const size_t size = NumberSize(c.dataType);
  if (size == 0) {
    error = "channel '" + name + "' holds " + DataTypeText(c) +
            ", not numbers; kvb plot draws real, complex, integer, enumeration and character "
            "channels (kvb cat --index prints the parts of arrays and records)";
    return false;
  }
  CKVBStreamDataSet* set = db.OpenStreamDataSet(c.table.c_str(), c.dataType, c.valueSize, 0);
  if (!set) {
    error = "data set of channel '" + name + "' is missing";
    return false;
  }
  // An entry is 4 bytes longer than its sample: a real channel must give 12 - 4 = 8, a complex one
  // 20 - 4 = 16. The block below is sized from the data type, so longer samples in the table would
  // not fit it.
  if (set->GetSizeOfEntry() - 4 != static_cast<int32_t>(size)) {
    error = "the samples of channel '" + name + "' do not have the size of their data type";
    return false;
  }
  out.complex = c.dataType == 2;
  // Steps that an older table does not name read as NaN and break the line.
  std::vector<unsigned char> block(size * count);
  const bool read = ReadDenseSamples(db, set, count, block.data());
  // Closed before the result is tested, so the data set is released whether or not the read
  // worked.
  set->Close();
  if (!read) {
    error = "samples of channel '" + name + "' cannot be read";
    return false;
  }
  out.re.resize(count);
  if (out.complex) out.im.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* p = block.data() + i * size;
    switch (c.dataType) {
      case 1: std::memcpy(&out.re[i], p, 8); break;
      case 2:
        std::memcpy(&out.re[i], p, 8);
        std::memcpy(&out.im[i], p + 8, 8);
        break;
      // Read as an unsigned byte, so characters plot as 0 to 255.
      case 7: out.re[i] = *p; break;
      // Types 5 and 6 are 4-byte integers, and a double holds each such value exactly.
      default: {
        int32_t v = 0;
        std::memcpy(&v, p, 4);
        out.re[i] = v;
        break;
      }
    }
  }
  return true;
}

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

// Compares device and inode instead of the names, so another spelling of the path, a symbolic link
// or a hard link is recognised too. An output that does not exist yet fails stat and counts as
// different.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

int RunPlot(const Args& args) {
  if (args.positional.size() < 3)
    return UsageError("plot", "plot needs FILE TASK CHANNEL... and -o OUT.png");
  const auto o = args.Get("o"), output = args.Get("output");
  if (o && output) return UsageError("plot", "give the output file once (-o or --output)");
  if (!o && !output) return UsageError("plot", "plot needs the output file: -o OUT.png");
  // Exactly one of the two spellings is set once the checks above have passed.
  const std::string out = o ? *o : *output;
  if (out.empty()) return UsageError("plot", "the output file name is empty");
  std::optional<int64_t> run;
  if (std::string error; !RunOption(args, run, error)) return UsageError("plot", error);
  Figure figure;
  std::string error;
  if (!SizeOption(args, "width", kMinWidth, kMaxSide, figure.width, error) ||
      !SizeOption(args, "height", kMinHeight, kMaxSide, figure.height, error))
    return UsageError("plot", error);
  const std::string& path = args.positional[0];
  // Must come before WritePng, which would otherwise write the picture over the database.
  if (SameFile(path, out)) return Fail("the output file " + out + " is the database itself");

  OpenedDb db(path, false);
  if (!db.get()) return 1;
  const Tree tree = ReadTree(*db.get(), false, nullptr);
  const std::string& taskArg = args.positional[1];
  Chosen chosen;
  if (!ChooseAnalysis(tree, taskArg, run, args.Get("analysis"), chosen, error)) return Fail(error);
  const RunNode* r = chosen.run;
  const AnalysisNode* a = chosen.analysis;
  std::vector<const ChannelNode*> channels;
  for (size_t i = 2; i < args.positional.size(); ++i) {
    const ChannelNode* c = FindChannelNamed(*a, args.positional[i]);
    if (!c) return Fail("no channel '" + args.positional[i] + "' in analysis " + FromFile(a->name));
    channels.push_back(c);
  }

  // At least one channel name is required and each had to be found in this analysis, so its
  // channel list is not empty here.
  const ChannelNode& base = a->channels.front();
  const uint32_t count = StepsOf(*db.get(), *a);
  // Counts the doubles before any are read: the base once, real channels once and complex ones
  // twice. With 1000 steps, one real and one complex channel need 1000 + 1000 + 2000 = 4000. The
  // limit of 2^27 doubles is 1 GiB.
  uint64_t values = count;
  for (const ChannelNode* c : channels) values += uint64_t{count} * (c->dataType == 2 ? 2 : 1);
  if (values > kMaxValues) return Fail("the channels have too many samples to plot");

  Numbers x;
  if (!ReadNumbers(*db.get(), base, count, x, error)) return Fail(error);
  std::vector<Numbers> ys(channels.size());
  bool complex = false;
  for (size_t i = 0; i < channels.size(); ++i) {
    if (!ReadNumbers(*db.get(), *channels[i], count, ys[i], error)) return Fail(error);
    // One complex channel is enough to switch the whole figure to magnitude and phase.
    complex = complex || ys[i].complex;
  }

  figure.title = taskArg + " - run " + std::to_string(r->number) + " - " +
                 (a->name.empty() ? AnalysisTypeText(a->type) : FromFile(a->name));
  figure.xLabel = WithUnit(base);
  figure.logX = a->type == 3;  // AC: over frequency
  // Only the real part of the base channel becomes the x axis.
  figure.x = std::move(x.re);
  if (complex) {
    // Every channel as magnitude in dB and phase in degrees.
    Panel magnitude{"magnitude [dB]", {}}, phase{"phase [\u00B0]", {}};
    for (size_t i = 0; i < channels.size(); ++i) {
      Curve m{CurveColour(i), std::vector<double>(count)}, p{CurveColour(i), std::vector<double>(count)};
      for (size_t k = 0; k < count; ++k) {
        // A real channel drawn beside a complex one gets an imaginary part of 0, so its phase is 0
        // or 180 degrees. The value -10 gives 20 dB and 180 degrees.
        const std::complex<double> z(ys[i].re[k], ys[i].complex ? ys[i].im[k] : 0.0);
        m.y[k] = 20 * std::log10(std::abs(z));  // -inf for 0: a break
        p.y[k] = std::arg(z) * 180 / std::numbers::pi;
      }
      magnitude.curves.push_back(std::move(m));
      phase.curves.push_back(std::move(p));
    }
    figure.panels = {std::move(magnitude), std::move(phase)};
  } else {
    Panel panel;
    // One unit shared by every channel labels the axis.
    const std::string unit = FromFile(channels.front()->unit);
    // An empty first unit rules out the label from the start. Channels in V and V label the axis
    // "[V]"; V and A leave it without a label, and the legend still shows each unit.
    bool sameUnit = !unit.empty();
    for (size_t i = 0; i < channels.size(); ++i) {
      sameUnit = sameUnit && FromFile(channels[i]->unit) == unit;
      // Moves the samples out of ys, so ys[i].re must not be used after this loop.
      panel.curves.push_back({CurveColour(i), std::move(ys[i].re)});
    }
    if (sameUnit) panel.yLabel = "[" + unit + "]";
    figure.panels = {std::move(panel)};
  }
  // The curves above took their colours from the same index, so the legend must keep the order of
  // channels.
  for (size_t i = 0; i < channels.size(); ++i) figure.legend.emplace_back(WithUnit(*channels[i]), CurveColour(i));

  const Canvas picture = Render(figure);
  if (!WritePng(out, picture, error)) return Fail(error);
  return 0;
}

}  // namespace kovard::kvb
