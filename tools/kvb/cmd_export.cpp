// kvb export: the whole database to HDF5, or one analysis to CSV.
#include "tools/kvb/commands.h"
#include "tools/kvb/export.h"
#include "tools/kvb/select.h"

namespace kovard::kvb {
namespace {

// tail must be in lower case, since only the letters of s are folded: "OUT.CSV" ends with ".csv".
// The length check keeps the index below from wrapping around.
bool EndsWith(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    const char c = s[s.size() - tail.size() + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != tail[i]) return false;
  }
  return true;
}

}  // namespace

// The ending of OUT picks the format, and the arguments are checked before either export starts.
int RunExport(const Args& args) {
  if (args.positional.size() != 2) return UsageError("export", "export needs FILE and OUT");
  const std::string& db = args.positional[0];
  const std::string& out = args.positional[1];
  ExportOptions options;
  options.force = args.Get("force").has_value();
  options.progress = !args.Get("quiet");
  // "-" is standard output, for CSV (HDF5 files need to be seekable).
  const bool csv = EndsWith(out, ".csv") || out == "-";
  if (!csv && !EndsWith(out, ".h5") && !EndsWith(out, ".hdf5"))
    return UsageError(
        "export", "OUT must end in .h5, .hdf5 or .csv (or be - for CSV on standard output), not '" +
                      out + "'");
  if (!csv) {
    // An HDF5 export takes the whole database, so an option that selects a part is refused instead
    // of being silently ignored.
    if (args.Get("task") || args.Get("run") || args.Get("analysis") || args.Get("raw"))
      return UsageError("export",
                        "--task, --run, --analysis and --raw choose what a CSV export writes");
    return ExportHdf5(db, out, options);
  }
  CsvSelection selection;
  if (const auto task = args.Get("task")) {
    selection.task = *task;
  } else {
    // A CSV file holds one analysis, so the task has to be named; --analysis may be left out and
    // is passed on as absent.
    return UsageError("export", "a CSV export needs --task TASK");
  }
  if (std::string error; !RunOption(args, false, selection.runs, error))
    return UsageError("export", error);
  selection.analysis = args.Get("analysis");
  selection.raw = args.Get("raw").has_value();
  return ExportCsv(db, out, selection, options);
}

}  // namespace kovard::kvb
