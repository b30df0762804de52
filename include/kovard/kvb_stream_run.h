#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/kvb_stream_base.h"

namespace kovard {

// Run records: a run table in the storage "Run".
class CKVBStreamRun : public CKVBStreamBase {
 public:
  CKVBStreamRun(CKVBase* database, const char* name, eKVBStreamModeType mode);
  int Store() override;
  int CreateStream() override;
  int OpenStream() override;
};

}  // namespace kovard
