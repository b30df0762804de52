#include "core/kvb_kept_stream.h"

#include <algorithm>
#include <cstdint>

#include "streams/record_codec.h"

namespace kovard {

std::vector<unsigned char> KVBReadAll(CStreamBase& stream) {
  std::vector<unsigned char> bytes;
  COleStreamFile* file = stream.GetFile();
  if (!file) return bytes;
  const uint64_t size = file->GetLength();
  if (size == 0 || size > SIZE_MAX) return bytes;
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
  if (SUCCEEDED(file->Seek(0, STREAM_SEEK_SET, nullptr))) {
    while (done < bytes.size()) {
      const auto want =
          static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, size_t{1} << 30));
      uint32_t got = 0;
      if (FAILED(file->Read(bytes.data() + done, want, &got)) || got == 0) break;
      done += got;
    }
  }
  bytes.resize(done);
  file->Seek(0, STREAM_SEEK_END, nullptr);
  return bytes;
}

void KVBPrepend(CStreamBase& stream, const std::vector<unsigned char>& kept) {
  COleStreamFile* file = stream.GetFile();
  if (!file || kept.empty()) return;
  const std::vector<unsigned char> newer = KVBReadAll(stream);
  file->SetLength(0);
  file->Seek(0, STREAM_SEEK_SET, nullptr);
  RecordWriter w(file);
  w.Bytes(kept.data(), kept.size());
  w.Bytes(newer.data(), newer.size());
  w.Finish();
}

void KVBAppend(CStreamBase& to, const std::vector<unsigned char>& bytes, CStreamBase& from) {
  COleStreamFile* out = to.GetFile();
  COleStreamFile* in = from.GetFile();
  if (!out || !in) return;
  out->Seek(0, STREAM_SEEK_END, nullptr);
  RecordWriter w(out);
  w.Bytes(bytes.data(), bytes.size());
  w.Finish();
  const uint64_t size = in->GetLength();
  if (size > 0 && SUCCEEDED(in->Seek(0, STREAM_SEEK_SET, nullptr))) {
    in->GetStream()->CopyTo(out->GetStream(), size, nullptr, nullptr);
  }
  out->Seek(0, STREAM_SEEK_END, nullptr);
}

}  // namespace kovard
