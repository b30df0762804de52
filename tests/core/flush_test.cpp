// Flushing: pending data of every kind reaches its table, create mode replaces a
// table and then appends, a stream that cannot be opened stops the pass with its
// kind's code, the progress bar's range and steps, and the buffer-size check.
#include "core_fixture.h"

namespace kovard::coretest {
namespace {

// Gives a test the path of a newly made, closed database file. SetUp() may be called again within
// a test to begin once more from a new file.
class FlushTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    m_file = Path("a.kvb");
    // ASSERT_NE needs a function returning void and leaves SetUp() on failure, so a null pointer
    // is never closed.
    CKVBase* made = CreateVorandelDataBase(m_file.c_str());
    ASSERT_NE(made, nullptr);
    // Closed at once, so that a test reaches the file through the CKVBase it builds itself.
    CloseVorandelDataBase(made);
  }
  std::string m_file;
};

// One stream of every kind, each with its own pending bytes, and where they land.
struct Registered {
  CKVBStreamBase* stream;
  // Key into the map Contents() returns: "Storage/name", or the bare name for the version record,
  // which lies in the root.
  std::string element;
  std::string bytes;
};

// Opens one stream per kind in d and adds bytes straight to its pending data, without going
// through Store(). The text need not be a valid record, but the data set texts keep whole entries:
// "real-sample1" is 12 bytes, one real entry, so the first set gets two.
std::vector<Registered> RegisterEveryKind(CKVBase& d, int create) {
  using A = KvbKeptStreamTestAccess;
  std::vector<Registered> all = {
      {d.OpenStreamVersion("Version", create), "Version", std::string("\x04\0\0\0\x01", 5)},
      {d.OpenStreamExp("Main", create), "Exp/Main", "exp-record"},
      {d.OpenStreamRun("MuSi_filter", create), "Run/MuSi_filter", "run-record"},
      {d.OpenStreamAnalysis("MuSi_filter_3", create), "Analysis/MuSi_filter_3", "analysis"},
      {d.OpenStreamChannel("MuSi_filter_3_TR", create), "Channel/MuSi_filter_3_TR", "channel"},
      {d.OpenStreamDataSet("MuSi_filter_3_TR_7", 1, 8, create), "DataSet/MuSi_filter_3_TR_7",
       "real-sample1real-sample2"},
      {d.OpenStreamDataSet("MuSi_filter_3_TR_8", 8, 12, create), "DataSet/MuSi_filter_3_TR_8",
       "record-value"},
      {d.OpenStreamExpData("MuSi_filter_3_ED", create), "ExpData/MuSi_filter_3_ED", "exp-data"},
      {d.OpenStreamTaskData("MuSi_filter_TD", create), "TaskData/MuSi_filter_TD", "task-data"},
  };
  for (Registered& r : all) {
    // EXPECT, since ASSERT cannot be used in a function that returns a value; the remaining kinds
    // are still registered.
    EXPECT_NE(r.stream, nullptr) << r.element;
    if (!r.stream) continue;
    A::AddPending(r.stream, r.bytes);
  }
  return all;
}

