// The samples of one channel as text columns, a row per step, as kvb cat and the
// CSV export write them: reals as the shortest text that reads back the same,
// complex values as two columns (name.re, name.im), arrays and records one column
// per element (name[i], name.field), integers as whole numbers,
// enumerations by the names of their values and characters as text (with raw:
// both as whole numbers), samples of no known structure as one column of hex bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/kvb/composite.h"
#include "tools/kvb/select.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {

struct Column {
  std::vector<std::string> names;    // one per value of a row
  std::string unit;                  // of the channel
  std::vector<Leaf> leaves;          // what one sample holds; none: hex bytes
  std::vector<unsigned char> block;  // the dense samples
  size_t stride = 0;                 // bytes of one sample in block
  bool raw = false;        // set before ReadColumn: enumerations and characters as numbers
  std::vector<bool> text;  // per value of a row: a text, not a number
  std::shared_ptr<const CQXChannel> description;  // keeps the leaves' nodes

  bool Bytes() const { return leaves.empty(); }
  // Appends the values of step i (from 0) to out.
  void Row(uint32_t i, std::vector<std::string>& out) const;
};

// Reads count steps of channel c, or of its elements below index (arrays and
// records only; empty: the whole sample), taking the bytes from budget. False with
// the reason in error ("the description does not fit its samples"), which names
// no channel.
bool ReadColumn(CKVBase& db, const ChannelNode& c, uint32_t count,
                const std::vector<uint32_t>& index, uint64_t& budget, Column& out,
                std::string& error);

// Names the column of a base channel as label says (the sweep of a DC analysis).
void LabelBase(const BaseLabel& label, Column& base);

// The CSV header of columns, each name followed by " [unit]" when units is set and
// the channel has one.
std::string CsvHeader(const std::vector<Column>& columns, bool units);
// The CSV line of step i of columns into line (no newline); values is scratch room.
void CsvRow(const std::vector<Column>& columns, uint32_t i, std::string& line,
            std::vector<std::string>& values);

}  // namespace kovard::kvb
