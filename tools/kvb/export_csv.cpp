// kvb export to CSV: one analysis, the base channel first, one row per step. The
// columns follow kvb cat: complex values take two columns (name.re, name.im),
// arrays and records one column per element (name[i], name.field), samples of no
// known structure one column of hex bytes. The header gives each column's unit in
// brackets.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/composite.h"
#include "tools/kvb/export.h"
#include "tools/kvb/export_output.h"
#include "tools/kvb/plot_select.h"
#include "tools/kvb/progress.h"
#include "tools/kvb/text.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {
namespace {

// Largest dense block that the channels of the analysis may expand to together.
constexpr uint64_t kMaxAnalysisBytes = uint64_t{2} << 30;

struct CsvColumn {
  std::vector<std::string> header;
  std::vector<Leaf> leaves;  // none: the samples are written as hex bytes
  std::vector<unsigned char> block;
  size_t stride = 0;

  void Row(uint32_t i, std::string& line) const;
};

void Hex(const unsigned char* p, size_t n, std::string& out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t k = 0; k < n; ++k) {
    out += digits[p[k] >> 4];
    out += digits[p[k] & 15];
  }
}

void CsvColumn::Row(uint32_t i, std::string& line) const {
  const unsigned char* p = block.data() + size_t{i} * stride;
  auto separate = [&line] {
    if (!line.empty()) line += ',';
  };
  if (leaves.empty()) {
    separate();
    Hex(p, stride, line);
  }
  for (const Leaf& leaf : leaves) {
    const unsigned char* v = p + leaf.offset;
    double d[2] = {0, 0};
    int32_t n = 0;
    separate();
    switch (leaf.type) {
      case eQXReal:
        std::memcpy(d, v, 8);
        line += NumberText(d[0]);
        break;
      case eQXComplex:
        std::memcpy(d, v, 16);
        line += NumberText(d[0]);
        line += ',';
        line += NumberText(d[1]);
        break;
      case eQXChar:
        line += std::to_string(static_cast<unsigned>(*v));
        break;
      default:
        std::memcpy(&n, v, 4);
        line += std::to_string(n);
        break;
    }
  }
}

// The leaves of one channel's samples; false (with the reason) for a channel whose
// samples cannot be laid out.
bool LeavesOfChannel(const ChannelNode& c, const std::string& name, std::vector<Leaf>& leaves,
                     std::string& error) {
  switch (c.dataType) {
    case 1:
      leaves = {{name, eQXReal, 0, {}}};
      return true;
    case 2:
      leaves = {{name, eQXComplex, 0, {}}};
      return true;
    case 5:
    case 6:
      leaves = {{name, eQXInteger, 0, {}}};
      return true;
    case 7:
      leaves = {{name, eQXChar, 0, {}}};
      return true;
    case 4:
    case 8:
      if (!c.description) {
        error = "the description of its samples cannot be read";
        return false;
      }
      leaves = LeavesOf(*c.description, name, {});
      if (leaves.empty()) {
        error = "its description holds no values";
        return false;
      }
      return true;
    default:
      leaves.clear();
      return true;  // bytes
  }
}

