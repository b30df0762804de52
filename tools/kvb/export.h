// Exports of a results database: everything into an HDF5 file, or one analysis
// into a CSV file. Both read the database in read sessions (the HDF5 export a batch
// of channels at a time, leaving the file free while it writes them), write into a
// temporary file beside the output and rename it into place only when everything
// is written, so a failed export leaves no partial output. Problems are printed to
// stderr ("kvb: ..."); channels that cannot be exported are skipped with a warning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/kvb/select.h"

namespace kovard::kvb {

struct ExportOptions {
  bool force = false;    // replace an existing output file
  bool progress = true;  // a progress bar on stderr when it is a terminal
};

// Which analysis a CSV export writes: the task by name (in the user's locale), the
// runs (default: the task's first run; several in long form, with a first column
// "run") and the analysis by name or type code (default: the run's last analysis),
// as kvb cat chooses them.
struct CsvSelection {
  std::string task;
  RunSelector runs;
  std::optional<std::string> analysis;
  bool raw = false;  // enumerations and characters as numbers
};

// Exit statuses: 0 done (possibly with skipped channels), 1 failure.
int ExportHdf5(const std::string& db, const std::string& out, const ExportOptions& options);
int ExportCsv(const std::string& db, const std::string& out, const CsvSelection& selection,
              const ExportOptions& options);

}  // namespace kovard::kvb
