// The library's own resources: the numbered message texts and the texts of the
// progress dialog, in English. A language resource module may replace them
// (module/resources.h).
#pragma once

#include <cstdint>

namespace kovard {

// Numbered message texts.
enum eKVBStringId : uint32_t {
  kMsgWriteProtected = 1305,       // %s = database path
  kMsgCannotCalcFreeSpace = 1310,  // %s = name
  kMsgInsufficientSpace = 1312,    // %s = name, %u = available KiB
  kMsgNoXmaxNode = 1539,
  kMsgCannotCreateKVB = 1815,
  kMsgCannotOpenDataSet = 1825,
  kMsgDiskFullQuestion = 1826,  // %s = drive of the database file
  kMsgReadError = 1830,
  kMsgUnsupportedFormat = 1831,
  kMsgNoAccess = 1832,
  kMsgCouldNotOpen = 1833,
  kMsgCouldNotClose = 1834,
  kMsgInvalidHandle = 1835,
  kMsgNoMemory = 1836,
  kMsgNoTaskName = 1837,
  kMsgNoRunNumber = 1838,
  kMsgNoAnalysisType = 1839,
  kMsgNoChannelName = 1840,
  kMsgNoEnumValue = 1841,
  kMsgFatalError = 1842,
  kMsgNoChannelData = 1843,
};

// The progress dialog and its texts.
inline constexpr uint32_t kDialogProgress = 101;
enum eKVBProgressDialogItem : uint32_t {
  kProgressTextSaving = 0,      // the line above the database path
  kProgressTextInProgress = 1,  // the line below it
};
// Control ids of the progress dialog.
inline constexpr int32_t kIdcProgressPath = 1006;
inline constexpr int32_t kIdcProgressBar = 1000;

// The own text of message id, or null when there is none.
const char* FindOwnString(uint32_t id);
// The own text of a dialog item, or null.
const char* FindOwnDialogText(uint32_t dialog, uint32_t item);

}  // namespace kovard
