// Channel description queries: data types, dimensions, element names, enumeration
// texts, and the types of experiment parameters.
#include <utility>

#include "automation/auto_kvb_frame.h"
#include "automation/auto_kvb_walk.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "module/string_table.h"

namespace kovard {

namespace {

constexpr int32_t kChannelArray = 4;
constexpr int32_t kChannelEnum = 5;
constexpr int32_t kChannelRecord = 8;

bool IsComposite(int32_t dataType) {
  return dataType == kChannelArray || dataType == kChannelRecord;
}

// The channel data type code of an element of a description; -1 for none.
int32_t ChannelTypeOfElement(EQXDataTypes type) {
  switch (type) {
    case eQXReal: return 1;
    case eQXComplex: return 2;
    case eQXInteger: return 6;
    case eQXEnum: return 5;
    case eQXChar: return 7;
    case eQXFree: return 0;
    case eQXArray: return 4;
    case eQXRecord: return 8;
    default: return -1;
  }
}

// The element path addresses in the channel's description; null after setting
// "Error while reading KVB!" when there is no description or no such element.
const CQXChannel* Element(CAutoKVBWalk& walk, const CChannelEntry& channel,
                          const CUIntArray& path) {
  const CQXChannel* element =
      channel.description ? std::as_const(*channel.description).GetChannelAt(path) : nullptr;
  if (!element) walk.SetError(kMsgReadError);
  return element;
}

// The text of the meaning of value that comes last in the list; null when none has it.
const std::string* MeaningOf(const CQXChannel& channel, int32_t value) {
  for (int32_t i = channel.GetEnumMeaningCount() - 1; i >= 0; --i) {
    const CQXEnumMeaning* meaning = channel.GetEnumMeaningAt(i);
    if (meaning && meaning->GetValue() == value) return &meaning->GetMeaningString();
  }
  return nullptr;
}

}  // namespace

int32_t CAutoKVBAccess::GetDataType(int32_t handle, const std::string& task,
                                    const std::string& channel, const VARIANT& analysis,
                                    const VARIANT& index) {
  return Frame<int32_t>(-1, kMsgFatalError, [&]() -> int32_t {
    CKVBase* db = Lookup(handle);
    if (!db) return -1;
    CAutoKVBWalk walk(*this, *db);
    CChannelWalk found;
    const eWalk outcome = walk.WalkToChannel(task, nullptr, analysis, channel, &found);
    walk.ReportMissing(outcome, false);
    if (outcome != eWalk::kFound) return -1;
    const int32_t dataType = found.channel.dataType;
    if (!IsComposite(dataType)) return dataType;
    CUIntArray path;
    if (!walk.IndexPath(index, &path)) {
      ClearError();
      return dataType;
    }
    const CQXChannel* element = Element(walk, found.channel, path);
    if (!element) return -1;
    ClearError();
    return ChannelTypeOfElement(element->GetDataType());
  });
}

int32_t CAutoKVBAccess::GetDataTypeExp(int32_t handle, const std::string& task,
                                       const std::string& /*name*/) {
  return Frame<int32_t>(-1, kMsgFatalError, [&]() -> int32_t {
    CKVBase* db = Lookup(handle);
    if (!db) return -1;
    CAutoKVBWalk walk(*this, *db);
    CTaskEntry entry;
    const eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return -1;
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return -1;
    }
    // Experiment parameter values are real numbers, whatever the parameter.
    const std::string table = CAutoKVBWalk::ExpDataTableName(entry, 1);
    CTableReader<CKVBStreamExpData> params(db->OpenStreamExpData(table.c_str(), 0));
    if (!params.IsOpen()) {
      SetError(kMsgReadError);
      return -1;
    }
    ClearError();
    return 1;
  });
}

int32_t CAutoKVBAccess::GetChannelTypeExp(int32_t handle, const std::string& task,
                                          const std::string& name) {
  return Frame<int32_t>(-1, kMsgFatalError, [&]() -> int32_t {
    CKVBase* db = Lookup(handle);
    if (!db) return -1;
    CAutoKVBWalk walk(*this, *db);
    CTaskEntry entry;
    const eStep step = walk.FindTask(task, &entry);
    if (step == eStep::kFailed) return -1;
    if (step == eStep::kMissing) {
      SetError(kMsgNoTaskName);
      return -1;
    }
    const std::string table = CAutoKVBWalk::ExpDataTableName(entry, 1);
    CTableReader<CKVBStreamExpData> params(db->OpenStreamExpData(table.c_str(), 0));
    if (!params.IsOpen()) {
      SetError(kMsgReadError);
      return -1;
    }
    ClearError();
    while (params.Next()) {
      if (params->GetName() == name) return params->GetType();
    }
    return -1;
  });
}