TEST_F(FlushTest, PendingDataOfEveryKindReachesItsTableOnce) {
  for (int create : {0, 1}) {
    SCOPED_TRACE(create);
    // The expected contents restart from NewDatabaseContents() in each round, so the second round
    // needs a new file too.
    SetUp();
    CKVBase d(m_file.c_str(), KVB_MODE_DB_WRITE);
    d.SetProgressDialogMode(0);
    std::vector<Registered> all = RegisterEveryKind(d, create);
    ASSERT_EQ(d.Flush(1), 1);
    std::map<std::string, std::string> expected = NewDatabaseContents();
    // Only "Version" already has bytes in a new file: its 5 bytes grow to 10 in append mode and
    // are replaced by 5 in create mode. The other tables are new, so both modes give just the
    // pending bytes.
    for (const Registered& r : all) {
      // Appended to the version record of the new file, or replacing it.
      expected[r.element] =
          r.element == "Version" && !create ? expected[r.element] + r.bytes : r.bytes;
      EXPECT_FALSE(KvbKeptStreamTestAccess::HasPending(r.stream)) << r.element;
      EXPECT_EQ(r.stream->GetMode(), KVB_STREAM_WRITE_APPEND) << r.element;
    }
    EXPECT_EQ(Contents(m_file), expected);
    // The next flush appends: create mode was used up by the first one.
    RegisterEveryKind(d, 0);
    ASSERT_EQ(d.Flush(1), 1);
    // Every table now holds its bytes once more, for example "run-recordrun-record", even in the
    // round that began in create mode.
    for (const Registered& r : all) expected[r.element] += r.bytes;
    EXPECT_EQ(Contents(m_file), expected);
  }
}

TEST_F(FlushTest, NothingRegisteredLeavesTheFileAsItWas) {
  const auto before = Contents(m_file);
  CKVBase d(m_file.c_str(), KVB_MODE_DB_WRITE);
  d.SetProgressDialogMode(0);
  EXPECT_EQ(d.Flush(1), 1);
  EXPECT_EQ(Contents(m_file), before);
}

TEST_F(FlushTest, CreateModeWithoutDataMakesAnEmptyTableAndStaysInCreateMode) {
  CKVBase d(m_file.c_str(), KVB_MODE_DB_WRITE);
  d.SetProgressDialogMode(0);
  CKVBStreamRun* run = d.CreateStreamRun("MuSi_filter");
  CKVBStreamChannel* channel = d.OpenStreamChannel("MuSi_filter_3_TR", 0);  // append, no data
  ASSERT_TRUE(run && channel);
  ASSERT_EQ(d.Flush(1), 1);
  const auto contents = Contents(m_file);
  EXPECT_EQ(contents.at("Run/MuSi_filter"), "");
  EXPECT_EQ(contents.count("Channel/MuSi_filter_3_TR"), 0u);
  // With no bytes to write, the flush leaves the mode alone; in the test of every kind, where data
  // was written, it moved to append.
  EXPECT_EQ(run->GetMode(), KVB_STREAM_WRITE_CREATE);
  EXPECT_TRUE(!run->GetStream() || !run->GetStream()->IsOpen());  // not left open
}

TEST_F(FlushTest, TableTheFileCannotHoldIsRefusedBeforeItCanStopAFlush) {
  // Element names of a compound file have at most 31 characters: such a table is
  // refused when it is asked for, so the flush of the others goes through.
  CKVBase d(m_file.c_str(), KVB_MODE_DB_WRITE);
  d.SetProgressDialogMode(0);
  using A = KvbKeptStreamTestAccess;
  CKVBStreamExp* exp = d.OpenStreamExp("Main", 0);
  // Cleared first, so the code checked below must come from the refused open.
  SetLastKVBError(0);
  // This name has 42 characters. The refusal falls between two valid opens, and both of those must
  // still be written.
  EXPECT_EQ(d.OpenStreamRun("a_run_table_name_longer_than_31_characters", 0), nullptr);
  EXPECT_EQ(GetLastKVBError(), KVBTableError(kKVBKindRun, kKVBStepNoObject));
  CKVBStreamChannel* channel = d.OpenStreamChannel("C", 0);
  ASSERT_TRUE(exp && channel);
  A::AddPending(exp, "exp");
  A::AddPending(channel, "channel");
  EXPECT_EQ(d.Flush(1), 1);
  const auto contents = Contents(m_file);
  EXPECT_EQ(contents.at("Exp/Main"), "exp");
  EXPECT_EQ(contents.at("Channel/C"), "channel");
}

