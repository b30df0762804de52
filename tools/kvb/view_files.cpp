#include "tools/kvb/view_files.h"

#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/decimate.h"
#include "tools/kvb/select.h"
#include "tools/kvb/text.h"

namespace kovard::kvb {
namespace {

// Bytes of what is learnt of channels kept between requests.
constexpr uint64_t kCacheBytes = uint64_t{256} << 20;
// Steps read at a time: the memory a request needs whatever the channel's length.
constexpr uint32_t kSlice = uint32_t{1} << 16;
// Steps of a block whose extremes are kept; a window of at least two blocks a pixel
// column is reduced from them (and from the steps of the blocks that its columns
// cut), not from all its steps.
constexpr uint32_t kBlock = 512;

bool Usable(double x, int logX) { return std::isfinite(x) && (!logX || x > 0); }
// Channels of at least so many steps are learnt ahead of the requests, so many
// steps at a time.
constexpr uint32_t kAheadSteps = uint32_t{1} << 20;
constexpr uint32_t kAheadSlice = uint32_t{1} << 18;
// How often the tree of a file that has just changed is read again.
constexpr auto kRacyRead = std::chrono::milliseconds(200);

// What stat tells of a file (device, inode, size, modification time), the file
// itself in identity (device and inode); racy when it was modified so recently that
// another change may follow with the same time stamp.
std::string Signature(const std::string& path, bool& present, bool& racy, std::string& identity) {
  struct stat st {};
  present = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  racy = false;
  identity.clear();
  if (!present) return "absent";
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  racy = now.tv_sec - st.st_mtim.tv_sec < 3;
  identity = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  return identity + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec);
}

// Equal, or both not a number.
bool Same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

const char* TypeName(int32_t dataType) {
  switch (dataType) {
    case 0: return "free";
    case 1: return "real";
    case 2: return "complex";
    case 4: return "array";
    case 5: return "enum";
    case 6: return "integer";
    case 7: return "char";
    case 8: return "record";
    default: return "unknown";
  }
}

void Number(std::string& out, double v) {
  if (std::isfinite(v)) out += NumberText(v);
  else out += "null";
}

void NumberArray(std::string& out, const std::vector<double>& values) {
  out += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    Number(out, values[i]);
  }
  out += ']';
}

