// kvb export to CSV: one analysis, the base channel first, one row per step, in the
// columns that kvb cat prints; the header gives each column's unit in brackets.
#include <cstdio>
#include <memory>
#include <optional>

#include "kovard/kovard.h"
#include "tools/kvb/columns.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/export.h"
#include "tools/kvb/export_output.h"
#include "tools/kvb/progress.h"
#include "tools/kvb/select.h"
#include "tools/kvb/text.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {
namespace {

// Largest dense block that the channels of the analysis may expand to together.
constexpr uint64_t kMaxAnalysisBytes = uint64_t{2} << 30;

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
  OutputFile output;
  if (!output.Begin(out, dbPath, options.force)) return 1;

  std::optional<ReadSessions> session(*db.get());
  const uint32_t count = StepsOf(*db.get(), *a);
  std::vector<Column> columns;
  uint64_t budget = kMaxAnalysisBytes;
  for (const ChannelNode& c : a->channels) {
    session->Renew();
    Column column;
    if (ReadColumn(*db.get(), c, count, {}, budget, column, error)) {
      columns.push_back(std::move(column));
    } else if (&c == &a->channels.front()) {
      return Fail("base channel '" + FromFile(c.name) + "': " + error);
    } else {
      std::fprintf(stderr, "kvb: warning: channel '%s': %s; skipped\n", FromFile(c.name).c_str(),
                   error.c_str());
    }
  }
  session.reset();  // the file is free while the CSV is written

  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(output.TempPathToCreate().c_str(), "wx"),
                                             std::fclose);
  if (!file) return Fail(out + ": cannot be written");
  std::string line = CsvHeader(columns, true) + '\n';
  std::fputs(line.c_str(), file.get());
  std::vector<std::string> values;
  std::optional<Progress> progress;
  if (options.progress) progress.emplace("export", count);
  for (uint32_t i = 0; i < count; ++i) {
    CsvRow(columns, i, line, values);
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
