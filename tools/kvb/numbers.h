// The samples of plain numeric channels (real, complex, integer, enumeration,
// character) as doubles, one per step: what kvb plot and kvb view draw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvb/walk.h"

namespace kovard {
class CKVBase;
}

namespace kovard::kvb {

struct Numbers {
  std::vector<double> re, im;  // im only for complex channels
  bool complex = false;
};

// The bytes of one sample of the data types that read as numbers; 0 for the others
// (free data, arrays, records).
size_t NumberSize(int32_t dataType);

// Reads count steps of channel c. False with the reason in error (naming the
// channel) for a data type that is not a number or a table that cannot be read.
bool ReadNumbers(CKVBase& db, const ChannelNode& c, uint32_t count, Numbers& out,
                 std::string& error);

// The derived values that are drawn of a channel: the value itself (re), and of
// complex values the real or imaginary part, the magnitude in dB or the phase in
// degrees. Takes the values from n.
enum class Part { kValue, kRe, kIm, kDb, kPhase };
std::vector<double> PartOf(Numbers&& n, Part part);

}  // namespace kovard::kvb
