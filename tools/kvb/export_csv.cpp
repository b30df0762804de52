// kvb export to CSV: one analysis, the base channel first, one row per step, in the
// columns that kvb cat prints; the header gives each column's unit in brackets.
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Every run's analysis is resolved before any output is opened, so a wrong task, run or analysis
// name fails without creating a file. Runs are then read and written one after another, and the
// first run's header fixes the columns for the rest.
int ExportCsv(const std::string& dbPath, const std::string& out, const CsvSelection& selection,
              const ExportOptions& options) {
  OpenedDb db(dbPath, false);
  if (!db.get()) return 1;
  const Tree tree = ReadTree(*db.get(), false, nullptr);
  std::string error;
  const TaskNode* task = FindTask(tree, selection.task, error);
  std::vector<const RunNode*> runs;
  if (!task || !FindRuns(*task, selection.runs, runs, error)) return Fail(error);
  std::vector<const AnalysisNode*> analyses;
  for (const RunNode* run : runs) {
    const AnalysisNode* a = FindAnalysis(*task, *run, selection.analysis, error);
    if (!a) return Fail(error);
    if (a->channels.empty())
      return Fail("the analysis '" + FromFile(a->name) + "' has no channels");
    analyses.push_back(a);
  }
  // Declared before the stream, so an early return closes the stream before this object is
  // destroyed.
  OutputFile output;
  if (!output.Begin(out, dbPath, options.force)) return 1;
  // Mode "wx" fails if the temporary file already exists instead of truncating it. The deleter
  // only flushes stdout, which this function does not own.
  std::unique_ptr<FILE, int (*)(FILE*)> file(
      out == "-" ? stdout : std::fopen(output.TempPathToCreate().c_str(), "wx"),
      [](FILE* f) { return f == stdout ? std::fflush(f) : std::fclose(f); });
  if (!file) return Fail(out + ": cannot be written: " + std::strerror(errno));

  const bool long_ = selection.runs.Several();
  std::string header;
  std::string line;
  std::vector<std::string> values;
  for (size_t r = 0; r < runs.size(); ++r) {
    const AnalysisNode* a = analyses[r];
    std::optional<ReadSessions> session(*db.get());
    const uint32_t count = StepsOf(*db.get(), *a);
    std::vector<Column> columns;
    // Starts afresh for each run, so the 2 GiB limit applies to one analysis and not to the whole
    // export.
    uint64_t budget = kMaxAnalysisBytes;
    for (const ChannelNode& c : a->channels) {
      session->Renew();
      Column column;
      column.raw = selection.raw;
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
    // Must precede CsvHeader, which builds the header from the columns.
    LabelBase(BaseLabelOf(*task, *a), columns.front());
    const std::string own = (long_ ? std::string("run,") : "") + CsvHeader(columns, true);
    if (r == 0) {
      header = own;
      std::fputs((header + '\n').c_str(), file.get());
    } else if (own != header) {
      return Fail("run " + RunText(runs[r]->number) + " has other columns than run " +
                  RunText(runs[0]->number) + "; choose runs of the same kind");
    }
    const std::string prefix = long_ ? RunText(runs[r]->number) + "," : "";
    std::optional<Progress> progress;
    if (options.progress && out != "-") progress.emplace("export", count);
    for (uint32_t i = 0; i < count; ++i) {
      CsvRow(columns, i, line, values);
      line = prefix + line + '\n';
      std::fputs(line.c_str(), file.get());
      // Steps after each full block of 4096 rows: with 10000 rows, at i = 4095 and i = 8191.
      if (progress && i % 4096 == 4095) progress->Step(4096);
    }
  }
  // The fputs results are not checked one by one; the stream's error flag stays set and must be
  // read before fclose ends the stream.
  const bool failed = std::ferror(file.get()) != 0;
  // Released so that the result of closing can be tested, since buffered data may fail to be
  // written only then. The close comes first in the condition and so runs even after an earlier
  // error.
  FILE* f = file.release();
  if ((f == stdout ? std::fflush(f) : std::fclose(f)) != 0 || failed)
    return Fail(out + ": cannot be written (the disk may be full)");
  return out == "-" ? 0 : output.Commit() ? 0 : 1;
}

}  // namespace kovard::kvb
