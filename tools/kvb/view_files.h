// What kvb view serves: the files named on its command line, each with its tree
// read anew whenever the file changes (a recording simulation commits), and the
// answers of the page's requests as JSON. Requests name files, tasks, runs,
// analyses and channels by their position in the tree, never by a path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/kvb/decimate.h"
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
  ~ViewFiles();
  ViewFiles(const ViewFiles&) = delete;
  ViewFiles& operator=(const ViewFiles&) = delete;
  size_t Count() const { return m_files.size(); }

  // {"generations": [...], "ahead": N}: a number per file that changes whenever its
  // tree does, and how many channels are still to be learnt ahead.
  std::string StateJson();
  // The trees of all files (layout in the README). Once a tree is served, the long
  // channels of its analyses are learnt ahead, a slice at a time between requests,
  // so that the page's first window of one finds it learnt.
  std::string TreeJson();
  // The points of one window; an HTTP status (200, 400 or 404) with the JSON body,
  // {"error": "..."} for anything but 200.
  // timing, when given, gets what the answer learnt of the channels anew, as an
  // entry of a Server-Timing header ("learn;dur=MS;desc=..."), or nothing.
  int DataJson(const DataQuery& query, std::string& body, std::string* timing = nullptr);

 private:
  struct File {
    std::string path;
    std::string signature;  // what stat tells of the file; empty: not read yet
    // The file itself (device and inode); lineage grows whenever it is another
    // file, or none, so that what was learnt of it before is of no more use.
    std::string identity;
    uint64_t lineage = 0;
    uint64_t plannedAt = 0;  // the generation whose channels are queued to learn ahead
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
  // What a base channel tells of its x values at one generation of its file, on a
  // linear and on a logarithmic axis: the range of the usable values (none: lo >
  // hi), whether they never decrease, and whether the usable ones are all steps
  // from some step on (then windows are found by the library's search); per block
  // of kBlock steps the first and the last x; how many steps were learnt, and the
  // last usable x (previous, seen) from which a pass over steps appended goes on.
  struct Base {
    uint32_t steps = 0;
    double lo[2] = {0, 0}, hi[2] = {0, 0};
    bool ascending[2] = {false, false};
    bool suffix[2] = {false, false};
    uint32_t usableFrom[2] = {0, 0};
    double previous[2] = {0, 0};  // the last usable x
    bool seen[2] = {false, false};
    std::vector<double> first, last;
  };
  // The extremes of one channel (as one part) per block of kBlock steps, for views
  // of far more steps than pixel columns: the steps of the smallest and of the
  // largest value with their x and y; finite false when some y of the block is not.
  struct Block {
    uint32_t minAt = 0, maxAt = 0;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool finite = true;
  };
  struct Summary {
    uint32_t steps = 0;
    std::vector<Block> blocks;
  };
  // What was learnt of a channel in one lineage of its file, of the steps the file
  // held then.
  template <class T>
  struct Cached {
    uint64_t used = 0, bytes = 0, lineage = 0, generation = 0;
    std::shared_ptr<const T> value;
  };
  // What a request learnt anew: from which step on (steps: nothing), in how long.
  struct Learnt {
    uint32_t from = UINT32_MAX;
    double ms = 0;
  };

  // Brings file i's tree up to date (m_mutex held).
  void Refresh(File& f);
  // m_mutex, taken before the learning ahead takes it again.
  std::unique_lock<std::mutex> Ask();
  // One channel of one generation of a file to learn ahead.
  struct Ahead {
    size_t file = 0;
    uint64_t generation = 0;
    size_t task = 0, run = 0, analysis = 0, channel = 0;
    Part part = Part::kValue;
  };
  // Queues the long channels of file i (m_mutex held).
  void Plan(size_t i);
  // The thread that learns ahead, and one slice of its work: true when the channel
  // is done (m_mutex held).
  void LearnAhead();
  bool AheadSlice(const Ahead& a);
  static void Extremes(Block& b, uint32_t i, double x, double y);
  // Learns the steps from base->steps and summary->steps (which must be the same
  // when both are given) to steps.
  bool Learn(ReadSessions& session, NumberWindows& x, NumberWindows* y, Part part, uint32_t steps,
             Base* base, Summary* summary);
  // True when some blocks that base or summary learnt (the first, the last and a
  // few between) hold what they held then.
  bool Unchanged(ReadSessions& session, NumberWindows& x, NumberWindows* y, Part part,
                 const Base* base, const Summary* summary);
  template <class T>
  std::shared_ptr<const T> Find(std::map<std::string, Cached<T>>& cache, const std::string& key,
                                uint64_t lineage, uint64_t& generation);
  template <class T>
  void Keep(std::map<std::string, Cached<T>>& cache, const std::string& key, uint64_t lineage,
            uint64_t generation, std::shared_ptr<const T> value, uint64_t bytes);
  void Forget(const std::string& prefix);
  // What is kept of a base channel and of a channel as part, with the generations
  // of the file it was learnt at.
  struct Known {
    std::string baseKey, summaryKey;
    std::shared_ptr<const Base> base;
    std::shared_ptr<const Summary> summary;
    uint64_t baseAt = 0, summaryAt = 0;
  };
  Known Look(const File& f, const ChannelNode& base, const ChannelNode& c, Part part);
  // True when value holds all steps of the file's generation.
  template <class T>
  static bool Current(const File& f, const std::shared_ptr<const T>& value, uint64_t at,
                      uint32_t steps) {
    return value && at == f.generation && value->steps == steps;
  }
  // Learns the base (ofBase) and the extremes of the channel's blocks (ofBlocks) up to
  // step upTo, from what k holds on, and keeps them; false when the samples cannot be
  // read.
  bool Bring(ReadSessions& session, NumberWindows& xw, NumberWindows& yw, const File& f, Part part,
             uint32_t upTo, bool ofBase, bool ofBlocks, Known& k, Learnt& learnt);
  // The points of a window from windowed reads (the range of the base in lo, hi):
  // 1, or 0 when the whole channels must be read, -1 with error.
  int Windowed(CKVBase& db, const File& f, const ChannelNode& base, const ChannelNode& c,
               uint32_t steps, Part part, const DataQuery& q, Points& pts, double& lo, double& hi,
               Learnt& learnt, std::string& error);

  std::mutex m_mutex;
  std::vector<File> m_files;
  // What was learnt of channels, by file, table (and part), with a bound on the
  // bytes kept (the least recently used out first). A file that grew keeps it: the
  // steps appended are learnt when a window needs them.
  std::map<std::string, Cached<Base>> m_bases;
  std::map<std::string, Cached<Summary>> m_summaries;
  uint64_t m_cacheBytes = 0, m_clock = 0;
  std::deque<Ahead> m_ahead;
  std::thread m_worker;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::atomic<int> m_asking{0};  // requests waiting for m_mutex
};

}  // namespace kovard::kvb
