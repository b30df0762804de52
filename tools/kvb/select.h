// Choosing the task, runs, analysis and channels of a command line in a tree read
// with ReadTree: tasks and channels by name (as text of the user's locale), runs by
// number, a list ("1,3-5") or "all", analyses by name (in any letter case) or type
// code. Without a run the task's first run is chosen, without an analysis the
// run's last one. Whatever is asked for and is not there is an error that names
// the close candidates ("did you mean") or what there is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/kvb/args.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {

// What "--run" asks for: nothing (the first run), numbers, or every run.
struct RunSelector {
  bool all = false;
  bool list = false;             // a list or a range: the output shows which run a row is of
  std::vector<int64_t> numbers;  // 32-bit run numbers (4294967295 is run -1)

  bool Given() const { return all || !numbers.empty(); }
  bool Several() const { return all || list; }
};

// The option "--run" into runs: N, a list of numbers and ranges (1,3-5) or "all".
// False with the message in error for another word. single: the command shows one
// run only (lists and "all" are refused).
bool RunOption(const Args& args, bool single, RunSelector& runs, std::string& error);

// "no channel 'x' in analysis 'TR' (did you mean 'y'?)" or "no task 'x'; there are
// 'a' and 'b'" (what, given, where, and the names there are, as text of the user's
// locale): the close names when there are a few, else the first ten.
std::string NotFound(const std::string& what, const std::string& given, const std::string& where,
                     const std::vector<std::string>& existing);
// " (did you mean 'y'?)" when a few of the existing names are close to given (in
// any letter case, a few letters off, or one holding the other); else empty.
std::string DidYouMean(const std::string& given, const std::vector<std::string>& existing);

const TaskNode* FindTask(const Tree& tree, const std::string& name, std::string& error);
// The runs of task that runs chooses, in the task's order (the first run when runs
// asks for none).
bool FindRuns(const TaskNode& task, const RunSelector& runs, std::vector<const RunNode*>& out,
              std::string& error);
const AnalysisNode* FindAnalysis(const TaskNode& task, const RunNode& run,
                                 const std::optional<std::string>& selector, std::string& error);
const ChannelNode* FindChannel(const AnalysisNode& analysis, const std::string& name,
                               std::string& error);

// The task and the one run and analysis that a command line chooses (task name,
// "--run" and "--analysis"); false with the message in error when one of them is
// not there or the analysis has no channels.
struct Chosen {
  const TaskNode* task = nullptr;
  const RunNode* run = nullptr;
  const AnalysisNode* analysis = nullptr;
};
bool ChooseAnalysis(const Tree& tree, const std::string& task, const RunSelector& run,
                    const std::optional<std::string>& analysis, Chosen& out, std::string& error);

// The task named by "--task", else by the positional word at index at (which is then
// taken: at moves on). False with a usage message in error when neither is there.
bool TaskWord(const Args& args, size_t& at, std::string& task, std::string& error);
// The task (as TaskWord takes it after FILE) and the CHANNEL words after it. False
// with a usage message in error when either is missing: a lone word after FILE is
// the task, and the message says so.
bool TaskAndChannels(const Args& args, std::string& task, std::vector<std::string>& channels,
                     std::string& error);

// What the base channel of an analysis holds, for headers, axes and listings
// (UTF-8): the swept source and its unit that the task data names for a DC sweep
// ("vs", "V"), else the channel's own name and unit.
struct BaseLabel {
  std::string name, unit;
  bool fromTaskData = false;
};
BaseLabel BaseLabelOf(const TaskNode& task, const AnalysisNode& analysis);

// The steps of an analysis: the entries of its base (first) channel's data set; 0
// when it has none or the data set cannot be opened.
uint32_t StepsOf(CKVBase& db, const AnalysisNode& analysis);

}  // namespace kovard::kvb
