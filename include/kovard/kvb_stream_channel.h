#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/kvb_stream_base.h"

namespace kovard {

// Channel records: a channel table in the storage "Channel".
class CKVBStreamChannel : public CKVBStreamBase {
 public:
  CKVBStreamChannel(CKVBase* database, const char* name, eKVBStreamModeType mode);
  int Store() override;
  int CreateStream() override;
  int OpenStream() override;
};

}  // namespace kovard
