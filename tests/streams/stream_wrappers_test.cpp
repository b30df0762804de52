/*
 * Checks the stream wrappers through their return values and through what reaches the storage
 * below them. CStreamFile runs on a FakeStorage, which keeps modes and bytes for inspection, and
 * CStreamMemory runs alone. Each test reuses one wrapper, so its checks depend on the calls before
 * them.
 */
#include <gtest/gtest.h>

#include "kovard/stream_base.h"
#include "streams/stream_fakes.h"

namespace kovard {
namespace {

TEST(StreamWrappers, FileModesAndPositions) {
  fakes::FakeStorage st;
  CStreamFile f;
  ASSERT_EQ(f.Create(&st, "T\xE9"), 1);  // the name reaches the storage as UTF-16
  EXPECT_EQ(st.modes.back(), 0x1012u);
  f.GetFile()->Write("abcdef", 6);
  f.Close();
  EXPECT_EQ(st.Bytes(u"T\u00e9"), "abcdef");

  // The last argument picks the starting position: 1 the end, 0 the beginning.
  ASSERT_EQ(f.Open(&st, "T\xE9", 1), 1);
  EXPECT_EQ(st.modes.back(), 0x12u);
  EXPECT_EQ(f.GetPos(), 6u);
  ASSERT_EQ(f.OpenReadOnly(&st, "T\xE9", 0), 1);
  EXPECT_EQ(st.modes.back(), 0x10u);
  EXPECT_EQ(f.GetPos(), 0u);
  EXPECT_EQ(f.SetPos(4), 4);
  EXPECT_EQ(f.GetSize(), 6u);
  EXPECT_EQ(f.IsEmpty(), 0);
  EXPECT_EQ(f.SeekToEnd(), 1);
  EXPECT_EQ(f.GetPos(), 6u);
  // Works after OpenReadOnly because FakeStorage records modes without enforcing them.
  EXPECT_EQ(f.Empty(), 1);
  EXPECT_EQ(f.IsEmpty(), 1);

  // A missing stream leaves the wrapper closed.
  EXPECT_EQ(f.Open(&st, "missing", 1), 0);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.Create(nullptr, "x"), 0);
}

TEST(StreamWrappers, ClosedWrapperDoesNothing) {
  CStreamMemory m;
  EXPECT_EQ(m.SetPos(3), 0);
  EXPECT_EQ(m.GetPos(), 0u);
  EXPECT_EQ(m.Empty(), 0);
  EXPECT_EQ(m.IsEmpty(), 0);
  EXPECT_EQ(m.GetSize(), 0u);
  EXPECT_EQ(m.SeekToBegin(), 0);
  EXPECT_EQ(m.SeekToEnd(), 0);
  ASSERT_EQ(m.Create(), 1);
  EXPECT_EQ(m.IsEmpty(), 1);
  m.GetFile()->Write("xyz", 3);
  ASSERT_EQ(m.Create(), 1);  // a fresh, empty stream again
  EXPECT_EQ(m.GetSize(), 0u);
}

}  // namespace
}  // namespace kovard
