// A growable file held in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "kovard/export.h"
#include "kovard/object.h"

KOVARD_API_BEGIN
namespace kovard {

// Bytes in memory with a file position. Writing at or past the end grows the file
// (a gap between the end and the position is filled with zero bytes); reading
// stops at the end. No operation touches memory outside the content, and the file
// never grows beyond kMaxLength bytes: a write or SetLength that would need more
// fails and changes nothing.
class KOVARD_API CMemFile : public CObject {
 public:
  enum SeekPosition : uint32_t { begin = 0, current = 1, end = 2 };

  static constexpr uint64_t kMaxLength = 0xFFFFFFFFull;

  // growBytes: the granularity in which the buffer grows (0 counts as 1).
  explicit CMemFile(uint32_t growBytes = 1024);
  ~CMemFile() override;

  // Copies up to count bytes from the position to buf and advances; returns how
  // many were copied (0 at or past the end, or when buf is null).
  uint32_t Read(void* buf, uint32_t count);
  // Writes count bytes at the position and advances. False (nothing written) when
  // buf is null with a non-zero count, or the file cannot grow that far.
  bool Write(const void* buf, uint32_t count);

  // Moves the position to offset from the beginning, the position or the end. A
  // position past the end is allowed. Returns the new position, or -1 (position
  // unchanged) when the target would be negative or beyond kMaxLength, or from is
  // not one of the three.
  int64_t Seek(int64_t offset, uint32_t from);
  void SeekToBegin() { m_nPosition = 0; }
  uint64_t SeekToEnd();

  uint64_t GetLength() const { return m_aData.size(); }
  uint64_t GetPosition() const { return m_nPosition; }
  // Bytes from the position to the end; 0 when the position is past the end.
  uint64_t GetRemaining() const;
  // Cuts or extends (with zero bytes) the content; the position stays where it
  // is. False when the length is beyond kMaxLength or memory runs out.
  bool SetLength(uint64_t length);

  // The content: GetLength() bytes (null when empty). Valid until the next change.
  const uint8_t* GetBuffer() const { return m_aData.empty() ? nullptr : m_aData.data(); }
  // Takes the content away; the file is then empty at position 0.
  std::vector<uint8_t> Detach();

 private:
  bool Reserve(uint64_t length);

  std::vector<uint8_t> m_aData;
  uint64_t m_nPosition = 0;
  uint32_t m_nGrowBytes;
};

}  // namespace kovard
KOVARD_API_END
