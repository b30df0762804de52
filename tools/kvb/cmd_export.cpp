// kvb export: the whole database to HDF5, or one analysis to CSV.
#include "tools/kvb/commands.h"

namespace kovard::kvb {

int RunExport(const Args&) { return Fail("export is not built yet"); }

}  // namespace kovard::kvb
