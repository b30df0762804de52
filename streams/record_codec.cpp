/*
 * Turns typed field values into little-endian bytes on a stream and back. When writing, the fields
 * gather in m_buf through Put, Drain hands them on, and raw blocks from Bytes go out directly;
 * m_hr keeps the first failure, so a caller can emit a whole record and test Finish alone. When
 * reading, each field passes through Get, which refills m_buf from the source, and m_failed is
 * just as lasting. The reader must be destroyed before other code relies on the stream position.
 */
#include "streams/record_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "platform/archive.h"

namespace kovard {
namespace {

constexpr uint32_t kChunk = 1u << 30;  // largest single hand-over of raw bytes

template <class U>
void StoreLE(unsigned char* p, U v) {
  // Shifting instead of copying memory gives the same bytes on any host: the 16-bit value 0x0102
  // becomes 02 01.
  for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

template <class U>
U LoadLE(const unsigned char* p) {
  U v = 0;
  // The byte is widened to U before the shift, because a plain int could not take the shift by 56
  // that the last byte of a 64-bit value needs.
  for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v | static_cast<U>(U{p[i]} << (8 * i)));
  return v;
}

}  // namespace

// ---- RecordWriter ----

void RecordWriter::Put(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0 && SUCCEEDED(m_hr)) {
    // A buffer filled exactly to the end waits here until more bytes come or Finish drains it.
    if (m_used == kBufferSize) Drain();
    const size_t n = std::min(size, kBufferSize - m_used);
    std::memcpy(m_buf + m_used, p, n);
    m_used += n;
    p += n;
    size -= n;
  }
}

void RecordWriter::Drain() {
  if (m_used == 0 || FAILED(m_hr)) return;
  if (!m_pTarget) {
    m_hr = E_POINTER;
  } else {
    m_hr = m_pTarget->Write(m_buf, static_cast<uint32_t>(m_used));
  }
  // Emptied after a failed write too, so Put still has room to copy into; m_hr then stops its loop
  // and any later write.
  m_used = 0;
}

void RecordWriter::UInt16(uint16_t v) {
  unsigned char b[2];
  StoreLE(b, v);
  Put(b, sizeof b);
}

void RecordWriter::UInt32(uint32_t v) {
  unsigned char b[4];
  StoreLE(b, v);
  Put(b, sizeof b);
}

void RecordWriter::Int32(int32_t v) { UInt32(static_cast<uint32_t>(v)); }

void RecordWriter::Double(double v) {
  unsigned char b[8];
  StoreLE(b, std::bit_cast<uint64_t>(v));
  Put(b, sizeof b);
}

void RecordWriter::Byte(uint8_t v) { Put(&v, 1); }

void RecordWriter::Time(int64_t seconds) { UInt32(static_cast<uint32_t>(seconds)); }

void RecordWriter::String(std::string_view s) {
  uint8_t prefix[kMaxTextPrefix];
  const size_t n = EncodeTextLength(s.size(), prefix);
  if (n == 0) {
    // An earlier failure is kept, and neither prefix nor text is written for a length that cannot
    // be encoded.
    if (SUCCEEDED(m_hr)) m_hr = E_INVALIDARG;
    return;
  }
  Put(prefix, n);
  Put(s.data(), s.size());
}

void RecordWriter::Bytes(const void* data, size_t size) {
  // The buffered fields must go out first, or the raw bytes would overtake them in the stream.
  Drain();
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0 && SUCCEEDED(m_hr)) {
    if (!m_pTarget || !p) {
      m_hr = E_POINTER;
      break;
    }
    // The cap keeps the size within 32 bits: 3 GiB goes out as three writes of 1 GiB.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, kChunk));
    m_hr = m_pTarget->Write(p, n);
    p += n;
    size -= n;
  }
}

HRESULT RecordWriter::Finish() {
  Drain();
  return m_hr;
}

// ---- RecordReader ----

RecordReader::RecordReader(COleStreamFile* source)
    : m_pSource(source),
      m_start(source ? source->GetPosition() : 0),
      m_length(source ? source->GetLength() : 0),
      m_failed(source == nullptr) {}

RecordReader::~RecordReader() {
  // Gives back read-ahead the record did not use: with 64 bytes fetched and 5 consumed, the stream
  // is moved to m_start + 5.
  if (m_pSource && m_fetched != Consumed()) {
    m_pSource->Seek(static_cast<int64_t>(m_start + Consumed()), STREAM_SEEK_SET, nullptr);
  }
}

uint64_t RecordReader::Remaining() const {
  const uint64_t at = m_start + Consumed();
  return at < m_length ? m_length - at : 0;
}

