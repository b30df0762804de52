// Big files: one flush of 20 MiB pending into files of growing size, opening and
// listing a big file, and a database of as many channels as large measurement
// files have.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/kovard_bench/bench.h"
#include "bench/kovard_bench/recording.h"
#include "kovard/auto_kvb_access.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"

namespace kovard::bench {

// Builds databases of a chosen size or channel count in the scratch folder and times opening,
// listing, flushing and exporting them. RunFlushAndOpen goes through three file sizes, listing
// each file before the flushes add tasks to it, and then compares the largest with the smallest.
// RunManyChannels builds one file of many short channels and sets its export beside a plain read
// of the same bytes. Helpers report failure through their return value and a text in why, which
// the scenarios pass on to the context.
bool ListTasksAndChannels(const std::string& path, size_t* tasks, size_t* channels,
                          std::string* why) {
  *tasks = *channels = 0;
  CAutoKVBAccess* a = new CAutoKVBAccess();
  const int32_t h = a->OpenKVBFile(path);
  bool ok = h > 0;
  if (!ok) *why = "OpenKVBFile: " + a->GetLastError();
  if (ok) {
    const VARIANT list = a->GetAvailableTasks(h);
    const SAFEARRAY* names = list.parray();
    for (uint32_t i = 0; names && i < names->Count(); ++i) {
      // The array need not start at 0, so i is an offset from its lower bound: with a lower bound
      // of 1, the first round reads element 1.
      const std::string task =
          names->At(names->LowerBound() + static_cast<int32_t>(i))->Deref().Ansi();
      ++*tasks;
      const VARIANT chans = a->GetAvailableChannels(h, task, VARIANT::Error());
      // A task whose answer holds no array still counts as a task, with no channels.
      if (const SAFEARRAY* c = chans.parray()) *channels += c->Count();
    }
    a->CloseKVBFile(h);
  }
  // The object is given back by Release rather than delete, whether or not the file could be
  // opened.
  a->Release();
  return ok;
}

bool MakeBigDatabase(const std::string& path, uint64_t bytes, std::string* why) {
  constexpr uint32_t kEntry = CKVBStreamDataSet::kRealEntrySize;
  constexpr uint64_t kPerChannel = 512ull << 20;  // at most this much in one table
  constexpr uint32_t kPieceEntries = (32u << 20) / kEntry;
  // Rounded up, and at least one: 10 MiB gives 1 channel, 1 GiB gives 2 and 4 GiB gives 8.
  const int channels =
      static_cast<int>(std::max<uint64_t>(1, (bytes + kPerChannel - 1) / kPerChannel));
  // Both divisions round down, so the samples may fall a few bytes short of the size asked for.
  // For 1 GiB: 89,478,485 entries, or 44,739,242 in each of 2 channels. The limit per channel also
  // keeps the entry index within int32_t.
  const uint64_t entriesPerChannel = bytes / kEntry / static_cast<uint64_t>(channels);
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  // The comma expression sets the text and then returns false.
  if (!db) return *why = "cannot create " + path, false;
  db->SetProgressDialogMode(0);
  bool ok = true;
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "big", 1, 0, "t");
  std::vector<CKVBStreamDataSet*> sets;
  for (int c = 0; c < channels && table && ok; ++c) {
    CKVBStreamDataSet* d = db->USER_AddChannel(table, c == 0 ? "t" : ChannelName(c), "V", "", 1);
    ok = d != nullptr;
    sets.push_back(d);
  }
  // The task and its channels are flushed before the first block, so the loop below has nothing
  // but samples to write.
  ok = ok && table && db->Flush(1) == 1;
  // One buffer of at most 32 MiB serves all pieces; a shorter last piece fills just its front, and
  // n limits what is written.
  std::vector<unsigned char> piece(static_cast<size_t>(kPieceEntries) * kEntry);
  for (CKVBStreamDataSet* d : sets) {
    for (uint64_t first = 0; first < entriesPerChannel && ok; first += kPieceEntries) {
      // With 44,739,242 entries and pieces of 2,796,202, sixteen rounds are full and the
      // seventeenth writes the last 10.
      const auto n =
          static_cast<uint32_t>(std::min<uint64_t>(kPieceEntries, entriesPerChannel - first));
      for (uint32_t i = 0; i < n; ++i) {
        const double v = 1e-6 * static_cast<double>(first + i);
        // Indexes start at 1 and run on across the pieces, so the second piece begins with
        // 2,796,203.
        const auto index = static_cast<int32_t>(first + i + 1);
        // An entry is the 8-byte value followed directly by the 4-byte index. Entry 1 therefore
        // starts at byte 12, where a double is not aligned, hence memcpy instead of a cast.
        std::memcpy(&piece[size_t{i} * kEntry], &v, 8);
        std::memcpy(&piece[size_t{i} * kEntry + 8], &index, 4);
      }
      ok = db->WriteDataSetBlock(piece.data(), static_cast<int32_t>(n * kEntry), d, 2) == 1;
    }
  }
  // Reached after a failure too, so the database is closed before the caller removes the file.
  CloseVorandelDataBase(db);
  if (!ok) *why = "cannot write the samples of " + path;
  return ok;
}

