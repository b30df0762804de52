// The version record: version (int32) and defragmentation counter (byte).
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "streams/record_fields.h"

namespace kovard {
namespace {

constexpr int32_t kCurrentVersion = 4;

}  // namespace

// The version, then the defragmentation counter, which older writers left off. The
// record is the same in every version (it says which one the file is in).
template <>
struct KvbRecordLayout<CKVBStreamVersion> {
  using R = CKVBStreamVersion;
  static constexpr KvbRecordField<R> kFields[] = {
      Field<R>(&R::m_lVersion),
      TrailingByteField<R>(&R::m_ucDefragCnt),
  };
};

CKVBStreamVersion::CKVBStreamVersion(CKVBase* database, const char* name, eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {
  m_lID = 1;
}

int CKVBStreamVersion::Set(int32_t version) try {
  KOVARD_EDGE;
  m_lVersion = version;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::Set(int32_t version, unsigned int counter) try {
  KOVARD_EDGE;
  m_lVersion = version;
  m_ucDefragCnt = static_cast<unsigned char>(counter & 0xFFu);
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::Store(int32_t version) try {
  KOVARD_EDGE;
  Set(version);
  return Store();
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::Encode(CStreamBase* target) {
  return EncodeRecord(*this, target, kKVBErrVersionStore);
}

uint32_t CKVBStreamVersion::StoreErrorCode() const { return kKVBErrVersionStore; }

int CKVBStreamVersion::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  if (!AtRecord(stream)) return 0;
  // A version record that cannot be read keeps the values it had; the caller tells
  // it by the failed load.
  using Layout = KvbRecordLayout<CKVBStreamVersion>;
  RecordReader r(stream->GetFile());
  if (DecodeFields(r, *this, KvbRecordField<CKVBStreamVersion>::kCurrent, Layout::kFields)) {
    return 1;
  }
  SetLastKVBError(kKVBErrVersionLoad);
  return 0;
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(GetRootStorage());
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(GetRootStorage());
}
KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::ReInitValues() try {
  KOVARD_EDGE;
  m_lID = 0;
  m_lVersion = kCurrentVersion;
  return 1;
}
KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard
