#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/export.h"
#include "kovard/kvb_stream_base.h"

KOVARD_API_BEGIN
namespace kovard {

// The table "Version" in the root storage: format version and defragmentation
// counter (5 bytes; older writers wrote the 4-byte version alone).
class KOVARD_API CKVBStreamVersion : public CKVBStreamBase {
 public:
  CKVBStreamVersion(CKVBase* database, const char* name, eKVBStreamModeType mode);

  int Set(int32_t version);
  int Set(int32_t version, unsigned int counter);
  int32_t GetVersion() const { return m_lVersion; }
  unsigned char GetDefragCnt() const { return m_ucDefragCnt; }

  int Store(int32_t version);
  using CKVBStreamBase::Store;
  int iLoad(CStreamBase* stream) override;
  int CreateStream() override;
  int OpenStream() override;
  int ReInitValues() override;

 private:
  template <class>
  friend struct KvbRecordLayout;
  int Encode(CStreamBase* target) override;
  uint32_t StoreErrorCode() const override;

  int32_t m_lVersion = 4;
  unsigned char m_ucDefragCnt = 0;
};

}  // namespace kovard
KOVARD_API_END
