// Reading for analysis: windows of a long channel against reading it whole, and the
// scientific Python stack (xarray's engine "kovard" opening a file of many channels
// lazily; the runs of a Monte Carlo task read into one Dataset against h5py reading
// each channel of the HDF5 export).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/kovard_bench/bench.h"
#include "bench/kovard_bench/recording.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "platform/storage/compound_file.h"

namespace kovard::bench {
namespace {

// A database with one task "win": "t" (every step, rising), "v" (every step) and
// "r" (changes every 10 steps), written as dense blocks.
bool MakeLongChannels(const std::string& path, int32_t steps, std::string* why) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  if (!db) return *why = "cannot create " + path, false;
  db->SetProgressDialogMode(0);
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "win", 1, 0, "t");
  bool ok = table != nullptr;
  // One buffer serves all three channels in turn; each pass of the loop overwrites it completely
  // before it is written.
  std::vector<double> dense(static_cast<size_t>(steps));
  const char* names[] = {"t", "v", "r"};
  for (int c = 0; c < 3 && ok; ++c) {
    CKVBStreamDataSet* set = db->USER_AddChannel(table, names[c], c == 0 ? "s" : "V", "", 1);
    ok = set != nullptr;
    // The last case is an integer division: steps 0 to 9 hold 0, steps 10 to 19 hold 1, and so on,
    // which gives the channel that changes every 10 steps.
    for (int32_t k = 0; k < steps; ++k)
      dense[static_cast<size_t>(k)] = c == 0   ? SampleValue(0, k)
                                      : c == 1 ? SampleValue(1, k)
                                               : k / 10;
    // The length is passed in bytes as a 32-bit signed number, so steps must stay below
    // 268,435,456. The default of 10,000,000 steps makes 80,000,000 bytes.
    ok = ok &&
         db->WriteDataSetBlock(dense.data(), static_cast<int32_t>(dense.size() * 8), set, 3) == 1;
  }
  ok = ok && db->Flush(1) == 1;
  CloseVorandelDataBase(db);
  if (!ok) *why = "cannot write the channels of " + path;
  return ok;
}

// Times of -1 mean not measured. same stays false until the windows have been compared, so an
// early return from TimeWindows is reported as a failure by the caller.
struct WindowTimes {
  double whole = -1, wholeOneThread = -1, window = -1;
  bool same = false;
};

// The best of three whole reads of a channel (with the reader's threads, and with
// one thread as the window reader has), and the mean of windows of 1 % of the steps
// at ten places, each checked against the whole read.
WindowTimes TimeWindows(CKVBase& db, const std::string& table, int32_t steps) {
  WindowTimes t;
  const auto n = static_cast<uint32_t>(steps);
  std::vector<double> whole(n);
  CKVBStreamDataSet* set = db.OpenStreamDataSet(table.c_str(), 1, 0, 0);
  if (!set) return t;
  // The one-thread pass comes first and the pass with setting 0, the reader's own choice of
  // threads, second. The setting outlives the loop, so this order leaves it at 0 for whatever is
  // read next.
  for (double* best : {&t.wholeOneThread, &t.whole}) {
    storage::SetReadThreads(best == &t.whole ? 0 : 1);
    for (int i = 0; i < 3; ++i) {
      const double t0 = Now();
      // Every pass overwrites whole, and its final contents are the reference that the windows are
      // compared with.
      if (db.ReadDataSetBlock(whole.data(), set, 3, n) != 1) return t;
      const double s = Now() - t0;
      *best = *best < 0 ? s : std::min(*best, s);
    }
  }
  // At least one step, so that a channel of fewer than 100 steps still gives a window.
  const uint32_t width = std::max<uint32_t>(n / 100, 1);
  std::vector<double> window(width);
  double total = 0;
  t.same = true;
  constexpr int kPlaces = 10;
  for (int i = 0; i < kPlaces; ++i) {
    // Since 7 and 10 share no factor, i * 7 % 10 visits all ten places once, out of order: 0, 7,
    // 4, 1, 8 and so on. Dividing by 9 spreads them from the very start to n - width. With n =
    // 200000 and width 2000, place 7 begins at 198000 * 7 / 9 = 154000. The product is formed in
    // 64 bits so that long channels do not wrap.
    const uint32_t first = static_cast<uint32_t>(
        (uint64_t{n - width} * static_cast<uint64_t>(i * 7 % kPlaces)) / (kPlaces - 1));
    const double t0 = Now();
    const int ok = db.ReadDataSetWindow(window.data(), set, first, first + width);
    // Stopped before the comparison, so checking the window is not part of its time. The window
    // runs from first up to but not including first + width, and must match exactly.
    total += Now() - t0;
    t.same = t.same && ok == 1 && std::equal(window.begin(), window.end(), whole.begin() + first);
  }
  t.window = total / kPlaces;
  set->Close();
  return t;
}

