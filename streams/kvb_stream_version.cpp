// The version record: version (int32) and defragmentation counter (byte).
#include "kovard/kvb_streams.h"
#include "kovard/error_codes.h"
#include "module/last_error.h"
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

// Leaves the defragmentation counter as it is; the overload with two arguments sets both.
int CKVBStreamVersion::Set(int32_t version) {
  m_lVersion = version;
  return 1;
}

int CKVBStreamVersion::Set(int32_t version, unsigned int counter) {
  m_lVersion = version;
  // The record has one byte for the counter, so it wraps: 255 stays 255, 256 becomes 0 and 300
  // becomes 44.
  m_ucDefragCnt = static_cast<unsigned char>(counter & 0xFFu);
  return 1;
}

int CKVBStreamVersion::Store(int32_t version) {
  Set(version);
  return Store();
}

// Writes five bytes, the version first, so that a reader can take the version without needing the
// counter.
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

int CKVBStreamVersion::Store() {
  CStreamBase* target = StoreTarget(kKVBErrVersionStore);
  return target ? Encode(target) : 0;
}

int CKVBStreamVersion::StoreDirect() {
  CStreamBase* target = StoreDirectTarget();
  return target ? Encode(target) : 0;
}

// Does not ask for the database version as the other loaders do; whether the counter exists shows
// only in whether its byte can be read.
int CKVBStreamVersion::iLoad(CStreamBase* stream) {
  if (!AtRecord(stream)) return 0;
  CRecordReader r(stream->GetFile());
  int32_t version = 0;
  // Read into a local, so a failed load leaves m_lVersion unchanged.
  if (!r.Int32(version)) {
    SetLastKVBError(kKVBErrVersionLoad);
    return 0;
  }
  m_lVersion = version;
  uint8_t counter = 0;
  // When the byte is absent, m_ucDefragCnt keeps its earlier value and the load still succeeds.
  if (r.Byte(counter)) m_ucDefragCnt = counter;  // older writers stopped after the version
  return 1;
}

// This table lies directly in the root storage, not in one chosen by a StorageKind.
int CKVBStreamVersion::CreateStream() { return CreateStreamFile(GetRootStorage()); }

int CKVBStreamVersion::OpenStream() { return OpenStreamFile(GetRootStorage()); }

int CKVBStreamVersion::ReInitValues() {
  m_lID = 0;
  m_lVersion = kCurrentVersion;
  return 1;
}

}  // namespace kovard
