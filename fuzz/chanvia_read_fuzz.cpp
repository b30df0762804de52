// Reads a channel description from the input bytes. Whatever the bytes, reading
// must end in success or a clean refusal, never in a crash, a hang or an
// allocation out of proportion to the input; and a description that was accepted
// must write back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kovard/chanvia.h"

namespace {

using namespace kovard;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Visits every part as the readers of samples do: children by index paths and
// element descriptions.
void Walk(const CQXChannel& c, CUIntArray& path, const CQXChannel& root) {
  Check(root.GetChannelAt(path) == &c);
  CUIntArray dims;
  Check(c.GetArrayDims(dims) == static_cast<int32_t>(dims.size()));
  for (int32_t i = 0; i < c.GetEnumMeaningCount(); ++i) Check(c.GetEnumMeaningAt(i) != nullptr);
  if (const CQXChannel* e = c.GetElementChannel()) {
    CUIntArray inner;
    Walk(*e, inner, *e);
  }
  for (int32_t i = 0; i < c.GetChannelCount(); ++i) {
    path.push_back(static_cast<uint32_t>(i));
    Walk(*c.GetChannelAt(i), path, root);
    path.pop_back();
  }
  path.push_back(static_cast<uint32_t>(c.GetChannelCount()));
  Check(root.GetChannelAt(path) == nullptr);
  path.pop_back();
}

bool SameBytes(const CMemFile& f, const uint8_t* data, uint64_t size) {
  return f.GetLength() == size && (size == 0 || std::memcmp(f.GetBuffer(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  CMemFile in;
  in.Write(data, static_cast<uint32_t>(size));
  in.SeekToBegin();
  CQXChannel c;
  if (!c.ReadChannelInit(in)) {
    Check(in.GetPosition() == 0 && c.GetDataType() == eQXUndefined && c.GetChannelCount() == 0);
    return 0;
  }
  const uint64_t used = in.GetPosition();
  Check(used <= size);

  CMemFile out;
  Check(c.WriteChannelInit(out) && SameBytes(out, data, used));

  CQXChannel copy;
  Check(copy.InitFromChannel(&c));
  CMemFile again;
  Check(copy.WriteChannelInit(again) && SameBytes(again, data, used));

  CMemFile vals;
  const int32_t sampleSize = c.GetDataSize();
  Check(sampleSize >= 0 && c.WriteChannelVals(0, vals) &&
        vals.GetLength() == static_cast<uint64_t>(sampleSize));

  CUIntArray path;
  Walk(c, path, c);
  return 0;
}