// A database of runs runs of task "mc" (Monte Carlo): "t" and channels "c00", ...
// of steps samples and the parameters "r1" and "c1" each.
bool MakeMonteCarlo(const std::string& path, int runs, int channels, int32_t steps,
                    std::string* why) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  if (!db) return *why = "cannot create " + path, false;
  db->SetProgressDialogMode(0);
  bool ok = true;
  std::vector<double> dense(static_cast<size_t>(steps));
  // Runs are numbered from 1, and the number also shapes the parameters and samples below, so no
  // two runs hold the same data.
  for (int r = 1; r <= runs && ok; ++r) {
    CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(4, "", "mc", 1, r, "t");
    ok = table != nullptr;
    std::string name;
    // The parameter table belongs to the run just added, so its name is built from the same type,
    // task name and run number and then opened.
    GenerateExpDataTableName(name, CKVBStreamExp::GetTaskTypeName(4), "mc", r);
    CKVBStreamExpData* params = ok ? db->OpenStreamExpData(name.c_str(), 0) : nullptr;
    ok = params != nullptr;
    const char* paramNames[] = {"r1", "c1"};
    // Run 1 gets r1 = 1001 and c1 = 1.01e-7. The IDs count from 1 within each run.
    for (int p = 0; p < 2 && ok; ++p) {
      params->ReInitValues();
      params->SetName(paramNames[p]);
      params->SetVal(p == 0 ? 1000.0 + r : 1e-7 * (1 + 0.01 * r));
      params->SetType(0);
      params->SetID(p + 1);
      ok = params->Store() == 1;
    }
    // Runs to channels inclusive because index 0 is "t". Names are one behind the index: c = 1 is
    // "c00". The name formatted for c = 0 is not used.
    for (int c = 0; c <= channels && ok; ++c) {
      char n[16];
      std::snprintf(n, sizeof n, "c%02d", c - 1);
      CKVBStreamDataSet* set =
          db->USER_AddChannel(table, c == 0 ? "t" : n, c == 0 ? "s" : "V", "", 1);
      ok = set != nullptr;
      // Channels are scaled by run, by 1.005 in run 5 for instance, while "t" is left unscaled so
      // that all runs share one time axis.
      for (int32_t k = 0; k < steps; ++k)
        dense[static_cast<size_t>(k)] =
            c == 0 ? SampleValue(0, k) : SampleValue(c, k) * (1 + 1e-3 * r);
      ok = ok &&
           db->WriteDataSetBlock(dense.data(), static_cast<int32_t>(dense.size() * 8), set, 3) == 1;
    }
    // Flushed once per run, and a failed flush ends the outer loop.
    ok = ok && db->Flush(1) == 1;
  }
  CloseVorandelDataBase(db);
  if (!ok) *why = "cannot write the runs of " + path;
  return ok;
}

