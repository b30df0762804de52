// The fields of a record kind, stated once: their order, their encoding and the
// format versions whose records hold each one. Encoding writes the fields of the
// current version (a database is written in it); decoding reads the fields that the
// file's version has and gives each field the file lacks the value that records of
// older versions stand for.
//
// A record class states its fields as KvbRecordLayout<Class>::kFields (a friend of
// the class), in its own source file.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "kovard/kvb_stream_base.h"
#include "module/last_error.h"
#include "streams/record_codec.h"

namespace kovard {

template <class R>
struct KvbRecordField {
  // "Every version from since on".
  static constexpr int32_t kCurrent = INT32_MAX;
  enum class Kind { Text, Int32, Double, Time, Byte, Custom };
  Kind kind = Kind::Text;
  std::string R::*text = nullptr;
  int32_t R::*number = nullptr;
  double R::*real = nullptr;
  int64_t R::*time = nullptr;
  uint8_t R::*byte = nullptr;
  // The format versions whose records hold the field: since <= version < until;
  // since 0 means every version from the first, and so whatever the file says it is
  // (a version read from a damaged file may be negative, and a record must still be
  // read through); until kCurrent means every version to the current one and on.
  int32_t since = 0;
  int32_t until = kCurrent;
  // The field's value in records of older versions; null: left as it is. Given only
  // while the record reads well so far.
  void (*older)(R&) = nullptr;
  // Older writers may end the record before this field (the last one): where the
  // table ends there, the field keeps its value.
  bool mayBeCut = false;
  // A field of its own encoding (Kind::Custom). read leaves the record as it was
  // when it fails.
  void (*write)(RecordWriter&, const R&) = nullptr;
  bool (*read)(RecordReader&, R&) = nullptr;
};

// A field of a member of R, encoded by its type: std::string as text, int32_t,
// double, int64_t as a time (32-bit seconds), uint8_t as a byte. The field is in
// records of version since on; older gives its value in records of older versions.
template <class R, class M>
constexpr KvbRecordField<R> Field(M R::*m, int32_t since = 0, void (*older)(R&) = nullptr) {
  using Kind = typename KvbRecordField<R>::Kind;
  KvbRecordField<R> f;
  if constexpr (std::is_same_v<M, std::string>) {
    f.kind = Kind::Text;
    f.text = m;
  } else if constexpr (std::is_same_v<M, int32_t>) {
    f.kind = Kind::Int32;
    f.number = m;
  } else if constexpr (std::is_same_v<M, double>) {
    f.kind = Kind::Double;
    f.real = m;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    f.kind = Kind::Time;
    f.time = m;
  } else {
    static_assert(std::is_same_v<M, uint8_t>,
                  "a record field is text, int32, double, time or byte");
    f.kind = Kind::Byte;
    f.byte = m;
  }
  f.since = since;
  f.older = older;
  return f;
}

// A byte that older writers left off the end of the record.
template <class R>
constexpr KvbRecordField<R> TrailingByteField(uint8_t R::*m) {
  KvbRecordField<R> f = Field<R>(m);
  f.mayBeCut = true;
  return f;
}

// The fields every record kind shares.
template <>
struct KvbRecordLayout<CKVBStreamBase> {
  template <class R>
  static constexpr KvbRecordField<R> Id() {
    return Field<R, int32_t>(&CKVBStreamBase::m_lID, 3, [](R& r) { r.m_lID = 1; });
  }
};

// The record's ID (0 for a deleted record), in records of version 3 on; records of
// older versions are all live (1).
template <class R>
constexpr KvbRecordField<R> IdField() {
  return KvbRecordLayout<CKVBStreamBase>::Id<R>();
}

// A field of its own encoding; write may be null for a field that only records of
// versions before until hold.
template <class R>
constexpr KvbRecordField<R> CustomField(void (*write)(RecordWriter&, const R&),
                                        bool (*read)(RecordReader&, R&), int32_t since,
                                        int32_t until, void (*older)(R&) = nullptr) {
  KvbRecordField<R> f;
  f.kind = KvbRecordField<R>::Kind::Custom;
  f.write = write;
  f.read = read;
  f.since = since;
  f.until = until;
  f.older = older;
  return f;
}

// Writes the fields of the current version of r.
template <class R, size_t N>
void EncodeFields(RecordWriter& w, const R& r, const KvbRecordField<R> (&fields)[N]) {
  using Kind = typename KvbRecordField<R>::Kind;
  for (const KvbRecordField<R>& f : fields) {
    if (f.until != KvbRecordField<R>::kCurrent) continue;
    switch (f.kind) {
      case Kind::Text: w.String(r.*f.text); break;
      case Kind::Int32: w.Int32(r.*f.number); break;
      case Kind::Double: w.Double(r.*f.real); break;
      case Kind::Time: w.Time(r.*f.time); break;
      case Kind::Byte: w.Byte(r.*f.byte); break;
      case Kind::Custom: f.write(w, r); break;
    }
  }
}

// Reads the fields a record of the given format version holds, in order, and gives
// the others their older value; false when the record ends before its fields do.
template <class R, size_t N>
bool DecodeFields(RecordReader& rd, R& r, int32_t version, const KvbRecordField<R> (&fields)[N]) {
  using Kind = typename KvbRecordField<R>::Kind;
  bool ok = true;
  for (const KvbRecordField<R>& f : fields) {
    if (!ok) break;
    if (f.since > 0 && version < f.since) {
      if (f.older) f.older(r);
      continue;
    }
    if (f.until != KvbRecordField<R>::kCurrent && version >= f.until) continue;
    if (f.mayBeCut && rd.Remaining() == 0) continue;
    switch (f.kind) {
      case Kind::Text: ok = rd.String(r.*f.text); break;
      case Kind::Int32: ok = rd.Int32(r.*f.number); break;
      case Kind::Double: ok = rd.Double(r.*f.real); break;
      case Kind::Time: ok = rd.Time(r.*f.time); break;
      case Kind::Byte: ok = rd.Byte(r.*f.byte); break;
      case Kind::Custom: ok = f.read(rd, r); break;
    }
  }
  return ok;
}

// Encode and iLoad of a record kind whose fields are KvbRecordLayout<R>::kFields.
// EncodeRecord writes the record onto target: 1, or 0 with storeCode as the last
// error. DecodeRecord reads the record at stream's position for the file's format
// version: 1, or 0 with loadCode as the last error and the current record emptied
// when the record is cut short (the rest of the table is then passed over: the next
// read finds the end).
template <class R>
int EncodeRecord(const R& r, CStreamBase* target, uint32_t storeCode) {
  RecordWriter w(target->GetFile());
  EncodeFields(w, r, KvbRecordLayout<R>::kFields);
  if (FAILED(w.Finish())) {
    SetLastKVBError(storeCode);
    return 0;
  }
  return 1;
}

template <class R>
int DecodeRecord(R& r, CStreamBase* stream, int32_t version, uint32_t loadCode) {
  bool ok = false;
  {
    RecordReader rd(stream->GetFile());
    ok = DecodeFields(rd, r, version, KvbRecordLayout<R>::kFields);
  }  // the stream now stands just after the fields read
  if (ok) return 1;
  stream->SeekToEnd();
  SetLastKVBError(loadCode);
  r.ReInitValues();
  return 0;
}

}  // namespace kovard
