// kvb cat: the samples of channels beside the base channel of their analysis, of one
// run or, in long form with a run column, of several.
#include <cstdio>

#include "kovard/kovard.h"
#include "tools/kvb/columns.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/select.h"
#include "tools/kvb/text.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {
namespace {

// Largest dense block that the printed channels of one run may expand to together.
constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 30;

// "--index I,J,...": unsigned indices.
bool ParseIndex(const std::string& text, std::vector<uint32_t>& out) {
  // For "3,7" the first turn takes "3" and moves start to 2; the second finds no comma, and substr
  // cuts the oversized length down to the rest, "7". An empty piece, as in "1,,2" or after a last
  // comma, is no integer and fails the whole list.
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::optional<int64_t> v = ParseInteger(text.substr(start, comma - start));
    if (!v || *v < 0 || *v > UINT32_MAX) return false;
    out.push_back(static_cast<uint32_t>(*v));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The columns of one run: the base channel, then each asked-for channel.
struct RunColumns {
  std::string run;  // the run number as text; empty without a run column
  // The base channel comes first; one column may bring several names and values.
  std::vector<Column> columns;
  uint32_t count = 0;
};

// Also the measure by which RunCat decides whether two runs fit into one table.
std::vector<std::string> Header(const RunColumns& r) {
  std::vector<std::string> names;
  if (!r.run.empty()) names.push_back("run");
  for (const Column& c : r.columns) names.insert(names.end(), c.names.begin(), c.names.end());
  return names;
}

// Needs at least one run, as the header comes from the first; RunCat has checked that the others
// have the same one.
void PrintCsv(const std::vector<RunColumns>& runs) {
  std::string line;
  for (const std::string& n : Header(runs.front())) line += (line.empty() ? "" : ",") + CsvField(n);
  std::printf("%s\n", line.c_str());
  std::vector<std::string> values;
  for (const RunColumns& r : runs)
    for (uint32_t i = 0; i < r.count; ++i) {
      CsvRow(r.columns, i, line, values);
      std::printf("%s%s%s\n", r.run.c_str(), r.run.empty() ? "" : ",", line.c_str());
    }
}

void PrintJson(const std::vector<RunColumns>& runs) {
  std::printf("{\"columns\": [");
  bool first = true;
  for (const std::string& n : Header(runs.front())) {
    std::printf("%s%s", first ? "" : ", ", JsonString(n).c_str());
    first = false;
  }
  std::printf("], \"rows\": [");
  std::vector<std::string> values;
  bool any = false;
  for (const RunColumns& r : runs)
    for (uint32_t i = 0; i < r.count; ++i) {
      std::printf("%s\n  [", any ? "," : "");
      any = true;
      // With a run column the run number opens the row, so the first value already needs a comma
      // before it.
      first = r.run.empty();
      if (!first) std::printf("%s", r.run.c_str());
      for (const Column& c : r.columns) {
        values.clear();
        c.Row(i, values);
        for (size_t k = 0; k < values.size(); ++k) {
          // A finite decimal number contains neither 'i' nor 'n', so one search catches inf, -inf
          // and nan, while 1e-05 stays a number.
          const std::string& v = values[k];
          // Texts, raw bytes and numbers that JSON cannot hold (inf, nan) are strings.
          const bool number = !c.text[k] && v.find_first_of("in") == std::string::npos;
          std::printf("%s%s", first ? "" : ", ", number ? v.c_str() : JsonString(v).c_str());
          first = false;
        }
      }
      std::printf("]");
    }
  // Without rows the array closes on the same line, as "[]".
  std::printf("%s]}\n", any ? "\n" : "");
}

}  // namespace

// The arguments are checked before the file is opened, and nothing is printed until every chosen
// run has been read. A channel missing from the last run therefore leaves standard output empty
// instead of cutting a table short.
int RunCat(const Args& args) {
  std::string taskName, error;
  std::vector<std::string> channelNames;
  if (args.positional.empty()) return UsageError("cat", "cat needs FILE [TASK] CHANNEL...");
  if (!TaskAndChannels(args, taskName, channelNames, error)) return UsageError("cat", error);
  const std::string format = args.Get("format").value_or("csv");
  if (format != "csv" && format != "json")
    return UsageError("cat", "--format must be csv or json, not '" + format + "'");
  RunSelector runs;
  if (!RunOption(args, false, runs, error)) return UsageError("cat", error);
  std::vector<uint32_t> index;
  if (const auto i = args.Get("index"); i && !ParseIndex(*i, index))
    return UsageError("cat", "--index needs indices I,J,..., not '" + *i + "'");
  OpenedDb db(args.positional[0], false);
  if (!db.get()) return 1;
  const Tree tree = ReadTree(*db.get(), false, nullptr);
  const TaskNode* task = FindTask(tree, taskName, error);
  std::vector<const RunNode*> chosenRuns;
  if (!task || !FindRuns(*task, runs, chosenRuns, error)) return Fail(error);
  std::vector<RunColumns> out;
  for (const RunNode* run : chosenRuns) {
    const AnalysisNode* a = FindAnalysis(*task, *run, args.Get("analysis"), error);
    if (!a) return Fail(error);
    if (a->channels.empty())
      return Fail("the analysis '" + FromFile(a->name) + "' has no channels");
    // Taking the front is valid only after the check for an analysis without channels.
    std::vector<const ChannelNode*> channels{&a->channels.front()};
    // Asking for the base channel by name adds no second column, unless --index is given: the
    // first column ignores the indices, so the chosen elements need one of their own.
    for (const std::string& name : channelNames) {
      const ChannelNode* c = FindChannel(*a, name, error);
      if (!c) return Fail(error);
      // The base channel is printed once, first.
      if (c != channels.front() || !index.empty()) channels.push_back(c);
    }
    RunColumns r;
    if (runs.Several()) r.run = RunText(run->number);
    r.count = StepsOf(*db.get(), *a);
    r.columns.resize(channels.size());
    // Set anew for each run and passed to the read of each of its channels, which draw on it
    // together.
    uint64_t budget = kMaxBlockBytes;
    // Column 0 is read with an empty index list, so --index does not touch the base channel.
    for (size_t k = 0; k < channels.size(); ++k) {
      r.columns[k].raw = args.Get("raw").has_value();
      if (!ReadColumn(*db.get(), *channels[k], r.count, k == 0 ? std::vector<uint32_t>{} : index,
                      budget, r.columns[k], error))
        return Fail("channel '" + FromFile(channels[k]->name) + "': " + error);
    }
    // Labelled before the comparison below, so that a difference in the base label counts as a
    // difference in columns.
    LabelBase(BaseLabelOf(*task, *a), r.columns.front());
    // One header stands over the rows of all runs, so names and their order must match those of
    // the first run exactly.
    if (!out.empty() && Header(out.front()) != Header(r))
      return Fail("run " + r.run + " has other columns than run " + out.front().run +
                  "; choose runs of the same kind");
    out.push_back(std::move(r));
  }
  if (format == "csv") PrintCsv(out);
  else PrintJson(out);
  return 0;
}

}  // namespace kovard::kvb
