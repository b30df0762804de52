/*
 * Pins the built-in texts and the error numbering to literal values. The text tests look up ids in
 * the own tables and expect null for gaps. The error tests check how a code is put together from
 * kind and step, and then that IsKVBErrorCode accepts exactly the listed set.
 */
#include "module/string_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kovard/error_codes.h"

namespace kovard {
namespace {

// Texts are compared character by character, spacing and line breaks included, so an edit to the
// table must be repeated here.
TEST(StringTable, OwnTextsAreExact) {
  const struct {
    uint32_t id;
    const char* text;
  } cases[] = {
      {1305, "The file <%s> is write protected! The simulation results won't be stored!"},
      {1310, "Cannot calc freespace %s !"},
      {1312, "Insufficient free space on %s (%uK) possible !"},
      {1539, "Cannot find parameter Xmax ! The simulation end Tend is used instead."},
      {1815, "Cannot create KVB !"},
      {1825, "Cannot open [DATASET_TABLE] in KVB !"},
      {1826,
       "Insufficient free space on  %s to save simulation results! You can free\n"
       "some disk space now and continue the simulation by pressing <Yes>.\n"
       "Pressing <No> will stop the simulation. Do you want do continue?"},
      {1830, "Error while reading KVB!"},
      {1831, "Unsupported data format!"},
      {1832, "No access to KVB!"},
      {1833, "Could not open KVB!"},
      {1834, "Could not close KVB!"},
      {1835, "Inavlid Handle to KVB!"},
      {1836, "Insufficient memory!"},
      {1837, "Could not find Task Name!"},
      {1838, "Could not find Run Number!"},
      {1839, "Could not find Analysis Type!"},
      {1840, "Could not find Channel Name!"},
      {1841, "Could not find enum value!"},
      {1842, "Fatal error!"},
      {1843, "Could not find channel data!"},
  };
  for (const auto& c : cases) {
    const char* text = FindOwnString(c.id);
    ASSERT_NE(text, nullptr) << c.id;
    EXPECT_STREQ(text, c.text) << c.id;
  }
  // These ids lie outside the listed ones or right beside them: 1304 comes just before 1305, and
  // 1844 just after 1843.
  for (uint32_t missing : {0u, 1u, 1304u, 1538u, 1829u, 1844u}) {
    EXPECT_EQ(FindOwnString(missing), nullptr) << missing;
  }
}

TEST(StringTable, ProgressDialogTexts) {
  EXPECT_STREQ(FindOwnDialogText(kDialogProgress, kProgressTextSaving),
               "Saving database for model");
  EXPECT_STREQ(FindOwnDialogText(kDialogProgress, kProgressTextInProgress), "in progress ...");
  // Null is the answer both for an unknown text of a known dialog and for an unknown dialog.
  EXPECT_EQ(FindOwnDialogText(kDialogProgress, 2), nullptr);
  EXPECT_EQ(FindOwnDialogText(102, 0), nullptr);
}

TEST(ErrorCodes, TableCodesFollowTheScheme) {
  // A code is kind * 100 + step: kind 3 with step 6 gives 306, and kind 2 with the two-digit step
  // 11 gives 211.
  EXPECT_EQ(KVBTableError(kKVBKindRun, kKVBStepNoTable), 306u);
  EXPECT_EQ(KVBTableError(kKVBKindDataSet, kKVBStepReadBlock), 610u);
  EXPECT_EQ(KVBTableError(kKVBKindExpData, kKVBStepFlushOpen), 705u);
  EXPECT_EQ(KVBTableError(kKVBKindTaskData, kKVBStepFlushOpen), 805u);
  EXPECT_EQ(KVBTableError(kKVBKindExp, kKVBStepOpenFile), 211u);
}

TEST(ErrorCodes, ExactlyTheCodesThatOccur) {
  // 1 to 8; 100; 200 to 202, 204 to 209, 211 and the same steps for kinds 3 to 8,
  // with 610 for samples; the file opens; 1001; 1101 to 1103.
  std::set<uint32_t> expected = {100, 902, 903, 904,  905,  907,  908, 909,
                                 910, 912, 913, 1001, 1101, 1102, 1103};
  for (uint32_t c = 1; c <= 8; ++c) expected.insert(c);
  // Seven kinds with ten steps each give 70 codes. Steps 3 and 10 are left out, so 203 and 210 are
  // not codes, and 610 has to be added separately.
  for (uint32_t kind = 2; kind <= 8; ++kind) {
    for (uint32_t step : {0u, 1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 11u})
      expected.insert(kind * 100 + step);
  }
  expected.insert(610);
  // The scan runs well past 1103, the highest expected code, and compares in both directions, so a
  // surplus code fails just like a missing one.
  for (uint32_t code = 0; code <= 2000; ++code) {
    EXPECT_EQ(IsKVBErrorCode(code), expected.count(code) == 1) << code;
  }
}

}  // namespace
}  // namespace kovard
