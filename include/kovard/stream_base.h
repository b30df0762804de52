// Wrappers of one structured-storage stream: the file-style adapter through which
// records are read and written, the common base, a named stream inside a storage
// and the growable memory buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "kovard/export.h"
#include "kovard/storage.h"

KOVARD_API_BEGIN
namespace kovard {

// File-style access to a stream with 64-bit positions. The adapter borrows the
// stream: whoever made it keeps the stream alive for the adapter's lifetime.
class KOVARD_API COleStreamFile {
 public:
  explicit COleStreamFile(IStream* stream) : m_pStream(stream) {}
  COleStreamFile(const COleStreamFile&) = delete;
  COleStreamFile& operator=(const COleStreamFile&) = delete;

  IStream* GetStream() const { return m_pStream; }

  // Reads up to count bytes; *got (if given) receives how many arrived.
  HRESULT Read(void* buf, uint32_t count, uint32_t* got);
  // Writes all count bytes; a short write is reported as STG_E_MEDIUMFULL.
  HRESULT Write(const void* buf, uint32_t count);
  HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPos);
  // Current position and length; 0 when the stream cannot tell.
  uint64_t GetPosition() const;
  uint64_t GetLength() const;
  HRESULT SetLength(uint64_t length);
  // Bytes from the position to the end (0 when the position is past the end).
  uint64_t GetRemaining() const;

 private:
  IStream* m_pStream;
};

// One stream handle and its adapter. On a closed wrapper every operation returns 0
// and does nothing.
class KOVARD_API CStreamBase {
 public:
  CStreamBase() = default;
  virtual ~CStreamBase();
  CStreamBase(const CStreamBase&) = delete;
  CStreamBase& operator=(const CStreamBase&) = delete;

  // Deletes the adapter and releases the stream.
  virtual void Close();

  bool IsOpen() const { return m_pStream != nullptr; }
  IStream* GetIStream() const { return m_pStream; }
  COleStreamFile* GetFile() const { return m_pFile.get(); }

  // Seeks from the beginning (pos sign-extended); returns the low 32 bits of the
  // new position.
  int32_t SetPos(int32_t pos);
  uint64_t GetPos() const;
  // Truncates to length 0; 1.
  int Empty();
  // 1 when the stream's length is 0.
  int IsEmpty() const;
  uint64_t GetSize() const;
  int SeekToBegin();
  int SeekToEnd();

 protected:
  // Takes over the caller's reference to stream (closing what was held first).
  void Attach(IStream* stream);

 private:
  IStream* m_pStream = nullptr;
  std::unique_ptr<COleStreamFile> m_pFile;
};

// A named stream inside a storage.
class KOVARD_API CStreamFile : public CStreamBase {
 public:
  // Creates (replacing) the stream name in storage, positioned at 0.
  int Create(IStorage* storage, const char* name);
  // Opens an existing stream read-write / read-only, positioned at its end when
  // toEnd is non-zero, else at 0.
  int Open(IStorage* storage, const char* name, int toEnd);
  int OpenReadOnly(IStorage* storage, const char* name, int toEnd);
  // What OpenReadOnly of the stream name in storage would get from the storage (S_OK
  // where it would open), without opening it.
  static HRESULT FindReadOnly(IStorage* storage, const char* name);
  // What the last Create or Open got from the storage.
  HRESULT LastOpenResult() const { return m_hrOpen; }

 private:
  int OpenMode(IStorage* storage, const char* name, int toEnd, uint32_t mode);

  HRESULT m_hrOpen = S_OK;
};

// The growable memory buffer of a record stream.
class KOVARD_API CStreamMemory : public CStreamBase {
 public:
  // Replaces whatever the wrapper holds by a fresh, empty memory stream; 0 when it
  // cannot be made.
  int Create();
};

}  // namespace kovard
KOVARD_API_END