namespace {

// Median of a few open-and-list rounds in this process (the first one included).
double OpenAndListHere(const std::string& path, size_t* tasks, size_t* channels, std::string* why,
                       double* first) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const double t0 = Now();
    if (!ListTasksAndChannels(path, tasks, channels, why)) return -1.0;
    times.push_back(Now() - t0);
  }
  *first = times.front();
  // Sorting loses the order of the rounds, so the first time has to be taken out before it. With
  // five rounds the median is times[2].
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Open and list in a new process of this program (nothing of the file kept yet).
double OpenAndListFresh(const Context& ctx, const std::string& path, std::string* why) {
  // The time used is the one the child prints, not how long RunProcess took. A child that ends
  // well but prints no seconds counts as failed.
  const ProcessResult r = RunProcess({ctx.opt().self, "--child", "list", path});
  const std::string s = FindValue(r.output, "seconds");
  if (r.status != 0 || s.empty()) {
    *why = "list child: " + r.output.substr(0, 300);
    return -1.0;
  }
  return std::strtod(s.c_str(), nullptr);
}

// One flush of pending samples of about 20 MiB into the database at path, as the
// task named task.
double FlushPending(const std::string& path, const std::string& task, uint64_t* pendingBytes,
                    std::string* why) {
  // The most whole entries that stay within the pending limit, so that no table flushes itself
  // before the timed flush: 102400 / 12 gives 8533 entries, or 102,396 bytes.
  constexpr int32_t kSamples = static_cast<int32_t>(CKVBStreamDataSet::kMaxPendingRealBytes /
                                                    CKVBStreamDataSet::kRealEntrySize);
  constexpr uint64_t kTableBytes = uint64_t{kSamples} * CKVBStreamDataSet::kRealEntrySize;
  // Rounded up to reach 20 MiB: 20,971,520 / 102,396 is a little over 204, so 205 tables.
  const int tables = static_cast<int>(((20ull << 20) + kTableBytes - 1) / kTableBytes);
  CKVBase* db = OpenVorandelDataBase(path.c_str());
  if (!db) return *why = "cannot open " + path, -1.0;
  db->SetProgressDialogMode(0);
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", task, 1, 0, "t");
  bool ok = table != nullptr;
  ok = ok && db->Flush(1) == 1;  // the task's records are not part of the measured flush
  std::vector<CKVBStreamDataSet*> sets;
  // The channels are added after the flush above, which therefore does not cover them.
  for (int c = 0; c < tables && ok; ++c) {
    CKVBStreamDataSet* d = db->USER_AddChannel(table, ChannelName(c), "V", "", 1);
    ok = d != nullptr;
    sets.push_back(d);
  }
  // All tables grow in step, one sample each per round. The stored index is k + 1, as indexes
  // start at 1.
  for (int32_t k = 0; k < kSamples && ok; ++k) {
    for (CKVBStreamDataSet* d : sets) ok = d->Store(SampleValue(1, k), k + 1) == 1 && ok;
  }
  *pendingBytes = 0;
  // Has to be read before the flush, which empties the lists. The caller divides this sum by the
  // time to get the throughput.
  for (CKVBStreamDataSet* d : sets) *pendingBytes += d->GetPendingRealSize();
  const double t0 = Now();
  // After an earlier failure the flush is not run and t means nothing; the check below then
  // returns -1 instead.
  ok = ok && db->Flush(1) == 1;
  const double t = Now() - t0;
  // Closing lies outside the measured time.
  CloseVorandelDataBase(db);
  if (!ok) return *why = "the flush into " + path + " failed", -1.0;
  return t;
}

}  // namespace

