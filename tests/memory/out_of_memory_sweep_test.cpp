// Memory running out at every allocation of one whole cycle of the library's use:
// create a database, add a simulation with its channels, store samples, flush,
// close, open it read-only, load every table, read a block of samples, and read a
// channel through the automation reader. The cycle runs once to count its
// allocations, then once per allocation n in a child process of its own, with the
// n-th failing. Every call must give its success or its failure value (never an
// exception or a signal; no memory lost, where the leak checker is built in), and
// the file must hold the state before or after the step that failed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "failing_allocations.h"
#include "kovard/auto_kvb_access.h"
#include "kovard/dispatch.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/last_error.h"
#include "module/last_error.h"
#include "platform/storage/compound_file.h"
#include "support/scratch_dir.h"

namespace kovard {
namespace {

using State = std::map<std::string, std::string>;
namespace fa = failalloc;

// The database: in a folder of its own on disk (the automation reader looks for the
// file there).
std::string& DatabasePath() {
  static std::string path;
  return path;
}

// The file's elements and their bytes (run times zeroed: ZeroRunTimes); empty when
// there is no file.
State FileState() {
  fa::NotCounting quiet;
  if (::access(DatabasePath().c_str(), F_OK) != 0) return {};
  State s = coretest::Contents(DatabasePath());
  for (auto& [name, bytes] : s) {
    if (name.rfind("Run/", 0) == 0) coretest::ZeroRunTimes(&bytes);
  }
  return s;
}

// What one run of the cycle came to.
struct CycleEnd {
  std::string failedStep;  // empty: every step succeeded
  uint32_t code = 0;       // the last-error code after the failed step
  std::string escaped;     // the step an exception left, with its text
  std::string faultStep;   // the step in which the allocation failed
  size_t steps = 0;        // the steps that ran (the failed one too)
  // The file after each step that ran.
  std::vector<State> after;
};

// One library call of the cycle: true for success. Exceptions are escapes.
class Cycle {
 public:
  // Runs step; false once a step failed or let an exception out (the cycle stops).
  bool Step(const char* name, const std::function<bool()>& step) {
    if (!end_.failedStep.empty() || !end_.escaped.empty()) return false;
    ++end_.steps;
    struct Record {
      CycleEnd& e;
      ~Record() { e.after.push_back(FileState()); }
    } record{end_};
    bool ok = false;
    SetLastKVBError(0);
    try {
      fa::Counting counting;
      ok = step();
    } catch (const std::exception& e) {
      end_.escaped = std::string(name) + ": " + e.what();
      return false;
    } catch (...) {
      end_.escaped = std::string(name) + ": an exception";
      return false;
    }
    if (fa::Failed() && end_.faultStep.empty()) end_.faultStep = name;
    if (!ok) {
      end_.failedStep = name;
      end_.code = GetLastKVBError();
    }
    return ok;
  }
  const CycleEnd& end() const { return end_; }

