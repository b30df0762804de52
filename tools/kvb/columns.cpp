/*
 * Turns the stored samples of a channel into text columns and CSV lines. ReadColumn works out the
 * leaves of one sample, loads the dense block, then derives one name and one text flag per value.
 * Row later walks the same leaves over the block, so names, text flags and the values Row appends
 * must agree in number and order. CsvRow relies on this to pick the flag for each value. The raw
 * flag has to be set before ReadColumn, because the text flags are fixed there while Row reads raw
 * again.
 */
#include "tools/kvb/columns.h"

#include <cstring>

#include "kovard/kovard.h"
#include "tools/kvb/samples.h"
#include "tools/kvb/text.h"

namespace kovard::kvb {
namespace {

void AppendHex(const unsigned char* p, size_t n, std::string& out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t k = 0; k < n; ++k) {
    out += digits[p[k] >> 4];
    out += digits[p[k] & 15];
  }
}

// The values of a channel with plain samples (real, complex, integer, enumeration,
// char) or the leaves of an array or record below index; none for samples printed
// as bytes.
bool LeavesOfChannel(const ChannelNode& c, const std::string& name,
                     const std::vector<uint32_t>& index, std::vector<Leaf>& leaves,
                     std::string& error) {
  if (IsKVBStructType(c.dataType)) {
    if (!c.description) {
      error = "the description of its samples cannot be read";
      return false;
    }
    leaves = LeavesOf(*c.description, name, index);
    // An empty list also comes back for a description that nests too deep, since LeavesOf then
    // drops every leaf.
    if (leaves.empty()) {
      error = index.empty() ? "its description holds no values" : "no element at --index";
      return false;
    }
    return true;
  }
  if (!index.empty()) {
    error = "not an array or record; --index does not apply";
    return false;
  }
  switch (c.dataType) {
    case kKVBTypeReal: leaves = {{name, eQXReal, 0, {}}}; break;
    case kKVBTypeComplex: leaves = {{name, eQXComplex, 0, {}}}; break;
    case kKVBTypeEnum:
      // Without a description there are no meanings to look up, so the leaf becomes a plain
      // integer and its column is not flagged as text.
      leaves = {{name, c.description ? eQXEnum : eQXInteger, 0, {}, c.description.get()}};
      break;
    case kKVBTypeInteger: leaves = {{name, eQXInteger, 0, {}}}; break;
    case kKVBTypeChar: leaves = {{name, eQXChar, 0, {}}}; break;
    default: leaves.clear(); break;
  }
  return true;
}

// The name of an enumeration's value; the number for a value without one.
std::string EnumText(const CQXChannel& e, int32_t value) {
  // The first meaning with a matching value wins; null entries are passed over.
  for (int32_t k = 0; k < e.GetEnumMeaningCount(); ++k)
    if (const CQXEnumMeaning* m = e.GetEnumMeaningAt(k); m && m->GetValue() == value)
      return FromFile(m->GetMeaningString());
  return std::to_string(value);
}

}  // namespace