void RunFlushAndOpen(Context& ctx) {
  const std::string flushName = "flush 20 MiB pending";
  const std::string openName = "open RO + list";
  const bool quick = ctx.opt().quick;
  const uint64_t sizes[] = {quick ? 2ull << 20 : 10ull << 20, quick ? 32ull << 20 : 1ull << 30,
                            quick ? 128ull << 20 : 4ull << 30};
  const char* labels[] = {quick ? "2 MiB" : "10 MiB", quick ? "32 MiB" : "1 GiB",
                          quick ? "128 MiB" : "4 GiB"};
  uint64_t need = 0;
  // The 64 MiB per file leave room for the three flushes of about 20 MiB each that the file takes
  // on.
  for (uint64_t s : sizes) need += s + (64ull << 20);
  // At full size this asks for 5322 MiB plus 1 GiB in reserve. Too little space is a skip, not a
  // failure, and both scenarios still get a row in the table.
  if (FreeBytes(ctx.ScratchDir()) < need + (1ull << 30)) {
    ctx.Add({flushName, "kovard", -1, "", "", "flat within 1.5 x", "skipped"});
    ctx.Add({openName, "kovard", -1, "", "", "<= 50 ms", "skipped"});
    ctx.Note("flush and open skipped: " + FormatBytes(static_cast<double>(need)) +
             " of scratch space needed, " +
             FormatBytes(static_cast<double>(FreeBytes(ctx.ScratchDir()))) + " free");
    return;
  }
  // The extreme start values make sure that the first measured flush replaces both.
  double flushMin = 1e300, flushMax = 0;
  // Stays negative when that size was not measured, which leaves out the growth row at the end.
  double openFirst = -1, openLast = -1;
  bool flushOk = true;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    const std::string path = ctx.Scratch("big" + std::to_string(i) + ".kvb");
    std::string why;
    const double tMake0 = Now();
    if (!MakeBigDatabase(path, sizes[i], &why)) {
      ctx.Fail(flushName, why);
      RemoveFile(path);
      return;
    }
    const double tMake = Now() - tMake0;
    const uint64_t fileBytes = FileSize(path);
    const std::string label = std::string(labels[i]) + " file";

    // Opening and listing, before the flush adds its task.
    size_t tasks = 0, channels = 0;
    double firstHere = 0;
    // The rounds in this process come first, so the new process may find the file's pages in the
    // system's cache; what it lacks is anything kept by this process.
    const double tHere = OpenAndListHere(path, &tasks, &channels, &why, &firstHere);
    const double tFresh = tHere < 0 ? -1.0 : OpenAndListFresh(ctx, path, &why);
    if (tHere < 0 || tFresh < 0) {
      ctx.Fail(openName, why);
    } else {
      // The smallest and largest files give the growth ratio; the 50 ms target is judged on the
      // largest alone.
      if (i == 0) openFirst = tFresh;
      if (i + 1 == std::size(sizes)) openLast = tFresh;
      const bool last = i + 1 == std::size(sizes);
      char tp[96];
      std::snprintf(tp, sizeof tp, "%zu tasks, %zu channels", tasks, channels);
      ctx.Add({openName, label + ", new process", tFresh, tp, "", last ? "<= 50 ms" : "",
               last ? Verdict(tFresh <= 0.050) : ""});
      ctx.Add({openName, label + ", again in process (median)", tHere, "", "",
               last ? "<= 50 ms" : "", last ? Verdict(tHere <= 0.050) : ""});
    }

    // The median of three flushes (each of new tables).
    uint64_t pending = 0;
    std::vector<double> flushes;
    for (int round = 0; round < 3 && flushOk; ++round) {
      // Each round adds a task with a name of its own and 205 new tables, so the later rounds
      // flush into a slightly larger file.
      const double tf = FlushPending(path, "flush" + std::to_string(round), &pending, &why);
      flushOk = tf >= 0;
      flushes.push_back(tf);
    }
    std::sort(flushes.begin(), flushes.end());
    // The middle of three sorted times. Testing flushOk first keeps the index inside the vector,
    // which is shorter when a round failed.
    const double tFlush = flushOk ? flushes[1] : -1.0;
    if (tFlush < 0) {
      ctx.Fail(flushName, why);
      flushOk = false;
    } else {
      flushMin = std::min(flushMin, tFlush);
      flushMax = std::max(flushMax, tFlush);
      ctx.Add({flushName, "into " + label + " (median of 3)", tFlush,
               MBps(static_cast<double>(pending), tFlush), "", "", ""});
    }
    char note[200];
    std::snprintf(note, sizeof note, "%s: made in %.2f s (%s, through WriteDataSetBlock)",
                  label.c_str(), tMake, FormatBytes(static_cast<double>(fileBytes)).c_str());
    ctx.Note(note);
    // Removed before the next size is made, so the big files never lie side by side in the scratch
    // folder.
    RemoveFile(path);
  }
  if (flushOk) {
    // At least 1 by construction. Flushes of 0.24 s and 0.30 s would give 1.25, which meets the
    // target.
    const double spread = flushMax / flushMin;
    ctx.Add({flushName, "largest / smallest", -1, "", Ratio(spread, "fastest"), "flat within 1.5 x",
             Verdict(spread <= 1.5)});
  }
  if (openFirst > 0 && openLast > 0) {
    const double growth = openLast / openFirst;
    // At full size 4 GiB / 10 MiB = 409.6, shown as 410; in quick mode 128 / 2 = 64. Opening may
    // slow down by no more than the file has grown.
    const double sizeGrowth = static_cast<double>(sizes[2]) / static_cast<double>(sizes[0]);
    char target[96];
    std::snprintf(target, sizeof target, "grows <= file/FAT (%.0f x)", sizeGrowth);
    ctx.Add({openName, std::string(labels[2]) + " / " + labels[0] + ", new process", -1, "",
             Ratio(growth, "smallest"), target, Verdict(growth <= sizeGrowth)});
  }
}

