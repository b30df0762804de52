// Choosing the task, run, analysis and channels of a command line (kvb cat, plot and
// export to CSV) in a tree read with ReadTree: by name (in the user's locale), by run
// number and by analysis name or type code. Without a run number the task's first
// run is chosen, without an analysis the run's last one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/kvb/args.h"
#include "tools/kvb/walk.h"

namespace kovard::kvb {

// The option "--run N" into run: a 32-bit run number (4294967295 is run -1);
// nothing without the option. False with the message in error for another word.
bool RunOption(const Args& args, std::optional<int64_t>& run, std::string& error);

// The channel of that name; null when there is none.
const ChannelNode* FindChannelNamed(const AnalysisNode& analysis, const std::string& utf8);

// The run and analysis that the words TASK, "--run" (run) and "--analysis" choose:
// the run of that number (without one, and always for a single-run task, the first)
// and the analysis of that name or type code (without one, the last of the run).
// False with the message in error when there is none or the analysis has no channels.
struct Chosen {
  const TaskNode* task = nullptr;
  const RunNode* run = nullptr;
  const AnalysisNode* analysis = nullptr;
};
bool ChooseAnalysis(const Tree& tree, const std::string& task, const std::optional<int64_t>& run,
                    const std::optional<std::string>& analysis, Chosen& out, std::string& error);

// The steps of an analysis: the entries of its base (first) channel's data set; 0
// when it has none or the data set cannot be opened.
uint32_t StepsOf(CKVBase& db, const AnalysisNode& analysis);

}  // namespace kovard::kvb
