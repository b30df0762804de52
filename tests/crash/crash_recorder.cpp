// Records the crash tests' plan into DIR/STEM.kvb through the recording component
// of LIBRARY, as a simulator does, and nothing else:
//   crash_recorder LIBRARY DIR STEM RUNS SWEEP_STEPS TRAN_STEPS [resume]
// With "resume" it records only the run that follows the plan (into a file that a
// killed recording left). On standard output it writes, in binary, one pair of
// 32-bit integers (run index in the plan, committed steps of that run) after every
// flush that moved the committed count and at the end of every run.
// Exit code 0 when every run was recorded.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "crash/crash_plan.h"
#include "kovard/kernova.h"

using namespace kovard;

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 8 && std::string(argv[7]) == "resume")) {
    std::fprintf(stderr,
                 "usage: crash_recorder LIBRARY DIR STEM RUNS SWEEP_STEPS TRAN_STEPS [resume]\n");
    return 2;
  }
  std::string error;
  std::unique_ptr<ComLibrary> library = ComLibrary::Load(argv[1], &error);
  if (!library) {
    std::fprintf(stderr, "crash_recorder: %s\n", error.c_str());
    return 1;
  }
  std::vector<crash::RunPlan> plan =
      crash::MakePlan(std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  size_t from = 0;
  if (argc == 8) {
    from = plan.size();
    plan.push_back(crash::ResumeRun());
  }
  const bool ok = crash::Record(
      plan, from, argv[2], argv[3], [&] { return library->CreateComponent(); },
      [](size_t g, int32_t committed) {
        const int32_t report[2] = {static_cast<int32_t>(g), committed};
        if (::write(STDOUT_FILENO, report, sizeof report) != static_cast<ssize_t>(sizeof report))
          std::_Exit(3);
      });
  return ok ? 0 : 1;
}
