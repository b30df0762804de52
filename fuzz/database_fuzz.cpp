// Opens the input as a results database file (kept in memory) through the entry
// functions and walks it as a reader does: the experiment table, the run, analysis,
// channel and parameter tables each record names, and every sample table of every
// channel, entry by entry and as whole blocks; then, when the file opens for
// writing, records a simulation into it and walks it again. Whatever the bytes,
// this must end in error codes, never in a crash, a hang or an allocation out of
// proportion to the file.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kovard/chanvia.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"
#include "kovard/storage.h"
#include "platform/fs/mem_vfs.h"

namespace {

using namespace kovard;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kMaxInput = 4u << 20;
// Tables of one level that a walk visits (names repeat in hostile files).
constexpr size_t kMaxTables = 32;
// Largest dense block a walk asks for.
constexpr uint64_t kMaxBlockBytes = 8u << 20;

// Loads every record of a stream (null: the table does not open); each success must
// leave the table position inside the table. Returns how many there were.
template <class T, class Each>
size_t LoadEach(T* stream, Each each) {
  if (!stream) return 0;
  size_t n = 0;
  while (stream->Load()) {
    each(*stream);
    Check(++n <= kMaxInput);
  }
  return n;
}

void Add(std::set<std::string>& names, const std::string& name) {
  if (!name.empty() && names.size() < kMaxTables) names.insert(name);
}

// Bytes of one dense sample of a data set.
uint64_t SampleBytes(int32_t type, int32_t valSize) {
  switch (type) {
    case 1: return 8;
    case 2: return 16;
    case 5:
    case 6: return 4;
    case 7: return 1;
    case 0:
    case 4:
    case 8: return valSize > 0 ? static_cast<uint64_t>(valSize) : 0;
    default: return 0;
  }
}

struct SampleTable {
  std::string name;
  int32_t type;
  int32_t valSize;
};

void ReadSamples(CKVBase& db, const SampleTable& t) {
  CKVBStreamDataSet* set = db.OpenStreamDataSet(t.name.c_str(), t.type, t.valSize, 0);
  if (!set) return;
  LoadEach(set, [&](CKVBStreamDataSet& s) { Check(s.GetChannelValSize() >= 0); });
  // The value size belongs to the table: reading to its end, an incomplete last
  // entry or a damaged one among them, leaves it as it was.
  const bool block = t.type == 0 || t.type == 4 || t.type == 8;
  if (block && t.valSize > 0 && t.valSize <= INT32_MAX - 4) {
    Check(set->GetChannelValSize() == t.valSize);
  }
  const int32_t entries = set->GetNumberOfEntries();
  Check(entries >= 0);
  set->SetChannelValSize(t.valSize);  // a size below 0 reads as 0
  const uint64_t entry = static_cast<uint64_t>(set->GetSizeOfEntry());
  const uint64_t sample = SampleBytes(t.type, t.valSize);
  // The table's bytes as they are, then the samples expanded for twice as many
  // steps as there are entries (and a few more), as the readers of samples ask.
  if (entry && entry * static_cast<uint64_t>(entries) <= kMaxBlockBytes) {
    std::vector<unsigned char> raw(entry * static_cast<uint64_t>(entries) + 1);
    db.ReadDataSetBlock(raw.data(), set, 2, static_cast<uint32_t>(entries));
  }
  // The entry that holds at each step, as a reduced table is read step by step;
  // the step numbers of the file itself among them.
  set->SeekToBegin();
  std::vector<int32_t> indexes;
  LoadEach(set, [&](CKVBStreamDataSet& s) {
    if (indexes.size() < 8) indexes.push_back(s.GetID());
  });
  for (const int32_t step : {0, 1, INT32_MAX}) indexes.push_back(step);
  set->SetChannelValSize(t.valSize);
  for (const int32_t step : indexes) set->Load_Reduce(step);
  const uint64_t steps = 2 * static_cast<uint64_t>(entries) + 3;
  if (sample && sample * steps <= kMaxBlockBytes) {
    std::vector<unsigned char> dense(sample * steps);
    db.ReadDataSetBlock(dense.data(), set, 3, static_cast<uint32_t>(steps));
    if (t.type == 2) {
      std::vector<double> re(steps), im(steps);
      db.ReadDataSetBlock_Cplx(re.data(), im.data(), set, static_cast<uint32_t>(steps));
    }
  }
}

void Walk(CKVBase& db) {
  std::set<std::string> runs, tasks, analyses, params, channels;
  LoadEach(db.OpenStreamVersion("Version", 0), [](CKVBStreamVersion&) {});
  LoadEach(db.OpenStreamExp("Main", 0), [&](CKVBStreamExp& e) {
    Add(runs, e.GetTableName());
    Add(tasks, e.GetTaskData());
  });
  for (const std::string& t : tasks) LoadEach(db.OpenStreamTaskData(t.c_str(), 0), [](auto&) {});
  for (const std::string& r : runs) {
    LoadEach(db.OpenStreamRun(r.c_str(), 0), [&](CKVBStreamRun& run) {
      Add(analyses, run.GetTableName());
      Add(params, run.GetExpData());
    });
  }
  for (const std::string& p : params) LoadEach(db.OpenStreamExpData(p.c_str(), 0), [](auto&) {});
  for (const std::string& a : analyses) {
    LoadEach(db.OpenStreamAnalysis(a.c_str(), 0),
             [&](CKVBStreamAnalysis& an) { Add(channels, an.GetTableName()); });
  }
  std::vector<SampleTable> samples;
  for (const std::string& c : channels) {
    LoadEach(db.OpenStreamChannel(c.c_str(), 0), [&](CKVBStreamChannel& ch) {
      std::unique_ptr<CQXChannel> d{ch.GetQXChannelInit()};
      if (d) Check(d->GetDataSize() >= -1);
      if (samples.size() < kMaxTables)
        samples.push_back({ch.GetTableName(), ch.GetDataType(), ch.CalcChannelValSize()});
    });
  }
  for (const SampleTable& s : samples) ReadSamples(db, s);
}

// Records one more simulation into the file, as a recording does: the experiment,
// run and analysis records rewritten, a channel numbered after those stored, and its
// samples appended when the database is closed.
void Record(CKVBase& db) {
  CKVBStreamChannel* channels = db.USER_AddAndOpenNewSimulation(2, "", "fuzz", 1, 1, "t");
  CKVBStreamDataSet* set = channels ? db.USER_AddChannel(channels, "u", "V", "", 1) : nullptr;
  for (int32_t i = 1; set && i <= 3; ++i) set->Store(0.5 * i, i);
}

void WalkFile(const char* path) {
  if (CKVBase* db = OpenVorandelDataBaseRO(path)) {
    Walk(*db);
    CloseVorandelDataBase(db);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  constexpr const char* kPath = "/fuzz/in.kvb";
  fs::MemVfs vfs;
  vfs.SetSizeLimit(64u << 20);
  vfs.SetFile(kPath, std::vector<uint8_t>(data, data + size));
  SetDefaultStorageVfs(&vfs);
  WalkFile(kPath);
  // A file that opens for writing takes a recording and still reads.
  if (CKVBase* db = OpenVorandelDataBase(kPath)) {
    Record(*db);
    CloseVorandelDataBase(db);
    WalkFile(kPath);
  }
  SetDefaultStorageVfs(nullptr);
  return 0;
}
