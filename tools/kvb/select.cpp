/*
 * Turns the words of a command line into pointers into a Tree, or into an error text ready to be
 * shown. RunOption, TaskWord and TaskAndChannels only parse; the Find functions then search the
 * tree, and ChooseAnalysis chains task, run and analysis, stopping at the first that fails. Stored
 * names pass through FromFile before they are compared or quoted, so both sides are text of the
 * same encoding. The nodes handed back belong to the tree and must not outlive it. Only StepsOf
 * goes to the database itself.
 */
#include "tools/kvb/select.h"

#include <algorithm>
#include <cstddef>

#include "kovard/kovard.h"
#include "tools/kvb/commands.h"
#include "tools/kvb/text.h"

namespace kovard::kvb {

namespace {

// The task type whose messages leave out the run number (see FindAnalysis).
constexpr int32_t kSingleSimulation = 1;

// Folds ASCII letters only: the bytes of other UTF-8 characters stay as they are, so accented
// capitals still differ from their small forms.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Edits (insertions, deletions, replacements) between a and b, at most limit + 1.
size_t Distance(const std::string& a, const std::string& b, size_t limit) {
  // The difference in length is the least number of edits possible, so beyond limit the table need
  // not be filled.
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  // One row of the edit table is enough: after pass i, row[j] is the distance between the first i
  // bytes of a and the first j of b.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous pass's value at j - 1, which row[j - 1] no longer holds once it is
    // overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return std::min(row[b.size()], limit + 1);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

// The word in last stands before the final name only: three names with " or " give 'a', 'b' or
// 'c'.
std::string Listed(const std::vector<std::string>& names, const char* last) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + Quote(names[i]);
  return out;
}

// The node of that name among nodes (stored names read as text); null when there is
// none.
template <class Node>
const Node* Named(const std::vector<Node>& nodes, const std::string& utf8) {
  // Of several nodes with the same name the first wins.
  for (const Node& n : nodes)
    if (FromFile(n.name) == utf8) return &n;
  return nullptr;
}

template <class Node>
std::vector<std::string> NamesOf(const std::vector<Node>& nodes) {
  std::vector<std::string> names;
  for (const Node& n : nodes) names.push_back(FromFile(n.name));
  return names;
}

std::string RunsText(const TaskNode& task) {
  std::vector<std::string> numbers;
  for (const RunNode& r : task.runs) numbers.push_back(RunText(r.number));
  if (numbers.empty()) return "no runs";
  // From 13 runs on only the first and last in stored order are named, which need not be the
  // lowest and highest numbers.
  if (numbers.size() > 12) return "runs " + numbers.front() + " to " + numbers.back();
  std::string out = numbers.size() == 1 ? "run " : "runs ";
  for (size_t i = 0; i < numbers.size(); ++i) out += (i ? ", " : "") + numbers[i];
  return out;
}

std::optional<int64_t> RunNumber(const std::string& word) {
  std::optional<int64_t> n = ParseInteger(word);
  if (!n || *n < INT32_MIN || *n > UINT32_MAX) return std::nullopt;
  // Unsigned spellings fold onto the signed number: 4294967295 - 4294967296 = -1.
  if (*n > INT32_MAX) *n -= int64_t{1} << 32;  // run numbers are 32-bit
  return n;
}

}  // namespace

// Numbers are appended to runs as they are parsed, so after an error it may hold those before the
// bad part. Without the option runs stays untouched, which FindRuns takes as the first run.
bool RunOption(const Args& args, bool single, RunSelector& runs, std::string& error) {
  const auto word = args.Get("run");
  if (!word) return true;
  const std::string bad = "--run needs a run number" +
                          std::string(single ? "" : ", a list such as 1,3-5 or 'all'") + ", not '" +
                          *word + "'";
  if (*word == "all" && !single) {
    runs.all = true;
    return true;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = word->find(',', start);
    // For the last part comma is npos and the count runs past the end, so substr takes the rest. A
    // trailing comma leaves start at the word's size, which substr still accepts, giving an empty
    // part.
    const std::string part = word->substr(start, comma - start);
    // A range "A-B" (the dash after the first character: "-1" is run -1).
    const size_t dash = part.find('-', 1);
    if (dash != std::string::npos) {
      const auto a = RunNumber(part.substr(0, dash)), b = RunNumber(part.substr(dash + 1));
      // The ends are compared after folding to 32 bits. The cap on the difference bounds the
      // memory that one range can take. "-3--1" splits at its second dash into -3 and -1.
      if (single || !a || !b || *a > *b || *b - *a > 1000000) {
        error = bad;
        return false;
      }
      for (int64_t n = *a; n <= *b; ++n) runs.numbers.push_back(n);
      runs.list = true;
    } else if (const auto n = RunNumber(part)) {
      // A lone number does not set list, so Several() stays false for it.
      runs.numbers.push_back(*n);
    } else {
      error = bad;
      return false;
    }
    if (comma == std::string::npos) break;
    if (single) {
      error = bad;
      return false;
    }
    runs.list = true;
    start = comma + 1;
  }
  return true;
}

std::string DidYouMean(const std::string& given, const std::vector<std::string>& existing) {
  const std::string lower = Lower(given);
  // A third of the bytes given may differ, but at least one: 1 edit for "out", 3 for a name of
  // nine.
  const size_t limit = std::max<size_t>(1, given.size() / 3);
  std::vector<std::string> close;
  for (const std::string& e : existing) {
    const std::string l = Lower(e);
    // One name inside the other counts where the shorter is at least half of the
    // longer ("out" for "v(out)", not "cat" for "frobnicate").
    const size_t shorter = std::min(lower.size(), l.size()),
                 longer = std::max(lower.size(), l.size());
    // Distance stops at limit + 1, so only values up to limit are real distances. The minimum of
    // three bytes keeps very short names from matching whatever contains them.
    if (Distance(lower, l, limit) <= limit ||
        (shorter >= 3 && 2 * shorter >= longer &&
         (l.find(lower) != std::string::npos || lower.find(l) != std::string::npos)))
      if (std::find(close.begin(), close.end(), e) == close.end()) close.push_back(e);
  }
  // More than five candidates count as no hint, and NotFound then lists names instead.
  if (close.empty() || close.size() > 5) return {};
  return " (did you mean " + Listed(close, " or ") + "?)";
}

std::string NotFound(const std::string& what, const std::string& given, const std::string& where,
                     const std::vector<std::string>& existing) {
  std::string text = "no " + what + " " + Quote(given) + where;
  if (existing.empty()) return text + "; there are none";
  if (const std::string close = DidYouMean(given, existing); !close.empty()) return text + close;
  std::vector<std::string> shown(existing.begin(),
                                 existing.begin() + std::min<size_t>(existing.size(), 10));
  // When names are left out, " and N more" ends the sentence, so the last one shown is joined by a
  // comma: 12 names give ten and " and 2 more".
  text += "; there " + std::string(existing.size() == 1 ? "is " : "are ") +
          Listed(shown, existing.size() > shown.size() ? ", " : " and ");
  if (existing.size() > shown.size())
    text += " and " + std::to_string(existing.size() - shown.size()) + " more";
  return text;
}

const TaskNode* FindTask(const Tree& tree, const std::string& name, std::string& error) {
  const TaskNode* t = Named(tree.tasks, name);
  if (!t) error = NotFound("task", name, "", NamesOf(tree.tasks));
  return t;
}

// Appends to out, which may already hold some runs when a later number fails. Numbers asked for
// are delivered in the order of the request: "3,1" gives run 3 first.
bool FindRuns(const TaskNode& task, const RunSelector& runs, std::vector<const RunNode*>& out,
              std::string& error) {
  const std::string task_ = "task " + Quote(FromFile(task.name));
  if (task.runs.empty()) {
    error = task_ + " has no runs";
    return false;
  }
  if (runs.all) {
    for (const RunNode& r : task.runs) out.push_back(&r);
    return true;
  }
  if (!runs.Given()) {
    out.push_back(&task.runs.front());
    return true;
  }
  for (const int64_t n : runs.numbers) {
    const auto it = std::find_if(task.runs.begin(), task.runs.end(),
                                 [n](const RunNode& r) { return r.number == n; });
    if (it == task.runs.end()) {
      error = task_ + " has no run " + RunText(n) + " (it has " + RunsText(task) + ")";
      return false;
    }
    // Comparing addresses drops a run asked for twice: "1,1-3" gives runs 1, 2 and 3 once each.
    if (std::find(out.begin(), out.end(), &*it) == out.end()) out.push_back(&*it);
  }
  return true;
}

const AnalysisNode* FindAnalysis(const TaskNode& task, const RunNode& run,
                                 const std::optional<std::string>& selector, std::string& error) {
  const std::string where = " in task " + Quote(FromFile(task.name)) +
                            (task.type == kSingleSimulation ? "" : " run " + RunText(run.number));
  if (run.analyses.empty()) {
    error = "no analyses" + where;
    return nullptr;
  }
  if (!selector) return &run.analyses.back();
  const std::optional<int64_t> code = ParseInteger(*selector);
  // A selector that parses as an integer is compared with type codes only, so an analysis whose
  // name is a number cannot be chosen by that name. The first match wins.
  for (const AnalysisNode& a : run.analyses)
    if (code ? a.type == *code : Lower(FromFile(a.name)) == Lower(*selector)) return &a;
  std::vector<std::string> names = NamesOf(run.analyses);
  error = NotFound("analysis", *selector, where, names);
  return nullptr;
}

// Letter case counts here, unlike in FindAnalysis; a name wrong only in case has distance 0 in
// DidYouMean and so is a candidate for the hint.
const ChannelNode* FindChannel(const AnalysisNode& analysis, const std::string& name,
                               std::string& error) {
  const ChannelNode* c = Named(analysis.channels, name);
  if (!c)
    error = NotFound("channel", name, " in analysis " + Quote(FromFile(analysis.name)),
                     NamesOf(analysis.channels));
  return c;
}

// On failure out may be partly filled, so its members are to be used only after true.
bool ChooseAnalysis(const Tree& tree, const std::string& task, const RunSelector& run,
                    const std::optional<std::string>& analysis, Chosen& out, std::string& error) {
  out.task = FindTask(tree, task, error);
  if (!out.task) return false;
  std::vector<const RunNode*> runs;
  if (!FindRuns(*out.task, run, runs, error)) return false;
  // FindRuns never succeeds with an empty list, so front() exists. Of several runs chosen only the
  // first is used.
  out.run = runs.front();
  out.analysis = FindAnalysis(*out.task, *out.run, analysis, error);
  if (!out.analysis) return false;
  if (out.analysis->channels.empty()) {
    error = "the analysis " + Quote(FromFile(out.analysis->name)) + " has no channels";
    return false;
  }
  return true;
}

// With --task the index at stays put, so the word there is left for the caller to take as
// something else.
bool TaskWord(const Args& args, size_t& at, std::string& task, std::string& error) {
  if (const auto t = args.Get("task")) {
    task = *t;
    return true;
  }
  if (at >= args.positional.size()) {
    error = "no TASK given (as a word or --task)";
    return false;
  }
  task = args.positional[at++];
  return true;
}

bool TaskAndChannels(const Args& args, std::string& task, std::vector<std::string>& channels,
                     std::string& error) {
  // Word 0 is FILE. For "FILE tran out" the task is tran and the channel out; with --task tran,
  // "FILE out" gives the same.
  size_t at = 1;
  if (!TaskWord(args, at, task, error)) return false;
  if (at >= args.positional.size()) {
    error = args.Get("task") ? "no CHANNEL given"
                             : "no CHANNEL after the task " + Quote(task) +
                                   " (the word after FILE is the task, unless --task names it)";
    return false;
  }
  channels.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(at), args.positional.end());
  return true;
}

