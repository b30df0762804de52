// Sample readers and the read cache.
#include <algorithm>

#include "auto_fixture.h"

namespace kovard::autotest {
namespace {

// Error texts are compared character for character, so rewording one in the automation object
// means changing it here too. An empty expected text means that the call must report no error.
constexpr const char* kNoTask = "Could not find Task Name!";
constexpr const char* kNoRun = "Could not find Run Number!";
constexpr const char* kNoAnalysis = "Could not find Analysis Type!";
constexpr const char* kNoChannel = "Could not find Channel Name!";
constexpr const char* kUnsupported = "Unsupported data format!";

VARIANT I(int32_t v) { return VARIANT(v); }
// Builds an element index with one entry per level of nesting: Path({0}) is field 0 of a record,
// Path({1, 2}) is cell 2 of row 1 in a matrix. The entries are VARIANTs; IntArr makes a typed
// index array instead.
VARIANT Path(std::vector<int32_t> p) {
  std::vector<VARIANT> items;
  for (int32_t v : p) items.emplace_back(v);
  return Arr(items);
}

// Rows begin with the task, where the direct calls further down pass a file handle first. The
// number alone does not tell the outcome: an unknown run gives -1 with a text, a task without
// parameter tables gives 0 with the same text, and a run without channels gives -1 with no text.
// With the run omitted or -1, "multi" counts 3, one for each per-run parameter value read in the
// next test; run 1 with analysis 0 counts 2, the length of channel "a0". "Multi" fails because
// task names are case-sensitive.
TEST_F(AutoFixtureTest, SampleCounts) {
  const VARIANT o = Omit();
  Run({
      {"single run: entries of the first channel",
       kDispGetNumberOfSamples,
       {S("single"), o, o},
       "4",
       ""},
      {"single run: run selector ignored",
       kDispGetNumberOfSamples,
       {S("single"), I(99), o},
       "4",
       ""},
      {"runs with parameter tables", kDispGetNumberOfSamples, {S("multi"), o, o}, "3", ""},
      {"run -1 as VT_I2: parameter tables",
       kDispGetNumberOfSamples,
       {S("multi"), VARIANT(int16_t{-1}), o},
       "3",
       ""},
      {"run 2", kDispGetNumberOfSamples, {S("multi"), I(2), o}, "3", ""},
      {"run 1, analysis 0", kDispGetNumberOfSamples, {S("multi"), I(1), I(0)}, "2", ""},
      {"run 7", kDispGetNumberOfSamples, {S("multi"), I(7), o}, "-1", kNoRun},
      {"analysis 5", kDispGetNumberOfSamples, {S("multi"), I(1), I(5)}, "-1", kNoAnalysis},
      {"no parameter tables", kDispGetNumberOfSamples, {S("noruns"), o, o}, "0", kNoRun},
      {"run without channels", kDispGetNumberOfSamples, {S("nochan"), I(1), o}, "-1", ""},
      {"no task", kDispGetNumberOfSamples, {S("Multi"), o, o}, "-1", kNoTask},
  });
}

// In the expected strings r marks a real, b a byte and a bare number an integer. With the run
// omitted, a parameter of "multi" yields one value per run, and a run that lacks it keeps its
// place: R1 gives [r1, empty, r3], so the position still tells the run. ReadImagData returns these
// same parameter values, yet refuses a real channel. The integers 70000 and 2147483647 would not
// survive a cut to 16 bits. "R" and "multi " show that case and trailing blanks count in names.
TEST_F(AutoFixtureTest, PlainAndParameterValues) {
  const VARIANT o = Omit();
  Run({
      {"real", kDispReadData, {S("single"), S("r"), o, o, o}, "[r1.5, r-2, r3, r4]", ""},
      {"real, any run",
       kDispReadData,
       {S("single"), S("r"), I(42), o, o},
       "[r1.5, r-2, r3, r4]",
       ""},
      {"stored reduced", kDispReadData, {S("single"), S("rr"), o, o, o}, "[r5, r5, r5, r6]", ""},
      {"complex, real parts",
       kDispReadData,
       {S("single"), S("c"), o, o, o},
       "[r1, r3, r5, r7]",
       ""},
      {"complex, imaginary parts",
       kDispReadImagData,
       {S("single"), S("c"), o, o, o},
       "[r2, r4, r6, r8]",
       ""},
      {"integers, all 32 bits",
       kDispReadData,
       {S("single"), S("i"), o, o, o},
       "[-5, 70000, 0, 2147483647]",
       ""},
      {"characters", kDispReadData, {S("single"), S("ch"), o, o, o}, "[b65, b66, b67, b68]", ""},
      {"enumeration", kDispReadData, {S("single"), S("e"), o, o, o}, "[0, 1, 2, 0]", ""},
      {"free channel", kDispReadData, {S("single"), S("free"), o, o, o}, "empty", kUnsupported},
      {"imaginary parts of a real",
       kDispReadImagData,
       {S("single"), S("r"), o, o, o},
       "empty",
       kUnsupported},
      {"channel missing", kDispReadData, {S("single"), S("R"), o, o, o}, "empty", kNoChannel},
      {"run 2", kDispReadData, {S("multi"), S("x"), I(2), o, o}, "[r20, r20, r20]", ""},
      {"run 1, analysis 0", kDispReadData, {S("multi"), S("a0"), I(1), I(0), o}, "[r7, r8]", ""},
      {"channel not in that analysis",
       kDispReadData,
       {S("multi"), S("x"), I(1), I(0), o},
       "empty",
       kNoChannel},
      {"run 7", kDispReadData, {S("multi"), S("x"), I(7), o, o}, "empty", kNoRun},
      {"no task", kDispReadData, {S("multi "), S("x"), I(1), o, o}, "empty", kNoTask},
      {"parameter in every run",
       kDispReadData,
       {S("multi"), S("C1"), o, o, o},
       "[r0.5, r0.25, r0.125]",
       ""},
      {"parameter missing from run 2",
       kDispReadData,
       {S("multi"), S("R1"), o, o, o},
       "[r1, empty, r3]",
       ""},
      {"parameter, imaginary reader",
       kDispReadImagData,
       {S("multi"), S("R1"), o, o, o},
       "[r1, empty, r3]",
       ""},
      {"parameter nowhere", kDispReadData, {S("multi"), S("R2"), o, o, o}, "empty", kNoChannel},
      {"no parameter tables", kDispReadData, {S("noruns"), S("R1"), o, o, o}, "empty", kNoRun},
  });
}

// An index has to lead exactly to a scalar. One that stops early, at a record or a matrix row,
// gives "Fatal error!"; one that goes too deep, is out of range or holds strings gives the
// unsupported format text. Cell {1, 2} of sample s is 100 * s + 12, hence 12, 112, 212, 312. The
// imaginary parts are -10 * s, so sample 0 is a negative zero and shows as r-0. The integer field
// is read through a VT_I2 index, which must work like an array of VARIANTs.
TEST_F(AutoFixtureTest, CompositeElements) {
  const VARIANT o = Omit();
  Run({
      {"record real field",
       kDispReadData,
       {S("single"), S("rec"), o, o, Path({0})},
       "[r0.5, r1.5, r2.5, r3.5]",
       ""},
      {"record complex field, real parts",
       kDispReadData,
       {S("single"), S("rec"), o, o, Path({1})},
       "[r0, r10, r20, r30]",
       ""},
      {"record complex field, imaginary parts",
       kDispReadImagData,
       {S("single"), S("rec"), o, o, Path({1})},
       "[r-0, r-10, r-20, r-30]",
       ""},
      {"record integer field",
       kDispReadData,
       {S("single"), S("rec"), o, o, IntArr(VT_I2, {2})},
       "[-5, 69995, 139995, 209995]",
       ""},
      {"imaginary parts of a real field",
       kDispReadImagData,
       {S("single"), S("rec"), o, o, Path({0})},
       "empty",
       kUnsupported},
      {"record without index",
       kDispReadData,
       {S("single"), S("rec"), o, o, o},
       "empty",
       "Fatal error!"},
      {"matrix row without cell index",
       kDispReadData,
       {S("single"), S("nest"), o, o, Path({1})},
       "empty",
       "Fatal error!"},
      {"matrix cell",
       kDispReadData,
       {S("single"), S("nest"), o, o, Path({1, 2})},
       "[r12, r112, r212, r312]",
       ""},
      {"enumeration field",
       kDispReadData,
       {S("single"), S("erec"), o, o, Path({0})},
       "[0, 1, 0, 1]",
       ""},
      {"character field",
       kDispReadData,
       {S("single"), S("erec"), o, o, Path({1})},
       "[b97, b98, b99, b100]",
       ""},
      {"field out of range",
       kDispReadData,
       {S("single"), S("rec"), o, o, Path({3})},
       "empty",
       kUnsupported},
      {"path past a field",
       kDispReadData,
       {S("single"), S("rec"), o, o, Path({0, 0})},
       "empty",
       kUnsupported},
      {"index of strings",
       kDispReadData,
       {S("single"), S("rec"), o, o, Arr({S("0")})},
       "empty",
       kUnsupported},
  });
}

TEST_F(AutoFixtureTest, ReadCacheServesEveryElementOfOneChannel) {
  const VARIANT o = Omit();
  // Returns only the error text, since the reads through it are judged by the fill count. Handle 1
  // is the one the fixture already holds.
  auto read = [&](DISPID id, const char* channel, int32_t field) {
    return Call(id, {I(1), S("single"), S(channel), o, o, Path({field})}).second;
  };
  ASSERT_EQ(read(kDispReadData, "rec", 1), "");
  EXPECT_EQ(m_obj->GetCacheFillCount(), 1u);
  // The imaginary part and another field add no fill: one fill covers the whole channel, both
  // parts and all fields.
  ASSERT_EQ(read(kDispReadImagData, "rec", 1), "");
  ASSERT_EQ(read(kDispReadData, "rec", 2), "");
  EXPECT_EQ(m_obj->GetCacheFillCount(), 1u);
  // Two more fills, not one: reading "erec" displaced "rec", so going back to "rec" has to load it
  // again.
  ASSERT_EQ(read(kDispReadData, "erec", 0), "");
  ASSERT_EQ(read(kDispReadData, "rec", 0), "");
  EXPECT_EQ(m_obj->GetCacheFillCount(), 3u);
  // Another handle on the same file is another key.
  ASSERT_EQ(Open(FixturePath()), 2);
  EXPECT_EQ(Call(kDispReadData, {I(2), S("single"), S("rec"), o, o, Path({0})}).first,
            "[r0.5, r1.5, r2.5, r3.5]");
  EXPECT_EQ(m_obj->GetCacheFillCount(), 4u);
  EXPECT_TRUE(m_obj->CloseKVBFile(2));
}

// Records samples from..from+count-1 of the record channel "rec" of the type-1 task
// "poll" (sample s holds re = base + s) and flushes: into data, or, when it is null,
// into a new recording of the task whose data set it becomes.
void RecordPoll(CKVBase* db, CKVBStreamDataSet*& data, int from, int count, double base) {
  // One record buffer serves all calls. The loop rewrites only the real part of field 0, so the
  // other fields of each stored sample are whatever the buffer already holds.
  static const auto rec = RecordDescription();
  if (!data) {
    CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "poll", 1, 0, "t");
    // A fatal assertion leaves only this helper, not the test that called it. That is also why the
    // data set comes back through a reference: such assertions need a void function.
    ASSERT_NE(table, nullptr);
    data = db->USER_AddChannel(table, "rec", "", "", 8, rec.get());
    ASSERT_NE(data, nullptr);
  }
  for (int s = from; s < from + count; ++s) {
    rec->SetRealPartValueAt(0, base + s);
    // Sample numbers start at 1 while s starts at 0. Appending 3 samples to 2 held ones runs s
    // from 2 to 4 and stores them as samples 3 to 5.
    data->Set(rec.get(), s + 1);
    data->Store();
  }
  // The reading handle sees committed data only, so without this flush the read that follows would
  // still find the previous state.
  ASSERT_NE(db->Flush(0), 0);
}

// Builds the text expected for a channel that rises by 1 per sample: Reals(3, 100) is "[r100,
// r101, r102]". The stream's default six significant digits suffice for the small whole numbers
// used here.
std::string Reals(int count, double base) {
  std::string out = "[";
  for (int s = 0; s < count; ++s) {
    std::ostringstream v;
    v << (s ? ", " : "") << "r" << base + s;
    out += v.str();
  }
  return out + "]";
}

// The file changes under an open handle: the next read of the same element sees what
// the file holds now, whatever the read cache held (it grew, shrank, or was recorded
// again under the same names with as many samples).
TEST_F(AutoTest, ReadCacheFollowsAFileThatChangesUnderAnOpenHandle) {
  struct Step {
    int count;  // samples recorded anew, or appended to a recording in progress
    double base;
    bool append;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  // With as many samples as before, the count cannot reveal a stale cache, so that case moves base
  // from 0 to 100 and expects 100 to 103 instead of 0 to 3. The polled case holds 2, then 5, then
  // 105 samples.
  const std::vector<Case> cases = {
      {"recorded again with more samples", {{3, 0, false}, {7, 0, false}}},
      {"recorded again with fewer samples", {{7, 0, false}, {2, 0, false}}},
      {"recorded again with as many samples", {{4, 0, false}, {4, 100, false}}},
      {"polled while it is recorded", {{2, 0, false}, {3, 0, true}, {100, 0, true}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = ScratchPath("changing" + std::to_string(n++) + ".kvb");
    CKVBase* writer = CreateVorandelDataBase(path.c_str());
    ASSERT_NE(writer, nullptr);
    // Opened before anything is recorded, so every step changes the file beneath a handle that
    // already exists.
    const int32_t handle = Open(path);
    ASSERT_GT(handle, 0) << c.label;
    int held = 0;
    CKVBStreamDataSet* data = nullptr;
    for (const Step& step : c.steps) {
      // A null data set makes RecordPoll start a new recording; otherwise it goes on with the one
      // from the step before.
      if (!step.append) data = nullptr;
      RecordPoll(writer, data, step.append ? held : 0, step.count, step.base);
      held = step.append ? held + step.count : step.count;
      const VARIANT o = Omit();
      const auto [values, error] =
          Call(kDispReadData, {VARIANT(handle), S("poll"), S("rec"), o, o, Path({0})});
      EXPECT_EQ(error, "") << c.label;
      EXPECT_EQ(values, Reals(held, step.base)) << c.label << " at " << held << " samples";
      // The same request with the file unchanged comes from the cache.
      const uint64_t fills = m_obj->GetCacheFillCount();
      // Field 1 is asked for because it is complex; imaginary parts of the real field 0 would be
      // refused. The count was taken after the first read, which is allowed to fill the cache.
      EXPECT_EQ(
          Call(kDispReadImagData, {VARIANT(handle), S("poll"), S("rec"), o, o, Path({1})}).second,
          "")
          << c.label;
      EXPECT_EQ(m_obj->GetCacheFillCount(), fills) << c.label;
    }
    EXPECT_TRUE(m_obj->CloseKVBFile(handle));
    CloseVorandelDataBase(writer);
  }
}

// One step of a file recorded under an open handle: a new recording of the type-1
// task "plain" with these real channels and samples, or more samples appended to
// its channel "a" (names empty).
struct PlainStep {
  std::vector<std::string> names;
  int count;
};

// Channel k of a recording holds 100 * k + s at sample s; appended samples go on.
void RecordPlain(CKVBase* db, const PlainStep& step, int held, CKVBStreamDataSet*& first) {
  // Names select a new recording with step.count samples in each channel; without names the
  // samples go to the channel remembered in first, so the first step of a case must have names.
  if (!step.names.empty()) {
    CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "plain", 1, 0, "t");
    ASSERT_NE(table, nullptr);
    for (size_t k = 0; k < step.names.size(); ++k) {
      CKVBStreamDataSet* data = db->USER_AddChannel(table, step.names[k].c_str(), "V", "", 1);
      ASSERT_NE(data, nullptr);
      if (k == 0) first = data;
      for (int s = 0; s < step.count; ++s) {
        // Sample index 1 of the third channel is 100 * 2 + 1 = 201, stored as sample 2. The offset
        // by channel shows when a read returns a neighbour's data.
        data->Set(100.0 * static_cast<double>(k) + s, s + 1);
        data->Store();
      }
    }
  } else {
    // Continuing at held keeps the formula of channel 0 intact. Only that channel grows, so
    // appending suits recordings with a single channel.
    for (int s = held; s < held + step.count; ++s) {
      first->Set(static_cast<double>(s), s + 1);
      first->Store();
    }
  }
  ASSERT_NE(db->Flush(0), 0);
}

// ReadData keeps the task, run and channel tables of a handle between calls; a commit
// in between or a recording with other channels is seen by the next call, never
// what the tables held before.
TEST_F(AutoTest, ReadDataFollowsTheTablesOfAChangingFile) {
  struct Case {
    const char* label;
    std::vector<PlainStep> steps;
  };
  // In the last case "a" moves from position 0 to 1 while "b" disappears, so a channel table kept
  // from the first recording would give wrong values or find a channel that is gone.
  const std::vector<Case> cases = {
      {"samples committed between calls", {{{"a"}, 2}, {{}, 3}, {{}, 40}}},
      {"recorded again with more channels", {{{"a"}, 3}, {{"a", "b", "c"}, 3}}},
      {"recorded again with fewer channels", {{{"a", "b", "c"}, 2}, {{"a"}, 2}}},
      {"recorded again with other channels", {{{"a", "b"}, 2}, {{"c", "a"}, 5}}},
  };
  const VARIANT o = Omit();
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = ScratchPath("tables" + std::to_string(n++) + ".kvb");
    CKVBase* writer = CreateVorandelDataBase(path.c_str());
    ASSERT_NE(writer, nullptr);
    const int32_t handle = Open(path);
    ASSERT_GT(handle, 0) << c.label;
    std::vector<std::string> names;
    int held = 0;
    CKVBStreamDataSet* first = nullptr;
    for (const PlainStep& step : c.steps) {
      RecordPlain(writer, step, held, first);
      // An appending step has no names and leaves the channel list as it was; the held count then
      // adds up, as in 2, 5, 45 for the first case.
      if (!step.names.empty()) names = step.names;
      held = step.names.empty() ? held + step.count : step.count;
      for (const char* probe : {"a", "b", "c"}) {
        // For a channel that is not recorded, find returns the end, so k equals names.size() and
        // there is false. After {"c", "a"} with 5 samples, "a" has k = 1 and must read 100 to 104,
        // while "b" must give the missing channel text.
        const auto k = std::find(names.begin(), names.end(), probe) - names.begin();
        const bool there = static_cast<size_t>(k) < names.size();
        const auto [values, error] =
            Call(kDispReadData, {VARIANT(handle), S("plain"), S(probe), o, o, o});
        EXPECT_EQ(values, there ? Reals(held, 100.0 * static_cast<double>(k)) : "empty")
            << c.label << ", channel " << probe << " at " << held << " samples";
        EXPECT_EQ(error, there ? "" : kNoChannel) << c.label << ", channel " << probe;
      }
    }
    EXPECT_TRUE(m_obj->CloseKVBFile(handle));
    CloseVorandelDataBase(writer);
  }
}

}  // namespace
}  // namespace kovard::autotest
