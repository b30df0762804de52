#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/kvb_stream_base.h"

namespace kovard {

// Experiment records: the table "Main" in the storage "Exp".
class CKVBStreamExp : public CKVBStreamBase {
 public:
  CKVBStreamExp(CKVBase* database, const char* name, eKVBStreamModeType mode);
  int Store() override;
  int CreateStream() override;
  int OpenStream() override;
};

}  // namespace kovard
