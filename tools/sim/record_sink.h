// A recording hook that records every run into a results database the way a
// simulator kernel does: through the recording component "CCom_Database", created by
// its run-time class from the component library loaded by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/sim/simulate.h"

namespace kovard {
class CCom;
class ComLibrary;
class Kernova;
class CVar;
}  // namespace kovard

namespace kovard::sim {

// Names of the task data that a recording writes (texts): the swept source of a DC
// sweep and its unit (the stored base channel of every non-AC analysis is "t"),
// and why a recording stopped early ("stopped at step N: reason").
inline constexpr const char* kTaskDataSweep = "sweep";
inline constexpr const char* kTaskDataSweepUnit = "sweep unit";
inline constexpr const char* kTaskDataStatus = "status";

// The component library to load: the setting KOVARD_LIBRARY when it is given, else
// the library this program runs with.
std::string ComponentLibraryPath();

// The task name under which a run is recorded: name (8-bit text of the file's code
// page, one byte a character), with the characters that table names may not hold
// (/ \ : ! and control characters) replaced by '_' and cut so that the longest table
// name of the task (a sample table of the run runCount with channelCount channels)
// fits into a name of the file (31 characters).
std::string RecordedTaskName(const std::string& name, int32_t taskType, int32_t runCount,
                             std::size_t channelCount);

class RecordSink : public StepSink {
 public:
  // What was recorded, for the summary.
  struct Account {
    std::string taskName;       // as the file holds it (RecordedTaskName), in UTF-8
    std::string modelTaskName;  // as the model gave it
    int32_t taskType = 0;
    std::vector<int32_t> runNumbers;
    std::set<AnalysisKind> analyses;
    std::vector<QuantityInfo> quantities;  // of the last run
    std::size_t steps = 0;                 // handed to the component, all runs
  };

  // database: the results file; it must end in ".kvb" (the component names the file
  // after the model). library: the component library (ComponentLibraryPath()).
  RecordSink(std::string database, std::string library);
  ~RecordSink() override;
  RecordSink(const RecordSink&) = delete;
  RecordSink& operator=(const RecordSink&) = delete;

  bool BeginRun(const RunInfo& run) override;
  bool Step(double x, const std::vector<Value>& values) override;
  bool EndRun() override;

  // Marks the task of the recording under way as stopped early: its task data
  // gets "status" = "stopped at step N: why" (N counts the run's steps from 1,
  // the step that was not recorded), and the run is closed with what it holds.
  // False when no recording is under way or the mark cannot be written.
  bool MarkStopped(const std::string& why);

  // Why the recording stopped; empty while nothing failed.
  const std::string& Error() const { return m_error; }
  const Account& Recorded() const { return m_account; }
  const std::string& Database() const { return m_database; }

 private:
  bool Fail(std::string why);
  // Starts the recording of the prepared run: the component opens the database only
  // when the run's first point is there, so a run that fails before it leaves no
  // file behind.
  bool Start();
  // Removes what earlier recordings of a task of several runs left, at its run 1.
  bool ReplaceEarlierRuns();
  // Writes the run's parameters into its experiment-parameter table.
  bool StoreParameters(const RunInfo& run, const std::string& taskName);
  // Writes m_taskValues as the task's task-data table (replacing the table).
  bool StoreTaskData();

  std::string m_database;
  std::string m_library;
  std::unique_ptr<ComLibrary> m_pLibrary;
  std::unique_ptr<Kernova> m_pKernel;
  std::unique_ptr<CCom> m_pComponent;
  std::vector<CVar*> m_aVariables;  // one per quantity, owned by the kernel
  RunInfo m_run;                    // the prepared run (without its quantities)
  std::string m_taskName;           // its task name in the file
  bool m_bPrepared = false;
  bool m_bStarted = false;
  std::size_t m_nRunSteps = 0;  // points of the current run handed to the component
  std::string m_error;
  Account m_account;
  // The task's named texts: what the independent variable of a sweep is, and the
  // status of a recording that stopped early.
  std::vector<std::pair<std::string, std::string>> m_taskValues;
};

}  // namespace kovard::sim
