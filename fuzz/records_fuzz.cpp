// Decodes the input as one table of records of one kind, record after record, as
// the record classes read a table copied into memory. The first byte chooses the
// kind (and, for sample tables, the next five bytes the data type and the size of
// one value); the rest is the table. Whatever the bytes, every record must end in
// success or a clean refusal with the load code of its kind: no crash, no hang, no
// allocation out of proportion to the table, and a record that was accepted has
// used bytes of the table.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kovard/chanvia.h"
#include "kovard/error_codes.h"
#include "kovard/kvb_streams.h"
#include "kovard/last_error.h"
#include "module/last_error.h"

namespace {

using namespace kovard;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A table is never longer than this many bytes in the file a reader copies.
constexpr size_t kMaxInput = 1u << 20;

// Whatever a reader asks of a channel record after loading it.
void UseChannel(CKVBStreamChannel& c) {
  // Type 0 gives the stored size as it stands (a damaged file may hold any number);
  // the described types give the size of their description, never less than 0.
  const int32_t valSize = c.CalcChannelValSize();
  Check(valSize >= 0 || c.GetDataType() == 0);
  if (std::unique_ptr<CQXChannel> d{c.GetQXChannelInit()}) Check(d->GetDataSize() >= -1);
}

// Loads every record of the table in mem. Each success must move on, unless the
// table holds no entries (still: sample tables of the types without entries, whose
// one answer that is). A failure without a code comes only at the end of the table,
// or anywhere when quiet (sample tables whose value size describes no entry).
struct Allow {
  bool still = false;
  bool quiet = false;
};
template <class Load, class After>
void LoadAll(CStreamMemory& mem, uint32_t loadCode, Load load, After after, Allow allow = {}) {
  const uint64_t size = mem.GetSize();
  mem.SeekToBegin();
  for (uint64_t n = 0; n <= size; ++n) {
    const uint64_t before = mem.GetPos();
    SetLastKVBError(0);
    if (!load()) {
      const uint32_t code = GetLastKVBError();
      Check(code == 0 || code == loadCode);
      Check(code != 0 || before == size || allow.quiet);
      return;
    }
    const uint64_t after_pos = mem.GetPos();
    Check(after_pos <= size);
    if (after_pos == before) {
      Check(allow.still);
      return;
    }
    after();
  }
  Check(false);  // more records than bytes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const uint8_t kind = data[0] % 8;
  ++data;
  --size;
  int32_t dataType = 0, valSize = 0;
  if (kind == 7) {
    if (size < 5) return 0;
    dataType = static_cast<int8_t>(data[0]);
    std::memcpy(&valSize, data + 1, 4);
    data += 5;
    size -= 5;
  }
  CStreamMemory mem;
  Check(mem.Create() == 1);
  if (size) Check(SUCCEEDED(mem.GetFile()->Write(data, static_cast<uint32_t>(size))));

  switch (kind) {
    case 0: {
      CKVBStreamExp r(nullptr, "Main", KVB_STREAM_READ);
      LoadAll(
          mem, KVBTableError(kKVBKindExp, kKVBStepLoad), [&] { return r.iLoad(&mem); }, [] {});
      break;
    }
    case 1: {
      CKVBStreamRun r(nullptr, "R", KVB_STREAM_READ);
      LoadAll(
          mem, KVBTableError(kKVBKindRun, kKVBStepLoad), [&] { return r.iLoad(&mem); }, [] {});
      break;
    }
    case 2: {
      CKVBStreamAnalysis r(nullptr, "A", KVB_STREAM_READ);
      LoadAll(
          mem, KVBTableError(kKVBKindAnalysis, kKVBStepLoad), [&] { return r.iLoad(&mem); }, [] {});
      break;
    }
    case 3: {
      CKVBStreamChannel r(nullptr, "C", KVB_STREAM_READ);
      LoadAll(
          mem, KVBTableError(kKVBKindChannel, kKVBStepLoad), [&] { return r.iLoad(&mem); },
          [&] {
            Check(r.GetChannelInitSize() >= 0);
            Check((r.GetChannelInit() != nullptr) == (r.GetChannelInitSize() > 0));
            UseChannel(r);
          });
      break;
    }
    case 4: {
      CKVBStreamExpData r(nullptr, "E", KVB_STREAM_READ);
      LoadAll(
          mem, KVBTableError(kKVBKindExpData, kKVBStepLoad), [&] { return r.iLoad(&mem); }, [] {});
      break;
    }
    case 5: {
      CKVBStreamTaskData r(nullptr, "T", KVB_STREAM_READ);
      LoadAll(
          mem, KVBTableError(kKVBKindTaskData, kKVBStepLoad), [&] { return r.iLoad(&mem); }, [] {});
      break;
    }
    case 6: {
      CKVBStreamVersion r(nullptr, "Version", KVB_STREAM_READ);
      LoadAll(
          mem, 1, [&] { return r.iLoad(&mem); }, [] {});
      break;
    }
    default: {
      CKVBStreamDataSet r(nullptr, "D", KVB_STREAM_READ, dataType, valSize);
      LoadAll(
          mem, KVBTableError(kKVBKindDataSet, kKVBStepLoad), [&] { return r.iLoad(mem.GetFile()); },
          [&] {
            const int32_t entry = r.GetSizeOfEntry();
            Check(entry >= 0 && static_cast<uint64_t>(entry) <= size);
          },
          Allow{!IsKVBDataType(dataType),
                // a value size that describes no entry reads as a table without entries
                valSize < 0 || valSize > INT32_MAX - 4});
      break;
    }
  }
  return 0;
}
