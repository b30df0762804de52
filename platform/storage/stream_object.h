// A stream handle inside a compound file (see storage_object.h).
#pragma once

#include <memory>

#include "kovard/storage.h"
#include "platform/storage/compound_file.h"

namespace kovard::storage {

class StreamObject final : public IStream {
 public:
  StreamObject(std::shared_ptr<CompoundFile> file, uint32_t sid, uint32_t mode);

  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT Read(void* buf, uint32_t cb, uint32_t* read) override;
  HRESULT Write(const void* buf, uint32_t cb, uint32_t* written) override;
  HRESULT Seek(int64_t move, uint32_t origin, uint64_t* newPos) override;
  HRESULT SetSize(uint64_t size) override;
  HRESULT CopyTo(IStream* dst, uint64_t cb, uint64_t* read, uint64_t* written) override;
  HRESULT Commit(uint32_t flags) override;
  HRESULT Revert() override;
  HRESULT Stat(STATSTG* st, uint32_t flag) override;
  // Like Read, but hands up to n bytes from the seek position to visit in place
  // where it can (CompoundFile::VisitAt); the position moves past what was handed.
  HRESULT Visit(uint64_t n, const ByteVisitor& visit, uint64_t* got);
  // The stream's bytes [0, n) in parts read at the same time
  // (CompoundFile::VisitInParts); the position does not move.
  HRESULT VisitInParts(uint64_t n, uint64_t align, unsigned parts, const PartVisitor& visit,
                       uint64_t* got);

 private:
  ~StreamObject() override = default;
  HRESULT Alive() const;

  std::shared_ptr<CompoundFile> file_;
  uint32_t sid_;
  uint32_t mode_;
  uint64_t generation_;
  uint64_t pos_ = 0;
  uint32_t refs_ = 1;
};

// Up to n bytes from the seek position of any stream, handed to visit in order: in
// place for a stream of a compound file, else read in pieces of at most 1 MiB.
HRESULT VisitStream(IStream* stream, uint64_t n, const ByteVisitor& visit, uint64_t* got);

// The first n bytes of any stream cut into parts (PartStart), each handed to
// visit(part, ...) in order in pieces that are multiples of align (but the stream's
// last): for a stream of a compound file the parts are read by threads of their own
// at the same time (CompoundFile::VisitInParts); other streams are read part after
// part on the calling thread, and their position ends wherever the reading left it.
HRESULT VisitStreamInParts(IStream* stream, uint64_t n, uint64_t align, unsigned parts,
                           const PartVisitor& visit, uint64_t* got);

}  // namespace kovard::storage