 private:
  CycleEnd end_;
};

struct CycleRun {
  CycleEnd end;
  State now;  // the file at the end
};

CycleRun RunCycle() {
  CycleRun r;
  Cycle c;
  CKVBase* db = nullptr;
  CKVBStreamChannel* table = nullptr;
  CKVBStreamDataSet* t = nullptr;
  CKVBStreamDataSet* v = nullptr;
  c.Step("CreateVorandelDataBase",
         [&] { return (db = CreateVorandelDataBase(DatabasePath().c_str())) != nullptr; });
  if (db) db->SetProgressDialogMode(0);
  c.Step("USER_AddAndOpenNewSimulation", [&] {
    return (table = db->USER_AddAndOpenNewSimulation(2, "", "amp", 1, 1, "t")) != nullptr;
  });
  c.Step("USER_AddChannel", [&] {
    t = db->USER_AddChannel(table, "t", "s", "", 1);
    v = db->USER_AddChannel(table, "v", "V", "", 1);
    return t != nullptr && v != nullptr;
  });
  c.Step("Store", [&] {
    for (int32_t i = 0; i < 40; ++i) {
      if (!t->Store(i * 0.5, i + 1) || !v->Store(i < 20 ? 0.0 : 1.0, i + 1)) return false;
    }
    return true;
  });
  c.Step("Flush", [&] { return db->Flush(1) != 0; });
  c.Step("CloseVorandelDataBase", [&] { return CloseVorandelDataBase(db) == 1; });
  if (db) {
    fa::NotCounting quiet;
    delete db;  // the cycle stopped before its close: given up unflushed
    db = nullptr;
  }
  c.Step("OpenVorandelDataBaseRO", [&] {
    return (db = OpenVorandelDataBaseRO(DatabasePath().c_str())) != nullptr &&
           db->GetVersion() == 4;
  });
  c.Step("LoadEveryTable", [&] {
    CKVBStreamExp* exp = db->OpenStreamExp("Main", 0);
    if (!exp || !exp->Load()) return false;
    CKVBStreamRun* runs = db->OpenStreamRun(exp->GetTableName().c_str(), 0);
    if (!runs || !runs->Load()) return false;
    CKVBStreamAnalysis* an = db->OpenStreamAnalysis(runs->GetTableName().c_str(), 0);
    if (!an || !an->Load()) return false;
    CKVBStreamChannel* ch = db->OpenStreamChannel(an->GetTableName(), 0);
    if (!ch) return false;
    int channels = 0;
    while (ch->Load()) {
      CKVBStreamDataSet* set =
          db->OpenStreamDataSet(ch->GetTableName().c_str(), ch->GetDataType(), 0, 0);
      if (!set || !set->Load()) return false;
      ++channels;
    }
    return channels == 2;
  });
  c.Step("ReadDataSetBlock", [&] {
    CKVBStreamDataSet* set = db->OpenStreamDataSet("MuSi_amp_1_TR_2", 1, 0, 0);
    double values[40];
    return set && db->ReadDataSetBlock(values, set, 3, 40) != 0 && values[39] == 1.0;
  });
  c.Step("CloseVorandelDataBase", [&] { return CloseVorandelDataBase(db) == 1; });
  if (db) {
    fa::NotCounting quiet;
    delete db;
    db = nullptr;
  }
  // The arguments are the caller's own memory: made before each call.
  IDispatch* disp = nullptr;
  std::string progId;
  {
    fa::NotCounting quiet;
    progId = "VorandelTrans.Kovard";
  }
  c.Step("CreateObjectByProgID", [&] { return SUCCEEDED(CreateObjectByProgID(progId, &disp)); });
  VARIANT handle;
  std::vector<VARIANT> open, read, close;
  {
    fa::NotCounting quiet;
    open = {VARIANT::FromAnsi(DatabasePath())};
  }
  c.Step("OpenKVBFile", [&] {
    return SUCCEEDED(CallMethod(disp, kDispOpenKVBFile, std::move(open), &handle)) &&
           handle.lVal() > 0;
  });
  {
    fa::NotCounting quiet;
    read = {handle,           VARIANT::FromAnsi("amp"), VARIANT::FromAnsi("v"), VARIANT(int32_t{1}),
            VARIANT::Error(), VARIANT::Error()};
    close = {handle};
  }
  c.Step("ReadData", [&] {
    VARIANT values;
    return SUCCEEDED(CallMethod(disp, kDispReadData, std::move(read), &values)) &&
           values.vt() != VT_EMPTY;
  });
  c.Step("CloseKVBFile", [&] {
    VARIANT closed;
    return SUCCEEDED(CallMethod(disp, kDispCloseKVBFile, std::move(close), &closed));
  });
  if (disp) {
    fa::Counting counting;
    disp->Release();
  }
  r.end = c.end();
  r.now = FileState();
  return r;
}

class OutOfMemorySweep : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = kovard::scratch::Dir();
    DatabasePath() = (m_dir / "db.kvb").string();
    storage::SetReadThreads(1);
  }
  void TearDown() override { storage::SetReadThreads(0); }
  // Every file of the folder goes.
  void Clear() {
    for (const auto& e : std::filesystem::directory_iterator(m_dir))
      std::filesystem::remove(e.path());
  }
  std::filesystem::path m_dir;
};

