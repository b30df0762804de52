#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kovard/export.h"
#include "kovard/kvb_stream_base.h"
#include "kovard/kvb_types.h"

KOVARD_API_BEGIN
namespace kovard {

class CQXChannel;

// Channel records: a channel table in the storage "Channel". A record describes one
// recorded quantity and names its sample table ("<table>_<ID>").
//
// Record layout: Name, Unit, Info, DataTypeName (strings), DataType (int32),
// TableName (string), ID and Flags (int32, files of version 3 on), ChannelInitSize
// (int32, version 4) and that many raw bytes of the channel-init block.
//
// Data types: 0 named by the caller ("free" when unnamed; the block holds the int32
// size of one value), 1 "real", 2 "cplx", 4 "array", 5 "enum", 6 "integ", 7 "char",
// 8 "record" (4, 5 and 8 carry a channel description as their block). 3 and codes
// above 8 are not accepted.
class KOVARD_API CKVBStreamChannel : public CKVBStreamBase {
 public:
  CKVBStreamChannel(CKVBase* database, const char* name, eKVBStreamModeType mode);
  ~CKVBStreamChannel() override;

  // The DataTypeName of a data type code; null for the codes that are not accepted
  // and for 0 (whose name the caller gives).
  static const char* DataTypeNameOf(int32_t dataType);

  // The basic setter: numbers the channel, sets the fields and drops the block.
  // 0 for a data type that is not accepted (the ID is counted all the same).
  int Set(const char* name, const char* unit, const char* info, const char* dataTypeName,
          int32_t dataType);
  int Set(const char* name, const char* unit, const char* info, int32_t dataType);
  // ... and a 4-byte block holding value (the size of one sample value of type 0).
  int Set(const char* name, const char* unit, const char* info, const char* dataTypeName,
          int32_t dataType, int32_t value);
  // ... and the caller's block of size bytes, allocated with new[]; the stream
  // object owns it from now on (also when the setter fails).
  int Set(const char* name, const char* unit, const char* info, const char* dataTypeName,
          int32_t dataType, int32_t size, unsigned char* block);
  int Set(const char* name, const char* unit, const char* info, int32_t dataType, int32_t size,
          unsigned char* block);
  // ... and the serialized description as the block; 1 only when both succeed.
  int Set(const char* name, const char* unit, const char* info, const char* dataTypeName,
          int32_t dataType, CQXChannel* description);
  int Set(const char* name, const char* unit, const char* info, int32_t dataType,
          CQXChannel* description);

  int Store(const char* name, const char* unit, const char* info, int32_t dataType);
  using CKVBStreamBase::Store;
  int iLoad(CStreamBase* stream) override;
  int CreateStream() override;
  int OpenStream() override;
  // Empties the fields (ID 0); the block is kept.
  int ReInitValues() override;

  std::string& GetName() { return m_strName; }
  std::string& GetUnit() { return m_strUnit; }
  std::string& GetInfo() { return m_strInfo; }
  std::string& GetDataTypeName() { return m_strDataTypeName; }
  std::string& GetTableName() { return m_strTableName; }
  int32_t& GetDataType() { return m_lDataType; }
  int32_t& GetFlags() { return m_lFlags; }
  int32_t& GetChannelInitSize() { return m_lChannelInitSize; }
  unsigned char*& GetChannelInit() { return m_pChannelInit; }

  // A new description read from the block (the caller deletes it); null without a
  // block or when the block does not hold a readable description.
  CQXChannel* GetQXChannelInit() const;
  // Bytes of one sample value of the block-carried types 0, 4 and 8; 0 otherwise.
  int32_t CalcChannelValSize() const;

 private:
  template <class>
  friend struct KvbRecordLayout;
  int Encode(CStreamBase* target) override;
  uint32_t StoreErrorCode() const override;
  // The ID of the last live channel in the stored table (0 when there is none).
  int32_t LastStoredID() const;
  void FreeChannelInit();
  // Bytes of the block that a record carries (0 without a block).
  uint32_t BlockSize() const;

  std::string m_strName;
  std::string m_strUnit;
  std::string m_strInfo;
  std::string m_strDataTypeName;
  int32_t m_lDataType = 0;
  std::string m_strTableName;
  int32_t m_lFlags = 0;
  int32_t m_lChannelInitSize = 0;
  unsigned char* m_pChannelInit = nullptr;
};

}  // namespace kovard
KOVARD_API_END
