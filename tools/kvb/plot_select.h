// Choosing the task, run, analysis and channels of a command line in a tree read
// with ReadTree: by name (in the user's locale), by run number and by analysis name
// or type code, with the defaults of kvb cat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/kvb/walk.h"

namespace kovard::kvb {

// "--run N": a 32-bit run number (4294967295 is run -1); nothing for another word.
std::optional<int64_t> ParseRunNumber(const std::string& word);

// The task of that name; null when there is none.
const TaskNode* FindTaskNamed(const Tree& tree, const std::string& utf8);
// The run of that number; without one (and always for a single-run task) the first.
const RunNode* FindRunNumbered(const TaskNode& task, const std::optional<int64_t>& number);
// The analysis of that name or type code; without one the last of the run.
const AnalysisNode* FindAnalysisBy(const RunNode& run, const std::optional<std::string>& selector);
const ChannelNode* FindChannelNamed(const AnalysisNode& analysis, const std::string& utf8);

// The run and analysis that the words TASK, "--run" (run) and "--analysis" choose;
// null with the message in error when there is none.
struct Chosen {
  const TaskNode* task = nullptr;
  const RunNode* run = nullptr;
  const AnalysisNode* analysis = nullptr;
};
bool ChooseAnalysis(const Tree& tree, const std::string& task, const std::optional<int64_t>& run,
                    const std::optional<std::string>& analysis, Chosen& out, std::string& error);

}  // namespace kovard::kvb
