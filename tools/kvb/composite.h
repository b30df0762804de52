// The layout of array and record samples: the leaves of a channel description,
// depth first, each with its byte offset in one sample and its column name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/chanvia.h"

namespace kovard::kvb {

struct Leaf {
  std::string name;                  // the channel's name with ".field" and "[i]" appended
  EQXDataTypes type = eQXReal;       // real, complex, integer, enum or char
  uint32_t offset = 0;               // in the sample
  std::vector<uint32_t> path;        // child indices from the root
  const CQXChannel* node = nullptr;  // its description (an enumeration's meanings)
};

// The leaves of description in sample order; a leaf whose path does not start with
// prefix is left out. Empty when description nests deeper than CQXChannel allows.
std::vector<Leaf> LeavesOf(const CQXChannel& description, const std::string& name,
                           const std::vector<uint32_t>& prefix);

}  // namespace kovard::kvb
