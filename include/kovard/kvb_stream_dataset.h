#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/kvb_stream_base.h"

namespace kovard {

// One sample table in the storage "DataSet": fixed-size entries of a value and the
// step index. Numeric samples wait in typed pending lists (already packed as they
// are stored) and reach the file in one write per flush; structured values go to
// the memory buffer. The current entry, Store and Load are still to come: Store
// appends nothing yet.
class CKVBStreamDataSet : public CKVBStreamBase {
 public:
  // Entry sizes of the numeric types.
  static constexpr uint32_t kRealEntrySize = 12;
  static constexpr uint32_t kCplxEntrySize = 20;
  static constexpr uint32_t kIntegEntrySize = 8;
  static constexpr uint32_t kCharEntrySize = 5;
  // Pending real entries beyond this many bytes make the next Store flush the
  // whole database first.
  static constexpr uint64_t kMaxPendingRealBytes = 102400;

  CKVBStreamDataSet(CKVBase* database, const char* name, eKVBStreamModeType mode,
                    int32_t dataType, int32_t channelValSize);

  int Store() override;
  int32_t Flush() override;
  int CreateStream() override;
  int OpenStream() override;
  void EmptyWriteBufferTemporary() override;

  int32_t GetDataType() const { return m_lDataType; }
  void SetDataType(int32_t type) { m_lDataType = type; }
  int32_t GetChannelValSize() const { return m_lChannelValSize; }
  void SetChannelValSize(int32_t size) { m_lChannelValSize = size; }

  // Bytes of one entry in the table for DataType and ChannelValSize (0: no entries).
  int32_t GetSizeOfEntry() const;
  // Byte length of the memory buffer; 0 without one.
  uint64_t GetBufSize() const { return m_pMemStream ? m_pMemStream->GetSize() : 0; }

  // Byte size and count of the pending real-valued samples (what the database's
  // buffer check adds up).
  uint64_t GetPendingRealSize() const { return m_pendingReal.size(); }
  uint64_t GetPendingRealCount() const { return m_pendingReal.size() / kRealEntrySize; }
  // Any samples waiting in the pending lists.
  bool HasPendingSamples() const {
    return !m_pendingReal.empty() || !m_pendingCplx.empty() || !m_pendingInteg.empty() ||
           !m_pendingChar.empty();
  }

 protected:
  // The pending list of the data set's type; null for the types without one.
  std::vector<unsigned char>* PendingList();
  // Entry size of the pending list of the data set's type (0: no list).
  uint32_t PendingEntrySize() const;

  int32_t m_lChannelValSize;
  int32_t m_lDataType;
  uint64_t m_nReadPos = 0;
  uint64_t m_nTableLength = 0;
  std::vector<unsigned char> m_pendingReal;
  std::vector<unsigned char> m_pendingCplx;
  std::vector<unsigned char> m_pendingInteg;
  std::vector<unsigned char> m_pendingChar;
};

}  // namespace kovard