int32_t CAutoKVBAccess::GetChannelDim(int32_t handle, const std::string& task,
                                      const std::string& channel, const VARIANT& analysis,
                                      const VARIANT& index) {
  return Frame<int32_t>(-1, kMsgFatalError, [&]() -> int32_t {
    CKVBase* db = Lookup(handle);
    if (!db) return -1;
    CAutoKVBWalk walk(*this, *db);
    CChannelWalk found;
    const eWalk outcome = walk.WalkToChannel(task, nullptr, analysis, channel, &found);
    walk.ReportMissing(outcome, false);
    if (outcome != eWalk::kFound) return -1;
    if (!IsComposite(found.channel.dataType)) {
      SetError(kMsgUnsupportedFormat);
      return -1;
    }
    CUIntArray path;
    if (!walk.IndexPath(index, &path)) return -1;
    const CQXChannel* element = Element(walk, found.channel, path);
    if (!element) return -1;
    ClearError();
    return element->GetChannelCount();
  });
}

VARIANT CAutoKVBAccess::GetArrayDim(int32_t handle, const std::string& task,
                                    const std::string& channel, const VARIANT& analysis) {
  return Frame<VARIANT>(VARIANT(), kMsgFatalError, [&]() -> VARIANT {
    CKVBase* db = Lookup(handle);
    if (!db) return VARIANT();
    CAutoKVBWalk walk(*this, *db);
    CChannelWalk found;
    const eWalk outcome = walk.WalkToChannel(task, nullptr, analysis, channel, &found);
    walk.ReportMissing(outcome, false);
    if (outcome != eWalk::kFound) return VARIANT();
    std::vector<VARIANT> dims;
    const int32_t dataType = found.channel.dataType;
    const bool described =
        IsComposite(dataType) || dataType == kChannelEnum;
    if (found.channel.description) {
      CUIntArray list;
      found.channel.description->GetArrayDims(list);
      for (uint32_t d : list) dims.emplace_back(static_cast<int32_t>(d));
    } else if (described) {
      // The record names a description that cannot be read back.
      SetError(kMsgReadError);
      return VARIANT();
    }
    return ArrayOf(dims);
  });
}

std::string CAutoKVBAccess::GetChannelName(int32_t handle, const std::string& task,
                                           const std::string& channel, const VARIANT& index,
                                           const VARIANT& analysis) {
  return Frame<std::string>(std::string(), kMsgFatalError, [&]() -> std::string {
    CKVBase* db = Lookup(handle);
    if (!db) return {};
    CAutoKVBWalk walk(*this, *db);
    CChannelWalk found;
    const eWalk outcome = walk.WalkToChannel(task, nullptr, analysis, channel, &found);
    walk.ReportMissing(outcome, false);
    if (outcome != eWalk::kFound) return {};
    if (!IsComposite(found.channel.dataType)) {
      SetError(kMsgUnsupportedFormat);
      return {};
    }
    CUIntArray path;
    if (!walk.IndexPath(index, &path)) return {};
    const CQXChannel* element = Element(walk, found.channel, path);
    if (!element) return {};
    ClearError();
    return element->GetName();
  });
}

std::string CAutoKVBAccess::GetEnumString(int32_t handle, const std::string& task,
                                          const std::string& channel, int32_t value,
                                          const VARIANT& analysis, const VARIANT& index) {
  return Frame<std::string>(std::string(), kMsgFatalError, [&]() -> std::string {
    CKVBase* db = Lookup(handle);
    if (!db) return {};
    CAutoKVBWalk walk(*this, *db);
    CChannelWalk found;
    const eWalk outcome = walk.WalkToChannel(task, nullptr, analysis, channel, &found);
    walk.ReportMissing(outcome, false);
    if (outcome != eWalk::kFound) return {};
    const CQXChannel* element = nullptr;
    if (found.channel.dataType == kChannelEnum) {
      element = found.channel.description.get();
      if (!element) {
        SetError(kMsgReadError);
        return {};
      }
    } else if (IsComposite(found.channel.dataType)) {
      CUIntArray path;
      if (!walk.IndexPath(index, &path)) return {};
      element = Element(walk, found.channel, path);
      if (!element) return {};
    } else {
      SetError(kMsgUnsupportedFormat);
      return {};
    }
    const std::string* text = MeaningOf(*element, value);
    if (!text) {
      SetError(kMsgNoEnumValue);
      return {};
    }
    ClearError();
    return *text;
  });
}

}  // namespace kovard
