// The samples of one data set as a dense block: one value per step, in the layout of
// the table's values (double, two doubles, int32, one byte, or the value size).
#pragma once

#include <cstdint>

namespace kovard {
class CKVBase;
class CKVBStreamDataSet;
}  // namespace kovard

namespace kovard::kvb {

// Reads count steps of set into dense, which has room for count samples. Tables of
// version-3 files name each real sample they hold: a step they do not name reads as
// NaN (as the Python reader shows it), not as 0. False when the table cannot be read
// (damaged, or not starting at the first step). The set stays open.
bool ReadDenseSamples(CKVBase& db, CKVBStreamDataSet* set, uint32_t count, unsigned char* dense);

}  // namespace kovard::kvb
