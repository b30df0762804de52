/*
 * Records a planned series of simulation runs through a recording component and later checks how
 * much of them a database file holds. Every sample is computed from the run's index in the plan,
 * the quantity's number and the step, so Inspect can recompute what Record stored without keeping
 * a copy. Record reports through the progress callback how many steps of a run are committed.
 * Inspect walks the file, compares tables and samples with the plan and notes the steps found per
 * run; CheckPrefix then tests those counts against the last reported progress. The same plan, in
 * the same order, has to be used throughout.
 */
#include "crash/crash_plan.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "kovard/com_database.h"
#include "kovard/entry.h"
#include "kovard/kernova.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "tools/kvb/walk.h"

namespace kovard::crash {
namespace {

constexpr int32_t kTaskTypeScSi = 2;
// A plan entry with analysisKind 1 is expected in the file with type 2, any other with type 1;
// Inspect makes that translation.
constexpr int32_t kAnalysisTypeTR = 1;
constexpr int32_t kAnalysisTypeDC = 2;

// Data type code a channel of this quantity must carry in the file. CompareChannel picks its
// comparison by the same codes, so the two must change together.
int32_t DataTypeOf(Quantity q) {
  switch (q) {
    case Quantity::Real: return 1;
    case Quantity::Integer: return 6;
    case Quantity::Complex: return 2;
    case Quantity::Character: return 7;
  }
  return 0;
}

// k counts from 1 here; channel 0 is the independent variable, which the file calls "t".
std::string NameOf(int k) { return "q" + std::to_string(k); }

std::unique_ptr<CVar> MakeVariable(Quantity q, const std::string& name) {
  switch (q) {
    case Quantity::Real: return CVar::Real(name, 0.0, "V");
    case Quantity::Integer: return CVar::Integer(name, 0);
    case Quantity::Complex: return CVar::Complex(name, 0.0, 0.0, "A");
    case Quantity::Character: return CVar::Char(name, " ");
  }
  return nullptr;
}

// Puts the sample of step i into the variable before the step is simulated. The imaginary part is
// derived from the real one, so a swapped or repeated half shows up: g = 0, k = 3, i = 1 gives
// 3000001 and -3000001.5. CompareChannel repeats this formula.
void SetValue(CVar& var, Quantity q, size_t g, int k, int32_t i) {
  switch (q) {
    case Quantity::Real: var.SetVal(RealOf(g, k, i)); break;
    case Quantity::Integer: var.SetVal(IntegerOf(g, k, i)); break;
    case Quantity::Complex: var.SetVal(RealOf(g, k, i), -RealOf(g, k, i) - 0.5); break;
    case Quantity::Character: var.SetValText(std::string(1, CharOf(g, k, i))); break;
  }
}

// Simulates one run and reports its committed steps as they grow. Once the simulation has started,
// each early return finishes it first. False means the run did not start, a step was refused,
// closing failed or not all steps were committed.
bool RecordRun(const RunPlan& r, size_t g, const std::string& dir, const std::string& stem,
               const MakeComponent& make, const Progress& progress) {
  std::unique_ptr<CCom> component = make();
  auto* recorder = dynamic_cast<CCom_Database*>(component.get());
  if (!recorder) {
    std::fprintf(stderr, "no recording component\n");
    return false;
  }
  Kernova kernel;
  kernel.SetModelPath(dir, stem);
  CSimExchCtrl& exch = kernel.ExchCtrl();
  exch.SetAnalysisKind(r.analysisKind);
  // The end value equals the x of the last step, so the loop below reaches it exactly: 4 steps end
  // at 2.0.
  exch.SetxEnd(XOf(r.steps));
  TaskDescription task;
  task.nTaskType = kTaskTypeScSi;
  task.nRunNumber = r.run;
  task.strTypeName = "ScSi";
  task.strTaskName = r.task;
  task.strFileStem = stem;
  exch.SetTaskDescription(task);
  std::vector<CVar*> vars;
  std::vector<CMod*> probes;
  for (int k = 1; k <= kQuantityCount; ++k) {
    vars.push_back(kernel.AddVariable(MakeVariable(kQuantities[k - 1], NameOf(k))));
    probes.push_back(kernel.AddProbe("probe " + NameOf(k), vars.back()));
  }
  CMod* own = kernel.AddRecorderModel("recorder");
  own->SetValNode_nc("Xmax", XOf(r.steps));
  kernel.Attach(*component, own, probes);
  if (!kernel.StartSimulation(*component)) {
    std::fprintf(stderr, "run %zu did not start\n", g);
    return false;
  }
  // One data set per quantity plus the independent variable at index 0, whose pending count is
  // used below to work out what is committed.
  if (recorder->m_aDataSets.size() != kQuantityCount + 1 || !recorder->m_aDataSets[0]) {
    std::fprintf(stderr, "run %zu: the data sets were not made\n", g);
    kernel.FinishSimulation(*component);
    return false;
  }
  const CKVBStreamDataSet* base = recorder->m_aDataSets[0];
  int32_t committed = 0;
  for (int32_t i = 1; i <= r.steps; ++i) {
    for (int k = 1; k <= kQuantityCount; ++k) SetValue(*vars[k - 1], kQuantities[k - 1], g, k, i);
    if (!kernel.StepSimulation(*component, XOf(i))) {
      std::fprintf(stderr, "run %zu: step %d refused\n", g, i);
      kernel.FinishSimulation(*component);
      return false;
    }
    // Every step is recorded, so what the independent variable still holds pending
    // is what the last flush left out.
    const int32_t now = recorder->m_nStepCount - static_cast<int32_t>(base->GetPendingRealCount());
    // Progress is reported only when the count moves and only after the step has returned, so the
    // file can be ahead of the last report but should not be behind it. With 10 steps counted and
    // 3 still pending, 7 are committed.
    if (now != committed) {
      committed = now;
      progress(g, committed);
    }
  }
  // The last step flushed (a sweep flushes at every step, a tran run at its end), so
  // closing has nothing more to commit; its result says nothing about the file.
  if (!kernel.FinishSimulation(*component)) {
    std::fprintf(stderr, "run %zu did not close\n", g);
    return false;
  }
  if (committed != r.steps) {
    std::fprintf(stderr, "run %zu committed %d of its %d steps\n", g, committed, r.steps);
    return false;
  }
  return true;
}

// Reads the entries of one sample table; false when the table cannot be read whole.
// The entries of a channel's table. whileWritten: the table may have grown since
// the tree was read, and grow again before the read (each block read opens the file
// anew): it is read whole, with room for more, and its first c.entries entries are
// kept.
bool ReadEntries(CKVBase& db, const kvb::ChannelNode& c, std::vector<unsigned char>* bytes,
                 bool whileWritten) {
  CKVBStreamDataSet* set = db.OpenStreamDataSet(c.table.c_str(), c.dataType, c.valueSize, 0);
  if (!set || c.entries < 0) return false;
  const auto count = static_cast<uint32_t>(c.entries);
  const auto size = static_cast<size_t>(set->GetSizeOfEntry());
  // For a table of 100 entries that has grown to 120, this asks for 2 * 120 + 4096 = 4336 entries.
  const uint32_t all =
      whileWritten
          ? 2 * static_cast<uint32_t>(std::max(c.entries, set->GetNumberOfEntries())) + 4096
          : count;
  // Zero filling makes an entry that the read leaves untouched fail the later comparison, since
  // entry numbers start at 1.
  bytes->assign(static_cast<size_t>(all) * size, 0);
  if (all > 0 && db.ReadDataSetBlock(bytes->data(), set, 2, all) == 0) return false;
  bytes->resize(static_cast<size_t>(count) * size);
  return true;
}

// Copies the value out because an entry may start at an address that is not aligned for T.
template <class T>
T At(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first sample of a table that is not the signal; empty when all are.
std::string CompareChannel(const std::vector<unsigned char>& bytes, int32_t entries, size_t g,
                           int k, int32_t dataType) {
  // The entry size is derived from the buffer; an empty table skips the division and counts as
  // correct.
  const size_t size = entries > 0 ? bytes.size() / static_cast<size_t>(entries) : 0;
  for (int32_t n = 0; n < entries; ++n) {
    const int32_t i = n + 1;
    const unsigned char* p = bytes.data() + static_cast<size_t>(n) * size;
    // The last four bytes of an entry hold its number, counted from 1, after the value. Exact
    // comparison of the doubles is sound because halves and whole numbers of this size have no
    // rounding error.
    bool same = At<int32_t>(p + size - 4) == i;
    if (k == 0) {
      same = same && At<double>(p) == XOf(i);
    } else if (dataType == 1) {
      same = same && At<double>(p) == RealOf(g, k, i);
    } else if (dataType == 6) {
      same = same && At<int32_t>(p) == IntegerOf(g, k, i);
    } else if (dataType == 2) {
      same =
          same && At<double>(p) == RealOf(g, k, i) && At<double>(p + 8) == -RealOf(g, k, i) - 0.5;
    } else if (dataType == 7) {
      same = same && static_cast<char>(p[0]) == CharOf(g, k, i);
    }
    if (!same) return "entry " + std::to_string(i) + " is not the recorded sample";
  }
  return {};
}

}  // namespace

// Sweep and tran runs alternate, and a run's position is the g used by its signals: two runs give
// sweep 1, tran 1, sweep 2, tran 2 at positions 0 to 3.
std::vector<RunPlan> MakePlan(int runs, int32_t sweepSteps, int32_t tranSteps) {
  std::vector<RunPlan> plan;
  for (int r = 1; r <= runs; ++r) {
    plan.push_back({"sweep", r, 1, sweepSteps});
    plan.push_back({"tran", r, 0, tranSteps});
  }
  return plan;
}

// Its task name differs from those of MakePlan, so run number 1 does not clash with a planned run
// when it is appended to a plan.
RunPlan ResumeRun() { return {"resume", 1, 1, 4}; }

double XOf(int32_t i) { return 0.5 * i; }
// Values of different runs and quantities do not overlap while k stays below 16 and i below a
// million: g = 1, k = 2, i = 5 gives 18000005.
double RealOf(size_t g, int k, int32_t i) {
  return static_cast<double>(g * 16 + static_cast<size_t>(k)) * 1e6 + i;
}
// The smaller factor keeps the result within 32 bits up to about g = 1341, with fewer than 100000
// steps: g = 1, k = 2, i = 5 gives 1800005.
int32_t IntegerOf(size_t g, int k, int32_t i) {
  return static_cast<int32_t>(g * 16 + static_cast<size_t>(k)) * 100000 + i;
}
// Letters repeat every 26 steps, so the entry number has to tell such samples apart. g = 1, k = 4,
// i = 3 gives 8, the letter I.
char CharOf(size_t g, int k, int32_t i) {
  return static_cast<char>('A' + (static_cast<size_t>(i + k) + g) % 26);
}

// Starting at from keeps g as the position in the whole plan, so the samples still match when the
// file is inspected with that plan. Stops at the first run that fails.
bool Record(const std::vector<RunPlan>& plan, size_t from, const std::string& dir,
            const std::string& stem, const MakeComponent& make, const Progress& progress) {
  for (size_t g = from; g < plan.size(); ++g)
    if (!RecordRun(plan[g], g, dir, stem, make, progress)) return false;
  return true;
}

// Collects problems instead of stopping at the first. A run's steps stay -1 unless it is found
// with the expected analysis and number of channels.
Found Inspect(const std::string& path, const std::vector<RunPlan>& plan, bool whileWritten) {
  Found found;
  found.steps.assign(plan.size(), -1);
  auto problem = [&](const std::string& text) { found.problems.push_back(text); };
  std::map<std::string, uint64_t> streams;
  // While the file is being written the storage tree is not read, so streams stays empty and the
  // checks built on it report nothing.
  const bool compound = whileWritten || kvb::ReadStorageTree(path, streams, found.problems);
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  if (!db) {
    problem("the file does not open (error " + std::to_string(GetLastKVBError()) + ")");
    return found;
  }
  if (whileWritten) db->BeginReadSession(600000);
  found.opened = compound;
  if (!whileWritten && found.opened && streams.count("Version") == 0)
    problem("the file has no version record");
  std::vector<std::string> walked;
  const kvb::Tree tree = kvb::ReadTree(*db, true, &walked);
  // A new database has no task table until its first task is flushed.
  for (const std::string& p : walked)
    if (streams.count("Exp/Main") != 0 || p != "task table 'Main' is missing") problem(p);
  // Every table of the file belongs to the tree: a flush that reached the file in
  // part would leave tables that no record names.
  std::set<std::string> named = {"Version", "Exp/Main"};
  for (const kvb::TaskNode& t : tree.tasks) {
    named.insert("Run/" + t.table);
    if (!t.taskData.empty()) named.insert("TaskData/" + t.taskData);
    for (const kvb::RunNode& n : t.runs) {
      named.insert("Analysis/" + n.table);
      if (!n.expData.empty()) named.insert("ExpData/" + n.expData);
      for (const kvb::AnalysisNode& a : n.analyses) {
        named.insert("Channel/" + a.table);
        for (const kvb::ChannelNode& c : a.channels) named.insert("DataSet/" + c.table);
      }
    }
  }
  for (const auto& [name, size] : streams)
    if (name.back() != '/' && named.count(name) == 0)
      problem("table " + name + " is named by no record");
  for (const kvb::TaskNode& t : tree.tasks) {
    if (t.type != kTaskTypeScSi) problem("task " + t.name + " has type " + std::to_string(t.type));
    for (const kvb::RunNode& n : t.runs) {
      const std::string what = t.name + " run " + std::to_string(n.number);
      // Finds the plan entry by task name and run number; g equal to the plan's size means there
      // is none.
      size_t g = 0;
      while (g < plan.size() && !(plan[g].task == t.name && plan[g].run == n.number)) ++g;
      if (g == plan.size()) {
        problem(what + " was never recorded");
        continue;
      }
      if (found.steps[g] >= 0) {
        problem(what + " is in the file twice");
        continue;
      }
      const int32_t wantType = plan[g].analysisKind == 1 ? kAnalysisTypeDC : kAnalysisTypeTR;
      // The channel count checked here also guarantees that channels[0] exists below.
      if (n.analyses.size() != 1 || n.analyses[0].type != wantType ||
          n.analyses[0].channels.size() != kQuantityCount + 1) {
        problem(what + " does not have its one analysis with its channels");
        continue;
      }
      const kvb::AnalysisNode& a = n.analyses[0];
      int32_t common = a.channels[0].entries;
      for (size_t k = 0; k < a.channels.size(); ++k) {
        const kvb::ChannelNode& c = a.channels[k];
        const std::string channel = what + " channel " + c.name;
        const int32_t wantData = k == 0 ? 1 : DataTypeOf(kQuantities[k - 1]);
        if (c.name != (k == 0 ? std::string("t") : NameOf(static_cast<int>(k))) ||
            c.dataType != wantData) {
          problem(channel + " is not the recorded quantity");
          continue;
        }
        if (c.entries != common) {
          problem(what + ": channel " + c.name + " holds " + std::to_string(c.entries) +
                  " samples, channel t " + std::to_string(common));
        }
        std::vector<unsigned char> bytes;
        if (!ReadEntries(*db, c, &bytes, whileWritten)) {
          problem(channel + ": its samples cannot be read");
          continue;
        }
        // The stream must be exactly as long as its entries: 10 entries of 12 bytes need 120
        // bytes, and 125 would mean a partly written entry.
        const auto stored = streams.find("DataSet/" + c.table);
        if (!whileWritten && (stored == streams.end() || stored->second != bytes.size()))
          problem(channel + ": the table does not end with a whole entry");
        const std::string wrong =
            CompareChannel(bytes, c.entries, g, static_cast<int>(k), c.dataType);
        if (!wrong.empty()) problem(channel + ": " + wrong);
      }
      // The run counts with the length of channel t even if other channels had problems; those are
      // already listed.
      found.steps[g] = common;
    }
  }
  if (whileWritten) db->EndReadSession();
  CloseVorandelDataBase(db);
  return found;
}

// Checks that the file holds a prefix of the plan: complete runs, then at most one partial run. g
// is the run being recorded and committed its last reported steps; a g past the plan skips that
// part. found must come from Inspect with the same plan.
std::vector<std::string> CheckPrefix(const Found& found, const std::vector<RunPlan>& plan, size_t g,
                                     int32_t committed) {
  std::vector<std::string> problems;
  size_t last = plan.size();
  // Ends at the highest run present; last keeps the plan's size when there is none. A missing
  // earlier run has -1 steps and so fails the loop below.
  for (size_t j = 0; j < plan.size(); ++j)
    if (found.steps[j] >= 0) last = j;
  const std::string lastText =
      last == plan.size()
          ? std::string("no run")
          : "run " + std::to_string(last) + " with " + std::to_string(found.steps[last]) + " steps";
  for (size_t j = 0; j < last && last < plan.size(); ++j) {
    if (found.steps[j] != plan[j].steps) {
      problems.push_back("run " + std::to_string(j) + " holds " + std::to_string(found.steps[j]) +
                         " of its " + std::to_string(plan[j].steps) + " steps before " + lastText);
    }
  }
  if (last < plan.size() && found.steps[last] > plan[last].steps)
    problems.push_back(lastText + " holds more steps than were recorded");
  if (g < plan.size()) {
    // With g = 1 and committed = 5, a file ending in run 1 with 6 steps or in run 2 passes, while
    // run 1 with 4 steps does not. A file without any run fails even when committed is 0.
    const bool beyond =
        last < plan.size() && (last > g || (last == g && found.steps[g] >= committed));
    if (!beyond) {
      problems.push_back("run " + std::to_string(g) + " had committed " +
                         std::to_string(committed) + " steps, the file holds " + lastText);
    }
  }
  return problems;
}

}  // namespace kovard::crash