// Reads one channel's count samples; false (with the reason) when it cannot be read.
bool ReadCsvColumn(CKVBase& db, const ChannelNode& c, uint32_t count, uint64_t& budget,
                   CsvColumn& out, std::string& error) {
  const std::string name = FromFile(c.name);
  if (!LeavesOfChannel(c, name, out.leaves, error)) return false;
  CKVBStreamDataSet* set = db.OpenStreamDataSet(c.table.c_str(), c.dataType, c.valueSize, 0);
  if (!set) {
    error = "its sample table is missing";
    return false;
  }
  const int32_t entry = set->GetSizeOfEntry();
  if (entry <= 4) {
    set->Close();
    error = "data type " + std::to_string(c.dataType) + " holds no samples";
    return false;
  }
  out.stride = static_cast<size_t>(entry - 4);
  for (const Leaf& leaf : out.leaves) {
    if (leaf.offset + static_cast<uint64_t>(CQXChannel(leaf.type).GetDataSize()) > out.stride) {
      set->Close();
      error = "the description does not fit its samples";
      return false;
    }
  }
  const uint64_t bytes = uint64_t{count} * out.stride;
  if (bytes > budget) {
    set->Close();
    error = "the samples of the analysis are too large for one CSV file";
    return false;
  }
  budget -= bytes;
  out.block.resize(static_cast<size_t>(bytes));
  if (c.dataType == 1 && db.GetVersion() < 4) {
    // Tables of older files hold only the samples they name.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t i = 0; i < count; ++i) std::memcpy(out.block.data() + i * 8, &nan, 8);
  }
  const int ok = count == 0 || db.ReadDataSetBlock(out.block.data(), set, 3, count);
  set->Close();
  if (!ok) {
    error = "its samples cannot be read (damaged, or not starting at the first step)";
    return false;
  }
  const std::string unit = FromFile(c.unit);
  auto head = [&unit](const std::string& n) { return unit.empty() ? n : n + " [" + unit + "]"; };
  if (out.leaves.empty()) out.header.push_back(head(name));
  for (const Leaf& leaf : out.leaves) {
    if (leaf.type == eQXComplex) {
      out.header.push_back(head(leaf.name + ".re"));
      out.header.push_back(head(leaf.name + ".im"));
    } else {
      out.header.push_back(head(leaf.name));
    }
  }
  return true;
}

}  // namespace

int ExportCsv(const std::string& dbPath, const std::string& out, const CsvSelection& selection,
              const ExportOptions& options) {
  OpenedDb db(dbPath, false);
  if (!db.get()) return 1;
  const Tree tree = ReadTree(*db.get(), false, nullptr);
  std::string error;
  Chosen chosen;
  if (!ChooseAnalysis(tree, selection.task, selection.run, selection.analysis, chosen, error))
    return Fail(error);
  const AnalysisNode* a = chosen.analysis;
  if (a->channels.empty()) return Fail("the analysis has no channels");
  OutputFile output;
  if (!output.Begin(out, dbPath, options.force)) return 1;

  const ChannelNode& base = a->channels.front();
  CKVBStreamDataSet* baseSet =
      db.get()->OpenStreamDataSet(base.table.c_str(), base.dataType, base.valueSize, 0);
  const auto count =
      static_cast<uint32_t>(std::max(baseSet ? baseSet->GetNumberOfEntries() : 0, 0));
  if (baseSet) baseSet->Close();
  std::vector<CsvColumn> columns;
  uint64_t budget = kMaxAnalysisBytes;
  for (const ChannelNode& c : a->channels) {
    CsvColumn column;
    if (ReadCsvColumn(*db.get(), c, count, budget, column, error)) {
      columns.push_back(std::move(column));
    } else if (&c == &base) {
      return Fail("base channel '" + FromFile(c.name) + "': " + error);
    } else {
      std::fprintf(stderr, "kvb: warning: channel '%s': %s; skipped\n", FromFile(c.name).c_str(),
                   error.c_str());
    }
  }

  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(output.TempPath().c_str(), "w"),
                                             std::fclose);
  if (!file) return Fail(out + ": cannot be written");
  std::string line;
  for (const CsvColumn& c : columns)
    for (const std::string& h : c.header) line += (line.empty() ? "" : ",") + CsvField(h);
  line += '\n';
  std::fputs(line.c_str(), file.get());
  std::optional<Progress> progress;
  if (options.progress) progress.emplace("export", count);
  for (uint32_t i = 0; i < count; ++i) {
    line.clear();
    for (const CsvColumn& c : columns) c.Row(i, line);
    line += '\n';
    std::fputs(line.c_str(), file.get());
    if (progress && i % 4096 == 4095) progress->Step(4096);
  }
  progress.reset();
  const bool failed = std::ferror(file.get()) != 0;
  if (std::fclose(file.release()) != 0 || failed)
    return Fail(out + ": cannot be written (the disk may be full)");
  return output.Commit() ? 0 : 1;
}

}  // namespace kovard::kvb
