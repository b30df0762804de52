// The byte encoding of record fields: little-endian, no padding; int32, double,
// byte, time (unsigned 32-bit seconds since 1970), strings with a 1-, 3- or 7-byte
// length prefix and 8-bit text, raw bytes.
//
// A record is encoded in one piece: RecordWriter collects the fields in a 4096-byte
// buffer and hands them to the stream when the record is complete (or the buffer is
// full). RecordReader decodes through a 4096-byte read-ahead buffer and, when it
// goes out of scope, moves the stream position back to just after the last byte the
// record used. Every length read is checked against the bytes the stream still holds
// before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovard/stream_base.h"

namespace kovard {

class RecordWriter {
 public:
  static constexpr size_t kBufferSize = 4096;

  // target must stay open while the writer lives; it is written at its position.
  explicit RecordWriter(COleStreamFile* target) : m_pTarget(target) {}
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void Int32(int32_t v);
  void UInt32(uint32_t v);
  void UInt16(uint16_t v);
  void Double(double v);
  void Byte(uint8_t v);
  // Seconds since 1970-01-01 UTC, stored as their low 32 bits.
  void Time(int64_t seconds);
  // Length prefix and text; strings longer than 4294967294 bytes fail.
  void String(std::string_view s);
  // Raw bytes, written straight to the stream after the buffered fields.
  void Bytes(const void* data, size_t size);

  // Hands the rest of the record to the stream; the first failure of any step.
  HRESULT Finish();

 private:
  void Put(const void* data, size_t size);
  void Drain();

  COleStreamFile* m_pTarget;
  unsigned char m_buf[kBufferSize];
  size_t m_used = 0;
  HRESULT m_hr = S_OK;
};

class RecordReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  // source must stay open while the reader lives; reading starts at its position.
  explicit RecordReader(COleStreamFile* source);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Each returns false when the record ends before the field does (or the stream
  // fails); after a failure every further read fails too.
  bool Int32(int32_t& v);
  bool UInt32(uint32_t& v);
  bool UInt16(uint16_t& v);
  bool Double(double& v);
  bool Byte(uint8_t& v);
  bool Time(int64_t& seconds);
  // 8-bit strings, and wide strings (converted to 8-bit text).
  bool String(std::string& s);
  bool Bytes(void* data, size_t size);
  bool Bytes(std::vector<unsigned char>& out, size_t size);

  // Bytes between the record's read point and the end of the stream.
  uint64_t Remaining() const;
  // Bytes of the stream the record has used so far.
  uint64_t Consumed() const { return m_fetched - (m_bufLen - m_bufPos); }

 private:
  bool Get(void* data, size_t size);
  bool Length(uint64_t& n, bool& wide);

  COleStreamFile* m_pSource;
  uint64_t m_start;
  uint64_t m_length;
  uint64_t m_fetched = 0;  // bytes read from the stream since m_start
  unsigned char m_buf[kBufferSize];
  size_t m_bufLen = 0;
  size_t m_bufPos = 0;
  size_t m_fill = 64;  // bytes of the next read-ahead
  bool m_failed = false;
};

}  // namespace kovard
