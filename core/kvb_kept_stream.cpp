#include "core/kvb_kept_stream.h"

namespace kovard {

std::vector<unsigned char> KVBReadAll(CStreamBase& stream) {
  std::vector<unsigned char> bytes;
  COleStreamFile* file = stream.GetFile();
  if (!file) return bytes;
  const uint64_t size = file->GetLength();
  if (size == 0 || size > UINT32_MAX) return bytes;
  bytes.resize(static_cast<size_t>(size));
  uint32_t got = 0;
  if (FAILED(file->Seek(0, STREAM_SEEK_SET, nullptr)) ||
      FAILED(file->Read(bytes.data(), static_cast<uint32_t>(size), &got))) {
    got = 0;
  }
  bytes.resize(got);
  file->Seek(0, STREAM_SEEK_END, nullptr);
  return bytes;
}

void KVBPrepend(CStreamBase& stream, const std::vector<unsigned char>& kept) {
  COleStreamFile* file = stream.GetFile();
  if (!file || kept.empty()) return;
  const std::vector<unsigned char> newer = KVBReadAll(stream);
  file->SetLength(0);
  file->Seek(0, STREAM_SEEK_SET, nullptr);
  file->Write(kept.data(), static_cast<uint32_t>(kept.size()));
  if (!newer.empty()) file->Write(newer.data(), static_cast<uint32_t>(newer.size()));
}

}  // namespace kovard
