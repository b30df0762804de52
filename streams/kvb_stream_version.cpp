// The version record: version (int32) and defragmentation counter (byte).
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "module/last_error.h"
#include "platform/out_of_memory.h"
#include "streams/record_codec.h"

namespace kovard {
namespace {

constexpr int32_t kCurrentVersion = 4;

}  // namespace

CKVBStreamVersion::CKVBStreamVersion(CKVBase* database, const char* name,
                                     eKVBStreamModeType mode)
    : CKVBStreamBase(database, name, mode) {
  m_lID = 1;
}

int CKVBStreamVersion::Set(int32_t version) try {
  KOVARD_EDGE;
  m_lVersion = version;
  return 1;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::Set(int32_t version, unsigned int counter) try {
  KOVARD_EDGE;
  m_lVersion = version;
  m_ucDefragCnt = static_cast<unsigned char>(counter & 0xFFu);
  return 1;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::Store(int32_t version) try {
  KOVARD_EDGE;
  Set(version);
  return Store();
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::Encode(CStreamBase* target) {
  CRecordWriter w(target->GetFile());
  w.Int32(m_lVersion);
  w.Byte(m_ucDefragCnt);
  if (FAILED(w.Finish())) {
    SetLastKVBError(kKVBErrVersionStore);
    return 0;
  }
  return 1;
}

int CKVBStreamVersion::Store() try {
  KOVARD_EDGE;
  CStreamBase* target = StoreTarget(kKVBErrVersionStore);
  return target ? Encode(target) : 0;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::StoreDirect() try {
  KOVARD_EDGE;
  CStreamBase* target = StoreDirectTarget();
  return target ? Encode(target) : 0;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::iLoad(CStreamBase* stream) try {
  KOVARD_EDGE;
  if (!AtRecord(stream)) return 0;
  CRecordReader r(stream->GetFile());
  int32_t version = 0;
  if (!r.Int32(version)) {
    SetLastKVBError(kKVBErrVersionLoad);
    return 0;
  }
  m_lVersion = version;
  uint8_t counter = 0;
  if (r.Byte(counter)) m_ucDefragCnt = counter;  // older writers stopped after the version
  return 1;
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::CreateStream() try {
  KOVARD_EDGE;
  return CreateStreamFile(GetRootStorage());
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::OpenStream() try {
  KOVARD_EDGE;
  return OpenStreamFile(GetRootStorage());
} KOVARD_OUT_OF_MEMORY(0)

int CKVBStreamVersion::ReInitValues() try {
  KOVARD_EDGE;
  m_lID = 0;
  m_lVersion = kCurrentVersion;
  return 1;
} KOVARD_OUT_OF_MEMORY(0)

}  // namespace kovard