TEST_F(OutOfMemorySweep, EveryAllocationOfAWholeCycleFailsCleanly) {
  Clear();
  fa::Start(0);
  const CycleRun clean = RunCycle();
  const uint64_t points = fa::Counted();
  ASSERT_TRUE(clean.end.failedStep.empty() && clean.end.escaped.empty())
      << "the cycle fails without a fault: " << clean.end.failedStep << clean.end.escaped;
  const std::vector<State>& after = clean.end.after;
  ASSERT_FALSE(after.front().empty());
  ASSERT_NE(after.front(), after.back());
  ASSERT_GT(points, 100u);

  // The normal run tries a spread of points (the first ones and every k-th); the long
  // run every one.
  const char* every = std::getenv("KOVARD_TEST_EVERY_POINT");
  const bool all = every != nullptr && *every == '1';
  const uint64_t stride = all ? 1 : std::max<uint64_t>(1, points / 150);
  std::vector<uint64_t> tried;
  for (uint64_t n = 1; n <= points; n += (n <= 20 ? 1 : stride)) tried.push_back(n);
  tried.push_back(points);
  // KOVARD_TEST_POINT=n runs point n alone, in this process (for a debugger).
  if (const char* one = std::getenv("KOVARD_TEST_POINT"); one && *one) {
    Clear();
    fa::Start(std::strtoull(one, nullptr, 10));
    const CycleRun r = RunCycle();
    std::printf("point %s: memory ran out in '%s', failed step '%s', code %u, escaped '%s'\n", one,
                r.end.faultStep.c_str(), r.end.failedStep.c_str(), r.end.code,
                r.end.escaped.c_str());
    return;
  }

  uint64_t failures = 0, escapes = 0, signals = 0, successes = 0;
  std::map<std::string, uint64_t> failedSteps;
  for (const uint64_t n : tried) {
    std::string step;
    const fa::ChildEnd end = fa::RunInChild([&]() -> std::string {
      Clear();
      fa::Start(n);
      const CycleRun r = RunCycle();
      const CycleEnd& e = r.end;
      if (!e.escaped.empty()) return "escape from " + e.escaped;
      if (!fa::Failed()) return "";  // the cycle took another way: nothing failed
      // Before or after the step that failed (after the last one when none failed).
      const size_t k = e.steps - 1;
      const State& before = k == 0 ? State{} : after[k - 1];
      if (r.now != before && r.now != after[k]) {
        std::string diff;
        for (const auto& [name, bytes] : r.now) {
          const auto it = after[k].find(name);
          if (it == after[k].end() || it->second != bytes) diff += " " + name;
        }
        for (const auto& [name, bytes] : after[k]) {
          if (!r.now.count(name)) diff += " -" + name;
        }
        return "the file is neither as before nor as after " +
               (e.failedStep.empty() ? std::string("the cycle") : e.failedStep) +
               " (memory ran out in " + e.faultStep + "); from after it:" + diff;
      }
      if (e.failedStep.empty()) return "ok";
      // The functions that give a database object say why with a code.
      if (e.failedStep.find("VorandelDataBase") != std::string::npos &&
          e.failedStep.rfind("Close", 0) != 0 && e.code == 0)
        return e.failedStep + " failed without a code";
      return "failed " + e.failedStep;
    });
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(points));
    if (end.signal != 0) {
      ++signals;
      ADD_FAILURE() << "signal " << end.signal;
      continue;
    }
    if (end.message.rfind("failed ", 0) == 0) {
      ++failures;
      ++failedSteps[end.message.substr(7)];
    } else if (end.message == "ok" || end.message.empty()) {
      ++successes;
    } else {
      if (end.message.rfind("escape", 0) == 0) ++escapes;
      ADD_FAILURE() << end.message;
    }
  }
  std::string steps;
  for (const auto& [s, k] : failedSteps) steps += " " + s + ":" + std::to_string(k);
  RecordProperty("points", std::to_string(points));
  RecordProperty("tried", std::to_string(tried.size()));
  std::printf(
      "allocation points %llu, tried %zu: failure values %llu, successes %llu, "
      "escapes %llu, signals %llu; failed steps%s\n",
      static_cast<unsigned long long>(points), tried.size(),
      static_cast<unsigned long long>(failures), static_cast<unsigned long long>(successes),
      static_cast<unsigned long long>(escapes), static_cast<unsigned long long>(signals),
      steps.c_str());
  EXPECT_EQ(escapes, 0u);
  EXPECT_EQ(signals, 0u);
}

}  // namespace
}  // namespace kovard
