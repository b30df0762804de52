// Channel records: the fields, their encoding, the channel numbering and the
// channel-init block with the channel descriptions stored in it.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "kovard/chanvia.h"
#include "kovard/entry.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/memfile.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "platform/storage/format.h"
#include "streams/record_fields.h"

namespace kovard {
namespace {

constexpr uint32_t kStoreError = KVBTableError(kKVBKindChannel, kKVBStepStore);
constexpr uint32_t kLoadError = KVBTableError(kKVBKindChannel, kKVBStepLoad);
constexpr uint32_t kMemFileGrow = 1024;

// A description read from size bytes of block; null when they do not hold one.
std::unique_ptr<CQXChannel> ReadDescription(const unsigned char* block, uint32_t size) {
  if (!block || size == 0) return nullptr;
  CMemFile file(kMemFileGrow);
  if (!file.Write(block, size)) return nullptr;
  // Reading has to start at the first byte of the block, not behind the bytes just written.
  file.SeekToBegin();
  auto description = std::make_unique<CQXChannel>();
  if (!description->ReadChannelInit(file)) return nullptr;
  return description;
}

}  // namespace

// Name, Unit, Info, DataTypeName, DataType and TableName from the first version on;
// ID and Flags from version 3 (older records: channel 1, no flags); the channel-init
// block from version 4 (older records: none).
template <>
struct KvbRecordLayout<CKVBStreamChannel> {
  using R = CKVBStreamChannel;
  // The block: its size (int32), then as many raw bytes.
  static void WriteBlock(RecordWriter& w, const R& r) {
    // A record without a block gets the size 0 and no bytes, which ReadBlock turns back into a
    // null block. A block of 4 bytes takes 8 in the table.
    const uint32_t size = r.BlockSize();
    w.UInt32(size);
    if (size) w.Bytes(r.m_pChannelInit, size);
  }
  // The size must fit in what the table still holds before anything is allocated;
  // the block the record had stays until the new one is read whole.
  static bool ReadBlock(RecordReader& rd, R& r) {
    int32_t size = 0;
    // Negative sizes are ruled out before the cast, which would turn -1 into a huge number. A size
    // of 500 with 40 bytes left is refused.
    if (!rd.Int32(size) || size < 0 || static_cast<uint64_t>(size) > rd.Remaining()) return false;
    unsigned char* block = nullptr;
    if (size > 0) {
      // Too little memory makes this a failed read instead of an exception, and the record keeps
      // its old block.
      block = new (std::nothrow) unsigned char[static_cast<size_t>(size)];
      if (!block || !rd.Bytes(block, static_cast<size_t>(size))) {
        delete[] block;
        return false;
      }
    }
    // From here on the record owns the new block, and FreeChannelInit releases it later.
    r.FreeChannelInit();
    r.m_pChannelInit = block;
    r.m_lChannelInitSize = size;
    return true;
  }
  static constexpr KvbRecordField<R> kFields[] = {
      Field<R>(&R::m_strName),
      Field<R>(&R::m_strUnit),
      Field<R>(&R::m_strInfo),
      Field<R>(&R::m_strDataTypeName),
      Field<R>(&R::m_lDataType),
      Field<R>(&R::m_strTableName),
      IdField<R>(),
      Field<R>(&R::m_lFlags, 3, [](R& r) { r.m_lFlags = 0; }),
      CustomField<R>(WriteBlock, ReadBlock, 4, KvbRecordField<R>::kCurrent,
                     [](R& r) { r.FreeChannelInit(); }),
  };
};

CKVBStreamChannel::CKVBStreamChannel(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {}

CKVBStreamChannel::~CKVBStreamChannel() { FreeChannelInit(); }

const char* CKVBStreamChannel::DataTypeNameOf(int32_t dataType) try {
  KOVARD_EDGE;
  // Type 0 has no entry because Set names it itself; Set refuses any other code that gets null
  // here, such as 3.
  switch (dataType) {
    case 1: return "real";
    case 2: return "cplx";
    case 4: return "array";
    case 5: return "enum";
    case 6: return "integ";
    case 7: return "char";
    case 8: return "record";
    default: return nullptr;
  }
}
KOVARD_OUT_OF_MEMORY(nullptr)

void CKVBStreamChannel::FreeChannelInit() {
  delete[] m_pChannelInit;
  // Pointer and size are reset together, so that a second call or BlockSize does not meet a freed
  // block.
  m_pChannelInit = nullptr;
  m_lChannelInitSize = 0;
}

uint32_t CKVBStreamChannel::BlockSize() const {
  // Gives 0 unless there are both a block and a positive size, so callers need no test of their
  // own before using the bytes.
  return m_pChannelInit && m_lChannelInitSize > 0 ? static_cast<uint32_t>(m_lChannelInitSize) : 0;
}

// Gives the ID of the last record with a nonzero one, which is not necessarily the highest. An
// empty table, or one that cannot be opened, gives 0, and numbering then starts at 1.
int32_t CKVBStreamChannel::LastStoredID() const {
  if (!m_pDatabase) return 0;
  // Looking does not count as failing: whatever the search sets is taken back.
  const uint32_t lastError = GetLastKVBError();
  int32_t last = 0;
  if (m_pDatabase->IsLocked()) {
    // The write lock holds the file open for this database, where a second object
    // could not open it: the table is read where it is.
    CKVBStreamChannel table(m_pDatabase, m_strStreamName.c_str(), KVB_STREAM_READ);
    if (table.OpenStream() && table.SeekToBegin()) {
      // iLoad is called directly because Load goes by the database's mode and returns nothing in
      // plain write mode. That also leaves out Load's skipping of records with ID 0, so the loop
      // does it itself.
      while (table.iLoad(table.m_pStreamFile)) {
        if (table.m_lID != 0) last = table.m_lID;
      }
    }
  } else if (!m_pDatabase->GetKVBName().empty()) {
    // A read-only object: given back (deleted) however the search ends.
    const std::unique_ptr<CKVBase> reader(OpenVorandelDataBaseROIn(
        m_pDatabase->GetKVBName().c_str(), &m_pDatabase->GetEnvironment()));
    if (reader) {
      if (CKVBStreamChannel* table = reader->OpenStreamChannel(m_strStreamName.c_str(), 0)) {
        while (table->Load()) last = table->GetID();
      }
    }
  }
  SetLastKVBError(lastError);
  return last;
}

int CKVBStreamChannel::Set(const char* name, const char* unit, const char* info,
                           const char* dataTypeName, int32_t dataType) try {
  KOVARD_EDGE;
  // An ID of 0 means that this object has no number to go on from, so the table is searched. With
  // 7 stored last, this record becomes 8; the next Set makes it 9 without another search.
  // ReInitValues sets the ID back to 0 and so brings on a new search.
  if (m_lID == 0) {
    const int32_t last = LastStoredID();
    if (last > m_lID) m_lID = last;
  }
  // The number stays at INT32_MAX, because going past it would be signed overflow, which is
  // undefined.
  if (m_lID < INT32_MAX) ++m_lID;
  m_lFlags = 0;
  const char* typeName = DataTypeNameOf(dataType);
  // Only type 0 takes the caller's type name, or "free" when there is none. For the codes with a
  // built-in name, dataTypeName is ignored.
  if (dataType == 0) {
    typeName = dataTypeName && *dataTypeName ? dataTypeName : "free";
  } else if (!typeName) {
    return 0;
  }
  m_strDataTypeName = typeName;
  char id[16];
  // The largest number has 10 digits, so it fits in the 16 characters with its terminator. Stream
  // "CH" and ID 8 give the table name "CH_8".
  std::snprintf(id, sizeof id, "%u", static_cast<uint32_t>(m_lID));
  m_strTableName = m_strStreamName + "_" + id;
  m_lDataType = dataType;
  m_strName = name ? name : "";
  m_strUnit = unit ? unit : "";
  m_strInfo = info ? info : "";
  // The block of the record before must not be stored with this one. The overloads that bring a
  // block attach it only after this method has returned.
  FreeChannelInit();
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::Set(const char* name, const char* unit, const char* info,
                           int32_t dataType) try {
  KOVARD_EDGE;
  return Set(name, unit, info, "", dataType);
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::Set(const char* name, const char* unit, const char* info,
                           const char* dataTypeName, int32_t dataType, int32_t value) try {
  KOVARD_EDGE;
  if (!Set(name, unit, info, dataTypeName, dataType)) return 0;
  auto* block = new (std::nothrow) unsigned char[4];
  if (!block) return 0;
  // CalcChannelValSize reads these four bytes back with Get32 as the value size of a type 0
  // channel: 24 stored here gives 24 there.
  storage::Put32(block, static_cast<uint32_t>(value));
  m_pChannelInit = block;
  m_lChannelInitSize = 4;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::Set(const char* name, const char* unit, const char* info,
                           const char* dataTypeName, int32_t dataType, int32_t size,
                           unsigned char* block) try {
  KOVARD_EDGE;
  // The block belongs to this method from the call on, whatever the result: it is freed on failure
  // and otherwise kept by the record. It must come from new[], and the caller must not use it to
  // free or store it elsewhere afterwards.
  if (!Set(name, unit, info, dataTypeName, dataType)) {
    delete[] block;
    return 0;
  }
  if (!block || size <= 0) {
    delete[] block;  // a block without bytes is no block
    return 1;
  }
  m_pChannelInit = block;
  m_lChannelInitSize = size;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::Set(const char* name, const char* unit, const char* info, int32_t dataType,
                           int32_t size, unsigned char* block) try {
  KOVARD_EDGE;
  return Set(name, unit, info, "", dataType, size, block);
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::Set(const char* name, const char* unit, const char* info,
                           const char* dataTypeName, int32_t dataType,
                           CQXChannel* description) try {
  KOVARD_EDGE;
  // The plain fields are set before the description is looked at, so a later failure leaves them
  // filled in but without a block.
  if (!Set(name, unit, info, dataTypeName, dataType)) return 0;
  if (!description) return 0;
  CMemFile file(kMemFileGrow);
  if (!description->WriteChannelInit(file)) return 0;
  const uint64_t length = file.GetLength();
  // The size is kept as an int32, so a longer block cannot be recorded. No bytes at all is a
  // failure here, while the overload for a raw block accepts that as a record without one.
  if (length == 0 || length > static_cast<uint64_t>(INT32_MAX)) return 0;
  auto* block = new (std::nothrow) unsigned char[length];
  if (!block) return 0;
  file.SeekToBegin();
  // A short read frees the block before it is attached, so the record does not get one that is
  // only partly filled.
  if (file.Read(block, static_cast<uint32_t>(length)) != length) {
    delete[] block;
    return 0;
  }
  m_pChannelInit = block;
  m_lChannelInitSize = static_cast<int32_t>(length);
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::Set(const char* name, const char* unit, const char* info, int32_t dataType,
                           CQXChannel* description) try {
  KOVARD_EDGE;
  return Set(name, unit, info, "", dataType, description);
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::Store(const char* name, const char* unit, const char* info,
                             int32_t dataType) try {
  KOVARD_EDGE;
  // A type that Set refuses must not reach the buffer, where the record would carry stale fields.
  if (!Set(name, unit, info, "", dataType)) return 0;
  return Store();
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::Encode(CStreamBase* target) {
  return EncodeRecord(*this, target, kStoreError);
}

uint32_t CKVBStreamChannel::StoreErrorCode() const { return kStoreError; }

int CKVBStreamChannel::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  // The version tells the decoding which fields to expect: a version 3 table has ID and flags but
  // no block.
  return AtRecord(stream) ? DecodeRecord(*this, stream, DbGetVersion(), kLoadError) : 0;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(DbStorage(StorageKind::Channel));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(DbStorage(StorageKind::Channel));
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamChannel::ReInitValues() try {
  KOVARD_EDGE;
  // The block is not touched here; it stays until the next Set, a newly read block or the
  // destructor frees it.
  m_lID = 0;
  m_strName.clear();
  m_strUnit.clear();
  m_strInfo.clear();
  m_strDataTypeName.clear();
  m_strTableName.clear();
  m_lDataType = 0;
  m_lFlags = 0;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

CQXChannel* CKVBStreamChannel::GetQXChannelInit() const try {
  KOVARD_EDGE;
  // The caller owns the returned object and has to delete it. Null means that there is no block or
  // that it does not hold a readable description.
  return ReadDescription(m_pChannelInit, BlockSize()).release();
}
KOVARD_OUT_OF_MEMORY(nullptr)

int32_t CKVBStreamChannel::CalcChannelValSize() const try {
  KOVARD_EDGE;
  const uint32_t size = BlockSize();
  // What the block means depends on the type. For type 0 its first four bytes are the size itself;
  // for 4 and 8 it holds a description that has to be read to learn the size. The remaining types
  // give 0 whatever the block holds.
  switch (m_lDataType) {
    case 0: return size >= 4 ? static_cast<int32_t>(storage::Get32(m_pChannelInit)) : 0;
    case 4:
    case 8: {
      const std::unique_ptr<CQXChannel> description = ReadDescription(m_pChannelInit, size);
      // A missing or unreadable description and a negative size both end up as 0.
      const int32_t dataSize = description ? description->GetDataSize() : 0;
      return dataSize > 0 ? dataSize : 0;
    }
    default: return 0;
  }
}
KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard
