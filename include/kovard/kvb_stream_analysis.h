#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/kvb_stream_base.h"

namespace kovard {

// Analysis records: an analysis table in the storage "Analysis".
class CKVBStreamAnalysis : public CKVBStreamBase {
 public:
  CKVBStreamAnalysis(CKVBase* database, const char* name, eKVBStreamModeType mode);
  int Store() override;
  int CreateStream() override;
  int OpenStream() override;
};

}  // namespace kovard
