/*
 * Looks up the built-in English texts by message number or dialog item. The results point to
 * constant data that the caller must not free, or are null when nothing matches. These texts are
 * also the reference for translations: changing the conversions of one here makes every
 * translation with the old conversions fall back to English.
 */
#include "module/string_table.h"

#include <iterator>

namespace kovard {
namespace {

struct OwnString {
  uint32_t id;
  const char* text;
};

// The order of entries is free, because the lookup compares ids one by one; of two entries with
// the same id, the first would win.
constexpr OwnString kOwnStrings[] = {
    {kMsgWriteProtected,
     "The file <%s> is write protected! The simulation results won't be stored!"},
    {kMsgCannotCalcFreeSpace, "Cannot calc freespace %s !"},
    {kMsgInsufficientSpace, "Insufficient free space on %s (%uK) possible !"},
    {kMsgNoXmaxNode, "Cannot find parameter Xmax ! The simulation end Tend is used instead."},
    {kMsgCannotCreateKVB, "Cannot create KVB !"},
    {kMsgCannotOpenDataSet, "Cannot open [DATASET_TABLE] in KVB !"},
    {kMsgDiskFullQuestion,
     "Insufficient free space on  %s to save simulation results! You can free\n"
     "some disk space now and continue the simulation by pressing <Yes>.\n"
     "Pressing <No> will stop the simulation. Do you want do continue?"},
    {kMsgReadError, "Error while reading KVB!"},
    {kMsgUnsupportedFormat, "Unsupported data format!"},
    {kMsgNoAccess, "No access to KVB!"},
    {kMsgCouldNotOpen, "Could not open KVB!"},
    {kMsgCouldNotClose, "Could not close KVB!"},
    {kMsgInvalidHandle, "Inavlid Handle to KVB!"},
    {kMsgNoMemory, "Insufficient memory!"},
    {kMsgNoTaskName, "Could not find Task Name!"},
    {kMsgNoRunNumber, "Could not find Run Number!"},
    {kMsgNoAnalysisType, "Could not find Analysis Type!"},
    {kMsgNoChannelName, "Could not find Channel Name!"},
    {kMsgNoEnumValue, "Could not find enum value!"},
    {kMsgFatalError, "Fatal error!"},
    {kMsgNoChannelData, "Could not find channel data!"},
};

// Indexed directly by eKVBProgressDialogItem, so the order must follow the enum values.
constexpr const char* kOwnProgressTexts[] = {
    "Saving database for model",  // kProgressTextSaving
    "in progress ...",            // kProgressTextInProgress
};

}  // namespace

const char* FindOwnString(uint32_t id) {
  for (const OwnString& s : kOwnStrings) {
    if (s.id == id) return s.text;
  }
  return nullptr;
}

const char* FindOwnDialogText(uint32_t dialog, uint32_t item) {
  // Checked before indexing: with two texts, item 2 already gives null.
  if (dialog != kDialogProgress || item >= std::size(kOwnProgressTexts)) return nullptr;
  return kOwnProgressTexts[item];
}

}  // namespace kovard
