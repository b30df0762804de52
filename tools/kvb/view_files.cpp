#include "tools/kvb/view_files.h"

#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <cmath>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/decimate.h"
#include "tools/kvb/text.h"

namespace kovard::kvb {
namespace {

// Bytes of channel values kept between requests.
constexpr uint64_t kCacheBytes = uint64_t{1} << 30;
// How often the tree of a file that has just changed is read again.
constexpr auto kRacyRead = std::chrono::milliseconds(200);

// What stat tells of a file (device, inode, size, modification time); racy when it
// was modified so recently that another change may follow with the same time stamp.
std::string Signature(const std::string& path, bool& present, bool& racy) {
  struct stat st {};
  present = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  racy = false;
  if (!present) return "absent";
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  racy = now.tv_sec - st.st_mtim.tv_sec < 3;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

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
  if (c.dataType == 5 && c.description) {
    out += ",\"labels\":[";
    for (int32_t i = 0; i < c.description->GetEnumMeaningCount(); ++i) {
      const CQXEnumMeaning* m = c.description->GetEnumMeaningAt(i);
      if (i) out += ',';
      out += "[" + std::to_string(m->GetValue()) + "," + JsonString(FromFile(m->GetMeaningString())) + "]";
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
    out += "{\"name\":" + JsonString(FromFile(task.name)) + ",\"type\":" +
           JsonString(TaskTypeText(task.type)) + ",\"runs\":[";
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
        out += "{\"name\":" + JsonString(an.name.empty() ? AnalysisTypeText(an.type) : FromFile(an.name)) +
               ",\"type\":" + JsonString(AnalysisTypeText(an.type)) +
               ",\"steps\":" + std::to_string(an.Samples()) + ",\"channels\":[";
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

void ViewFiles::Refresh(File& f) {
  bool present = false, racy = false;
  const std::string signature = Signature(f.path, present, racy);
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
      error = "not a results database of format version 3 or 4 (found " + std::to_string(version) + ")";
    else
      *tree = ReadTree(*db, true, nullptr);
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
  // Channel values of the earlier generations are of no more use.
  const std::string prefix = std::to_string(&f - m_files.data()) + "/";
  for (auto it = m_cache.begin(); it != m_cache.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0) {
      m_cacheBytes -= it->second.second->v.size() * sizeof(double);
      it = m_cache.erase(it);
    } else {
      ++it;
    }
  }
}

std::string ViewFiles::StateJson() {
  std::lock_guard lock(m_mutex);
  std::string out = "{\"generations\":[";
  for (size_t i = 0; i < m_files.size(); ++i) {
    Refresh(m_files[i]);
    if (i) out += ',';
    out += std::to_string(m_files[i].generation);
  }
  return out + "]}";
}

std::string ViewFiles::TreeJson() {
  std::lock_guard lock(m_mutex);
  std::string out = "{\"files\":[";
  for (size_t i = 0; i < m_files.size(); ++i) {
    File& f = m_files[i];
    Refresh(f);
    if (i) out += ',';
    out += "{\"name\":" + JsonString(Basename(f.path)) + ",\"path\":" + JsonString(f.path) +
           ",\"generation\":" + std::to_string(f.generation) +
           ",\"present\":" + (f.present ? "true" : "false") + ",\"error\":" +
           (f.error.empty() ? "null" : JsonString(f.error)) + ",";
    out += f.treeJson + '}';
  }
  return out + "]}";
}

// The one place where kvb view reads samples: the values of the steps of a channel
// that the decimation looks at. It reads the whole channel with the block reader and
// keeps it for the next window.
std::shared_ptr<const ViewFiles::Values> ViewFiles::Load(size_t file, uint64_t generation,
                                                         const ChannelNode& c, uint32_t steps,
                                                         Part part, std::string& error) {
  const std::string key = std::to_string(file) + "/" + std::to_string(generation) + "/" + c.table +
                          "/" + std::to_string(steps) + "/" + std::to_string(static_cast<int>(part));
  if (auto it = m_cache.find(key); it != m_cache.end()) {
    it->second.first = ++m_clock;
    return it->second.second;
  }
  CKVBase* db = OpenVorandelDataBaseRO(m_files[file].path.c_str());
  if (!db) {
    error = "the file cannot be opened (error " + std::to_string(GetLastKVBError()) + ")";
    return nullptr;
  }
  Numbers numbers;
  const bool read = ReadNumbers(*db, c, steps, numbers, error);
  CloseVorandelDataBase(db);
  if (!read) return nullptr;
  auto values = std::make_shared<Values>();
  values->v = PartOf(std::move(numbers), part);
  // Base channels (read as their real part) are the x of the others.
  if (part == Part::kRe)
    for (int log = 0; log < 2; ++log) {
      FiniteRange(values->v.data(), values->v.size(), log, values->lo[log], values->hi[log]);
      values->ascending[log] = Ascending(values->v.data(), values->v.size(), log);
    }
  const uint64_t bytes = values->v.size() * sizeof(double);
  while (m_cacheBytes + bytes > kCacheBytes && !m_cache.empty()) {
    auto oldest = std::min_element(m_cache.begin(), m_cache.end(), [](const auto& a, const auto& b) {
      return a.second.first < b.second.first;
    });
    m_cacheBytes -= oldest->second.second->v.size() * sizeof(double);
    m_cache.erase(oldest);
  }
  m_cache[key] = {++m_clock, values};
  m_cacheBytes += bytes;
  return values;
}

int ViewFiles::DataJson(const DataQuery& q, std::string& body) {
  std::lock_guard lock(m_mutex);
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
  if (q.channel >= a.channels.size()) return Refused(404, "no channel " + std::to_string(q.channel), body);
  const ChannelNode& c = a.channels[q.channel];
  if (!NumberSize(c.dataType))
    return Refused(400, "channel '" + FromFile(c.name) + "' holds " + TypeName(c.dataType) +
                            " values, which are not drawn", body);
  if (q.part != Part::kValue && c.dataType != 2)
    return Refused(400, "only complex channels have the parts re, im, db and phase", body);
  const Part part = c.dataType == 2 && q.part == Part::kValue ? Part::kDb : q.part;
  const uint32_t steps = static_cast<uint32_t>(a.Samples());
  std::string error;
  const ChannelNode& base = a.channels.front();
  if (!NumberSize(base.dataType))
    return Refused(400, "the base channel of the analysis holds no numbers", body);
  const auto x = Load(q.file, f.generation, base, steps, Part::kRe, error);
  if (!x) return Refused(404, error, body);
  const auto y = Load(q.file, f.generation, c, steps, part, error);
  if (!y) return Refused(404, error, body);
  const double lo = x->lo[q.logX], hi = x->hi[q.logX];
  const bool any = lo <= hi;
  const double x0 = q.x0 ? *q.x0 : lo, x1 = q.x1 ? *q.x1 : hi;
  const Points pts = any ? Decimate(x->v.data(), y->v.data(), std::min(x->v.size(), y->v.size()), x0,
                                    x1, q.width, q.logX, x->ascending[q.logX])
                         : Points{};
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
