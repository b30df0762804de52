// The record classes: one per table kind of a results database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/kvb_stream_base.h"

namespace kovard {

// The table "Version" in the root storage: format version and defragmentation
// counter (5 bytes; older writers wrote the 4-byte version alone).
class CKVBStreamVersion : public CKVBStreamBase {
 public:
  CKVBStreamVersion(CKVBase* database, const char* name, eKVBStreamModeType mode);

  int Set(int32_t version);
  int Set(int32_t version, unsigned int counter);
  int32_t GetVersion() const { return m_lVersion; }
  unsigned char GetDefragCnt() const { return m_ucDefragCnt; }

  int Store(int32_t version);
  int Store() override;
  int StoreDirect();
  int iLoad(CStreamBase* stream) override;
  int CreateStream() override;
  int OpenStream() override;
  int ReInitValues() override;

 private:
  int Encode(CStreamBase* target);

  int32_t m_lVersion = 4;
  unsigned char m_ucDefragCnt = 0;
};

// The record classes below hold their table's place in the file (storage, name,
// mode); their record fields and encodings are still to come, so Store writes
// nothing and fails, and iLoad decodes nothing.

// Experiment records: the table "Main" in the storage "Exp".
class CKVBStreamExp : public CKVBStreamBase {
 public:
  CKVBStreamExp(CKVBase* database, const char* name, eKVBStreamModeType mode);
  int Store() override;
  int CreateStream() override;
  int OpenStream() override;
};

// Run records: a run table in the storage "Run".
class CKVBStreamRun : public CKVBStreamBase {
 public:
  CKVBStreamRun(CKVBase* database, const char* name, eKVBStreamModeType mode);
  int Store() override;
  int CreateStream() override;
  int OpenStream() override;
};

// Analysis records: an analysis table in the storage "Analysis".
class CKVBStreamAnalysis : public CKVBStreamBase {
 public:
  CKVBStreamAnalysis(CKVBase* database, const char* name, eKVBStreamModeType mode);
  int Store() override;
  int CreateStream() override;
  int OpenStream() override;
};

// Channel records: a channel table in the storage "Channel".
class CKVBStreamChannel : public CKVBStreamBase {
 public:
  CKVBStreamChannel(CKVBase* database, const char* name, eKVBStreamModeType mode);
  int Store() override;
  int CreateStream() override;
  int OpenStream() override;
};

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
