#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/kvb_stream_base.h"

namespace kovard {

// Experiment parameter records: a table in the storage "ExpData".
class CKVBStreamExpData : public CKVBStreamBase {
 public:
  CKVBStreamExpData(CKVBase* database, const char* name, eKVBStreamModeType mode);
  int Store() override;
  int CreateStream() override;
  int OpenStream() override;
};

// Task data records: a table in the storage "TaskData".
class CKVBStreamTaskData : public CKVBStreamBase {
 public:
  CKVBStreamTaskData(CKVBase* database, const char* name, eKVBStreamModeType mode);
  int Store() override;
  int CreateStream() override;
  int OpenStream() override;
};

}  // namespace kovard