std::string Basename(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void ChannelJson(std::string& out, const ChannelNode& c) {
  out += "{\"name\":" + JsonString(FromFile(c.name)) + ",\"unit\":" + JsonString(FromFile(c.unit)) +
         ",\"info\":" + JsonString(FromFile(c.info)) + ",\"type\":\"" + TypeName(c.dataType) +
         "\",\"entries\":" + std::to_string(std::max(c.entries, 0)) +
         ",\"plottable\":" + (NumberSize(c.dataType) ? "true" : "false");
  if (c.dataType == kKVBTypeEnum && c.description) {
    out += ",\"labels\":[";
    for (int32_t i = 0; i < c.description->GetEnumMeaningCount(); ++i) {
      const CQXEnumMeaning* m = c.description->GetEnumMeaningAt(i);
      if (i) out += ',';
      out += "[" + std::to_string(m->GetValue()) + "," +
             JsonString(FromFile(m->GetMeaningString())) + "]";
    }
    out += ']';
  }
  out += '}';
}

void TreeOf(std::string& out, const Tree& tree) {
  out += "\"tasks\":[";
  for (size_t t = 0; t < tree.tasks.size(); ++t) {
    const TaskNode& task = tree.tasks[t];
    if (t) out += ',';
    const auto stopped = TaskValue(task, kTaskDataStatus);
    out += "{\"name\":" + JsonString(FromFile(task.name)) +
           ",\"type\":" + JsonString(TaskTypeText(task.type)) +
           ",\"status\":" + (stopped ? JsonString(FromFile(*stopped)) : "null") + ",\"runs\":[";
    for (size_t r = 0; r < task.runs.size(); ++r) {
      const RunNode& run = task.runs[r];
      if (r) out += ',';
      out += "{\"number\":" + RunText(run.number) + ",\"date\":" + JsonString(DateText(run.date)) +
             ",\"parameters\":[";
      for (size_t p = 0; p < run.parameters.size(); ++p) {
        if (p) out += ',';
        out += "[" + JsonString(FromFile(run.parameters[p].first)) + ",";
        Number(out, run.parameters[p].second);
        out += "]";
      }
      out += "],\"analyses\":[";
      for (size_t a = 0; a < run.analyses.size(); ++a) {
        const AnalysisNode& an = run.analyses[a];
        if (a) out += ',';
        out += "{\"name\":" +
               JsonString(an.name.empty() ? AnalysisTypeText(an.type) : FromFile(an.name)) +
               ",\"type\":" + JsonString(AnalysisTypeText(an.type)) +
               ",\"steps\":" + std::to_string(an.Samples());
        // What the x axis holds: a DC sweep's source rather than its stored "t".
        const BaseLabel x = BaseLabelOf(task, an);
        out += ",\"x_name\":" + JsonString(x.name) + ",\"x_unit\":" + JsonString(x.unit) +
               ",\"channels\":[";
        for (size_t c = 0; c < an.channels.size(); ++c) {
          if (c) out += ',';
          ChannelJson(out, an.channels[c]);
        }
        out += "]}";
      }
      out += "]}";
    }
    out += "]}";
  }
  out += ']';
}

int Refused(int status, const std::string& text, std::string& body) {
  body = "{\"error\":" + JsonString(text) + "}";
  return status;
}

}  // namespace

ViewFiles::ViewFiles(std::vector<std::string> paths) {
  for (std::string& p : paths) {
    File f;
    f.path = std::move(p);
    f.tree = std::make_shared<Tree>();
    m_files.push_back(std::move(f));
  }
}

ViewFiles::~ViewFiles() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_worker.joinable()) m_worker.join();
}

std::unique_lock<std::mutex> ViewFiles::Ask() {
  ++m_asking;
  std::unique_lock lock(m_mutex);
  --m_asking;
  return lock;
}

void ViewFiles::Plan(size_t i) {
  File& f = m_files[i];
  f.plannedAt = f.generation;
  const Tree& tree = *f.tree;
  if (tree.version < 4) return;
  for (size_t t = 0; t < tree.tasks.size(); ++t)
    for (size_t r = 0; r < tree.tasks[t].runs.size(); ++r)
      for (size_t a = 0; a < tree.tasks[t].runs[r].analyses.size(); ++a) {
        const AnalysisNode& an = tree.tasks[t].runs[r].analyses[a];
        if (int64_t{an.Samples()} < kAheadSteps || an.channels.front().dataType != 1) continue;
        for (size_t c = 1; c < an.channels.size(); ++c) {
          const int32_t type = an.channels[c].dataType;
          if (!NumberSize(type)) continue;
          // The parts that the page draws.
          for (const Part part : type == kKVBTypeComplex ? std::vector{Part::kDb, Part::kPhase}
                                                         : std::vector{Part::kValue})
            m_ahead.push_back({i, f.generation, t, r, a, c, part});
        }
      }
  if (!m_ahead.empty()) m_wake.notify_all();
}