// Use a fresh Column: names and text flags are appended to what is there. On false, out may be
// partly filled, and budget stays reduced if the failure came while reading the samples.
bool ReadColumn(CKVBase& db, const ChannelNode& c, uint32_t count,
                const std::vector<uint32_t>& index, uint64_t& budget, Column& out,
                std::string& error) {
  const std::string name = FromFile(c.name);
  if (!LeavesOfChannel(c, name, index, out.leaves, error)) return false;
  CKVBStreamDataSet* set = db.OpenStreamDataSet(c.table.c_str(), c.dataType, c.valueSize, 0);
  if (!set) {
    error = "its sample table is missing";
    return false;
  }
  std::string problem;
  const int32_t entry = set->GetSizeOfEntry();
  // An entry is 4 bytes longer than its sample, so an entry of 12 gives a stride of 8, and one of
  // 4 or less leaves no room for a sample.
  if (entry <= 4) {
    problem = "data type " + std::to_string(c.dataType) + " holds no samples";
  } else {
    out.stride = static_cast<size_t>(entry - 4);
    // Row copies from leaf.offset without a bounds check, so a leaf ending past the sample must be
    // refused here. An 8-byte leaf at offset 8 needs a stride of at least 16. The 64-bit sum
    // cannot wrap.
    for (const Leaf& leaf : out.leaves)
      if (leaf.offset + static_cast<uint64_t>(CQXChannel(leaf.type).GetDataSize()) > out.stride)
        problem = "the description does not fit its samples";
  }
  // A 32-bit count times a stride below 2^31 fits in 64 bits, so the comparison with budget is
  // exact. 1000 steps of 16 bytes take 16000.
  const uint64_t bytes = uint64_t{count} * out.stride;
  if (problem.empty() && bytes > budget) problem = "its samples are too large to read at once";
  if (problem.empty()) {
    budget -= bytes;
    out.block.resize(static_cast<size_t>(bytes));
    if (!ReadDenseSamples(db, set, count, out.block.data()))
      problem = "its samples cannot be read (damaged, or not starting at the first step)";
  }
  // Reached on success and failure alike; the checks above collect their reason in problem instead
  // of returning, so that the set is closed either way.
  set->Close();
  if (!problem.empty()) {
    error = problem;
    return false;
  }
  out.unit = FromFile(c.unit);
  out.description = c.description;
  if (out.leaves.empty()) {
    out.names = {name};
    out.text = {true};
  }
  for (const Leaf& leaf : out.leaves) {
    // Row appends two values for a complex leaf, so it needs two names and two flags here.
    if (leaf.type == eQXComplex) {
      out.names.push_back(leaf.name + ".re");
      out.names.push_back(leaf.name + ".im");
      out.text.insert(out.text.end(), 2, false);
    } else {
      out.names.push_back(leaf.name);
      out.text.push_back(!out.raw && (leaf.type == eQXChar || leaf.type == eQXEnum));
    }
  }
  return true;
}

void Column::Row(uint32_t i, std::vector<std::string>& out) const {
  // i is not checked and must be below the count given to ReadColumn. With a stride of 12, step 3
  // and a leaf at offset 8, the value starts at byte 44. The values are copied out with memcpy
  // because such an address need not be aligned for a double.
  const unsigned char* p = block.data() + size_t{i} * stride;
  if (leaves.empty()) {
    out.emplace_back();
    AppendHex(p, stride, out.back());
  }
  for (const Leaf& leaf : leaves) {
    const unsigned char* v = p + leaf.offset;
    double d[2] = {0, 0};
    int32_t n = 0;
    switch (leaf.type) {
      case eQXReal:
        std::memcpy(d, v, 8);
        out.push_back(NumberText(d[0]));
        break;
      case eQXComplex:
        std::memcpy(d, v, 16);
        out.push_back(NumberText(d[0]));
        out.push_back(NumberText(d[1]));
        break;
      case eQXChar:
        // A zero character becomes an empty text, but the number 0 when raw is set.
        out.push_back(
            raw ? std::to_string(static_cast<unsigned>(*v))
                : FromFile(std::string_view(reinterpret_cast<const char*>(v), *v ? 1 : 0)));
        break;
      case eQXEnum:
        std::memcpy(&n, v, 4);
        out.push_back(raw || !leaf.node ? std::to_string(n) : EnumText(*leaf.node, n));
        break;
      default:
        std::memcpy(&n, v, 4);
        out.push_back(std::to_string(n));
        break;
    }
  }
}

void LabelBase(const BaseLabel& label, Column& base) {
  // A column set with more than one name, such as a complex channel, keeps its own names and unit.
  if (!label.fromTaskData || base.names.size() != 1) return;
  base.names.front() = label.name;
  base.unit = label.unit;
}

std::string CsvHeader(const std::vector<Column>& columns, bool units) {
  std::string line;
  for (const Column& c : columns)
    for (const std::string& n : c.names) {
      if (!line.empty()) line += ',';
      // The unit is joined to the name before CsvField sees it, so both end up in one field, as in
      // "out [V]".
      line += CsvField(units && !c.unit.empty() ? n + " [" + c.unit + "]" : n);
    }
  return line;
}

void CsvRow(const std::vector<Column>& columns, uint32_t i, std::string& line,
            std::vector<std::string>& values) {
  line.clear();
  values.clear();
  for (const Column& c : columns) {
    const size_t first = values.size();
    c.Row(i, values);
    // values runs on across all columns, while text starts at 0 in each. If a one-value column is
    // followed by a complex one, first is 1 and k = 1, 2 read text[0] and text[1]. Numbers are
    // written without passing through CsvField.
    for (size_t k = first; k < values.size(); ++k) {
      if (k > 0) line += ',';
      line += c.text[k - first] ? CsvField(values[k]) : values[k];
    }
  }
}

}  // namespace kovard::kvb