bool RecordReader::Get(void* data, size_t size) {
  if (m_failed) return false;
  // Tested before any copying, so a field that does not fit consumes nothing. Remaining also
  // counts bytes waiting in m_buf.
  if (size > Remaining()) {
    m_failed = true;
    return false;
  }
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    if (m_bufPos < m_bufLen) {
      const size_t n = std::min(size, m_bufLen - m_bufPos);
      std::memcpy(p, m_buf + m_bufPos, n);
      m_bufPos += n;
      p += n;
      size -= n;
      continue;
    }
    uint32_t got = 0;
    // The buffer is used up at this point, so reading past it keeps the bytes in order.
    if (size >= kBufferSize) {
      // Large fields go straight into their destination.
      const uint32_t want = static_cast<uint32_t>(std::min<size_t>(size, kChunk));
      if (FAILED(m_pSource->Read(p, want, &got)) || got == 0) break;
      m_fetched += got;
      p += got;
      size -= got;
    } else {
      // Most records are short: the read-ahead starts small and grows to the whole
      // buffer, so that a record does not cost a full buffer of copying.
      const size_t want = m_fill;
      // Successive refills ask for 64, 256, 1024 and then 4096 bytes.
      m_fill = std::min(kBufferSize, m_fill * 4);
      // A successful read of no bytes means the end; leaving the loop with size above zero marks
      // the failure below.
      if (FAILED(m_pSource->Read(m_buf, static_cast<uint32_t>(want), &got)) || got == 0) break;
      m_fetched += got;
      m_bufLen = got;
      m_bufPos = 0;
    }
  }
  if (size > 0) m_failed = true;
  return !m_failed;
}

bool RecordReader::UInt16(uint16_t& v) {
  unsigned char b[2];
  if (!Get(b, sizeof b)) return false;
  v = LoadLE<uint16_t>(b);
  return true;
}

bool RecordReader::UInt32(uint32_t& v) {
  unsigned char b[4];
  if (!Get(b, sizeof b)) return false;
  v = LoadLE<uint32_t>(b);
  return true;
}

bool RecordReader::Int32(int32_t& v) {
  uint32_t u = 0;
  if (!UInt32(u)) return false;
  v = static_cast<int32_t>(u);
  return true;
}

bool RecordReader::Double(double& v) {
  unsigned char b[8];
  if (!Get(b, sizeof b)) return false;
  v = std::bit_cast<double>(LoadLE<uint64_t>(b));
  return true;
}

bool RecordReader::Byte(uint8_t& v) { return Get(&v, 1); }

bool RecordReader::Time(int64_t& seconds) {
  uint32_t u = 0;
  if (!UInt32(u)) return false;
  // Zero-extended, so a stored 0xFFFFFFFF comes back as 4294967295 and not as -1.
  seconds = u;
  return true;
}

// The length prefix of the archive's text form (platform/archive.h).
bool RecordReader::Length(uint64_t& n, bool& wide) {
  if (DecodeTextLength([this](void* to, size_t count) { return Get(to, count); }, n, wide))
    return true;
  // The prefix can be refused even when its bytes were read, so the failure is set here as well as
  // in Get.
  m_failed = true;
  return false;
}

bool RecordReader::String(std::string& s) {
  uint64_t n = 0;
  bool wide = false;
  if (!Length(n, wide)) return false;
  const uint64_t bytes = wide ? 2 * n : n;
  if (bytes > Remaining()) {  // checked before anything is allocated
    m_failed = true;
    return false;
  }
  try {
    if (!wide) {
      // Filled as a local and moved at the end, so s keeps its old value when the read fails.
      std::string out(static_cast<size_t>(n), '\0');
      if (!Get(out.data(), out.size())) return false;
      s = std::move(out);
      return true;
    }
    std::vector<unsigned char> raw(static_cast<size_t>(bytes));
    if (!Get(raw.data(), raw.size())) return false;
    // Takes the count of 16-bit units, n, not the count of bytes, which is twice that.
    s = WideTextToAnsi(raw.data(), static_cast<size_t>(n));
    return true;
  } catch (const std::bad_alloc&) {
    m_failed = true;
    return false;
  }
}

bool RecordReader::Bytes(void* data, size_t size) { return Get(data, size); }

bool RecordReader::Bytes(std::vector<unsigned char>& out, size_t size) {
  if (m_failed || size > Remaining()) {
    m_failed = true;
    return false;
  }
  try {
    std::vector<unsigned char> v(size);
    if (!Get(v.data(), v.size())) return false;
    out = std::move(v);
    return true;
  } catch (const std::bad_alloc&) {
    m_failed = true;
    return false;
  }
}

}  // namespace kovard