// The clock covers only the open. The assertion after it makes the script fail if values were
// already loaded, as the time would then not be that of a lazy open. The samples line carries the
// number of data variables here, not of samples.
const char* kOpenLazily = R"PY(
import sys, time
import xarray as xr
path = sys.argv[1]
t0 = time.perf_counter()
ds = xr.open_dataset(path, engine="kovard", group="many")
t = time.perf_counter() - t0
assert not ds["ch00001"].variable._in_memory
print("seconds=%.6f" % t)
print("samples=%d" % len(ds.data_vars))
)PY";

// load() is inside the timed part because open_dataset alone would leave the values unread. Only
// data variables are counted, so the time axis and the parameters must arrive as coordinates for
// the count to match the h5py script.
const char* kRunsIntoDataset = R"PY(
import sys, time
import xarray as xr
path = sys.argv[1]
t0 = time.perf_counter()
ds = xr.open_dataset(path, engine="kovard", group="mc").load()
t = time.perf_counter() - t0
print("seconds=%.6f" % t)
print("samples=%d" % sum(v.size for v in ds.data_vars.values()))
)PY";

// Expects the export laid out as task, run, "TR", channel, with the parameters as attributes of
// the run. Channel names come from the first run, and np.stack needs the same channels and lengths
// in all of them. The axis and parameters are read so that both scripts do the same work, but they
// are not counted.
const char* kRunsWithH5py = R"PY(
import sys, time
import h5py, numpy as np
path = sys.argv[1]
t0 = time.perf_counter()
with h5py.File(path, "r") as f:
    task = f["mc"]
    runs = list(task)
    names = [n for n in task[runs[0]]["TR"] if n != "t"]
    stacked = {n: np.stack([task[r]["TR"][n][()] for r in runs]) for n in names}
    t_axis = task[runs[0]]["TR"]["t"][()]
    params = {p: np.array([task[r].attrs[p] for r in runs]) for p in ("r1", "c1")}
t = time.perf_counter() - t0
print("seconds=%.6f" % t)
print("samples=%d" % sum(v.size for v in stacked.values()))
)PY";

}  // namespace

