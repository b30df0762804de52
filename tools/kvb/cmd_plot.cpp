// kvb plot: channels over the base channel of their analysis, as a PNG file.
#include "tools/kvb/commands.h"

namespace kovard::kvb {

int RunPlot(const Args&) { return Fail("plot is not built yet"); }

}  // namespace kovard::kvb
