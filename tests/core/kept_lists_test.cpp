// A data set hands its pending list to the flush instead of copying it, and gets the
// room back at the commit; a record stream hands over its memory buffer. Whatever
// mix of commits that succeed and commits that fail (one or two flushes each, data
// stored in between), each table ends up with everything once, in the order stored.
#include <bit>

#include "core_fixture.h"
#include "platform/fs/fault_vfs.h"
#include "platform/storage/format.h"

namespace kovard::coretest {
namespace {

using KeptListsTest = CoreTest;

double ValueAt(int32_t index) { return 0.25 * index - 7.0; }

// The table's bytes for the samples first..last.
std::string Entries(int32_t first, int32_t last) {
  std::string out;
  for (int32_t i = first; i <= last; ++i) {
    unsigned char e[12];
    storage::Put64(e, std::bit_cast<uint64_t>(ValueAt(i)));
    storage::Put32(e + 8, static_cast<uint32_t>(i));
    out.append(reinterpret_cast<const char*>(e), sizeof e);
  }
  return out;
}

void StoreRange(CKVBStreamDataSet* ds, int32_t first, int32_t last) {
  for (int32_t i = first; i <= last; ++i) ASSERT_EQ(ds->Store(ValueAt(i), i), 1);
}

TEST_F(KeptListsTest, FailedCommitsGiveHandedOverListsBackInOrder) {
  fs::FaultVfs fault(fs::PosixVfs());
  ScopedStorageVfs storage(&fault);
  const std::string file = Path("lists.kvb");
  std::unique_ptr<CKVBase> made(CreateVorandelDataBase(file.c_str()));
  ASSERT_NE(made, nullptr);
  auto* db = static_cast<Db*>(made.get());
  db->SetProgressDialogMode(0);
  CKVBStreamDataSet* ds = db->CreateStreamDataSet("D", 1, 8);
  CKVBStreamRun* run = db->CreateStreamRun("R");
  ASSERT_TRUE(ds && run);
  auto table = [&] { return Contents(file)["DataSet/D"]; };
  auto runs = [&] { return Contents(file)["Run/R"]; };
  auto addRun = [&](const std::string& r) { KvbKeptStreamTestAccess::AddPending(run, r); };
  auto failCommit = [&] {
    fault.FailFrom(fs::FaultOp::Write, 1);
    db->CloseEx();
    fault.Heal();
  };

  // A commit that succeeds gives the list's room back for the next samples.
  StoreRange(ds, 1, 1000);
  addRun("1;");
  ASSERT_EQ(db->Flush(1), 1);
  EXPECT_EQ(table(), Entries(1, 1000));
  EXPECT_EQ(runs(), "1;");

  // One flush, commit fails: the samples stored into that room are pending again.
  StoreRange(ds, 1001, 3000);
  addRun("2;");
  ASSERT_EQ(db->OpenWEx(nullptr), 1);
  ASSERT_EQ(db->FlushEx(nullptr), 1);
  failCommit();
  EXPECT_EQ(table(), Entries(1, 1000));
  EXPECT_EQ(runs(), "1;");
  EXPECT_EQ(ds->GetPendingRealCount(), 2000u);

  // Two flushes to one commit with samples stored after each; the commit fails:
  // what both handed over comes back ahead of the newest samples.
  ASSERT_EQ(db->OpenWEx(nullptr), 1);
  ASSERT_EQ(db->FlushEx(nullptr), 1);
  StoreRange(ds, 3001, 3500);
  addRun("3;");
  ASSERT_EQ(db->FlushEx(nullptr), 1);
  StoreRange(ds, 3501, 3600);
  addRun("4;");
  failCommit();
  EXPECT_EQ(table(), Entries(1, 1000));
  EXPECT_EQ(runs(), "1;");
  EXPECT_EQ(ds->GetPendingRealCount(), 2600u);

  // The next flushes write everything once, and the room serves on.
  ASSERT_EQ(db->Flush(1), 1);
  EXPECT_EQ(table(), Entries(1, 3600));
  EXPECT_EQ(runs(), "1;2;3;4;");
  EXPECT_FALSE(KvbKeptStreamTestAccess::HasPending(ds));
  EXPECT_FALSE(KvbKeptStreamTestAccess::HasPending(run));
  StoreRange(ds, 3601, 3700);
  addRun("5;");
  ASSERT_EQ(db->Flush(1), 1);
  EXPECT_EQ(table(), Entries(1, 3700));
  EXPECT_EQ(runs(), "1;2;3;4;5;");
}

TEST_F(KeptListsTest, RealSamplesStoredAheadMeetEveryOtherWayIntoTheList) {
  // Real samples go into room made ahead at the end of the list; whatever reaches
  // the list another way (a structured Store, a change-only Store, bytes added
  // directly) and a flush at any point must find only the samples stored.
  const std::string file = Path("ahead.kvb");
  std::unique_ptr<CKVBase> db(CreateVorandelDataBase(file.c_str()));
  ASSERT_NE(db, nullptr);
  db->SetProgressDialogMode(0);
  CKVBStreamDataSet* ds = db->CreateStreamDataSet("D", 1, 8);
  ASSERT_NE(ds, nullptr);
  std::string expected;
  int32_t next = 1;
  for (int32_t run : {1, 20, 21, 22, 3}) {
    SCOPED_TRACE(run);
    StoreRange(ds, next, next + run - 1);
    expected += Entries(next, next + run - 1);
    next += run;
    ds->Set(ValueAt(next), next);  // the current entry, then Store()
    ASSERT_EQ(ds->Store(), 1);
    expected += Entries(next, next);
    ++next;
    ds->Set(ValueAt(next - 1), next);  // the same value: not stored
    ASSERT_EQ(ds->Store_Reduce(), 1);
    ds->Set(ValueAt(next), next);
    ASSERT_EQ(ds->Store_Reduce(), 1);
    expected += Entries(next, next);
    ++next;
    KvbKeptStreamTestAccess::AddPending(ds, Entries(next, next));
    expected += Entries(next, next);
    ++next;
    EXPECT_EQ(ds->GetPendingRealSize(), expected.size() - Contents(file)["DataSet/D"].size());
    if (run == 21) {
      ASSERT_EQ(db->Flush(1), 1);
    }
  }
  ASSERT_EQ(db->Flush(1), 1);
  EXPECT_EQ(Contents(file)["DataSet/D"], expected);
}

}  // namespace
}  // namespace kovard::coretest
