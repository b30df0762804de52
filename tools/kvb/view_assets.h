// The files of the page that kvb view serves, built into the program: its own page
// (web/) and the chart library from the system.
#pragma once

#include <cstddef>
#include <vector>

namespace kovard::kvb {

struct Asset {
  const char* path;  // as requested ("/", "/view.js", ...)
  const char* type;  // the media type
  const char* data;
  size_t size;
};

const std::vector<Asset>& Assets();

}  // namespace kovard::kvb
