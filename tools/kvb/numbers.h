// The samples of plain numeric channels (real, complex, integer, enumeration,
// character) as doubles, one per step: what kvb plot and kvb view draw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kvb/walk.h"

namespace kovard {
class CKVBase;
class CKVBStreamDataSet;
}  // namespace kovard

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

// The data set of a numeric channel held open to read windows of steps through
// the windowed read of the library (each window costs its own length, not the
// table's). Ok() false with the reason in Error() as ReadNumbers gives it.
class NumberWindows {
 public:
  NumberWindows(CKVBase& db, const ChannelNode& c);
  ~NumberWindows();
  NumberWindows(const NumberWindows&) = delete;
  NumberWindows& operator=(const NumberWindows&) = delete;
  bool Ok() const { return m_set != nullptr; }
  const std::string& Error() const { return m_error; }
  CKVBStreamDataSet* Set() const { return m_set; }
  // The part of the steps [first, last) into out; false when they cannot be read.
  bool Read(uint32_t first, uint32_t last, Part part, std::vector<double>& out);

 private:
  CKVBase& m_db;
  const ChannelNode& m_channel;
  CKVBStreamDataSet* m_set = nullptr;
  std::string m_error;
  std::vector<unsigned char> m_block;
  Numbers m_numbers;
};

}  // namespace kovard::kvb
