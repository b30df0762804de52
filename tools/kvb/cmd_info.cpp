// kvb info and kvb tree: what a database holds.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/select.h"
#include "tools/kvb/text.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {
namespace {

// The data type of a channel, with an array's dimensions ("array[2,3]") or a
// record's field names ("record{x,k}").
std::string TypeText(const ChannelNode& c) {
  // Without a description the bare type name has to do; an array that reports no dimensions also
  // stays without brackets.
  std::string text = FromFile(c.dataTypeName);
  if (!c.description) return text;
  CUIntArray dims;
  if (c.dataType == kKVBTypeArray && c.description->GetArrayDims(dims) > 0) {
    text += "[";
    for (size_t i = 0; i < dims.size(); ++i) text += (i ? "," : "") + std::to_string(dims[i]);
    text += "]";
  } else if (c.dataType == kKVBTypeRecord) {
    text += "{";
    for (int32_t i = 0; i < c.description->GetChannelCount(); ++i)
      text += (i ? "," : "") + FromFile(c.description->GetChannelAt(i)->GetName());
    text += "}";
  }
  return text;
}

// The size of the file as a compacted copy (kvb defrag) would have it: the header
// sector, the sectors of every stream of 4096 bytes or more, the mini stream of the
// smaller ones (64-byte units), the directory (128 bytes an entry, the root among
// them), the mini allocation table and the allocation table itself, and the two
// sectors that the copy's last commit leaves behind (its directory and allocation
// table are written to fresh sectors, the ones they replace stay free).
uint64_t CompactedSize(const std::map<std::string, uint64_t>& streams, uint64_t sector) {
  // With 512-byte sectors, a storage, a stream of 5000 bytes in it and one of 4 bytes: the large
  // stream takes 10 sectors, the small one a single mini unit. Mini stream, directory (4 entries)
  // and mini table add one sector each, which makes 13. One allocation-table sector describes up
  // to 128, enough for these and itself. With the 2 residual sectors and the header the result is
  // 512 + 16 * 512 = 8704 bytes.
  constexpr uint64_t kMiniCutoff = 4096, kMiniUnit = 64, kDirEntry = 128;
  // Whole units needed for n: 0 gives 0, 512 bytes give 1 sector of 512, 513 give 2.
  const auto up = [](uint64_t n, uint64_t unit) { return (n + unit - 1) / unit; };
  uint64_t sectors = 0, mini = 0, entries = 1;
  for (const auto& [name, size] : streams) {
    ++entries;
    // A name ending in "/" is a storage: it has a directory entry but no sectors of its own.
    // back() needs a name that is not empty.
    if (name.back() == '/') continue;
    if (size >= kMiniCutoff) sectors += up(size, sector);
    else mini += up(size, kMiniUnit);
  }
  // The mini table has 4 bytes for each mini unit. This sum must be complete before the loop
  // below, which looks for the smallest allocation table that covers these sectors and its own:
  // for 1000 sectors of 512 bytes, 7 table sectors cover 896 and are too few, 8 cover 1024 and
  // suffice for 1008.
  sectors += up(mini * kMiniUnit, sector) + up(entries * kDirEntry, sector) + up(mini * 4, sector);
  // The allocation table describes itself as well.
  uint64_t fat = 0;
  while (fat * (sector / 4) < sectors + fat) ++fat;
  // Allocation-table sectors beyond the 109 that the header lists need list sectors.
  const uint64_t lists = fat > 109 ? up(fat - 109, sector / 4 - 1) : 0;
  constexpr uint64_t kCommitResidue = 2;
  // The header takes a full sector, but at least 512 bytes when sectors are smaller than that.
  return std::max<uint64_t>(512, sector) + (sectors + fat + lists + kCommitResidue) * sector;
}

// The sector size that the header of the compound file at path gives; 512 when it
// cannot be read.
uint64_t SectorSizeOf(const std::string& path) {
  unsigned char header[32] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 512;
  const size_t got = std::fread(header, 1, sizeof header, f);
  std::fclose(f);
  // Bytes 30 and 31 hold the sector size as a power of two, low byte first: 9 means 512 bytes, 12
  // means 4096. A file too short for them gets 9.
  const unsigned shift = got == sizeof header ? (header[30] | (header[31] << 8)) : 9;
  // The bounds also protect CompactedSize: with sectors of 4 bytes its allocation-table loop would
  // not end, as each table sector could describe no more than itself.
  return shift >= 7 && shift <= 16 ? uint64_t{1} << shift : 512;
}

// Counts of a task for kvb info.
struct TaskCounts {
  size_t analyses = 0, channels = 0;
  uint64_t samples = 0;
};

// Samples are counted once for each analysis, not for each channel: an analysis of 1000 samples
// with 3 channels adds 1000.
TaskCounts CountsOf(const TaskNode& t) {
  TaskCounts n;
  for (const RunNode& r : t.runs) {
    n.analyses += r.analyses.size();
    for (const AnalysisNode& a : r.analyses) {
      n.channels += a.channels.size();
      n.samples += static_cast<uint64_t>(a.Samples());
    }
  }
  return n;
}

// For text that comes from the database, which FromFile converts first; paths and problem messages
// go to JsonString directly.
std::string Json(const std::string& ansi) { return JsonString(FromFile(ansi)); }

// JSON has no inf or nan, so such values become null.
std::string JsonNumber(double v) { return std::isfinite(v) ? NumberText(v) : "null"; }

std::string JsonOrNull(const std::optional<std::string>& ansi) {
  return ansi ? Json(*ansi) : "null";
}

// The members of a task that info and tree write alike.
void PrintTaskHead(const TaskNode& t) {
  // Leaves the JSON object open: RunInfo closes it at once, PrintTreeJson adds the task data and
  // the runs first.
  const TaskCounts n = CountsOf(t);
  std::printf("{\"name\": %s, \"type\": %s, \"type_code\": %d, \"status\": %s,\n",
              Json(t.name).c_str(), Json(t.typeName).c_str(), t.type,
              JsonOrNull(TaskValue(t, kTaskDataStatus)).c_str());
  std::printf(
      "     \"run_count\": %zu, \"analysis_count\": %zu, \"channel_count\": %zu, \"samples\": %llu",
      t.runs.size(), n.analyses, n.channels, static_cast<unsigned long long>(n.samples));
}

// Also closes the outermost object, so it has to be the last thing printed and needs the tasks
// array closed before it.
void PrintWarnings(const std::vector<std::string>& problems) {
  std::printf("  \"warnings\": [");
  for (size_t i = 0; i < problems.size(); ++i)
    std::printf("%s%s", i ? ", " : "", JsonString(problems[i]).c_str());
  std::printf("]\n}\n");
}

void PrintTreeJson(const std::string& path, const Tree& tree,
                   const std::vector<std::string>& problems) {
  // Written straight to standard output while walking the tree. At each level the index decides on
  // the comma, so the first element has none and empty lists come out as "[]".
  std::printf("{\"schema\": \"kvb/1\", \"file\": %s, \"format_version\": %d,\n  \"tasks\": [",
              JsonString(path).c_str(), tree.version);
  for (size_t ti = 0; ti < tree.tasks.size(); ++ti) {
    const TaskNode& t = tree.tasks[ti];
    std::printf("%s\n    ", ti ? "," : "");
    PrintTaskHead(t);
    std::printf(",\n     \"task_data\": {");
    for (size_t i = 0; i < t.taskValues.size(); ++i)
      std::printf("%s%s: %s", i ? ", " : "", Json(t.taskValues[i].first).c_str(),
                  Json(t.taskValues[i].second).c_str());
    std::printf("},\n     \"runs\": [");
    for (size_t ri = 0; ri < t.runs.size(); ++ri) {
      const RunNode& r = t.runs[ri];
      std::printf("%s\n      {\"number\": %s, \"date\": %s, \"parameters\": {", ri ? "," : "",
                  RunText(r.number).c_str(), JsonString(DateText(r.date)).c_str());
      for (size_t i = 0; i < r.parameters.size(); ++i)
        std::printf("%s%s: %s", i ? ", " : "", Json(r.parameters[i].first).c_str(),
                    JsonNumber(r.parameters[i].second).c_str());
      std::printf("},\n       \"analyses\": [");
      for (size_t ai = 0; ai < r.analyses.size(); ++ai) {
        const AnalysisNode& a = r.analyses[ai];
        // The base channel keeps its own name under "base"; x_name and x_unit carry the label,
        // which may come from the task data instead.
        const BaseLabel label = BaseLabelOf(t, a);
        std::printf(
            "%s\n        {\"name\": %s, \"type\": %s, \"type_code\": %d, \"base\": %s,"
            " \"x_name\": %s, \"x_unit\": %s, \"samples\": %d,\n         \"channels\": [",
            ai ? "," : "", Json(a.name).c_str(), JsonString(AnalysisTypeText(a.type)).c_str(),
            a.type, Json(a.base).c_str(), JsonString(label.name).c_str(),
            JsonString(label.unit).c_str(), a.Samples());
        for (size_t ci = 0; ci < a.channels.size(); ++ci) {
          const ChannelNode& c = a.channels[ci];
          // A negative entry count is written as 0.
          std::printf(
              "%s\n          {\"name\": %s, \"unit\": %s, \"info\": %s, \"data_type\": %s,"
              " \"type_code\": %d, \"entries\": %d}",
              ci ? "," : "", Json(c.name).c_str(), Json(c.unit).c_str(), Json(c.info).c_str(),
              JsonString(TypeText(c)).c_str(), c.dataType, std::max(c.entries, 0));
        }
        std::printf("]}");
      }
      std::printf("]}");
    }
    std::printf("]}");
  }
  std::printf("],\n");
  PrintWarnings(problems);
}

// Keeps of tree the task that "--task" names and of it the runs that "--run"
// chooses (with runs false, "--run" is not an option of the command). False with
// the message in error.
// The option that chooses within a task given without --task; null when none is.
const char* WithoutTask(const Args& args) {
  if (args.Get("task")) return nullptr;
  // With both options given, --run is the one reported.
  return args.Get("run") ? "--run" : args.Get("analysis") ? "--analysis" : nullptr;
}

// Without --task the tree stays as it is. Otherwise the selection is built in a copy that replaces
// the tasks in the last step, so a failure leaves the tree unchanged.
bool Narrow(const Args& args, Tree& tree, std::string& error) {
  const auto taskName = args.Get("task");
  if (!taskName) return true;
  const TaskNode* task = FindTask(tree, *taskName, error);
  if (!task) return false;
  // A copy, because the run selection below still reads from the original task while the runs of
  // the copy are cleared and refilled.
  TaskNode kept = *task;
  if (args.Get("run")) {
    RunSelector selector;
    std::vector<const RunNode*> chosen;
    if (!RunOption(args, false, selector, error) || !FindRuns(*task, selector, chosen, error))
      return false;
    kept.runs.clear();
    for (const RunNode* r : chosen) kept.runs.push_back(*r);
  }
  if (const auto analysis = args.Get("analysis")) {
    // Every run shown must have the analysis, as in cat.
    for (RunNode& r : kept.runs) {
      const AnalysisNode* a = FindAnalysis(kept, r, analysis, error);
      if (!a) return false;
      // Copied out before the assignment, which destroys the list of analyses that a may point
      // into.
      AnalysisNode only = *a;
      r.analyses = {std::move(only)};
    }
  }
  // Replaces the tasks that task and chosen point into, so neither may be used from here on.
  tree.tasks = {std::move(kept)};
  return true;
}

}  // namespace

