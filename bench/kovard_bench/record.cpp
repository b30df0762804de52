// Recording: through the recording component driven step by step by the kernel,
// through the recording API, and change-only recording of mostly constant channels.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/kovard_bench/bench.h"
#include "bench/kovard_bench/recording.h"
#include "kovard/com_database.h"
#include "kovard/entry.h"
#include "kovard/kernova.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"

namespace kovard::bench {

double RecordThroughComponent(const std::string& dir, const std::string& stem, const Shape& shape,
                              int32_t changeEvery, ComponentRecording& out,
                              const RecordingHooks& hooks) {
  // Cleared first, so a caller reusing the struct never sees names or errors from an earlier
  // recording.
  out = {};
  std::vector<std::string> reports;
  // Collects failures and warnings for as long as this function runs. The handler refers to
  // reports, so reports must be declared before it and thus destroyed after it.
  ScopedKernovaReportHandler handler([&](const KernovaReportInfo& r) {
    if (r.nType == kReportFailure || r.nType == kReportWarning)
      reports.push_back(FormatKernovaReportLine(r));
    return 0;
  });
  const double t0 = Now();
  Kernova kernel;
  kernel.SetModelPath(dir, stem);
  CSimExchCtrl& exch = kernel.ExchCtrl();
  const double dt = 1e-6;
  // The first step lies at 0, so the end is one interval short of steps * dt: 5 steps run from 0
  // to 4e-6.
  const double xEnd = dt * (shape.steps - 1);
  exch.SetAnalysisKind(kAnalysisTime);
  exch.SetxEnd(xEnd);
  exch.SetxStepMin(dt);
  TaskDescription task;
  task.nTaskType = 1;
  task.nRunNumber = 0;
  task.strTypeName = CKVBStreamExp::GetTaskTypeName(1);
  task.strTaskName = "bench";
  task.strFileStem = stem;
  exch.SetTaskDescription(task);

  std::vector<CVar*> vars;
  std::vector<CMod*> probes;
  // vars keeps channel order, so vars[c] is the variable that the step loop sets for channel c.
  // Each variable gets its own probe, and the probes are handed over to Attach in the same order.
  for (int c = 0; c < shape.channels; ++c) {
    CVar* v = kernel.AddVariable(CVar::Real(ChannelName(c), 0.0, "V"));
    vars.push_back(v);
    probes.push_back(kernel.AddProbe("probe " + ChannelName(c), v));
  }
  CMod* own = kernel.AddRecorderModel("recorder");
  own->SetValNode_nc("Xmax", xEnd);
  // Reduce is set only for change-only recording; otherwise the recorder keeps its own default.
  if (changeEvery > 0) own->SetValNode_nc("Reduce", 3.0);
  CCom_Database com;
  kernel.Attach(com, own, std::move(probes));
  // Reports gathered so far are added to the error, since the return value alone does not say why
  // the start failed. FinishSimulation is not called on this path.
  if (!kernel.StartSimulation(com)) {
    out.error = "the recording did not start";
    for (const std::string& r : reports) out.error += "; " + r;
    return -1.0;
  }
  // Filled in before the started hook runs, because the hook is given out and may use the file and
  // table names at once.
  out.file = com.m_strFileName;
  out.task = task.strTaskName;
  // A missing data set still takes a place, as an empty name, so that a table's index remains its
  // series number.
  for (CKVBStreamDataSet* d : com.m_aDataSets) out.tables.push_back(d ? d->GetStreamName() : "");
  if (hooks.started) hooks.started(out);
  // The independent variable's data set is watched to detect flushes, and only when someone wants
  // to be told of them.
  CKVBStreamDataSet* x = hooks.flushed && !com.m_aDataSets.empty() ? com.m_aDataSets[0] : nullptr;
  bool ok = true;
  for (int32_t k = 0; k < shape.steps && ok; ++k) {
    // Values must be in place before StepSimulation, which records them. In change-only mode the
    // integer division makes plateaus: with changeEvery 1000, channel 2 holds 2 for steps 0 to 999
    // and 3 from step 1000. Otherwise channel c takes series c + 1, as series 0 is the independent
    // variable.
    for (int c = 0; c < shape.channels; ++c) {
      const double v =
          changeEvery > 0 ? static_cast<double>(c + k / changeEvery) : SampleValue(c + 1, k);
      vars[static_cast<size_t>(c)]->SetVal(v);
    }
    // The independent variable gains an entry every step, so its pending size normally grows. If
    // it is smaller after the step than before, a flush happened in between.
    const uint64_t pending = x ? x->GetPendingRealSize() : 0;
    ok = kernel.StepSimulation(com, dt * k) == 1;
    // A flush during step k holds the steps before it.
    if (x && x->GetPendingRealSize() < pending) hooks.flushed(k, Now());
  }
  // FinishSimulation stands on the left of && so that it runs even after a failed step.
  ok = kernel.FinishSimulation(com) == 1 && ok;
  // Taken after the close, so the result covers building the model, starting, all steps and
  // finishing.
  const double seconds = Now() - t0;
  // A single warning or failure report spoils the recording, even when every call returned 1.
  if (!ok || !reports.empty()) {
    out.error = ok ? "reports during the recording" : "a step or the close failed";
    for (const std::string& r : reports) out.error += "; " + r;
    return -1.0;
  }
  return seconds;
}

void RunRecording(Context& ctx, const Shape& shape, Recorded& rec) {
  const std::string name = "record (component)";
  const double bytes = shape.Samples() * 8.0;
  // The kovard file (12-byte entries), the plain and the HDF5 file, and room to spare.
  const double need = shape.Samples() * 28.0 * 1.1 + (256u << 20);
  // Returning here leaves rec untouched, so its file names stay as the caller passed them.
  if (static_cast<double>(FreeBytes(ctx.ScratchDir())) < need) {
    ctx.Add(
        {name, "kovard CCom_Database + Kernova", -1, "", "", ">= 0.5 x plain write", "skipped"});
    ctx.Note("recording and reading skipped: " + FormatBytes(need) + " of scratch space needed, " +
             FormatBytes(static_cast<double>(FreeBytes(ctx.ScratchDir()))) + " free");
    return;
  }
  ComponentRecording cr;
  // Repeated before each of the three writes, so that none of them pays for pages left unwritten
  // by the one before.
  SettleWrites();
  const double tk = RecordThroughComponent(ctx.ScratchDir(), "record", shape, 0, cr);
  if (tk < 0) ctx.Fail(name, cr.error);
  // Copied even after a failure. If the start failed the name is empty and RunReading does not try
  // to open it; if a later step failed the name is set and reading is still attempted.
  rec.kovardFile = cr.file;
  rec.task = cr.task;
  rec.tables = cr.tables;

  rec.plainFile = ctx.Scratch("record.plain");
  SettleWrites();
  // Also fills rec.plainChunks, which PlainRead needs later. The plain and HDF5 files are left in
  // place because RunReading uses them.
  rec.plainWriteSeconds = PlainWrite(rec.plainFile, shape, rec.plainChunks);
  if (rec.plainWriteSeconds < 0) ctx.Fail(name, "plain write failed");
  rec.hdf5File = ctx.Scratch("record.h5");
  SettleWrites();
  rec.hdf5WriteSeconds = Hdf5Write(rec.hdf5File, shape);
  if (rec.hdf5WriteSeconds < 0) ctx.Fail(name, "HDF5 write failed");

  // The other writer's time over kovard's: 10 s of plain write against 20 s gives 0.5, which just
  // meets the target. If either time is missing the ratio is 0.
  const double rp = tk > 0 && rec.plainWriteSeconds > 0 ? rec.plainWriteSeconds / tk : 0;
  const double rh = tk > 0 && rec.hdf5WriteSeconds > 0 ? rec.hdf5WriteSeconds / tk : 0;
  Row row{name,
          "kovard CCom_Database + Kernova",
          tk,
          SamplesPerSecond(shape.Samples(), tk),
          Ratio(rp, "plain write"),
          ">= 0.5 x plain write",
          tk > 0 ? Verdict(rp >= 0.5) : "failed"};
  ctx.Add(row);
  ctx.Add({name, "  (same run)", -1, "", Ratio(rh, "HDF5"), ">= 1.5 x HDF5",
           tk > 0 ? Verdict(rh >= 1.5) : "failed"});
  // The limit: what writing kovard's 12-byte entries with write() alone gives against
  // HDF5's 8-byte values.
  const double limit = rec.plainWriteSeconds > 0 && rec.hdf5WriteSeconds > 0
                           ? rec.hdf5WriteSeconds / rec.plainWriteSeconds
                           : 0;
  ctx.Add({name, "plain write()", rec.plainWriteSeconds, MBps(bytes, rec.plainWriteSeconds),
           Ratio(limit, "HDF5 (limit)"), "", ""});
  ctx.Add({name, "HDF5 chunked, extendible", rec.hdf5WriteSeconds,
           MBps(bytes, rec.hdf5WriteSeconds), "", "", ""});
  // The note quotes the size of the kovard file, so it is written only when that recording
  // succeeded.
  if (tk > 0) {
    char buf[384];
    std::snprintf(
        buf, sizeof buf,
        "record: %d series x %d steps (%.0f MB of 8-byte samples); kovard file %s, plain %s, HDF5 "
        "%s; "
        "plain write/read move the same 12-byte entries as kovard (sample and step index), HDF5 "
        "8-byte "
        "doubles as users store them; batches of %d samples a series; no variant syncs to disk",
        shape.Series(), shape.steps, bytes / 1e6,
        FormatBytes(static_cast<double>(FileSize(rec.kovardFile))).c_str(),
        FormatBytes(static_cast<double>(FileSize(rec.plainFile))).c_str(),
        FormatBytes(static_cast<double>(FileSize(rec.hdf5File))).c_str(), BatchSteps());
    ctx.Note(buf);
  }
}

double RecordThroughApi(const std::string& path, const Shape& shape, std::string* error,
                        std::vector<std::string>* tables) {
  const double t0 = Now();
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  if (!db) return *error = "cannot create " + path, -1.0;
  db->SetProgressDialogMode(0);
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "bench", 1, 0, "t");
  std::vector<CKVBStreamDataSet*> sets;
  bool ok = table != nullptr;
  // Data sets are collected in series order, the independent variable first, so sets[s] matches
  // SampleValue(s, k). The loop stops at the first one that cannot be added, and then no sample is
  // stored.
  for (int s = 0; s < shape.Series() && ok; ++s) {
    CKVBStreamDataSet* d =
        db->USER_AddChannel(table, s == 0 ? "t" : ChannelName(s - 1), s == 0 ? "s" : "V", "", 1);
    ok = d != nullptr;
    sets.push_back(d);
    if (d && tables) tables->push_back(d->GetStreamName());
  }
  for (int32_t k = 0; k < shape.steps && ok; ++k) {
    // Steps are numbered from 1 in the store, so k = 0 goes in as step 1. Store comes before &&
    // ok, so a failure does not skip the other series of the same step; the outer loop ends before
    // the next one.
    for (int s = 0; s < shape.Series(); ++s)
      ok = sets[static_cast<size_t>(s)]->Store(SampleValue(s, k), k + 1) == 1 && ok;
  }
  // Flushed explicitly so that a failed write shows in the result; the close below returns nothing
  // that is checked. The database is closed on success and failure alike, inside the measured
  // time.
  ok = ok && db->Flush(1) == 1;
  CloseVorandelDataBase(db);
  const double seconds = Now() - t0;
  if (!ok) return *error = "a store or the flush failed", -1.0;
  return seconds;
}

