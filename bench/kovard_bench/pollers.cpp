// Recording while scripts poll the file: the writer's time and file against the
// same recording alone, and how soon a poller sees what a flush committed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/kovard_bench/bench.h"
#include "bench/kovard_bench/recording.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"

namespace kovard::bench {
namespace {

// Measures what readers in other processes cost a recording and how late they see its data.
// RecordWithPollers starts children that wait in ChildPoll for a go file, which the recording's
// started hook publishes; a stop file ends them, and their output files are parsed into PollRun.
// RunRecordWithPollers then matches the counts they saw with the flushes noted by the other hook
// and compares time and size with the run without pollers. Times from different processes are
// subtracted, so Now() must read a clock they share.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Starts kovard-bench --child poll ...; its output goes to outFile.
pid_t StartPoller(const Context& ctx, const std::string& go, const std::string& stop,
                  int intervalMs, const std::string& outFile) {
  // The parent returns at once; the rest of the function runs in the child, which must not return
  // into the caller's code.
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  FILE* out = std::freopen(outFile.c_str(), "w", stdout);
  // _exit skips the exit handlers and the flushing of buffers copied from the parent, which would
  // otherwise write the parent's pending output twice.
  if (!out) ::_exit(127);
  const std::string interval = std::to_string(intervalMs);
  ::execl(ctx.opt().self.c_str(), ctx.opt().self.c_str(), "--child", "poll", go.c_str(),
          stop.c_str(), interval.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

// One change in the number of samples a poller could read, with the time just after that read.
struct Seen {
  double when;
  int32_t steps;
};

// The result of one run. A negative seconds or a text in error marks it as failed, and seen has
// one list per poller, even an empty one.
struct PollRun {
  double seconds = -1;
  uint64_t fileBytes = 0;
  std::vector<std::pair<int32_t, double>> flushes;  // steps committed, when
  std::vector<std::vector<Seen>> seen;              // per poller: what it saw, when
  int64_t polls = 0;
  int64_t busy = 0;
  std::string error;
};

PollRun RecordWithPollers(Context& ctx, const Shape& shape, int pollers) {
  PollRun run;
  const std::string stem = "pollers" + std::to_string(pollers);
  const std::string go = ctx.Scratch(stem + ".go");
  const std::string stop = ctx.Scratch(stem + ".stop");
  // Files left by an earlier run would mislead the pollers: an old go names a wrong file, and an
  // old stop ends them after one round.
  RemoveFile(go);
  RemoveFile(stop);
  std::vector<pid_t> pids;
  std::vector<std::string> outs;
  for (int p = 0; p < pollers; ++p) {
    // A file per poller keeps their lines from mixing and leaves the parent's own output alone.
    outs.push_back(ctx.Scratch(stem + "." + std::to_string(p) + ".out"));
    pids.push_back(StartPoller(ctx, go, stop, 50, outs.back()));
  }
  RecordingHooks hooks;
  // The pollers learn the file and the table of the independent variable once the
  // file is there.
  hooks.started = [&](const ComponentRecording& cr) {
    // Written under another name and then renamed, because pollers test for go every millisecond
    // and could otherwise read it half written.
    std::ofstream f(go + ".part");
    f << cr.file << "\n" << (cr.tables.empty() ? "" : cr.tables[0]) << "\n";
    f.close();
    std::rename((go + ".part").c_str(), go.c_str());
  };
  hooks.flushed = [&](int32_t steps, double when) { run.flushes.emplace_back(steps, when); };
  ComponentRecording cr;
  SettleWrites();
  run.seconds = RecordThroughComponent(ctx.ScratchDir(), stem, shape, 0, cr, hooks);
  // The end of the recording commits the remaining steps, so the full count is added as a valid
  // one; its time is just an upper bound.
  run.flushes.emplace_back(shape.steps, Now());
  if (run.seconds < 0) run.error = cr.error;
  // The pollers make one more round after the stop and end.
  { std::ofstream f(stop); }
  for (size_t p = 0; p < pids.size(); ++p) {
    // The wait comes before the parsing because a poller's buffered output is complete only once
    // it has ended.
    int status = 0;
    ::waitpid(pids[p], &status, 0);
    std::ifstream in(outs[p]);
    std::vector<Seen> seen;
    std::string word;
    while (in >> word) {
      if (word == "seen") {
        Seen s{};
        in >> s.when >> s.steps;
        seen.push_back(s);
      } else if (word == "polls") {
        int64_t n = 0;
        in >> n;
        run.polls += n;
      } else if (word == "busy") {
        int64_t n = 0;
        in >> n;
        run.busy += n;
      }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      run.error = "poller " + std::to_string(p) + " ended with status " + std::to_string(status);
    run.seen.push_back(std::move(seen));
    RemoveFile(outs[p]);
  }
  // The size must be taken before the file is removed.
  run.fileBytes = FileSize(cr.file);
  RemoveFile(cr.file);
  RemoveFile(go);
  RemoveFile(stop);
  return run;
}

}  // namespace

int ChildPoll(const std::string& go, const std::string& stop, int intervalMs) {
  while (!Exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::ifstream g(go);
  std::string file, table;
  std::getline(g, file);
  std::getline(g, table);
  int64_t polls = 0, busy = 0;
  int32_t last = -1;
  // next follows a fixed schedule, so the time a round takes does not add up: at 50 ms, a round of
  // 20 ms is followed by a sleep of 30. After a round longer than the interval the next starts at
  // once until the schedule is caught up.
  for (double next = Now();; next += intervalMs / 1000.0) {
    // Read before the file is opened, so the last round starts after the stop file exists and
    // therefore after the recording has ended. Tested afterwards, it could end the loop on an
    // older count.
    const bool final = Exists(stop);
    ++polls;
    CKVBase* db = OpenVorandelDataBaseRO(file.c_str());
    // -1 means the file could not be opened and counts as busy; 0 covers an opened file whose
    // table is not there or is empty.
    int32_t n = -1;
    if (db) {
      CKVBStreamDataSet* d = db->OpenStreamDataSet(table.c_str(), 1, 0, 0);
      n = d ? d->GetNumberOfEntries() : 0;
      CloseVorandelDataBase(db);
    } else {
      ++busy;
    }
    const double when = Now();
    // Just changes are printed. last starts at -1, so a first count of 0 is reported too.
    if (n >= 0 && n != last) {
      std::printf("seen %.6f %d\n", when, n);
      last = n;
    }
    if (final) break;
    const double wait = next + intervalMs / 1000.0 - Now();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
  std::printf("polls %lld\nbusy %lld\n", static_cast<long long>(polls),
              static_cast<long long>(busy));
  return 0;
}

void RunRecordWithPollers(Context& ctx) {
  const std::string name = "record with N pollers";
  const Shape shape{4, ctx.opt().steps > 0 ? ctx.opt().steps
                       : ctx.opt().quick   ? 1000000
                                           : 10000000};
  PollRun alone;
  // 0 has to come first, because its run fills alone, the base of the ratios that follow.
  for (int n : {0, 1, 4, 16}) {
    PollRun r = RecordWithPollers(ctx, shape, n);
    if (!r.error.empty() || r.seconds < 0) {
      ctx.Fail(name, std::to_string(n) + " pollers: " + r.error);
      continue;
    }
    if (n == 0) alone = r;
    // What the pollers saw: always what one flush committed; how long after it.
    std::set<int32_t> committed;
    std::map<int32_t, double> at;
    for (const auto& [steps, when] : r.flushes) {
      committed.insert(steps);
      // emplace keeps the first time when a count occurs twice, for example when a flush already
      // held the full count added at the end.
      at.emplace(steps, when);
    }
    std::vector<double> latency;
    bool whole = true, last = true;
    for (const std::vector<Seen>& seen : r.seen) {
      for (const Seen& s : seen) {
        // A count of 0 belongs to the time before the first flush and is no evidence either way.
        if (s.steps == 0) continue;
        if (committed.count(s.steps) == 0) whole = false;
        // The last flush commits inside the end of the recording, at a time not known.
        else if (s.steps != shape.steps) latency.push_back(std::max(0.0, s.when - at[s.steps]));
      }
      // Since pollers print changes, the last entry is the last count read, even if later rounds
      // found the same.
      if (seen.empty() || seen.back().steps != shape.steps) last = false;
    }
    if (!whole) ctx.Fail(name, std::to_string(n) + " pollers: a poller saw a count no flush left");
    if (!last)
      ctx.Fail(name,
               std::to_string(n) + " pollers: a poller's last read is not the whole recording");
    std::sort(latency.begin(), latency.end());
    const double ratio = alone.seconds > 0 ? r.seconds / alone.seconds : 0;
    const double growth = alone.fileBytes > 0 ? static_cast<double>(r.fileBytes) /
                                                    static_cast<double>(alone.fileBytes)
                                              : 0;
    char variant[64], detail[160], ratioText[96];
    std::snprintf(variant, sizeof variant, "%d pollers at 20 Hz", n);
    // Without pollers there are no latencies, and indexing the empty list for the median and the
    // maximum below would be invalid.
    if (latency.empty()) {
      std::snprintf(detail, sizeof detail, "file %s",
                    FormatBytes(static_cast<double>(r.fileBytes)).c_str());
    } else {
      // The median is the middle of the sorted list, the upper of the two for an even number:
      // index 2 of 4 values as well as of 5.
      std::snprintf(
          detail, sizeof detail, "latency median %s, max %s (%zu); file %.3f x; %lld busy",
          FormatSeconds(latency[latency.size() / 2]).c_str(), FormatSeconds(latency.back()).c_str(),
          latency.size(), growth, static_cast<long long>(r.busy));
    }
    std::snprintf(ratioText, sizeof ratioText, "%.2f x alone", ratio);
    const bool target = n == 4;
    // Time and file growth are judged just for 4 pollers; 1 and 16 need only have no failed opens,
    // and the run without pollers gets no verdict.
    ctx.Add({name, variant, r.seconds, detail, n == 0 ? "" : ratioText,
             target   ? "<= 1.1 x alone, file <= 1.1 x"
             : n == 0 ? ""
                      : "no busy",
             target   ? Verdict(ratio <= 1.1 && growth <= 1.1 && r.busy == 0)
             : n == 0 ? ""
                      : Verdict(r.busy == 0)});
  }
  char note[320];
  std::snprintf(
      note, sizeof note,
      "record with N pollers: %d channels x %d steps through the component; each poller a process "
      "that "
      "opens the file read-only every 50 ms and counts the samples of the independent variable; "
      "latency: "
      "from a flush's commit to a poller reading it (median, max, and how many were seen)",
      shape.channels, shape.steps);
  ctx.Note(note);
}

}  // namespace kovard::bench