// File size, content and reclaimable bytes describe the whole file, even when --task narrows the
// list of tasks.
int RunInfo(const Args& args) {
  if (args.positional.size() != 1) return UsageError("info", "info needs one FILE");
  if (const char* o = WithoutTask(args))
    return UsageError("info", std::string(o) + " needs --task");
  const std::string& path = args.positional[0];
  OpenedDb db(path, false);
  if (!db.get()) return 1;
  std::map<std::string, uint64_t> streams;
  std::vector<std::string> problems;
  ReadStorageTree(path, streams, problems);
  uint64_t content = 0;
  for (const auto& [name, size] : streams) content += size;
  struct stat st {};
  // If the file cannot be queried the size is 0, and the reclaimable bytes then come out as 0 too.
  const uint64_t fileSize = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const uint64_t compacted = CompactedSize(streams, SectorSizeOf(path));
  // Compared first because the values are unsigned: a file of 8192 bytes with an estimate of 8704
  // would otherwise wrap around to a huge number.
  const uint64_t reclaimable = fileSize > compacted ? fileSize - compacted : 0;
  // Read in full before narrowing, so the warnings cover the whole database and not just the
  // chosen task.
  Tree tree = ReadTree(*db.get(), true, &problems);
  if (std::string error; !Narrow(args, tree, error)) return Fail(error);
  if (args.Get("json")) {
    std::printf(
        "{\"schema\": \"kvb/1\", \"file\": %s, \"format_version\": %d, \"file_size\": %llu,"
        " \"content_bytes\": %llu, \"reclaimable_bytes\": %llu,\n  \"tasks\": [",
        JsonString(path).c_str(), tree.version, static_cast<unsigned long long>(fileSize),
        static_cast<unsigned long long>(content), static_cast<unsigned long long>(reclaimable));
    for (size_t i = 0; i < tree.tasks.size(); ++i) {
      std::printf("%s\n    ", i ? "," : "");
      PrintTaskHead(tree.tasks[i]);
      std::printf("}");
    }
    std::printf("],\n");
    PrintWarnings(problems);
    return 0;
  }
  std::printf("format version: %d\n", tree.version);
  std::printf("file size: %llu bytes\n", static_cast<unsigned long long>(fileSize));
  std::printf("content: %llu bytes in tables\n", static_cast<unsigned long long>(content));
  std::printf("reclaimable by kvb defrag: %llu bytes\n",
              static_cast<unsigned long long>(reclaimable));
  std::printf("tasks: %zu\n", tree.tasks.size());
  for (const TaskNode& t : tree.tasks) {
    const TaskCounts n = CountsOf(t);
    std::printf("%s: type %s, runs %zu, analyses %zu, channels %zu, samples %llu\n",
                FromFile(t.name).c_str(), FromFile(t.typeName).c_str(), t.runs.size(), n.analyses,
                n.channels, static_cast<unsigned long long>(n.samples));
    if (const auto status = TaskValue(t, kTaskDataStatus))
      std::printf("  status: %s\n", FromFile(*status).c_str());
  }
  // In text form the warnings go to standard error, which keeps them out of piped output; the JSON
  // form has them in the document. They do not change the exit status.
  for (const std::string& p : problems) std::fprintf(stderr, "kvb: warning: %s\n", p.c_str());
  return 0;
}