bool MakeManyChannels(const std::string& path, int channels, int32_t samples) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  bool ok = db != nullptr;
  if (db) {
    db->SetProgressDialogMode(0);
    CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "many", 1, 0, "t");
    ok = table != nullptr;
    for (int c = 0; c < channels && ok; ++c) {
      char n[32];
      std::snprintf(n, sizeof n, "ch%05d", c);
      CKVBStreamDataSet* d = db->USER_AddChannel(table, c == 0 ? "t" : n, "V", "", 1);
      ok = d != nullptr;
      // The values repeat every seven channels: channels 1 and 8 both store series 2. Series 0,
      // the independent variable, is not used here.
      for (int32_t k = 0; k < samples && ok; ++k)
        ok = d->Store(SampleValue(1 + c % 7, k), k + 1) == 1;
    }
    // At 50 samples a channel holds 600 bytes, far below the limit at which a table flushes
    // itself, so this flush has the samples of every channel to write.
    ok = ok && db->Flush(1) == 1;
    CloseVorandelDataBase(db);
  }
  return ok;
}

void RunManyChannels(Context& ctx) {
  // A count given in the options wins over the one chosen by size.
  const int channels = ctx.opt().manyChannels > 0 ? ctx.opt().manyChannels
                       : ctx.opt().quick          ? 1000
                                                  : 36000;
  const std::string name = std::to_string(channels) + " channels";
  const int32_t samples = 50;
  const std::string path = ctx.Scratch("channels.kvb");
  const double t0 = Now();
  // The build time covers creating, filling, flushing and closing the database.
  const bool ok = MakeManyChannels(path, channels, samples);
  const double tBuild = Now() - t0;
  if (!ok) {
    ctx.Fail(name, "cannot build the database of " + std::to_string(channels) + " channels");
    RemoveFile(path);
    return;
  }
  ctx.Add({name, "build: USER_AddChannel + Store + Flush", tBuild,
           FormatBytes(static_cast<double>(FileSize(path))), "", "", ""});

  std::string why;
  // Here the new process goes first, before this process has opened the finished file for listing.
  const double tFresh = OpenAndListFresh(ctx, path, &why);
  size_t tasks = 0, listed = 0;
  double firstHere = 0;
  const double tHere = OpenAndListHere(path, &tasks, &listed, &why, &firstHere);
  if (tFresh < 0 || tHere < 0) {
    ctx.Fail(name, why);
  } else {
    // The channel named "t" is part of the expected count. A wrong count is recorded as a failure,
    // but the times still get their rows.
    if (listed != static_cast<size_t>(channels)) {
      ctx.Fail(name,
               "listed " + std::to_string(listed) + " channels of " + std::to_string(channels));
    }
    ctx.Add({name, "list all channels, new process", tFresh, std::to_string(listed) + " channels",
             "", "<= 1 s", Verdict(tFresh <= 1.0)});
    ctx.Add({name, "list all channels, again in process", tHere, "", "", "<= 1 s",
             Verdict(tHere <= 1.0)});
  }

  // Taken before the export because the export's ratio is measured against it; its own row follows
  // at the end.
  const double tBytes = ReadBytesOnce(path);
  const std::string out = ctx.Scratch("channels.h5");
  // A missing tool leaves the row as skipped, so the run can still succeed without it.
  if (::access(ctx.opt().kvb.c_str(), X_OK) != 0) {
    ctx.Add({name, "kvb export to HDF5", -1, "", "", "<= 2 x reading the bytes", "skipped"});
    ctx.Note("export skipped: no kvb tool at " + ctx.opt().kvb + " (give one with --kvb)");
  } else {
    const double limit = ctx.opt().quick ? 60.0 : 120.0;
    const double te0 = Now();
    const ProcessResult r = RunProcess({ctx.opt().kvb, "export", path, out}, {}, limit);
    const double tExport = Now() - te0;
    // Tested before the status, because a killed program also comes back with -1 and would
    // otherwise be reported as a failed export. The time is a lower bound, hence the "> " before
    // the ratio.
    if (r.timedOut) {
      const double ratio = tBytes > 0 ? tExport / tBytes : 0;
      ctx.Add({name, "kvb export to HDF5 (stopped)", tExport, "",
               std::string("> ").append(Ratio(ratio, "reading the bytes")),
               "<= 2 x reading the bytes", Verdict(false)});
      ctx.Note("export: kvb export was still running after " + FormatSeconds(limit) +
               " and was stopped");
    } else if (r.status != 0 && r.output.find("not built") != std::string::npos) {
      // A tool that says it was built without this export counts as skipped, and its own words go
      // into the note.
      ctx.Add({name, "kvb export to HDF5", -1, "", "", "<= 2 x reading the bytes", "skipped"});
      std::string said = r.output;
      while (!said.empty() && said.back() == '\n') said.pop_back();
      ctx.Note("export skipped: " + ctx.opt().kvb + " says \"" + said + "\"");
    } else if (r.status != 0 || FileSize(out) == 0) {
      // An export that ends with status 0 but leaves an empty file is a failure as well.
      ctx.Fail(name,
               "kvb export: status " + std::to_string(r.status) + ": " + r.output.substr(0, 300));
    } else {
      const double ratio = tBytes > 0 ? tExport / tBytes : 0;
      ctx.Add(
          {name, "kvb export to HDF5", tExport, MBps(static_cast<double>(FileSize(path)), tExport),
           Ratio(ratio, "reading the bytes"), "<= 2 x reading the bytes", Verdict(ratio <= 2.0)});
    }
  }
  ctx.Add({name, "read the file's bytes once", tBytes,
           MBps(static_cast<double>(FileSize(path)), tBytes), "", "", ""});
  RemoveFile(out);
  RemoveFile(path);
}

}  // namespace kovard::bench
