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
const CQXChannel* Element(AutoKvbWalk& walk, const ChannelEntry& channel, const CUIntArray& path) {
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
  return AutoKvbWalk::AtChannel<int32_t>(
      *this, handle, task, analysis, channel, -1,
      [&](AutoKvbWalk& walk, const ChannelWalk& found) -> int32_t {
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
  return AutoKvbWalk::InTask<int32_t>(
      *this, handle, task, -1, [] { return -1; },
      [&](AutoKvbWalk& walk, const TaskEntry& entry) -> int32_t {
        // Experiment parameter values are real numbers, whatever the parameter.
        TableReader<CKVBStreamExpData> params(walk.FirstRunParameters(entry));
        if (!params.IsOpen()) return -1;
        ClearError();
        return 1;
      });
}

int32_t CAutoKVBAccess::GetChannelTypeExp(int32_t handle, const std::string& task,
                                          const std::string& name) {
  return AutoKvbWalk::InTask<int32_t>(
      *this, handle, task, -1, [] { return -1; },
      [&](AutoKvbWalk& walk, const TaskEntry& entry) -> int32_t {
        TableReader<CKVBStreamExpData> params(walk.FirstRunParameters(entry));
        if (!params.IsOpen()) return -1;
        ClearError();
        while (params.Next()) {
          if (params->GetName() == name) return params->GetType();
        }
        return -1;
      });
}

namespace {

// The description element an index path addresses in a composite channel; null
// after setting the text ("Unsupported data format!" for a channel that is no
// array or record).
const CQXChannel* CompositeElement(AutoKvbWalk& walk, const ChannelEntry& channel,
                                   const VARIANT& index) {
  if (!IsComposite(channel.dataType)) {
    walk.SetError(kMsgUnsupportedFormat);
    return nullptr;
  }
  CUIntArray path;
  if (!walk.IndexPath(index, &path)) return nullptr;
  return Element(walk, channel, path);
}

}  // namespace

int32_t CAutoKVBAccess::GetChannelDim(int32_t handle, const std::string& task,
                                      const std::string& channel, const VARIANT& analysis,
                                      const VARIANT& index) {
  return AutoKvbWalk::AtChannel<int32_t>(
      *this, handle, task, analysis, channel, -1,
      [&](AutoKvbWalk& walk, const ChannelWalk& found) -> int32_t {
        const CQXChannel* element = CompositeElement(walk, found.channel, index);
        if (!element) return -1;
        ClearError();
        return element->GetChannelCount();
      });
}

namespace {

// The dimensions of the channel's description (none for a channel without one);
// empty after setting "Error while reading KVB!" when the record names a description
// that cannot be read back.
VARIANT DimensionsOf(AutoKvbWalk& walk, const ChannelEntry& channel) {
  std::vector<VARIANT> dims;
  if (channel.description) {
    CUIntArray list;
    channel.description->GetArrayDims(list);
    for (uint32_t d : list) dims.emplace_back(static_cast<int32_t>(d));
  } else if (IsComposite(channel.dataType) || channel.dataType == kChannelEnum) {
    walk.SetError(kMsgReadError);
    return VARIANT();
  }
  return ArrayOf(dims);
}

}  // namespace

VARIANT CAutoKVBAccess::GetArrayDim(int32_t handle, const std::string& task,
                                    const std::string& channel, const VARIANT& analysis) {
  return AutoKvbWalk::AtChannel<VARIANT>(*this, handle, task, analysis, channel, VARIANT(),
                                         [](AutoKvbWalk& walk, const ChannelWalk& found) {
                                           return DimensionsOf(walk, found.channel);
                                         });
}

std::string CAutoKVBAccess::GetChannelName(int32_t handle, const std::string& task,
                                           const std::string& channel, const VARIANT& index,
                                           const VARIANT& analysis) {
  return AutoKvbWalk::AtChannel<std::string>(
      *this, handle, task, analysis, channel, std::string(),
      [&](AutoKvbWalk& walk, const ChannelWalk& found) -> std::string {
        const CQXChannel* element = CompositeElement(walk, found.channel, index);
        if (!element) return {};
        ClearError();
        return element->GetName();
      });
}

std::string CAutoKVBAccess::GetEnumString(int32_t handle, const std::string& task,
                                          const std::string& channel, int32_t value,
                                          const VARIANT& analysis, const VARIANT& index) {
  return AutoKvbWalk::AtChannel<std::string>(
      *this, handle, task, analysis, channel, std::string(),
      [&](AutoKvbWalk& walk, const ChannelWalk& found) -> std::string {
        const CQXChannel* element = nullptr;
        if (found.channel.dataType == kChannelEnum) {
          element = found.channel.description.get();
          if (!element) {
            SetError(kMsgReadError);
            return {};
          }
        } else {
          element = CompositeElement(walk, found.channel, index);
          if (!element) return {};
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