void ViewFiles::LearnAhead() {
  std::unique_lock lock(m_mutex);
  while (!m_stop) {
    if (m_ahead.empty()) {
      m_wake.wait(lock);
      continue;
    }
    if (AheadSlice(m_ahead.front())) m_ahead.pop_front();
    // Requests go first.
    lock.unlock();
    while (m_asking.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
}

bool ViewFiles::AheadSlice(const Ahead& a) {
  File& f = m_files[a.file];
  // A newer generation has its own plan; what is kept is not to crowd out what the
  // page asked for.
  if (f.generation != a.generation || m_cacheBytes > kCacheBytes / 2) return true;
  const std::shared_ptr<const Tree> tree = f.tree;
  const AnalysisNode& an = tree->tasks[a.task].runs[a.run].analyses[a.analysis];
  const ChannelNode &base = an.channels.front(), &c = an.channels[a.channel];
  const uint32_t steps = static_cast<uint32_t>(an.Samples());
  Known k = Look(f, base, c, a.part);
  const bool ofBase = !Current(f, k.base, k.baseAt, steps),
             ofBlocks = !Current(f, k.summary, k.summaryAt, steps);
  if (!ofBase && !ofBlocks) return true;
  // The one that learnt fewer steps goes first, until both hold as many.
  const uint32_t baseHas = ofBase && k.base ? k.base->steps
                           : ofBase         ? 0
                                            : steps,
                 blocksHave = ofBlocks && k.summary ? k.summary->steps
                              : ofBlocks            ? 0
                                                    : steps;
  const uint32_t from = std::min(baseHas, blocksHave);
  const uint32_t upTo = from + std::min(kAheadSlice, steps > from ? steps - from : 0);
  CKVBase* db = OpenVorandelDataBaseRO(f.path.c_str());
  if (!db) return true;
  bool done = true;
  {
    ReadSessions session(*db);
    NumberWindows xw(*db, base), yw(*db, c);
    Learnt learnt;
    if (xw.Ok() && yw.Ok() &&
        Bring(session, xw, yw, f, a.part, upTo, ofBase && baseHas == from,
              ofBlocks && blocksHave == from, k, learnt))
      done = upTo >= steps && Current(f, k.base, k.baseAt, steps) &&
             Current(f, k.summary, k.summaryAt, steps);
  }
  CloseVorandelDataBase(db);
  return done;
}

void ViewFiles::Refresh(File& f) {
  bool present = false, racy = false;
  std::string identity;
  const std::string signature = Signature(f.path, present, racy, identity);
  const auto now = std::chrono::steady_clock::now();
  if (signature == f.signature && (!f.racy || now - f.readAt < kRacyRead)) return;
  const bool changed = signature != f.signature;
  f.signature = signature;
  f.racy = racy;
  f.readAt = now;
  auto tree = std::make_shared<Tree>();
  std::string error;
  if (!present) {
    error = "no such file (yet)";
  } else if (CKVBase* db = OpenVorandelDataBaseRO(f.path.c_str()); !db) {
    error = "cannot open the results database (error " + std::to_string(GetLastKVBError()) + ")";
  } else {
    if (const int32_t version = db->GetVersion(); version != 3 && version != 4)
      error =
          "not a results database of format version 3 or 4 (found " + std::to_string(version) + ")";
    else *tree = ReadTree(*db, true, nullptr);
    CloseVorandelDataBase(db);
  }
  std::string json;
  TreeOf(json, *tree);
  if (!changed && json == f.treeJson && error == f.error) return;
  ++f.generation;
  f.present = present;
  f.error = error;
  f.tree = std::move(tree);
  f.treeJson = std::move(json);
  // Another file by the same name (or none): what was learnt of the one before is of
  // no more use. The same file may have grown: what was learnt of its steps is
  // checked and carried on when a window needs it.
  if (identity.empty() || identity != f.identity || !error.empty()) {
    ++f.lineage;
    Forget(std::to_string(&f - m_files.data()) + "/");
  }
  f.identity = identity;
}

void ViewFiles::Forget(const std::string& prefix) {
  auto drop = [&](auto& cache) {
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->first.compare(0, prefix.size(), prefix) == 0) {
        m_cacheBytes -= it->second.bytes;
        it = cache.erase(it);
      } else {
        ++it;
      }
    }
  };
  drop(m_bases);
  drop(m_summaries);
}

