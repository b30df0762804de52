// A recording whose flush meets one failing write: the flush fails, the recording
// goes on, and when the recording reports every step committed the file must hold
// the whole recording. Disabled:
// today a flush that fails in the middle commits the tables it wrote before the
// failure, and the later flushes do not repair that (records go missing or no longer
// decode) while every call of the recording reports success. Enable it with the
// fix.
#include <gtest/gtest.h>

#include <string>

#include "crash/crash_plan.h"
#include "kovard/com_database.h"
#include "kovard/kernova.h"
#include "kovard/storage.h"
#include "platform/fs/fault_vfs.h"
#include "platform/fs/mem_vfs.h"

namespace kovard::crash {
namespace {

std::vector<RunPlan> Plan() {
  std::vector<RunPlan> plan = MakePlan(2, 3, 9000);
  plan[3].steps = 300;
  return plan;
}

// The recording with write k failing (0: none); whether every run reported all its
// steps committed, the writes it made and what the file holds at the end.
Found RecordWithFailedWrite(uint64_t k, bool* recorded, uint64_t* writes) {
  const std::vector<RunPlan> plan = Plan();
  fs::MemVfs mem;
  fs::FaultVfs faults(mem);
  faults.FailNth(fs::FaultOp::Write, k);
  ScopedKernovaReportHandler quiet([](const KernovaReportInfo&) { return 0; });
  SetDefaultStorageVfs(&faults);
  *recorded = Record(plan, 0, "/err", "rec", [] { return std::make_unique<CCom_Database>(); },
                     [](size_t, int32_t) {});
  if (writes) *writes = faults.Calls(fs::FaultOp::Write);
  SetDefaultStorageVfs(&mem);
  Found found = Inspect("/err/rec.kvb", plan);
  SetDefaultStorageVfs(nullptr);
  return found;
}

// A recording that reports every step committed holds every step.
TEST(WriteError, DISABLED_ALaterFlushWritesTheWholeRecording) {
  uint64_t writes = 0;
  bool recorded = false;
  const Found whole = RecordWithFailedWrite(0, &recorded, &writes);
  ASSERT_TRUE(recorded && whole.problems.empty());
  const std::vector<RunPlan> plan = Plan();
  for (uint64_t k = 1; k <= writes; ++k) {
    const Found f = RecordWithFailedWrite(k, &recorded, nullptr);
    if (!recorded) continue;  // the failure was reported
    std::string text;
    for (size_t g = 0; g < plan.size(); ++g) {
      if (f.steps[g] != plan[g].steps)
        text += " run " + std::to_string(g) + " holds " + std::to_string(f.steps[g]) + " steps;";
    }
    for (const std::string& p : f.problems) text += " " + p + ";";
    EXPECT_EQ(text, "") << "write " << k << " of " << writes << " failed";
  }
}

}  // namespace
}  // namespace kovard::crash
