// kvb cat: the samples of one channel beside the base channel of its analysis.
#include <cstdio>
#include <cstring>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/composite.h"
#include "tools/kvb/text.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {
namespace {

// Largest dense block that one channel may expand to.
constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 30;

// One channel's samples, read as a dense block and formatted a row at a time.
struct Column {
  std::vector<std::string> names;  // one per printed value (two for a complex one)
  bool bytes = false;              // hex bytes, not numbers
  std::vector<unsigned char> block;
  size_t stride = 0;               // bytes of one sample in block
  std::vector<Leaf> leaves;        // what one sample holds; none: printed as bytes

  void Row(uint32_t i, std::vector<std::string>& out) const;
};

std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t k = 0; k < n; ++k) {
    text += digits[p[k] >> 4];
    text += digits[p[k] & 15];
  }
  return text;
}

// The values of a channel with plain samples (real, integer, enumeration, char) or
// of the leaves of an array or record, below index when it is given.
bool Leaves(const ChannelNode& c, const std::string& name, const std::vector<uint32_t>& index,
            std::vector<Leaf>& leaves, std::string& error) {
  if (c.dataType == 4 || c.dataType == 8) {
    if (!c.description) {
      error = "channel '" + name + "' has no readable description of its samples";
      return false;
    }
    leaves = LeavesOf(*c.description, name, index);
    if (leaves.empty()) {
      error = "channel '" + name + "' has no element at --index";
      return false;
    }
    return true;
  }
  if (!index.empty()) {
    error = "channel '" + name + "' is not an array or record; --index does not apply";
    return false;
  }
  switch (c.dataType) {
    case 1: leaves = {{name, eQXReal, 0, {}}}; break;
    case 2: leaves = {{name, eQXComplex, 0, {}}}; break;
    case 5:
    case 6: leaves = {{name, eQXInteger, 0, {}}}; break;
    case 7: leaves = {{name, eQXChar, 0, {}}}; break;
    default: leaves.clear(); break;  // printed as bytes
  }
  return true;
}

bool ReadColumn(CKVBase& db, const ChannelNode& c, uint32_t count,
                const std::vector<uint32_t>& index, Column& out, std::string& error) {
  const std::string name = FromFile(c.name);
  std::vector<Leaf> leaves;
  if (!Leaves(c, name, index, leaves, error)) return false;
  CKVBStreamDataSet* set = db.OpenStreamDataSet(c.table.c_str(), c.dataType, c.valueSize, 0);
  if (!set) {
    error = "data set of channel '" + name + "' is missing";
    return false;
  }
  const int32_t size = set->GetSizeOfEntry() - 4;
  if (size <= 0) {
    error = "channel '" + name + "' has data type " + std::to_string(c.dataType) +
            ", which holds no samples";
    return false;
  }
  const uint64_t bytes = uint64_t{count} * static_cast<uint64_t>(size);
  if (bytes > kMaxBlockBytes) {
    error = "channel '" + name + "' is too large to print";
    return false;
  }
  out.block.resize(static_cast<size_t>(bytes));
  if (count != 0 && !db.ReadDataSetBlock(out.block.data(), set, 1, count)) {
    error = "samples of channel '" + name + "' cannot be read";
    return false;
  }
  out.stride = static_cast<size_t>(size);
  for (const Leaf& leaf : leaves) {
    const CQXChannel probe(leaf.type);
    if (leaf.offset + static_cast<uint64_t>(probe.GetDataSize()) > out.stride) {
      error = "the description of channel '" + name + "' does not fit its samples";
      return false;
    }
  }
  if (leaves.empty()) {
    out.names = {name};
    out.bytes = true;
  }
  for (const Leaf& leaf : leaves) {
    if (leaf.type == eQXComplex) {
      out.names.push_back(leaf.name + ".re");
      out.names.push_back(leaf.name + ".im");
    } else {
      out.names.push_back(leaf.name);
    }
  }
  out.leaves = std::move(leaves);
  return true;
}

void Column::Row(uint32_t i, std::vector<std::string>& out) const {
  const unsigned char* p = block.data() + i * stride;
  if (leaves.empty()) out.push_back(Hex(p, stride));
  for (const Leaf& leaf : leaves) {
    const unsigned char* v = p + leaf.offset;
    double d[2] = {0, 0};
    int32_t n = 0;
    switch (leaf.type) {
      case eQXReal:
        std::memcpy(d, v, 8);
        out.push_back(NumberText(d[0]));
        break;
      case eQXComplex:
        std::memcpy(d, v, 16);
        out.push_back(NumberText(d[0]));
        out.push_back(NumberText(d[1]));
        break;
      case eQXChar: out.push_back(std::to_string(static_cast<unsigned>(*v))); break;
      default:
        std::memcpy(&n, v, 4);
        out.push_back(std::to_string(n));
        break;
    }
  }
}