std::string ViewFiles::StateJson() {
  const auto lock = Ask();
  std::string out = "{\"generations\":[";
  for (size_t i = 0; i < m_files.size(); ++i) {
    Refresh(m_files[i]);
    if (i) out += ',';
    out += std::to_string(m_files[i].generation);
  }
  return out + "],\"ahead\":" + std::to_string(m_ahead.size()) + "}";
}

std::string ViewFiles::TreeJson() {
  const auto lock = Ask();
  std::string out = "{\"files\":[";
  for (size_t i = 0; i < m_files.size(); ++i) {
    File& f = m_files[i];
    Refresh(f);
    if (f.plannedAt != f.generation) Plan(i);
    if (i) out += ',';
    out += "{\"name\":" + JsonString(Basename(f.path)) + ",\"path\":" + JsonString(f.path) +
           ",\"generation\":" + std::to_string(f.generation) +
           ",\"present\":" + (f.present ? "true" : "false") +
           ",\"error\":" + (f.error.empty() ? "null" : JsonString(f.error)) + ",";
    out += f.treeJson + '}';
  }
  if (!m_worker.joinable() && !m_ahead.empty())
    m_worker = std::thread(&ViewFiles::LearnAhead, this);
  return out + "]}";
}

template <class T>
void ViewFiles::Keep(std::map<std::string, Cached<T>>& cache, const std::string& key,
                     uint64_t lineage, uint64_t generation, std::shared_ptr<const T> value,
                     uint64_t bytes) {
  if (auto it = cache.find(key); it != cache.end()) {
    m_cacheBytes -= it->second.bytes;
    cache.erase(it);
  }
  while (m_cacheBytes + bytes > kCacheBytes && !cache.empty()) {
    auto oldest = std::min_element(cache.begin(), cache.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    m_cacheBytes -= oldest->second.bytes;
    cache.erase(oldest);
  }
  cache[key] = {++m_clock, bytes, lineage, generation, std::move(value)};
  m_cacheBytes += bytes;
}

template <class T>
std::shared_ptr<const T> ViewFiles::Find(std::map<std::string, Cached<T>>& cache,
                                         const std::string& key, uint64_t lineage,
                                         uint64_t& generation) {
  auto it = cache.find(key);
  if (it == cache.end() || it->second.lineage != lineage) return nullptr;
  generation = it->second.generation;
  it->second.used = ++m_clock;
  return it->second.value;
}

// Step i (x, y) into the extremes of its block (the first step of a block starts them).
void ViewFiles::Extremes(Block& b, uint32_t i, double x, double y) {
  // A block with a break is never taken from its extremes.
  if (!std::isfinite(y)) b.finite = false;
  if (i % kBlock == 0) {
    b = {i, i, x, y, x, y, std::isfinite(y)};
    return;
  }
  if (y < b.minY) {
    b.minAt = i;
    b.minX = x;
    b.minY = y;
  }
  if (y > b.maxY) {
    b.maxAt = i;
    b.maxX = x;
    b.maxY = y;
  }
}

// One pass over the base channel (and over the channel, when summary is asked for),
// a slice at a time, from the steps learnt before on.
bool ViewFiles::Learn(ReadSessions& session, NumberWindows& x, NumberWindows* y, Part part,
                      uint32_t steps, Base* base, Summary* summary) {
  const size_t blocks = (size_t{steps} + kBlock - 1) / kBlock;
  const uint32_t from = base ? base->steps : summary ? summary->steps : steps;
  if (base) {
    if (from == 0) {
      *base = {};
      for (int log = 0; log < 2; ++log) {
        base->lo[log] = HUGE_VAL;
        base->hi[log] = -HUGE_VAL;
        base->ascending[log] = base->suffix[log] = true;
        base->previous[log] = -HUGE_VAL;
      }
    }
    base->first.resize(blocks);
    base->last.resize(blocks);
    base->steps = steps;
  }
  if (summary) {
    summary->blocks.resize(blocks);
    summary->steps = steps;
  }
  std::vector<double> xs, ys;
  for (uint32_t s = from; s < steps; s += std::min(kSlice, steps - s)) {
    const uint32_t e = s + std::min(kSlice, steps - s);
    session.Renew();
    if (!x.Read(s, e, Part::kRe, xs) || (summary && !y->Read(s, e, part, ys))) return false;
    for (uint32_t i = s; base && i < e; ++i) {
      const double xi = xs[i - s];
      if (i % kBlock == 0) base->first[i / kBlock] = xi;
      base->last[i / kBlock] = xi;
      for (int log = 0; log < 2; ++log) {
        if (!Usable(xi, log)) {
          if (base->seen[log]) base->suffix[log] = false;
          continue;
        }
        if (!base->seen[log]) base->usableFrom[log] = i;
        base->seen[log] = true;
        if (xi < base->previous[log]) base->ascending[log] = false;
        base->previous[log] = xi;
        base->lo[log] = std::min(base->lo[log], xi);
        base->hi[log] = std::max(base->hi[log], xi);
      }
    }
    for (uint32_t i = s; summary && i < e; ++i)
      Extremes(summary->blocks[i / kBlock], i, xs[i - s], ys[i - s]);
  }
  return true;
}

// Samples are appended to a file as a recording goes on and stay as they are, but
// a file may also be written anew in place, by another recording. Some blocks are
// read again: the first, the last learnt (the one that the steps appended go on)
// and a few evenly between; whatever differs in them means the file was written
// anew.
bool ViewFiles::Unchanged(ReadSessions& session, NumberWindows& x, NumberWindows* y, Part part,
                          const Base* base, const Summary* summary) {
  const uint32_t steps = base ? base->steps : summary->steps;
  if (steps == 0) return false;
  constexpr uint32_t kChecked = 8;
  const uint32_t lastBlock = (steps - 1) / kBlock;
  std::vector<uint32_t> checked;
  for (uint32_t j = 0; j < kChecked; ++j)
    checked.push_back(static_cast<uint32_t>(uint64_t{lastBlock} * j / (kChecked - 1)));
  checked.erase(std::unique(checked.begin(), checked.end()), checked.end());
  std::vector<double> xs, ys;
  for (const uint32_t k : checked) {
    const uint32_t s = k * kBlock, e = std::min(steps, s + kBlock);
    session.Renew();
    if (!x.Read(s, e, Part::kRe, xs) || (summary && !y->Read(s, e, part, ys))) return false;
    if (base && (!Same(base->first[k], xs.front()) || !Same(base->last[k], xs.back())))
      return false;
    if (!summary) continue;
    Block b;
    for (uint32_t i = s; i < e; ++i) Extremes(b, i, xs[i - s], ys[i - s]);
    const Block& was = summary->blocks[k];
    if (b.minAt != was.minAt || b.maxAt != was.maxAt || b.finite != was.finite ||
        !Same(b.minX, was.minX) || !Same(b.minY, was.minY) || !Same(b.maxX, was.maxX) ||
        !Same(b.maxY, was.maxY))
      return false;
  }
  return true;
}

ViewFiles::Known ViewFiles::Look(const File& f, const ChannelNode& base, const ChannelNode& c,
                                 Part part) {
  Known k;
  const std::string prefix = std::to_string(&f - m_files.data()) + "/";
  k.baseKey = prefix + base.table;
  k.summaryKey = prefix + c.table + "/" + std::to_string(static_cast<int>(part));
  k.base = Find(m_bases, k.baseKey, f.lineage, k.baseAt);
  k.summary = Find(m_summaries, k.summaryKey, f.lineage, k.summaryAt);
  return k;
}

// What was learnt at an earlier generation of the file goes on from the steps it
// learnt, unless the file was written anew since; what was learnt at this one (the
// first steps, by the learning ahead) goes on as it is.
bool ViewFiles::Bring(ReadSessions& session, NumberWindows& xw, NumberWindows& yw, const File& f,
                      Part part, uint32_t upTo, bool ofBase, bool ofBlocks, Known& k,
                      Learnt& learnt) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<Base> newBase;
  std::shared_ptr<Summary> newSummary;
  const std::shared_ptr<const Base>& b = k.base;
  const std::shared_ptr<const Summary>& summary = k.summary;
  if (ofBase)
    newBase = b && b->steps <= upTo &&
                      (k.baseAt == f.generation ||
                       Unchanged(session, xw, nullptr, part, b.get(), nullptr))
                  ? std::make_shared<Base>(*b)
                  : std::make_shared<Base>();
  if (ofBlocks)
    newSummary = summary && summary->steps <= upTo &&
                         (k.summaryAt == f.generation ||
                          Unchanged(session, xw, &yw, part, nullptr, summary.get()))
                     ? std::make_shared<Summary>(*summary)
                     : std::make_shared<Summary>();
  const uint32_t baseFrom = newBase ? newBase->steps : upTo,
                 summaryFrom = newSummary ? newSummary->steps : upTo;
  learnt.from = std::min({learnt.from, baseFrom, summaryFrom});
  // The one behind is learnt up to the other, then both in one pass.
  bool read = true;
  if (baseFrom < summaryFrom && newBase)
    read = Learn(session, xw, nullptr, part, std::min(summaryFrom, upTo), newBase.get(), nullptr);
  else if (summaryFrom < baseFrom && newSummary)
    read = Learn(session, xw, &yw, part, std::min(baseFrom, upTo), nullptr, newSummary.get());
  if (read && (newBase || newSummary))
    read = Learn(session, xw, &yw, part, upTo,
                 newBase && newBase->steps < upTo ? newBase.get() : nullptr,
                 newSummary && newSummary->steps < upTo ? newSummary.get() : nullptr);
  learnt.ms +=
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (!read) return false;
  if (newBase) {
    Keep<Base>(m_bases, k.baseKey, f.lineage, f.generation, newBase,
               newBase->first.size() * 2 * sizeof(double));
    k.base = newBase;
    k.baseAt = f.generation;
  }
  if (newSummary) {
    Keep<Summary>(m_summaries, k.summaryKey, f.lineage, f.generation, newSummary,
                  newSummary->blocks.size() * sizeof(Block));
    k.summary = newSummary;
    k.summaryAt = f.generation;
  }
  return true;
}

