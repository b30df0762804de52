// Peak memory: recording and reading one channel, each in a new process of this
// program (kovard-bench --child ...), whose peak resident size is compared with its
// size at the start.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bench/kovard_bench/bench.h"
#include "bench/kovard_bench/recording.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"

namespace kovard::bench {
namespace {

// Measures memory in children of this program, because a process's peak resident size does not go
// down again and earlier work would hide what one task needs. RunMemory starts a recording child,
// takes the file and table names from its output, passes them to a reading child and judges both
// by peak minus start. The parent and RunChild must agree on the order of arguments, and the Child
// functions and FindValue on the key=value lines. The children also print error= lines and return
// 1 on failure; RunChild returns 2 for arguments it does not know.
void PrintMemory(uint64_t start, double seconds) {
  std::cout << "start=" << start << "\npeak=" << PeakRss() << "\nseconds=" << seconds << std::endl;
}

// record DIR STEPS [CHANNELS]: 100 channels (or CHANNELS) through the recording
// component; prints the file and its first channel's table. Alone in a fresh process
// it times the component without what earlier rows left in this one.
int ChildRecord(const std::string& dir, int32_t steps, int32_t channels) {
  // Taken before the recording objects exist, so all they allocate counts as growth.
  const uint64_t start = CurrentRss();
  ComponentRecording cr;
  const double t = RecordThroughComponent(dir, "memory", Shape{channels, steps}, 0, cr);
  if (t < 0) {
    std::cout << "error=" << cr.error << std::endl;
    return 1;
  }
  std::cout << "file=" << cr.file << "\ntable=" << (cr.tables.size() > 1 ? cr.tables[1] : "")
            << "\n";
  PrintMemory(start, t);
  return 0;
}

// read-one FILE TABLE STEPS: one table read whole into a dense array.
int ChildReadOne(const std::string& file, const std::string& table, int32_t steps) {
  // Taken before the file is opened and the array allocated, so both count towards the growth that
  // RunMemory compares with its allowance.
  const uint64_t start = CurrentRss();
  const double t0 = Now();
  CKVBase* db = OpenVorandelDataBaseRO(file.c_str());
  if (!db) {
    std::cout << "error=cannot open " << file << std::endl;
    return 1;
  }
  std::vector<double> values(static_cast<size_t>(steps));
  CKVBStreamDataSet* set = db->OpenStreamDataSet(table.c_str(), 1, 0, 0);
  // The null test must come first. The block starts at entry 1, since entries count from 1, and
  // the last sample is compared as series 1, the channel whose table ChildRecord prints.
  const bool ok = set &&
                  db->ReadDataSetBlock(values.data(), set, 1, static_cast<uint32_t>(steps)) == 1 &&
                  values.back() == SampleValue(1, steps - 1);
  // Closed before the result is looked at, so a failed read also releases the file.
  CloseVorandelDataBase(db);
  if (!ok) {
    std::cout << "error=table " << table << " did not read back" << std::endl;
    return 1;
  }
  PrintMemory(start, Now() - t0);
  return 0;
}

// list FILE: open read-only and list every task and channel.
int ChildList(const std::string& file) {
  size_t tasks = 0, channels = 0;
  std::string why;
  const double t0 = Now();
  if (!ListTasksAndChannels(file, &tasks, &channels, &why)) {
    std::cout << "error=" << why << std::endl;
    return 1;
  }
  // Taken before printing, so output is not part of the time.
  const double t = Now() - t0;
  std::cout << "seconds=" << t << "\ntasks=" << tasks << "\nchannels=" << channels << std::endl;
  return 0;
}

// Returns 0 for what is not a usable count, which callers test with > 0. The upper limit of 2^30
// keeps the value within int32_t; digits followed by other text, such as 12x, give 12.
int32_t Steps(const std::string& s) {
  const long v = std::strtol(s.c_str(), nullptr, 10);
  return v > 0 && v < (1l << 30) ? static_cast<int32_t>(v) : 0;
}

double Value(const std::string& text, const char* key) {
  return std::strtod(FindValue(text, key).c_str(), nullptr);
}

}  // namespace

// Each branch tests the number of arguments first, so the indexing after it stays in range. The
// two forms of record differ just in that number: without a channel count it is 100.
int RunChild(const std::vector<std::string>& a) {
  if (a.size() == 3 && a[0] == "record" && Steps(a[2]) > 0)
    return ChildRecord(a[1], Steps(a[2]), 100);
  if (a.size() == 4 && a[0] == "record" && Steps(a[2]) > 0 && Steps(a[3]) > 1 &&
      Steps(a[3]) <= 1000000)
    return ChildRecord(a[1], Steps(a[2]), Steps(a[3]));
  if (a.size() == 4 && a[0] == "read-one" && Steps(a[3]) > 0)
    return ChildReadOne(a[1], a[2], Steps(a[3]));
  if (a.size() == 2 && a[0] == "list") return ChildList(a[1]);
  if (a.size() == 4 && a[0] == "poll" && std::atoi(a[3].c_str()) > 0)
    return ChildPoll(a[1], a[2], std::atoi(a[3].c_str()));
  std::cerr << "kovard-bench: unknown child task\n";
  return 2;
}

void RunMemory(Context& ctx) {
  const std::string name = "peak memory";
  const int32_t steps = ctx.opt().quick ? 50000 : 10000000;
  // 100 channels and the independent variable make 101 tables. At 12 bytes an entry, 50 000 steps
  // come to 60 600 000 bytes.
  const double fileBytes = 101.0 * steps * CKVBStreamDataSet::kRealEntrySize;
  const std::string label =
      std::string("record 100 ch x ") + (ctx.opt().quick ? "50 000" : "10 000 000") + " steps";
  // A tenth more than the entries plus 1 GiB must be free; otherwise a row marked as skipped is
  // added, which is not a failure.
  if (static_cast<double>(FreeBytes(ctx.ScratchDir())) < fileBytes * 1.1 + (1u << 30)) {
    ctx.Add({name, label, -1, "", "", "<= 64 MiB above start", "skipped"});
    ctx.Note("memory skipped: " + FormatBytes(fileBytes) + " of scratch space needed, " +
             FormatBytes(static_cast<double>(FreeBytes(ctx.ScratchDir()))) + " free");
    return;
  }
  const ProcessResult r =
      RunProcess({ctx.opt().self, "--child", "record", ctx.ScratchDir(), std::to_string(steps)});
  const std::string file = FindValue(r.output, "file");
  // Besides the status, peak must be in the output, because the figures below are computed from
  // it. The file is removed here since this path returns early.
  if (r.status != 0 || FindValue(r.output, "peak").empty()) {
    ctx.Fail(name, "recording child: " + r.output.substr(0, 300));
    if (!file.empty()) RemoveFile(file);
    return;
  }
  const double above = Value(r.output, "peak") - Value(r.output, "start");
  const double t = Value(r.output, "seconds");
  ctx.Add({name, label, t, SamplesPerSecond(101.0 * steps, t),
           std::string("+").append(FormatBytes(above)) + " peak RSS", "<= 64 MiB above start",
           Verdict(above <= 64.0 * 1024 * 1024)});

  const std::string table = FindValue(r.output, "table");
  const ProcessResult q =
      RunProcess({ctx.opt().self, "--child", "read-one", file, table, std::to_string(steps)});
  // A failed reading child does not return early, so the note is still added and the file still
  // removed.
  if (q.status != 0 || FindValue(q.output, "peak").empty()) {
    ctx.Fail(name, "reading child: " + q.output.substr(0, 300));
  } else {
    const double readAbove = Value(q.output, "peak") - Value(q.output, "start");
    // With 50 000 steps the allowance is 400 000 bytes for the doubles, 600 000 for the entries
    // and 16 777 216 spare, in all 17 777 216.
    const double dense = 8.0 * steps;
    const double stored = static_cast<double>(CKVBStreamDataSet::kRealEntrySize) * steps;
    // The dense result and the table's entries read at once; the file is 101 x that.
    const double allowed = dense + stored + 16.0 * 1024 * 1024;
    char target[96];
    std::snprintf(target, sizeof target, "<= one channel (%s)", FormatBytes(allowed).c_str());
    const double tRead = Value(q.output, "seconds");
    char ratio[96];
    std::snprintf(ratio, sizeof ratio, "+%s peak RSS (%.3f x file)", FormatBytes(readAbove).c_str(),
                  readAbove / fileBytes);
    ctx.Add({name, "read one channel whole", tRead, MBps(dense, tRead), ratio, target,
             Verdict(readAbove <= allowed)});
  }
  char note[256];
  std::snprintf(note, sizeof note,
                "memory: file of %s; the reading child's allowance is the dense result (%s) plus "
                "the table's entries "
                "(%s) plus 16 MiB",
                FormatBytes(static_cast<double>(FileSize(file))).c_str(),
                FormatBytes(8.0 * steps).c_str(), FormatBytes(12.0 * steps).c_str());
  ctx.Note(note);
  // The file has to outlive the reading child and the size shown in the note.
  RemoveFile(file);
}

}  // namespace kovard::bench