void RunRecordingApi(Context& ctx, const Shape& shape) {
  const std::string name = "record (recording API)";
  const std::string path = ctx.Scratch("record-api.kvb");
  std::string error;
  // Its own plain write beside it, after the same settling: the scenarios before
  // leave gigabytes of unwritten pages that would otherwise weigh on one of the two.
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>> chunks;
  const std::string plain = ctx.Scratch("record-api.plain");
  SettleWrites();
  const double tPlain = PlainWrite(plain, shape, chunks);
  // The plain file is never read back, so it goes before the second settling, and its chunk list
  // stays local.
  RemoveFile(plain);
  SettleWrites();
  const double t = RecordThroughApi(path, shape, &error);
  if (t < 0) ctx.Fail(name, error);
  const double rp = t > 0 && tPlain > 0 ? tPlain / t : 0;
  ctx.Add({name, "kovard USER_AddChannel + Store", t, SamplesPerSecond(shape.Samples(), t),
           Ratio(rp, "plain write"), ">= 0.7 x plain write",
           t > 0 ? Verdict(rp >= 0.7) : "failed"});
  ctx.Add({name, "plain write()", tPlain, MBps(shape.Samples() * 8.0, tPlain), "", "", ""});
  RemoveFile(path);
}

void RunChangeOnly(Context& ctx) {
  const std::string name = "change-only recording";
  // Channels that change every period steps: the second run has four times the
  // steps and the same changes.
  const int channels = 100;
  const int32_t steps = ctx.opt().quick ? 20000 : 400000;
  const int32_t changes = 20;
  struct Run {
    int32_t steps;
    uint64_t fileBytes = 0;
    uint64_t channelEntries = 0;
    double seconds = -1;
  } runs[] = {{steps}, {steps * 4}};
  for (Run& r : runs) {
    ComponentRecording cr;
    const Shape shape{channels, r.steps};
    const std::string stem = "change" + std::to_string(r.steps);
    // The interval scales with the length, so both runs see the same plateaus. In quick mode 20000
    // / 20 = 1000 and 80000 / 20 = 4000 steps, and each channel takes 20 values either way.
    r.seconds = RecordThroughComponent(ctx.ScratchDir(), stem, shape, r.steps / changes, cr);
    if (r.seconds < 0) {
      ctx.Fail(name, cr.error);
      return;
    }
    r.fileBytes = FileSize(cr.file);
    CKVBase* db = OpenVorandelDataBaseRO(cr.file.c_str());
    if (!db) {
      ctx.Fail(name, "cannot open " + cr.file);
      return;
    }
    // Starts at 1 because table 0 is the independent variable, whose one entry a step would swamp
    // the channels' count.
    for (size_t i = 1; i < cr.tables.size(); ++i) {
      if (CKVBStreamDataSet* d = db->OpenStreamDataSet(cr.tables[i].c_str(), 1, 0, 0))
        r.channelEntries += static_cast<uint64_t>(d->GetNumberOfEntries());
    }
    CloseVorandelDataBase(db);
    // Size and entry count are already taken, so the file can go before the next, four times
    // longer run.
    RemoveFile(cr.file);
  }
  // Each channel: its first value, one entry per change and the last step.
  const uint64_t expected = static_cast<uint64_t>(channels) * (changes + 1);
  // The independent variable takes one entry a step whatever the channels do; the
  // rest of the file must not grow with the steps.
  auto rest = [](const Run& r) {
    // Quick mode's shorter run has 20000 steps, so 20000 entries of the independent variable are
    // subtracted from its file size. The result is held at 0 in case the file is smaller than
    // that.
    const double x = static_cast<double>(r.steps) * CKVBStreamDataSet::kRealEntrySize;
    return static_cast<double>(r.fileBytes) > x ? static_cast<double>(r.fileBytes) - x : 0.0;
  };
  for (const Run& r : runs) {
    const double changesMade = static_cast<double>(channels) * changes;
    char variant[128], detail[160], target[96], ratio[96];
    std::snprintf(variant, sizeof variant, "kovard Reduce=3, %d steps", r.steps);
    std::snprintf(detail, sizeof detail, "file %s, %.1f B/step",
                  FormatBytes(static_cast<double>(r.fileBytes)).c_str(),
                  static_cast<double>(r.fileBytes) / r.steps);
    // With 100 channels and 20 changes the divisor is 2000, so 2100 entries of 12 bytes would show
    // as 12.6 B/change.
    std::snprintf(ratio, sizeof ratio, "channels: %.1f B/change",
                  12.0 * static_cast<double>(r.channelEntries) / changesMade);
    std::snprintf(target, sizeof target, "channel entries %llu <= %llu",
                  static_cast<unsigned long long>(r.channelEntries),
                  static_cast<unsigned long long>(expected + channels));
    // The expected count is 100 * 21 = 2100. One spare entry a channel raises the limit to 2200,
    // the same for both runs although one has four times the steps.
    ctx.Add({name, variant, r.seconds, detail, ratio, target,
             Verdict(r.channelEntries <= expected + channels)});
  }
  // Close to 1 when the file grows only by the independent variable, as both runs make the same
  // changes. An empty rest in the shorter run gives 0 instead of a division by zero.
  const double growth = rest(runs[0]) > 0 ? rest(runs[1]) / rest(runs[0]) : 0;
  char detail[128];
  std::snprintf(detail, sizeof detail, "%s -> %s", FormatBytes(rest(runs[0])).c_str(),
                FormatBytes(rest(runs[1])).c_str());
  ctx.Add({name, "file less 12 B/step of x, 4 x steps", -1, detail,
           Ratio(growth, "the shorter run"), "<= 1.5 x", Verdict(growth <= 1.5)});
  char note[320];
  std::snprintf(note, sizeof note,
                "change-only: %d changes a channel in both runs; the file grows with the steps "
                "only by the independent "
                "variable, stored every step (12 B a step for all %d channels together, against %d "
                "B a step without "
                "reduction)",
                changes, channels, 12 * (channels + 1));
  // For 100 channels the unreduced figure in the note is 12 * 101 = 1212 bytes a step.
  ctx.Note(note);
}

}  // namespace kovard::bench
