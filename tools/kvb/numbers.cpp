/*
 * Turns the samples of a channel into doubles, either all steps at once or window by window over a
 * data set that stays open. Both ways open it through the same check of type and sample size. Real
 * samples are read straight into the result, while other types go through a byte block that is
 * converted to real and imaginary vectors. For windows, the requested part of a complex channel is
 * then picked from these.
 */
#include "tools/kvb/numbers.h"

#include <complex>
#include <cstring>
#include <numbers>

#include "kovard/kovard.h"
#include "tools/kvb/samples.h"
#include "tools/kvb/text.h"

namespace kovard::kvb {
namespace {

std::string DataTypeText(const ChannelNode& c) {
  switch (c.dataType) {
    case kKVBTypeFree: return "free data";
    case kKVBTypeArray: return "arrays";
    case kKVBTypeRecord: return "records";
    default: return "values of data type " + std::to_string(c.dataType);
  }
}

}  // namespace

// Bytes per sample, with 0 for types that are not numbers. OpenNumbers turns these away, so they
// do not reach the conversion.
size_t NumberSize(int32_t dataType) {
  switch (dataType) {
    case kKVBTypeReal: return 8;
    case kKVBTypeComplex: return 16;
    case kKVBTypeEnum:
    case kKVBTypeInteger: return 4;
    case kKVBTypeChar: return 1;
    default: return 0;
  }
}

namespace {

// The data set of channel c opened for reading, checked to hold samples of the size
// of its type; nullptr with the reason in error.
CKVBStreamDataSet* OpenNumbers(CKVBase& db, const ChannelNode& c, std::string& error) {
  const std::string name = FromFile(c.name);
  const size_t size = NumberSize(c.dataType);
  if (size == 0) {
    error = "channel '" + name + "' holds " + DataTypeText(c) +
            ", not numbers; kvb plot draws real, complex, integer, enumeration and character "
            "channels (kvb cat --index prints the parts of arrays and records)";
    return nullptr;
  }
  CKVBStreamDataSet* set = db.OpenStreamDataSet(c.table.c_str(), c.dataType, c.valueSize, 0);
  if (!set) {
    error = "data set of channel '" + name + "' is missing";
    return nullptr;
  }
  // An entry is 4 bytes longer than its sample, so reals need entries of 12. Without this check a
  // read could overrun buffers sized by NumberSize.
  if (set->GetSizeOfEntry() - 4 != static_cast<int32_t>(size)) {
    set->Close();
    error = "the samples of channel '" + name + "' do not have the size of their data type";
    return nullptr;
  }
  return set;
}

// count dense samples of a type other than real (block) as numbers into out.
void FromBlock(int32_t dataType, const unsigned char* block, size_t count, Numbers& out) {
  const size_t size = NumberSize(dataType);
  out.re.resize(count);
  if (out.complex) out.im.resize(count);
  for (size_t i = 0; i < count; ++i) {
    // Samples lie without gaps: complex sample 2 starts at byte 32, its imaginary part at 40.
    // memcpy avoids any demand on alignment.
    const unsigned char* p = block + i * size;
    switch (dataType) {
      case kKVBTypeReal: std::memcpy(&out.re[i], p, 8); break;
      case kKVBTypeComplex:
        std::memcpy(&out.re[i], p, 8);
        std::memcpy(&out.im[i], p + 8, 8);
        break;
      // Read as unsigned, so the byte 0xC8 becomes 200, not -56.
      case kKVBTypeChar: out.re[i] = *p; break;
      default: {
        int32_t v = 0;
        std::memcpy(&v, p, 4);
        out.re[i] = v;
        break;
      }
    }
  }
}

}  // namespace

bool ReadNumbers(CKVBase& db, const ChannelNode& c, uint32_t count, Numbers& out,
                 std::string& error) {
  CKVBStreamDataSet* set = OpenNumbers(db, c, error);
  if (!set) return false;
  out.complex = c.dataType == kKVBTypeComplex;
  // The caller may reuse out, and a former complex channel would leave its imaginary values
  // behind.
  out.im.clear();
  // Real samples are read in place; steps that an older table does not name read
  // as NaN and break the line.
  std::vector<unsigned char> block(c.dataType == kKVBTypeReal ? 0 : NumberSize(c.dataType) * count);
  out.re.resize(count);
  const bool read = ReadDenseSamples(
      db, set, count,
      c.dataType == kKVBTypeReal ? reinterpret_cast<unsigned char*>(out.re.data()) : block.data());
  set->Close();
  if (!read) {
    error = "samples of channel '" + FromFile(c.name) + "' cannot be read";
    return false;
  }
  if (c.dataType != kKVBTypeReal) FromBlock(c.dataType, block.data(), count, out);
  return true;
}

NumberWindows::NumberWindows(CKVBase& db, const ChannelNode& c) : m_db(db), m_channel(c) {
  m_set = OpenNumbers(db, c, m_error);
  m_numbers.complex = c.dataType == kKVBTypeComplex;
}

NumberWindows::~NumberWindows() {
  if (m_set) m_set->Close();
}

bool NumberWindows::Read(uint32_t first, uint32_t last, Part part, std::vector<double>& out) {
  // The window runs from first up to but not including last: 10 and 14 give 4 samples. Testing the
  // order first keeps the unsigned difference from wrapping.
  if (!m_set || first > last) return false;
  const size_t count = last - first;
  if (m_channel.dataType == kKVBTypeReal) {
    out.resize(count);
    // An empty window succeeds without a read.
    return count == 0 || m_db.ReadDataSetWindow(out.data(), m_set, first, last) != 0;
  }
  m_block.resize(NumberSize(m_channel.dataType) * count);
  if (count && m_db.ReadDataSetWindow(m_block.data(), m_set, first, last) == 0) return false;
  FromBlock(m_channel.dataType, m_block.data(), count, m_numbers);
  // The move may leave m_numbers without its vectors; FromBlock sizes them again at the next call.
  out = PartOf(std::move(m_numbers), part);
  return true;
}

// Takes over the vectors of n, so the caller must not rely on its contents afterwards. A channel
// that is not complex gives its values whatever part is asked for.
std::vector<double> PartOf(Numbers&& n, Part part) {
  if (!n.complex || part == Part::kValue || part == Part::kRe) return std::move(n.re);
  if (part == Part::kIm) return std::move(n.im);
  std::vector<double> out(n.re.size());
  for (size_t k = 0; k < out.size(); ++k) {
    const std::complex<double> z(n.re[k], n.im[k]);
    // For 0+10i the magnitude is 10, which gives 20 dB, and the phase is 90 degrees.
    out[k] = part == Part::kDb ? 20 * std::log10(std::abs(z))  // -inf for 0: a break
                               : std::arg(z) * 180 / std::numbers::pi;
  }
  return out;
}

}  // namespace kovard::kvb
