// The growable memory file.
#include "platform/memfile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kovard {

CMemFile::CMemFile(uint32_t growBytes) : m_nGrowBytes(growBytes == 0 ? 1 : growBytes) {}

CMemFile::~CMemFile() = default;

uint64_t CMemFile::GetRemaining() const {
  return m_nPosition < m_aData.size() ? m_aData.size() - m_nPosition : 0;
}

// Makes room for length bytes, in whole grow steps and at least doubling, so that
// many small writes do not copy the content over and over.
bool CMemFile::Reserve(uint64_t length) {
  if (length > kMaxLength) return false;
  if (length <= m_aData.capacity()) return true;
  uint64_t want = (length + m_nGrowBytes - 1) / m_nGrowBytes * m_nGrowBytes;
  want = std::max<uint64_t>(want, uint64_t{m_aData.capacity()} * 2);
  want = std::min(want, kMaxLength);
  try {
    m_aData.reserve(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

uint32_t CMemFile::Read(void* buf, uint32_t count) {
  if (!buf) return 0;
  const uint64_t n = std::min<uint64_t>(count, GetRemaining());
  if (n) std::memcpy(buf, m_aData.data() + m_nPosition, static_cast<size_t>(n));
  m_nPosition += n;
  return static_cast<uint32_t>(n);
}

bool CMemFile::Write(const void* buf, uint32_t count) {
  if (count == 0) return true;
  if (!buf) return false;
  const uint64_t endPos = m_nPosition + count;
  if (endPos > m_aData.size()) {
    if (!Reserve(endPos)) return false;
    m_aData.resize(static_cast<size_t>(endPos));  // within capacity: cannot throw
  }
  std::memcpy(m_aData.data() + m_nPosition, buf, count);
  m_nPosition = endPos;
  return true;
}

int64_t CMemFile::Seek(int64_t offset, uint32_t from) {
  int64_t base = 0;
  switch (from) {
    case begin: base = 0; break;
    case current: base = static_cast<int64_t>(m_nPosition); break;
    case end: base = static_cast<int64_t>(m_aData.size()); break;
    default: return -1;
  }
  // Both operands are far from the limits of int64_t unless offset is: check first.
  constexpr int64_t kMax = static_cast<int64_t>(kMaxLength);
  if (offset > kMax - base || offset < -base) return -1;
  m_nPosition = static_cast<uint64_t>(base + offset);
  return base + offset;
}

uint64_t CMemFile::SeekToEnd() {
  m_nPosition = m_aData.size();
  return m_nPosition;
}

bool CMemFile::SetLength(uint64_t length) {
  if (length > m_aData.size() && !Reserve(length)) return false;
  m_aData.resize(static_cast<size_t>(length));
  return true;
}

std::vector<uint8_t> CMemFile::Detach() {
  std::vector<uint8_t> out;
  out.swap(m_aData);
  m_nPosition = 0;
  return out;
}

}  // namespace kovard
