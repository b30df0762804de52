// kvb info and kvb tree: what a database holds.
#include <sys/stat.h>

#include <cstdio>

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
  std::string text = FromFile(c.dataTypeName);
  if (!c.description) return text;
  CUIntArray dims;
  if (c.dataType == 4 && c.description->GetArrayDims(dims) > 0) {
    text += "[";
    for (size_t i = 0; i < dims.size(); ++i) text += (i ? "," : "") + std::to_string(dims[i]);
    text += "]";
  } else if (c.dataType == 8) {
    text += "{";
    for (int32_t i = 0; i < c.description->GetChannelCount(); ++i)
      text += (i ? "," : "") + FromFile(c.description->GetChannelAt(i)->GetName());
    text += "}";
  }
  return text;
}

}  // namespace

int RunInfo(const Args& args) {
  if (args.positional.size() != 1) return UsageError("info", "info needs one FILE");
  const std::string& path = args.positional[0];
  OpenedDb db(path, false);
  if (!db.get()) return 1;
  std::map<std::string, uint64_t> streams;
  std::vector<std::string> problems;
  ReadStorageTree(path, streams, problems);
  uint64_t content = 0;
  for (const auto& [name, size] : streams) content += size;
  struct stat st {};
  const uint64_t fileSize = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  const Tree tree = ReadTree(*db.get(), true, &problems);
  std::printf("format version: %d\n", tree.version);
  std::printf("file size: %llu bytes\n", static_cast<unsigned long long>(fileSize));
  std::printf("free space: %llu bytes\n",
              static_cast<unsigned long long>(fileSize > content ? fileSize - content : 0));
  std::printf("tasks: %zu\n", tree.tasks.size());
  for (const TaskNode& t : tree.tasks) {
    size_t analyses = 0, channels = 0;
    uint64_t samples = 0;
    for (const RunNode& r : t.runs) {
      analyses += r.analyses.size();
      for (const AnalysisNode& a : r.analyses) {
        channels += a.channels.size();
        samples += static_cast<uint64_t>(a.Samples());
      }
    }
    std::printf("%s: type %s, runs %zu, analyses %zu, channels %zu, samples %llu\n",
                FromFile(t.name).c_str(), FromFile(t.typeName).c_str(), t.runs.size(), analyses,
                channels, static_cast<unsigned long long>(samples));
    if (const auto status = TaskValue(t, kTaskDataStatus))
      std::printf("  status: %s\n", FromFile(*status).c_str());
  }
  for (const std::string& p : problems) std::fprintf(stderr, "kvb: warning: %s\n", p.c_str());
  return 0;
}

int RunTree(const Args& args) {
  if (args.positional.size() != 1) return UsageError("tree", "tree needs one FILE");
  OpenedDb db(args.positional[0], false);
  if (!db.get()) return 1;
  std::vector<std::string> problems;
  const Tree tree = ReadTree(*db.get(), true, &problems);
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
        const std::string sweep =
            label.fromTaskData ? " (the sweep of " + label.name + " [" + label.unit + "])" : "";
        std::printf("    %s (%s), base %s%s, %d samples\n", FromFile(a.name).c_str(),
                    AnalysisTypeText(a.type).c_str(), FromFile(a.base).c_str(), sweep.c_str(),
                    a.Samples());
        for (const ChannelNode& c : a.channels) {
          std::printf("      %s [%s] %s, %d entries\n", FromFile(c.name).c_str(),
                      FromFile(c.unit).c_str(), TypeText(c).c_str(),
                      std::max(c.entries, 0));
        }
      }
    }
  }
  for (const std::string& p : problems) std::fprintf(stderr, "kvb: warning: %s\n", p.c_str());
  return 0;
}

}  // namespace kovard::kvb
