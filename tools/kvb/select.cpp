/*
 * Resolves the words of a command line to nodes of a tree already in memory, going from task to
 * run to analysis, each looked up inside the one before. The results point into the tree, so it
 * must outlive them unchanged. Names are converted to the file's code page before comparing,
 * because the nodes keep them as stored.
 */
#include "tools/kvb/select.h"

#include <algorithm>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/text.h"

namespace kovard::kvb {

namespace {

// The node of that name among nodes; null when there is none.
template <class Node>
const Node* Named(const std::vector<Node>& nodes, const std::string& utf8) {
  const std::string name = ToFile(utf8);
  for (const Node& n : nodes)
    if (n.name == name) return &n;
  return nullptr;
}

const RunNode* FindRunNumbered(const TaskNode& task, const std::optional<int64_t>& number) {
  if (task.runs.empty()) return nullptr;
  // For type 1 a given number is ignored, even one that no run has.
  if (task.type == 1 || !number) return &task.runs.front();
  for (const RunNode& r : task.runs)
    if (r.number == *number) return &r;
  return nullptr;
}

const AnalysisNode* FindAnalysisBy(const RunNode& run, const std::optional<std::string>& selector) {
  if (run.analyses.empty()) return nullptr;
  if (!selector) return &run.analyses.back();
  // A selector that parses as an integer is compared with type codes, any other with names; the
  // first match wins.
  const std::optional<int64_t> code = ParseInteger(*selector);
  const std::string name = ToFile(*selector);
  for (const AnalysisNode& a : run.analyses)
    if (code ? a.type == *code : a.name == name) return &a;
  return nullptr;
}

}  // namespace

bool RunOption(const Args& args, std::optional<int64_t>& run, std::string& error) {
  const auto word = args.Get("run");
  if (!word) return true;
  run = ParseInteger(*word);
  if (!run || *run < INT32_MIN || *run > UINT32_MAX) {
    error = "--run needs a run number, not '" + *word + "'";
    return false;
  }
  // For example 4294967290 becomes -6, the signed form in which RunNode holds it.
  if (*run > INT32_MAX) *run -= int64_t{1} << 32;  // run numbers are 32-bit
  return true;
}

const ChannelNode* FindChannelNamed(const AnalysisNode& analysis, const std::string& utf8) {
  return Named(analysis.channels, utf8);
}

// A failure leaves the levels found so far in out, so a caller may use all three pointers after a
// true result only.
bool ChooseAnalysis(const Tree& tree, const std::string& task, const std::optional<int64_t>& run,
                    const std::optional<std::string>& analysis, Chosen& out, std::string& error) {
  out.task = Named(tree.tasks, task);
  if (!out.task) {
    error = "no task '" + task + "'";
    return false;
  }
  out.run = FindRunNumbered(*out.task, run);
  if (!out.run) {
    error = "task '" + task + "' has " + (run ? "no run " + RunText(*run) : "no runs");
    return false;
  }
  out.analysis = FindAnalysisBy(*out.run, analysis);
  if (!out.analysis) {
    error = "no such analysis in task '" + task + "'";
    return false;
  }
  if (out.analysis->channels.empty()) {
    error = "the analysis has no channels";
    return false;
  }
  return true;
}

uint32_t StepsOf(CKVBase& db, const AnalysisNode& analysis) {
  if (analysis.channels.empty()) return 0;
  const ChannelNode& base = analysis.channels.front();
  CKVBStreamDataSet* set =
      db.OpenStreamDataSet(base.table.c_str(), base.dataType, base.valueSize, 0);
  if (!set) return 0;
  const int32_t entries = set->GetNumberOfEntries();
  set->Close();
  // A negative count becomes 0 here instead of a huge unsigned number.
  return static_cast<uint32_t>(std::max(entries, 0));
}

}  // namespace kovard::kvb