BaseLabel BaseLabelOf(const TaskNode& task, const AnalysisNode& analysis) {
  BaseLabel label;
  if (!analysis.channels.empty()) {
    label.name = FromFile(analysis.channels.front().name);
    label.unit = FromFile(analysis.channels.front().unit);
  }
  const auto sweep = TaskValue(task, kTaskDataSweep);
  // Only a DC sweep with a non-empty source name replaces the channel's own label.
  if (analysis.type != kKVBAnalysisDC || !sweep || sweep->empty()) return label;
  label.name = FromFile(*sweep);
  // A missing sweep unit gives an empty one: the channel's unit would not belong to the source
  // named above.
  label.unit = FromFile(TaskValue(task, kTaskDataSweepUnit).value_or(""));
  label.fromTaskData = true;
  return label;
}

// A data set that cannot be opened gives 0, just like an empty one, so callers cannot tell the two
// apart.
uint32_t StepsOf(CKVBase& db, const AnalysisNode& analysis) {
  if (analysis.channels.empty()) return 0;
  const ChannelNode& base = analysis.channels.front();
  CKVBStreamDataSet* set =
      db.OpenStreamDataSet(base.table.c_str(), base.dataType, base.valueSize, 0);
  if (!set) return 0;
  const int32_t entries = set->GetNumberOfEntries();
  set->Close();
  // A negative count becomes 0 first; cast directly, -1 would turn into 4294967295 steps.
  return static_cast<uint32_t>(std::max(entries, 0));
}

}  // namespace kovard::kvb
