// What a compound file costs as it grows: one append-and-commit cycle (open for
// writing, append 100 KiB to one stream, commit, close; what every flush of the
// database does) into files of growing size, and creating many streams in one
// storage with one commit. Both should stay flat per operation as the file or the
// storage grows.
// The files go to KOVARD_BENCH_DIR, else TMPDIR, else /tmp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovard/storage.h"
#include "platform/storage/names.h"

namespace {

using namespace kovard;

constexpr uint32_t kChunk = 1u << 20;
constexpr uint32_t kAppend = 102400;

std::string BenchPath(const char* name) {
  const char* d = std::getenv("KOVARD_BENCH_DIR");
  if (d == nullptr || *d == '\0') d = std::getenv("TMPDIR");
  if (d == nullptr || *d == '\0') d = "/tmp";
  return std::string(d) + "/" + name + std::to_string(::getpid());
}

const std::vector<uint8_t>& Bytes() {
  static const std::vector<uint8_t> v = [] {
    std::vector<uint8_t> b(kChunk);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
    return b;
  }();
  return v;
}

// A file with the stream "big" of mib MiB and an empty stream "log".
bool MakeFile(const std::u16string& path, int64_t mib) {
  ComPtr<IStorage> root;
  ComPtr<IStream> big, log;
  if (FAILED(StgCreateDocfile(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, root.Out())) ||
      FAILED(root->CreateStream(u"big", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, big.Out())) ||
      FAILED(root->CreateStream(u"log", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, log.Out())))
    return false;
  for (int64_t i = 0; i < mib; ++i) {
    uint32_t written = 0;
    if (FAILED(big->Write(Bytes().data(), kChunk, &written)) || written != kChunk) return false;
  }
  big.Reset();
  log.Reset();
  return SUCCEEDED(root->Commit(STGC_DEFAULT));
}

void BM_AppendCommitCycle(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-growth-");
  const std::u16string upath = storage::Utf8ToUtf16(path);
  if (!MakeFile(upath, state.range(0))) state.SkipWithError("create failed");
  for (auto _ : state) {
    ComPtr<IStorage> root;
    ComPtr<IStream> log;
    if (FAILED(StgOpenStorage(upath.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0,
                              root.Out())) ||
        FAILED(root->OpenStream(u"log", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, log.Out())) ||
        FAILED(log->Seek(0, STREAM_SEEK_END, nullptr))) {
      state.SkipWithError("open failed");
      break;
    }
    uint32_t written = 0;
    if (FAILED(log->Write(Bytes().data(), kAppend, &written)) || written != kAppend) {
      state.SkipWithError("write failed");
      break;
    }
    log.Reset();
    if (FAILED(root->Commit(STGC_DEFAULT))) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kAppend);
  ::unlink(path.c_str());
}

void BM_CreateStreamsInOneStorage(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-streams-");
  const std::u16string upath = storage::Utf8ToUtf16(path);
  const auto count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ComPtr<IStorage> root, sets;
    if (FAILED(StgCreateDocfile(upath.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0,
                                root.Out())) ||
        FAILED(root->CreateStorage(u"DataSet", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sets.Out()))) {
      state.SkipWithError("create failed");
      break;
    }
    bool ok = true;
    for (int k = 0; k < count && ok; ++k) {
      // Names as the database gives its sample tables: one prefix, a growing number.
      char name[64];
      std::snprintf(name, sizeof name, "StSi_many_0_TR_%d", k + 1);
      ComPtr<IStream> s;
      uint32_t written = 0;
      ok = SUCCEEDED(sets->CreateStream(storage::Utf8ToUtf16(name).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                        s.Out())) &&
           SUCCEEDED(s->Write(Bytes().data(), 600, &written));
    }
    sets.Reset();
    if (!ok || FAILED(root->Commit(STGC_DEFAULT))) {
      state.SkipWithError("streams or commit failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
  ::unlink(path.c_str());
}

BENCHMARK(BM_AppendCommitCycle)->Arg(16)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateStreamsInOneStorage)->Arg(1000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