void RunWindows(Context& ctx) {
  // An explicit step count wins over quick mode, which in turn wins over the full default.
  const int32_t steps = ctx.opt().steps > 0 ? ctx.opt().steps : ctx.opt().quick ? 200000 : 10000000;
  const std::string name = "window of 1 % of " + std::to_string(steps) + " steps";
  const std::string path = ctx.Scratch("window.kvb");
  std::string why;
  if (!MakeLongChannels(path, steps, &why)) {
    ctx.Fail(name, why);
    RemoveFile(path);
    return;
  }
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  if (!db) {
    ctx.Fail(name, "cannot open " + path);
    RemoveFile(path);
    return;
  }
  // The sample tables of task "win" (one run, one analysis): walked once.
  std::vector<std::string> tables;
  // Each level's first record names the table of the next: experiments, runs, analyses, channels.
  // A level that cannot be opened or loaded leaves its name empty, the levels below are then
  // skipped, and the count check after the walk reports it.
  if (CKVBStreamExp* exp = db->OpenStreamExp("Main", 0)) {
    exp->SeekToBegin();
    std::string runs = exp->Load() ? exp->GetTableName() : "";
    exp->Close();
    CKVBStreamRun* run = runs.empty() ? nullptr : db->OpenStreamRun(runs.c_str(), 0);
    std::string analyses;
    if (run) {
      run->SeekToBegin();
      if (run->Load()) analyses = run->GetTableName();
      run->Close();
    }
    CKVBStreamAnalysis* an =
        analyses.empty() ? nullptr : db->OpenStreamAnalysis(analyses.c_str(), 0);
    std::string channels;
    if (an) {
      an->SeekToBegin();
      if (an->Load()) channels = an->GetTableName();
      an->Close();
    }
    CKVBStreamChannel* ch = channels.empty() ? nullptr : db->OpenStreamChannel(channels.c_str(), 0);
    if (ch) {
      ch->SeekToBegin();
      while (ch->Load()) tables.push_back(ch->GetTableName());
      ch->Close();
    }
  }
  if (tables.size() != 3) {
    ctx.Fail(name, "the channels of " + path + " cannot be listed");
  } else {
    const char* labels[] = {"every step", "changing every 10 steps"};
    // tables holds t, v and r in the order they were added, so i + 1 passes over the base channel
    // and matches the labels.
    for (int i = 0; i < 2; ++i) {
      const WindowTimes t = TimeWindows(*db, tables[static_cast<size_t>(i + 1)], steps);
      if (!t.same)
        ctx.Fail(name, std::string(labels[i]) + ": a window differs from the whole read");
      // A window is 1 % of the steps, so the target of 0.02 allows it twice its share: 2 ms
      // against a whole read of 100 ms just passes.
      const double one = t.wholeOneThread > 0 ? t.window / t.wholeOneThread : 0;
      const double all = t.whole > 0 ? t.window / t.whole : 0;
      ctx.Add({name, std::string("ReadDataSetWindow, ") + labels[i], t.window, "",
               Ratio(one, "whole read, one thread"), "<= 0.02 x whole read",
               t.same ? Verdict(one <= 0.02) : "failed"});
      // Shown without a target, because the window reader works with one thread and the whole read
      // here may use several.
      ctx.Add({name, "  (same run)", -1, "", Ratio(all, "whole read, reader's threads"), "", ""});
      ctx.Add({name, std::string("  ReadDataSetBlock whole, one thread, ") + labels[i],
               t.wholeOneThread, SamplesPerSecond(steps, t.wholeOneThread), "", "", ""});
      ctx.Add({name, std::string("  ReadDataSetBlock whole, reader's threads, ") + labels[i],
               t.whole, SamplesPerSecond(steps, t.whole), "", "", ""});
    }
    // The steps of a range of the base channel's values, then their samples.
    CKVBStreamDataSet* base = db->OpenStreamDataSet(tables[0].c_str(), 1, 0, 0);
    uint32_t first = 0, last = 0;
    // With 200000 steps the range covers the values of steps 100000 to 101999. The result has to
    // be first = 100000 and last = 102000, since last is one past the end. This relies on t
    // rising, and on at least 100 steps for the range to hold any.
    const double from = SampleValue(0, steps / 2);
    const double to = SampleValue(0, steps / 2 + steps / 100 - 1);
    const double t0 = Now();
    const int found =
        base ? db->FindDataSetWindow(base, static_cast<uint32_t>(steps), from, to, &first, &last)
             : 0;
    const double tFind = Now() - t0;
    if (!found || first != static_cast<uint32_t>(steps / 2) ||
        last != first + static_cast<uint32_t>(steps / 100))
      ctx.Fail(name, "FindDataSetWindow gave steps " + std::to_string(first) + " to " +
                         std::to_string(last));
    ctx.Add({name, "FindDataSetWindow (t from a to b)", tFind, "", "", "", found ? "" : "failed"});
  }
  CloseVorandelDataBase(db);
  RemoveFile(path);
}

