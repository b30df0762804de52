/*
 * Resolves the words of a command line to nodes of a Tree, going from task to run to analysis,
 * each searched only within the node found before. The results point into the Tree, so it must
 * outlive them and its lists must not change meanwhile. Names go through ToFile before they are
 * compared, and of several equal ones the first is taken.
 */
#include "tools/kvb/plot_select.h"

#include "tools/kvb/args.h"
#include "tools/kvb/text.h"

namespace kovard::kvb {

std::optional<int64_t> ParseRunNumber(const std::string& word) {
  std::optional<int64_t> run = ParseInteger(word);
  if (!run || *run < INT32_MIN || *run > UINT32_MAX) return std::nullopt;
  // The upper half of the unsigned range is the other spelling of the negative numbers: 2147483648
  // becomes -2147483648.
  if (*run > INT32_MAX) *run -= int64_t{1} << 32;  // run numbers are 32-bit
  return run;
}

const TaskNode* FindTaskNamed(const Tree& tree, const std::string& utf8) {
  const std::string name = ToFile(utf8);
  for (const TaskNode& t : tree.tasks)
    if (t.name == name) return &t;
  return nullptr;
}

const RunNode* FindRunNumbered(const TaskNode& task, const std::optional<int64_t>& number) {
  if (task.runs.empty()) return nullptr;
  // A task of type 1 ignores the number, so even a run that does not exist selects its first one.
  if (task.type == 1 || !number) return &task.runs.front();
  for (const RunNode& r : task.runs)
    if (r.number == *number) return &r;
  return nullptr;
}

const AnalysisNode* FindAnalysisBy(const RunNode& run, const std::optional<std::string>& selector) {
  if (run.analyses.empty()) return nullptr;
  if (!selector) return &run.analyses.back();
  // A selector that parses as an integer is compared with type codes only, never with names.
  const std::optional<int64_t> code = ParseInteger(*selector);
  const std::string name = ToFile(*selector);
  for (const AnalysisNode& a : run.analyses)
    if (code ? a.type == *code : a.name == name) return &a;
  return nullptr;
}

const ChannelNode* FindChannelNamed(const AnalysisNode& analysis, const std::string& utf8) {
  const std::string name = ToFile(utf8);
  for (const ChannelNode& c : analysis.channels)
    if (c.name == name) return &c;
  return nullptr;
}

// Fills out level by level and stops at the first miss: the levels found before it stay set, and
// the missing one is null.
bool ChooseAnalysis(const Tree& tree, const std::string& task, const std::optional<int64_t>& run,
                    const std::optional<std::string>& analysis, Chosen& out, std::string& error) {
  out.task = FindTaskNamed(tree, task);
  if (!out.task) {
    error = "no task '" + task + "'";
    return false;
  }
  out.run = FindRunNumbered(*out.task, run);
  if (!out.run) {
    error = "task '" + task + "' has " + (run ? "no run " + std::to_string(*run) : "no runs");
    return false;
  }
  out.analysis = FindAnalysisBy(*out.run, analysis);
  if (!out.analysis) {
    error = "no such analysis in task '" + task + "'";
    return false;
  }
  return true;
}

}  // namespace kovard::kvb