// "--index I,J,...": unsigned indices.
bool ParseIndex(const std::string& text, std::vector<uint32_t>& out) {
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

const TaskNode* FindTask(const Tree& tree, const std::string& name) {
  for (const TaskNode& t : tree.tasks)
    if (t.name == name) return &t;
  return nullptr;
}

const RunNode* FindRun(const TaskNode& t, const std::optional<int64_t>& number) {
  if (t.runs.empty()) return nullptr;
  if (t.type == 1 || !number) return &t.runs.front();
  for (const RunNode& r : t.runs)
    if (r.number == *number) return &r;
  return nullptr;
}

const AnalysisNode* FindAnalysis(const RunNode& r, const std::optional<std::string>& selector) {
  if (r.analyses.empty()) return nullptr;
  if (!selector) return &r.analyses.back();
  const std::optional<int64_t> code = ParseInteger(*selector);
  const std::string name = ToFile(*selector);
  for (const AnalysisNode& a : r.analyses) {
    if (code ? a.type == *code : a.name == name) return &a;
  }
  return nullptr;
}

void PrintCsv(const std::vector<Column>& columns, uint32_t count) {
  std::string line;
  for (const Column& c : columns)
    for (const std::string& n : c.names) line += (line.empty() ? "" : ",") + CsvField(n);
  std::printf("%s\n", line.c_str());
  std::vector<std::string> values;
  for (uint32_t i = 0; i < count; ++i) {
    line.clear();
    for (const Column& c : columns) {
      values.clear();
      c.Row(i, values);
      for (const std::string& v : values) line += (line.empty() ? "" : ",") + v;
    }
    std::printf("%s\n", line.c_str());
  }
}

void PrintJson(const std::vector<Column>& columns, uint32_t count) {
  std::printf("{\"columns\": [");
  bool first = true;
  for (const Column& c : columns)
    for (const std::string& n : c.names) {
      std::printf("%s%s", first ? "" : ", ", JsonString(n).c_str());
      first = false;
    }
  std::printf("], \"rows\": [");
  std::vector<std::string> values;
  for (uint32_t i = 0; i < count; ++i) {
    std::printf("%s\n  [", i ? "," : "");
    first = true;
    for (const Column& c : columns) {
      values.clear();
      c.Row(i, values);
      for (const std::string& v : values) {
        // Numbers that JSON cannot hold (inf, nan) and raw bytes are strings.
        const bool number = !c.bytes && v.find_first_of("in") == std::string::npos;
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
  if (const auto r = args.Get("run")) {
    run = ParseInteger(*r);
    if (!run || *run < INT32_MIN || *run > UINT32_MAX)
      return UsageError("cat", "--run needs a run number, not '" + *r + "'");
    if (*run > INT32_MAX) *run -= int64_t{1} << 32;  // run numbers are 32-bit
  }
  std::vector<uint32_t> index;
  if (const auto i = args.Get("index"); i && !ParseIndex(*i, index))
    return UsageError("cat", "--index needs indices I,J,..., not '" + *i + "'");
  OpenedDb db(args.positional[0], false);
  if (!db.get()) return 1;
  const Tree tree = ReadTree(*db.get(), false, nullptr);
  const std::string& taskArg = args.positional[1];
  const std::string& channelArg = args.positional[2];
  const TaskNode* task = FindTask(tree, ToFile(taskArg));
  if (!task) return Fail("no task '" + taskArg + "'");
  const RunNode* r = FindRun(*task, run);
  if (!r) {
    const auto number = args.Get("run");
    return Fail("task '" + taskArg + "' has " + (number ? "no run " + *number : "no runs"));
  }
  const AnalysisNode* a = FindAnalysis(*r, args.Get("analysis"));
  if (!a) return Fail("no such analysis in task '" + taskArg + "'");
  if (a->channels.empty()) return Fail("the analysis has no channels");
  const ChannelNode* channel = nullptr;
  for (const ChannelNode& c : a->channels)
    if (c.name == ToFile(channelArg)) {
      channel = &c;
      break;
    }
  if (!channel) return Fail("no channel '" + channelArg + "' in analysis " + FromFile(a->name));
  const ChannelNode& base = a->channels.front();
  CKVBStreamDataSet* baseSet =
      db.get()->OpenStreamDataSet(base.table.c_str(), base.dataType, base.valueSize, 0);
  const int32_t entries = baseSet ? baseSet->GetNumberOfEntries() : 0;
  const auto count = static_cast<uint32_t>(std::max(entries, 0));
  std::vector<Column> columns(channel == &base && index.empty() ? 1 : 2);
  std::string error;
  if (!ReadColumn(*db.get(), base, count, {}, columns[0], error)) return Fail(error);
  if (columns.size() == 2 && !ReadColumn(*db.get(), *channel, count, index, columns[1], error))
    return Fail(error);
  if (format == "csv")
    PrintCsv(columns, count);
  else
    PrintJson(columns, count);
  return 0;
}

}  // namespace kovard::kvb
