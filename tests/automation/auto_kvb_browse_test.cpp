// Browsing queries and the selectors that pick an analysis.
#include "auto_fixture.h"

namespace kovard::autotest {
namespace {

// Checks the queries that list tasks, runs, analyses, channels and base channels, and how the
// analysis selector is read. A row for Run holds a label, the dispatch id, the arguments after the
// handle, the result as shown and the error text. Rows carry no handle; the tests that use Run
// have their file open as handle 1. The last test builds two files of its own to tell an emptied
// task table from a missing one.
constexpr const char* kNoTask = "Could not find Task Name!";
constexpr const char* kNoRun = "Could not find Run Number!";
constexpr const char* kNoAnalysis = "Could not find Analysis Type!";
constexpr const char* kReadError = "Error while reading KVB!";

// Names are matched exactly, including case, and the first of two equal names wins. The first run
// of "multi" has analyses 0 and 1, so an omitted selector means 1 and gives ['x', 'y'] and 't',
// while 0 gives ['a0'] and 'b0'.
TEST_F(AutoFixtureTest, BrowsingQueries) {
  const VARIANT o = Omit();
  // The error text is part of each answer: 0 runs with no text is an empty run table, 0 runs with
  // kNoTask is an unknown task. A task without runs is reported as kNoRun by the analysis list,
  // but as kNoAnalysis by the analysis type and the channel list.
  Run({
      {"tasks, equal names all listed",
       kDispGetAvailableTasks,
       {},
       "['single', 'multi', 'dup', 'dup', 'noruns', 'noana', 'nochan']",
       ""},
      {"runs of a task", kDispGetNumberOfRuns, {S("multi")}, "3", ""},
      {"runs, task not found", kDispGetNumberOfRuns, {S("Multi")}, "0", kNoTask},
      {"runs, empty run table", kDispGetNumberOfRuns, {S("noruns")}, "0", ""},
      {"task type", kDispGetTaskType, {S("multi")}, "2", ""},
      {"task type, first of equal names", kDispGetTaskType, {S("dup")}, "2", ""},
      {"task type, letter case", kDispGetTaskType, {S("SINGLE")}, "-1", kNoTask},
      {"analysis type: last of the first run", kDispGetAnalysisType, {S("multi")}, "1", ""},
      {"analysis type, no run", kDispGetAnalysisType, {S("noruns")}, "-1", kNoAnalysis},
      {"analysis type, no analysis", kDispGetAnalysisType, {S("noana")}, "-1", kNoAnalysis},
      {"analysis type, no task", kDispGetAnalysisType, {S("x")}, "-1", kNoTask},
      {"analyses of the first run", kDispGetAvailableAnalysis, {S("multi")}, "[0, 1]", ""},
      {"analyses, no run", kDispGetAvailableAnalysis, {S("noruns")}, "[]", kNoRun},
      {"analyses, no analysis", kDispGetAvailableAnalysis, {S("noana")}, "[]", kNoRun},
      {"analyses, no task", kDispGetAvailableAnalysis, {S("x")}, "[]", kNoTask},
      {"channels, selector omitted: last analysis",
       kDispGetAvailableChannels,
       {S("multi"), o},
       "['x', 'y']",
       ""},
      {"channels, analysis 0",
       kDispGetAvailableChannels,
       {S("multi"), VARIANT(int32_t{0})},
       "['a0']",
       ""},
      {"channels, analysis 5",
       kDispGetAvailableChannels,
       {S("multi"), VARIANT(int32_t{5})},
       "[]",
       kNoAnalysis},
      {"channels, no run", kDispGetAvailableChannels, {S("noruns"), o}, "[]", kNoAnalysis},
      {"channels, no analysis", kDispGetAvailableChannels, {S("noana"), o}, "[]", kNoAnalysis},
      {"channels, no task", kDispGetAvailableChannels, {S("Single"), o}, "[]", kNoTask},
      {"channels, none recorded", kDispGetAvailableChannels, {S("nochan"), o}, "[]", ""},
      {"channels, first of equal names", kDispGetAvailableChannels, {S("dup"), o}, "['x']", ""},
      {"parameters of run 1", kDispGetAvailableExpChannels, {S("multi")}, "['R1', 'C1']", ""},
      {"parameters, task without them",
       kDispGetAvailableExpChannels,
       {S("single")},
       "empty",
       kReadError},
      {"parameters, no task", kDispGetAvailableExpChannels, {S("x")}, "[]", kNoTask},
      {"base channel, selector omitted", kDispGetBaseChannelName, {S("multi"), o}, "'t'", ""},
      {"base channel, analysis 0",
       kDispGetBaseChannelName,
       {S("multi"), VARIANT(int16_t{0})},
       "'b0'",
       ""},
      {"base channel, analysis 3",
       kDispGetBaseChannelName,
       {S("multi"), VARIANT(int32_t{3})},
       "''",
       kNoAnalysis},
      {"base channel, no analysis", kDispGetBaseChannelName, {S("noana"), o}, "''", kNoAnalysis},
      {"base channel, no task", kDispGetBaseChannelName, {S("x"), o}, "''", kNoTask},
  });
}

// Every form of "no analysis selected" picks the last analysis of the run.
TEST_F(AutoFixtureTest, AnalysisSelectorForms) {
  // Declared before the table because ByRef refers to this variable, which must still exist when
  // the calls are made; the same holds for byRefValue.
  VARIANT zero(int32_t{0});
  int32_t byRefValue = 0;
  // Text, real and array selectors are not converted, although a handle given as text or real is.
  // They all hold 0 here, so a conversion would pick analysis 0 and show ['a0'] instead of ['x',
  // 'y'].
  const std::vector<std::pair<const char*, VARIANT>> lastAnalysis = {
      {"-1", VARIANT(int32_t{-1})},
      {"-1 as VT_I2", VARIANT(int16_t{-1})},
      {"omitted", Omit()},
      {"empty", VARIANT()},
      {"text", S("0")},
      {"real", VARIANT(0.0)},
      {"array", Arr({VARIANT(int32_t{0})})},
  };
  for (const auto& [label, selector] : lastAnalysis) {
    EXPECT_EQ(Call(kDispGetAvailableChannels, {VARIANT(int32_t{1}), S("multi"), selector}),
              std::make_pair(std::string("['x', 'y']"), std::string()))
        << label;
  }
  // Only integers select an analysis, directly or through a reference. The value 0 is chosen so
  // that a reference that is not followed falls back to the last analysis and fails the check.
  const std::vector<std::pair<const char*, VARIANT>> firstAnalysis = {
      {"0 as VT_I4", VARIANT(int32_t{0})},
      {"0 as VT_I2", VARIANT(int16_t{0})},
      {"reference to a VARIANT", VARIANT::ByRef(&zero)},
      {"reference to an integer", VARIANT::ByRef(&byRefValue)},
  };
  for (const auto& [label, selector] : firstAnalysis) {
    EXPECT_EQ(Call(kDispGetAvailableChannels, {VARIANT(int32_t{1}), S("multi"), selector}),
              std::make_pair(std::string("['a0']"), std::string()))
        << label;
  }
}

// A task table whose one task was deleted, and a new file that has no task table.
TEST_F(AutoTest, DatabaseWithoutTasks) {
  const std::string deleted = ScratchPath("no-tasks.kvb");
  const std::string fresh = ScratchPath("fresh.kvb");
  CKVBase* db = CreateVorandelDataBase(deleted.c_str());
  ASSERT_NE(db, nullptr);
  // Adding a task gives the file its task table; deleting that task next leaves the table in place
  // but empty.
  ASSERT_NE(db->USER_AddAndOpenNewSimulation(1, "", "gone", 1, 0, "t"), nullptr);
  // The entry name is the type prefix, an underscore and the task name, so it has to match the
  // task added above. The ASSERT stops the test if nothing was deleted, as the checks below would
  // then see a file that still has a task.
  ASSERT_NE(db->DeleteEntryByTableNameExp((TypeName(1) + "_gone").c_str(), 8), 0);
  CloseVorandelDataBase(db);
  db = CreateVorandelDataBase(fresh.c_str());
  ASSERT_NE(db, nullptr);
  CloseVorandelDataBase(db);
  ASSERT_EQ(Open(deleted), 1);
  // An empty table is a valid answer: an empty list and no error text. The file without a table,
  // below, gives no list at all and a read error.
  Run({
      {"no tasks", kDispGetAvailableTasks, {}, "[]", ""},
      {"deleted task", kDispGetTaskType, {S("gone")}, "-1", kNoTask},
  });
  EXPECT_TRUE(m_obj->CloseKVBFile(1));
  // Handle 1 is closed, but its number is not used again, so this file is 2.
  ASSERT_EQ(Open(fresh), 2);
  // Uses Call, which takes the handle explicitly, because this file is not handle 1.
  EXPECT_EQ(Call(kDispGetAvailableTasks, {VARIANT(int32_t{2})}),
            std::make_pair(std::string("empty"), std::string(kReadError)));
  EXPECT_TRUE(m_obj->CloseKVBFile(2));
}

}  // namespace
}  // namespace kovard::autotest