void RunScientificPython(Context& ctx) {
  const std::string lazyName = "xarray open, many channels";
  const std::string runsName = "xarray, Monte Carlo runs";
  // Both scenarios need the package, so this return leaves out the Monte Carlo runs as well.
  if (ctx.opt().pythonPath.empty()) {
    ctx.Add({lazyName, "open_dataset (lazy)", -1, "", "", "<= 1 s", "skipped"});
    ctx.Note("xarray skipped: the Python package is not built");
    return;
  }
  const int channels = ctx.opt().manyChannels > 0 ? ctx.opt().manyChannels
                       : ctx.opt().quick          ? 1000
                                                  : 36000;
  const std::string many = ctx.Scratch("xarray-many.kvb");
  std::string why;
  if (!MakeManyChannels(many, channels, 50)) {
    ctx.Fail(lazyName, "cannot build the database of " + std::to_string(channels) + " channels");
  } else {
    double opened = 0;
    const double t = RunPythonTimed(ctx, kOpenLazily, {many}, &opened, &why);
    // A script that gives no time counts as skipped, with the reason in a note, since xarray may
    // simply not be installed.
    if (t < 0) {
      ctx.Add({lazyName, "open_dataset (lazy)", -1, "", "", "<= 1 s", "skipped"});
      ctx.Note("xarray open skipped: " + why);
    } else {
      // One less than the channels recorded, because "t" becomes a coordinate and not a data
      // variable: 1000 channels give 999.
      if (static_cast<int>(opened) != channels - 1)
        ctx.Fail(lazyName,
                 "the Dataset has " + std::to_string(static_cast<int>(opened)) + " variables");
      ctx.Add({lazyName, "open_dataset, " + std::to_string(channels) + " channels", t, "", "",
               "<= 1 s", Verdict(t <= 1.0)});
    }
  }
  RemoveFile(many);

  const int runs = 100;
  const int mcChannels = 20;
  const int32_t steps = ctx.opt().quick ? 500 : 20000;
  const std::string mc = ctx.Scratch("xarray-mc.kvb");
  const std::string h5 = ctx.Scratch("xarray-mc.h5");
  // Failing to build the database is a failure, but a missing or failing export tool only leaves a
  // note, as there is then nothing to compare with. The access check comes first, so the tool is
  // started only when it is executable.
  if (!MakeMonteCarlo(mc, runs, mcChannels, steps, &why)) {
    ctx.Fail(runsName, why);
  } else if (::access(ctx.opt().kvb.c_str(), X_OK) != 0 ||
             RunProcess({ctx.opt().kvb, "export", mc, h5}, {}, 300).status != 0) {
    ctx.Note("Monte Carlo runs: no HDF5 export to compare with (kvb " + ctx.opt().kvb + ")");
  } else {
    double ours = 0, theirs = 0;
    std::string whyOurs, whyTheirs;
    // The best of two runs each, in turns: the first process to fill memory of a
    // fresh machine pays for the kernel's first use of its pages.
    double tOurs = -1, tTheirs = -1;
    for (int i = 0; i < 2; ++i) {
      const double a = RunPythonTimed(ctx, kRunsWithH5py, {h5}, &theirs, &whyTheirs);
      const double b = RunPythonTimed(ctx, kRunsIntoDataset, {mc}, &ours, &whyOurs);
      // Only successful runs count, and the first one replaces the -1. If one of the two attempts
      // fails, the other still gives a time.
      if (a > 0) tTheirs = tTheirs < 0 ? a : std::min(tTheirs, a);
      if (b > 0) tOurs = tOurs < 0 ? b : std::min(tOurs, b);
    }
    const std::string label = std::to_string(runs) + " runs x " + std::to_string(mcChannels) +
                              " channels x " + std::to_string(steps) + " steps";
    if (tOurs < 0) ctx.Note("xarray runs: " + whyOurs);
    if (tTheirs < 0) ctx.Note("h5py runs: " + whyTheirs);
    // Sample counts are compared only when both readers finished; otherwise one of them may still
    // be 0.
    if (tOurs > 0 && tTheirs > 0 && ours != theirs)
      ctx.Fail(runsName, "the readers read different sample counts");
    // Above 1 means that xarray with kovard took less time than h5py. It is reported without a
    // target.
    const double ratio = tOurs > 0 && tTheirs > 0 ? tTheirs / tOurs : 0;
    ctx.Add({runsName, "open_dataset(...).load(), " + label, tOurs, SamplesPerSecond(ours, tOurs),
             Ratio(ratio, "h5py"), "", tOurs < 0 ? "skipped" : ""});
    ctx.Add({runsName, "  h5py, each channel of the export", tTheirs,
             SamplesPerSecond(theirs, tTheirs), "", "", tTheirs < 0 ? "skipped" : ""});
  }
  // Reached from all three branches above, so neither file outlives the scenario.
  RemoveFile(mc);
  RemoveFile(h5);
}

}  // namespace kovard::bench