// The points of a window, when the base channel's usable x rise from some step on:
// the window's steps are found by the library's search, and only they are read,
// a slice at a time, or, when they are many more than the pixel columns, the
// extremes of their blocks with the steps of the blocks cut by a column's edge.
// Other bases are read through, a slice at a time. 1 when done, 0 when the whole
// channels must be read (files of the older format, gaps in rising x), -1 on an
// error.
int ViewFiles::Windowed(CKVBase& db, const File& f, const ChannelNode& base, const ChannelNode& c,
                        uint32_t steps, Part part, const DataQuery& q, Points& pts, double& lo,
                        double& hi, Learnt& learnt, std::string& error) {
  if (db.GetVersion() < 4 || base.dataType != 1) return 0;
  // The file is opened once for the many reads of a window.
  ReadSessions session(db);
  NumberWindows xw(db, base), yw(db, c);
  if (!xw.Ok() || !yw.Ok()) {
    error = xw.Ok() ? yw.Error() : xw.Error();
    return -1;
  }
  const int log = q.logX;
  Known known = Look(f, base, c, part);
  const std::shared_ptr<const Base>& b = known.base;
  const std::shared_ptr<const Summary>& summary = known.summary;
  // Where a window of the whole channel would be reduced from the extremes of its
  // blocks, they are learnt in the same pass as the base.
  const bool wholeFromBlocks = steps >= 2 * uint64_t{kBlock} * q.width;
  if (!Current(f, known.base, known.baseAt, steps) &&
      !Bring(session, xw, yw, f, part, steps, true,
             wholeFromBlocks && !Current(f, summary, known.summaryAt, steps), known, learnt)) {
    error = "samples cannot be read";
    return -1;
  }
  lo = b->lo[log];
  hi = b->hi[log];
  pts = {};
  if (!(lo <= hi)) return 1;
  const double x0 = q.x0 ? *q.x0 : lo, x1 = q.x1 ? *q.x1 : hi;
  std::vector<double> xs, ys;
  uint32_t first = 0, end = 0;
  if (!b->ascending[log]) {
    // Values that go back and forth: every step is looked at, a slice at a time,
    // once to count those in the window and once to reduce them.
    end = 0;
    for (uint32_t s = 0; s < steps; s += std::min(kSlice, steps - s)) {
      const uint32_t e = s + std::min(kSlice, steps - s);
      session.Renew();
      if (!xw.Read(s, e, Part::kRe, xs)) {
        error = "samples of the base channel cannot be read";
        return -1;
      }
      for (const double v : xs) end += Usable(v, log) && v >= x0 && v <= x1;
    }
  } else if (!b->suffix[log] || !db.FindDataSetWindow(xw.Set(), steps, x0, x1, &first, &end)) {
    return 0;
  }
  const uint32_t from = first > 0 ? first - 1 : 0,
                 to = b->ascending[log] ? std::min(steps, end + 1) : steps;
  const bool keepAll = end - first <= 2 * uint64_t{q.width};
  Reducer reducer(x0, x1, q.width, q.logX, keepAll);
  auto raw = [&](uint32_t s0, uint32_t s1) {
    for (uint32_t s = s0; s < s1; s += std::min(kSlice, s1 - s)) {
      session.Renew();
      const uint32_t e = s + std::min(kSlice, s1 - s);
      if (!xw.Read(s, e, Part::kRe, xs) || !yw.Read(s, e, part, ys)) return false;
      for (uint32_t i = s; i < e; ++i) reducer.Add(i, xs[i - s], ys[i - s]);
    }
    return true;
  };
  bool read = true;
  if (keepAll || !b->ascending[log] || to - from < 2 * uint64_t{kBlock} * q.width) {
    read = raw(from, to);
  } else {
    if (!Current(f, summary, known.summaryAt, steps) &&
        !Bring(session, xw, yw, f, part, steps, false, true, known, learnt)) {
      error = "samples cannot be read";
      return -1;
    }
    uint32_t pending = from;  // the steps from here on are not added yet
    for (uint32_t k = from / kBlock; read && uint64_t{k} * kBlock < to; ++k) {
      const uint32_t s = k * kBlock, e = std::min(steps, s + kBlock);
      const Block& blk = summary->blocks[k];
      const double bx0 = b->first[k], bx1 = b->last[k];
      if (s < from || e > to || s < b->usableFrom[log] || !blk.finite || bx0 < x0 || bx1 > x1 ||
          reducer.Column(bx0) != reducer.Column(bx1))
        continue;
      read = raw(pending, s);
      const bool minFirst = blk.minAt <= blk.maxAt;
      reducer.Add(minFirst ? blk.minAt : blk.maxAt, minFirst ? blk.minX : blk.maxX,
                  minFirst ? blk.minY : blk.maxY);
      if (blk.minAt != blk.maxAt)
        reducer.Add(minFirst ? blk.maxAt : blk.minAt, minFirst ? blk.maxX : blk.minX,
                    minFirst ? blk.maxY : blk.minY);
      pending = e;
    }
    if (read) read = raw(pending, to);
  }
  if (!read) {
    error = "samples of channel '" + FromFile(c.name) + "' cannot be read";
    return -1;
  }
  pts = reducer.Finish();
  pts.first = from;
  pts.last = to - 1;
  return 1;
}

