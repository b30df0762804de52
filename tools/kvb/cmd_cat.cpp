// kvb cat: the samples of one channel beside the base channel of its analysis.
#include <cstdio>

#include "kovard/kovard.h"
#include "tools/kvb/columns.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/select.h"
#include "tools/kvb/text.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {
namespace {

// Largest dense block that the printed channels may expand to together.
constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 30;

// "--index I,J,...": unsigned indices.
bool ParseIndex(const std::string& text, std::vector<uint32_t>& out) {
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // For the last item comma is npos, and the huge length makes substr take the rest. An empty
    // item, as in "1,,2" or "1,", yields no number and refuses the whole list.
    const std::optional<int64_t> v = ParseInteger(text.substr(start, comma - start));
    // The range is checked before the cast, which would otherwise wrap 4294967296 to 0.
    if (!v || *v < 0 || *v > UINT32_MAX) return false;
    out.push_back(static_cast<uint32_t>(*v));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

void PrintCsv(const std::vector<Column>& columns, uint32_t count) {
  std::printf("%s\n", CsvHeader(columns, false).c_str());
  std::string line;
  std::vector<std::string> values;
  for (uint32_t i = 0; i < count; ++i) {
    CsvRow(columns, i, line, values);
    std::printf("%s\n", line.c_str());
  }
}

void PrintJson(const std::vector<Column>& columns, uint32_t count) {
  std::printf("{\"columns\": [");
  bool first = true;
  // A column can have several names. They are written out flat in the order in which the rows
  // below list their values, so position ties a value to its name.
  for (const Column& c : columns)
    for (const std::string& n : c.names) {
      std::printf("%s%s", first ? "" : ", ", JsonString(n).c_str());
      first = false;
    }
  std::printf("], \"rows\": [");
  std::vector<std::string> values;
  for (uint32_t i = 0; i < count; ++i) {
    // The comma goes before every row but the first; with no rows the array closes as [].
    std::printf("%s\n  [", i ? "," : "");
    first = true;
    for (const Column& c : columns) {
      values.clear();
      c.Row(i, values);
      for (const std::string& v : values) {
        // Numbers that JSON cannot hold (inf, nan) and raw bytes are strings.
        const bool number = !c.Bytes() && v.find_first_of("in") == std::string::npos;
        // The search matches a single 'i' or 'n' anywhere in the text, so "-inf" and "nan" are
        // quoted while "1e-05" stays a number.
        std::printf("%s%s", first ? "" : ", ", number ? v.c_str() : JsonString(v).c_str());
        first = false;
      }
    }
    std::printf("]");
  }
  std::printf("%s]}\n", count ? "\n" : "");
}

}  // namespace

int RunCat(const Args& args) {
  if (args.positional.size() != 3) return UsageError("cat", "cat needs FILE TASK CHANNEL");
  const std::string format = args.Get("format").value_or("csv");
  if (format != "csv" && format != "json")
    return UsageError("cat", "--format must be csv or json, not '" + format + "'");
  std::optional<int64_t> run;
  if (std::string error; !RunOption(args, run, error)) return UsageError("cat", error);
  std::vector<uint32_t> index;
  // Options are checked before the file is opened, so a usage error does not depend on the file.
  if (const auto i = args.Get("index"); i && !ParseIndex(*i, index))
    return UsageError("cat", "--index needs indices I,J,..., not '" + *i + "'");
  OpenedDb db(args.positional[0], false);
  if (!db.get()) return 1;
  const Tree tree = ReadTree(*db.get(), false, nullptr);
  const std::string& channelArg = args.positional[2];
  Chosen chosen;
  std::string error;
  if (!ChooseAnalysis(tree, args.positional[1], run, args.Get("analysis"), chosen, error))
    return Fail(error);
  const AnalysisNode* a = chosen.analysis;
  // Points into tree, which has to stay alive until the columns are read.
  const ChannelNode* channel = FindChannelNamed(*a, channelArg);
  if (!channel) return Fail("no channel '" + channelArg + "' in analysis " + FromFile(a->name));
  // front() needs a channel to exist, which the successful search above has shown.
  const ChannelNode& base = a->channels.front();
  const uint32_t count = StepsOf(*db.get(), *a);
  // The base channel alone is printed once, not beside itself. With --index there are two columns
  // even then: the base channel as a whole and the chosen part.
  std::vector<Column> columns(channel == &base && index.empty() ? 1 : 2);
  // One variable for all columns, since the limit applies to their sum.
  uint64_t budget = kMaxBlockBytes;
  for (size_t k = 0; k < columns.size(); ++k) {
    const ChannelNode& c = k == 0 ? base : *channel;
    // The index goes to the second column only. Both are read with the same count, so row i is the
    // same step in each.
    if (!ReadColumn(*db.get(), c, count, k == 0 ? std::vector<uint32_t>{} : index, budget,
                    columns[k], error))
      return Fail("channel '" + FromFile(c.name) + "': " + error);
  }
  if (format == "csv")
    PrintCsv(columns, count);
  else
    PrintJson(columns, count);
  return 0;
}

}  // namespace kovard::kvb
