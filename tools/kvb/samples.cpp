/*
 * Reads count samples of a data set into a flat buffer with the library's block read.
 */
#include "tools/kvb/samples.h"

#include <cstring>
#include <limits>

#include "kovard/kovard.h"

namespace kovard::kvb {

namespace {
constexpr uint32_t kExpand = 1;  // ReadDataSetBlock: samples expanded from the entries
}

bool ReadDenseSamples(CKVBase& db, CKVBStreamDataSet* set, uint32_t count, unsigned char* dense) {
  if (count == 0) return true;
  if (set->GetDataType() == kKVBTypeReal && db.GetVersion() < 4) {
    // Steps that the block read leaves unwritten then hold NaN, not old bytes; dense needs 8 bytes
    // per step here.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t i = 0; i < count; ++i) std::memcpy(dense + i * 8, &nan, 8);
  }
  return db.ReadDataSetBlock(dense, set, kExpand, count) != 0;
}

}  // namespace kovard::kvb