int ViewFiles::DataJson(const DataQuery& q, std::string& body, std::string* timing) {
  const auto lock = Ask();
  if (q.file >= m_files.size()) return Refused(404, "no file " + std::to_string(q.file), body);
  File& f = m_files[q.file];
  Refresh(f);
  const std::shared_ptr<const Tree> tree = f.tree;
  if (q.task >= tree->tasks.size()) return Refused(404, "no task " + std::to_string(q.task), body);
  const TaskNode& task = tree->tasks[q.task];
  if (q.run >= task.runs.size()) return Refused(404, "no run " + std::to_string(q.run), body);
  const RunNode& run = task.runs[q.run];
  if (q.analysis >= run.analyses.size())
    return Refused(404, "no analysis " + std::to_string(q.analysis), body);
  const AnalysisNode& a = run.analyses[q.analysis];
  if (q.channel >= a.channels.size())
    return Refused(404, "no channel " + std::to_string(q.channel), body);
  const ChannelNode& c = a.channels[q.channel];
  if (!NumberSize(c.dataType))
    return Refused(400,
                   "channel '" + FromFile(c.name) + "' holds " + TypeName(c.dataType) +
                       " values, which are not drawn",
                   body);
  if (q.part != Part::kValue && c.dataType != kKVBTypeComplex)
    return Refused(400, "only complex channels have the parts re, im, db and phase", body);
  const Part part = c.dataType == kKVBTypeComplex && q.part == Part::kValue ? Part::kDb : q.part;
  const uint32_t steps = static_cast<uint32_t>(a.Samples());
  std::string error;
  const ChannelNode& base = a.channels.front();
  if (!NumberSize(base.dataType))
    return Refused(400, "the base channel of the analysis holds no numbers", body);
  CKVBase* db = OpenVorandelDataBaseRO(f.path.c_str());
  if (!db)
    return Refused(
        404, "the file cannot be opened (error " + std::to_string(GetLastKVBError()) + ")", body);
  Points pts;
  double lo = 0, hi = -1;
  Learnt learnt;
  int done = Windowed(*db, f, base, c, steps, part, q, pts, lo, hi, learnt, error);
  if (timing && learnt.from < steps)
    *timing = "learn;dur=" + std::to_string(learnt.ms) + ";desc=\"steps " +
              std::to_string(learnt.from) + " to " + std::to_string(steps) + "\"";
  if (done == 0) {
    // A file of the older format, or base values with gaps: the whole channels are
    // read.
    Numbers xn, yn;
    if (!ReadNumbers(*db, base, steps, xn, error) || !ReadNumbers(*db, c, steps, yn, error)) {
      done = -1;
    } else {
      const std::vector<double> x = PartOf(std::move(xn), Part::kRe),
                                y = PartOf(std::move(yn), part);
      const bool ascending = Ascending(x.data(), x.size(), q.logX);
      if (FiniteRange(x.data(), x.size(), q.logX, lo, hi))
        pts = Decimate(x.data(), y.data(), std::min(x.size(), y.size()), q.x0 ? *q.x0 : lo,
                       q.x1 ? *q.x1 : hi, q.width, q.logX, ascending);
      done = 1;
    }
  }
  CloseVorandelDataBase(db);
  if (done < 0) return Refused(404, error, body);
  const bool any = lo <= hi;
  body = "{\"generation\":" + std::to_string(f.generation) + ",\"steps\":" + std::to_string(steps) +
         ",\"range\":";
  if (any) {
    body += '[';
    Number(body, lo);
    body += ',';
    Number(body, hi);
    body += ']';
  } else {
    body += "null";
  }
  body += ",\"first\":" + std::to_string(pts.first) + ",\"last\":" + std::to_string(pts.last) +
          ",\"reduced\":" + (pts.reduced ? "true" : "false") + ",\"x\":";
  NumberArray(body, pts.x);
  body += ",\"y\":";
  NumberArray(body, pts.y);
  body += '}';
  return 200;
}

}  // namespace kovard::kvb