// Four streams give the range 0 to 25 (4 + 21). The bar starts at 20, makes four steps to 24 and
// ends with one more to 25. No stream here has pending data, yet all four count.
TEST_F(FlushTest, ProgressWindowRangeIsStreamCountPlus21) {
  RecordingDisplay display;
  ScopedProgressDisplay scope(&display);
  CKVBase d(m_file.c_str(), KVB_MODE_DB_WRITE);
  d.OpenStreamVersion("Version", 0);
  d.OpenStreamRun("R1", 0);
  d.OpenStreamRun("R2", 1);
  d.OpenStreamDataSet("D", 1, 8, 0);  // four streams
  int owner = 0;
  d.SetProgressDlgOwner(&owner);
  ASSERT_EQ(d.Flush(1), 1);
  const std::vector<std::string> expected = {"open 5 owned texts",
                                             "path " + ShortenPathForDisplay(m_file),
                                             "step 1",
                                             "pos 0",
                                             "range 0 25",
                                             "pos 20",
                                             "stepit 21",
                                             "stepit 22",
                                             "stepit 23",
                                             "stepit 24",
                                             "pos 24",
                                             "stepit 25",
                                             "close"};
  EXPECT_EQ(display.events, expected);

  // Dropped so that the second flush, with the dialog off, must record nothing of its own.
  display.events.clear();
  d.SetProgressDialogMode(0);
  ASSERT_EQ(d.Flush(1), 1);
  EXPECT_TRUE(display.events.empty());
}

TEST_F(FlushTest, FailedOpenClosesTheWindowAndKeepsPendingData) {
  RecordingDisplay display;
  ScopedProgressDisplay scope(&display);
  // No such file was made. Building the database object and registering a stream still work; the
  // failure shows only in Flush().
  CKVBase d(Path("missing.kvb").c_str(), KVB_MODE_DB_WRITE);
  CKVBStreamRun* run = d.OpenStreamRun("R", 0);
  KvbKeptStreamTestAccess::AddPending(run, "r");
  EXPECT_EQ(d.Flush(1), 0);
  EXPECT_EQ(GetLastKVBError(), 904u);
  EXPECT_EQ(display.events.back(), "close");
  EXPECT_TRUE(KvbKeptStreamTestAccess::HasPending(run));
}

// 20 MiB is 20971520 bytes and a real entry takes 12, so 1747626 entries stay 8 bytes below the
// limit and one more passes it by 4. No file is needed, as nothing is flushed.
TEST(CoreCheckBufSize, CountsPendingRealSamplesAgainst20MiB) {
  struct Row {
    std::vector<std::pair<int32_t, size_t>> sets;  // data type, pending entries
    int expected;
  } rows[] = {
      {{}, 0},
      {{{1, 1747626}}, 0},               // 20971512 bytes
      {{{1, 1747627}}, 1},               // 20971524 bytes
      {{{1, 1000000}, {1, 747627}}, 1},  // summed over data sets
      {{{1, 1747626}, {2, 100000}}, 0},  // complex samples do not count
  };
  for (const Row& r : rows) {
    CKVBase d("unused.kvb", KVB_MODE_DB_WRITE);
    int n = 0;
    for (const auto& [type, entries] : r.sets) {
      // The running number gives each set its own name, D0, D1 and so on, so a row with two sets
      // really spreads its entries over two.
      CKVBStreamDataSet* ds = d.OpenStreamDataSet(("D" + std::to_string(n++)).c_str(), type, 8, 0);
      ASSERT_NE(ds, nullptr);
      const uint32_t size =
          type == 1 ? CKVBStreamDataSet::kRealEntrySize : CKVBStreamDataSet::kCplxEntrySize;
      // Zero bytes will do, since the check depends on the amount pending and the data type.
      KvbKeptStreamTestAccess::AddPending(ds, std::string(entries * size, '\0'));
    }
    EXPECT_EQ(d.CheckBufSize(), r.expected) << r.sets.size();
  }
}

}  // namespace
}  // namespace kovard::coretest
