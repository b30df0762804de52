// What kvb view serves: the files named on its command line, each with its tree
// read anew whenever the file changes (a recording simulation commits), and the
// answers of the page's requests as JSON. Requests name files, tasks, runs,
// analyses and channels by their position in the tree, never by a path.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/kvb/numbers.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {

// One window of one channel that the page asks for.
struct DataQuery {
  size_t file = 0, task = 0, run = 0, analysis = 0, channel = 0;
  std::optional<double> x0, x1;  // without them: the whole channel
  uint32_t width = 1000;         // pixel columns
  Part part = Part::kValue;
  bool logX = false;
};

// Most pixel columns a request may ask for.
inline constexpr uint32_t kMaxWidth = 16384;

class ViewFiles {
 public:
  explicit ViewFiles(std::vector<std::string> paths);
  size_t Count() const { return m_files.size(); }

  // {"generations": [...]}: a number per file that changes whenever its tree does.
  std::string StateJson();
  // The trees of all files (layout in the README).
  std::string TreeJson();
  // The points of one window; an HTTP status (200, 400 or 404) with the JSON body,
  // {"error": "..."} for anything but 200.
  int DataJson(const DataQuery& query, std::string& body);

 private:
  struct File {
    std::string path;
    std::string signature;  // what stat tells of the file; empty: not read yet
    // Changed in the last seconds: a later change may keep the same time stamp and
    // size, so the tree is read again (at most every kRacyReadMs) and compared.
    bool racy = false;
    std::chrono::steady_clock::time_point readAt;
    std::string treeJson;
    uint64_t generation = 0;
    bool present = false;
    std::string error;
    std::shared_ptr<const Tree> tree;
  };
  // Values of one channel (as one part), for one generation of its file.
  struct Values {
    std::vector<double> v;
    // Of base channels, as x values on a linear and on a logarithmic axis: the
    // range of the usable values (none: lo > hi) and whether they never decrease.
    double lo[2] = {0, 0}, hi[2] = {0, 0};
    bool ascending[2] = {false, false};
  };

  // Brings file i's tree up to date (m_mutex held).
  void Refresh(File& f);
  std::shared_ptr<const Values> Load(size_t file, uint64_t generation, const ChannelNode& c,
                                     uint32_t steps, Part part, std::string& error);

  std::mutex m_mutex;
  std::vector<File> m_files;
  // Values read, by file, generation, table, steps and part, with a bound on the
  // bytes kept (oldest out first).
  std::map<std::string, std::pair<uint64_t, std::shared_ptr<const Values>>> m_cache;
  uint64_t m_cacheBytes = 0, m_clock = 0;
};

}  // namespace kovard::kvb