// Opens, reads and narrows as RunInfo does, but prints every level down to the channels and leaves
// out the file sizes.
int RunTree(const Args& args) {
  if (args.positional.size() != 1) return UsageError("tree", "tree needs one FILE");
  if (const char* o = WithoutTask(args))
    return UsageError("tree", std::string(o) + " needs --task");
  OpenedDb db(args.positional[0], false);
  if (!db.get()) return 1;
  std::vector<std::string> problems;
  Tree tree = ReadTree(*db.get(), true, &problems);
  if (std::string error; !Narrow(args, tree, error)) return Fail(error);
  if (args.Get("json")) {
    PrintTreeJson(args.positional[0], tree, problems);
    return 0;
  }
  for (const TaskNode& t : tree.tasks) {
    std::printf("%s (%s)\n", FromFile(t.name).c_str(), FromFile(t.typeName).c_str());
    for (const auto& [name, value] : t.taskValues)
      std::printf("  %s = %s\n", FromFile(name).c_str(), FromFile(value).c_str());
    for (const RunNode& r : t.runs) {
      std::printf("  run %s  %s\n", RunText(r.number).c_str(), DateText(r.date).c_str());
      for (const auto& [name, value] : r.parameters)
        std::printf("    %s = %s\n", FromFile(name).c_str(), NumberText(value).c_str());
      for (const AnalysisNode& a : r.analyses) {
        const BaseLabel label = BaseLabelOf(t, a);
        // Empty unless the label was found in the task data; the base channel's own name is
        // printed in either case.
        const std::string sweep =
            label.fromTaskData ? " (the sweep of " + label.name + " [" + label.unit + "])" : "";
        std::printf("    %s (%s), base %s%s, %d samples\n", FromFile(a.name).c_str(),
                    AnalysisTypeText(a.type).c_str(), FromFile(a.base).c_str(), sweep.c_str(),
                    a.Samples());
        for (const ChannelNode& c : a.channels) {
          std::printf("      %s [%s] %s, %d entries\n", FromFile(c.name).c_str(),
                      FromFile(c.unit).c_str(), TypeText(c).c_str(), std::max(c.entries, 0));
        }
      }
    }
  }
  // Comes after the listing, so a tree with problems is still shown as far as it could be read.
  for (const std::string& p : problems) std::fprintf(stderr, "kvb: warning: %s\n", p.c_str());
  return 0;
}

}  // namespace kovard::kvb
