// Large databases: costs that must grow with the number of channels, not with its
// square.
// - BM_RecordChannels/N: one simulation of N real channels x 200 steps through the
//   recording API, flushed once, into a new database.
// - BM_OpenStreamAmong/N: a read-only open of a file whose one storage holds N
//   streams (named in order, as channel tables are), the lookup of one stream and
//   the read of its bytes; the file's state comes from the process's cache, so the
//   time should be flat in N.
// - BM_AddStreamAmong/N: creating one more stream beside N in a writable open.
// The files go to KOVARD_BENCH_DIR, else TMPDIR, else /tmp.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovard/entry.h"
#include "kovard/kvb_stream_channel.h"
#include "kovard/kvb_stream_dataset.h"
#include "kovard/kvbase.h"
#include "kovard/storage.h"
#include "platform/storage/names.h"

namespace {

using namespace kovard;

std::string BenchPath(const char* name) {
  const char* d = std::getenv("KOVARD_BENCH_DIR");
  if (d == nullptr || *d == '\0') d = std::getenv("TMPDIR");
  if (d == nullptr || *d == '\0') d = "/tmp";
  return std::string(d) + "/" + name + std::to_string(::getpid()) + ".kvb";
}

constexpr int kSteps = 200;

bool RecordDatabase(const std::string& path, int channels) {
  CKVBase* db = CreateVorandelDataBase(path.c_str());
  if (db == nullptr) return false;
  CloseVorandelDataBase(db);
  db = OpenVorandelDataBase(path.c_str());
  if (db == nullptr) return false;
  CKVBStreamChannel* table = db->USER_AddAndOpenNewSimulation(1, "", "big", 1, 0, "t");
  bool ok = table != nullptr;
  for (int c = 0; ok && c < channels; ++c) {
    CKVBStreamDataSet* d = db->USER_AddChannel(table, "ch" + std::to_string(c), "V", "", 1);
    ok = d != nullptr;
    for (int i = 0; ok && i < kSteps; ++i) d->Store(static_cast<double>(i + c), i + 1);
  }
  ok = ok && db->Flush(1) == 1;
  CloseVorandelDataBase(db);
  return ok;
}

void BM_RecordChannels(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-record-");
  const int channels = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (!RecordDatabase(path, channels)) {
      state.SkipWithError("recording failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * channels);
  ::unlink(path.c_str());
}

std::u16string StreamName(int i) {
  char b[32];
  std::snprintf(b, sizeof b, "StSi_big_0_TR_%d", i);
  return storage::Utf8ToUtf16(b);
}

// A file with one storage of n streams of 1600 bytes each (mini streams), created
// in name order.
bool WriteStreamsFile(const std::u16string& path, int n) {
  ComPtr<IStorage> root;
  ComPtr<IStorage> sub;
  if (FAILED(StgCreateDocfile(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0,
                              root.Out())) ||
      FAILED(root->CreateStorage(u"DataSet", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sub.Out())))
    return false;
  std::vector<uint8_t> bytes(1600, 7);
  for (int k = 0; k < n; ++k) {
    ComPtr<IStream> s;
    uint32_t written = 0;
    if (FAILED(sub->CreateStream(StreamName(k).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                 s.Out())) ||
        FAILED(s->Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written)))
      return false;
  }
  sub.Reset();
  return SUCCEEDED(root->Commit(STGC_DEFAULT));
}

void BM_OpenStreamAmong(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-among-");
  const std::u16string upath = StgPathName(path);
  const int n = static_cast<int>(state.range(0));
  if (!WriteStreamsFile(upath, n)) state.SkipWithError("create failed");
  std::vector<uint8_t> buf(4096);
  int k = 0;
  for (auto _ : state) {
    ComPtr<IStorage> root;
    ComPtr<IStorage> sub;
    ComPtr<IStream> s;
    uint32_t got = 0;
    if (FAILED(StgOpenStorage(upath.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0,
                              root.Out())) ||
        FAILED(root->OpenStorage(u"DataSet", STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out())) ||
        FAILED(sub->OpenStream(StreamName(k).c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out())) ||
        FAILED(s->Read(buf.data(), static_cast<uint32_t>(buf.size()), &got)) || got != 1600) {
      state.SkipWithError("open or read failed");
      break;
    }
    k = (k + 7919) % n;
    benchmark::DoNotOptimize(buf.data());
  }
  ::unlink(path.c_str());
}

void BM_AddStreamAmong(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-add-");
  const std::u16string upath = StgPathName(path);
  const int n = static_cast<int>(state.range(0));
  if (!WriteStreamsFile(upath, n)) state.SkipWithError("create failed");
  ComPtr<IStorage> root;
  ComPtr<IStorage> sub;
  if (FAILED(StgOpenStorage(upath.c_str(), nullptr,
                            STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, nullptr, 0,
                            root.Out())) ||
      FAILED(root->OpenStorage(u"DataSet", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sub.Out())))
    state.SkipWithError("open failed");
  int k = n;
  for (auto _ : state) {
    ComPtr<IStream> s;
    if (FAILED(sub->CreateStream(StreamName(k++).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                 s.Out()))) {
      state.SkipWithError("create failed");
      break;
    }
  }
  sub.Reset();
  root.Reset();  // transacted: nothing is committed
  ::unlink(path.c_str());
}

}  // namespace

BENCHMARK(BM_RecordChannels)->Arg(2000)->Arg(8000)->Arg(36000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenStreamAmong)->Arg(3000)->Arg(36000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddStreamAmong)->Arg(3000)->Arg(36000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
