// What a compound file costs as it grows: one append-and-commit cycle (open for
// writing, append 100 KiB to one stream, commit, close; what every flush of the
// database does) into files of growing size, and creating many streams in one
// storage with one commit, and destroying them again; and one append to each of 100
// streams that share the file (a recording's flush). All should stay flat per
// operation as the file or the storage grows.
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
  if (FAILED(StgCreateDocfile(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0,
                              root.Out())) ||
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
  const std::u16string upath = StgPathName(path);
  if (!MakeFile(upath, state.range(0))) state.SkipWithError("create failed");
  for (auto _ : state) {
    ComPtr<IStorage> root;
    ComPtr<IStream> log;
    if (FAILED(StgOpenStorage(upath.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                              nullptr, 0, root.Out())) ||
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

// A file of mib MiB spread over kStreams streams, as a recording's sample tables.
constexpr int kStreams = 100;

std::u16string TableName(int k) { return storage::Utf8ToUtf16("t" + std::to_string(k)); }

bool MakeSpreadFile(const std::u16string& path, int64_t mib) {
  ComPtr<IStorage> root;
  if (FAILED(StgCreateDocfile(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0,
                              root.Out())))
    return false;
  std::vector<ComPtr<IStream>> streams(kStreams);
  for (int k = 0; k < kStreams; ++k)
    if (FAILED(root->CreateStream(TableName(k).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                  streams[k].Out())))
      return false;
  // Written side by side in pieces, so that the chains interleave as a recording's do.
  const uint64_t per = static_cast<uint64_t>(mib) * kChunk / kStreams;
  constexpr uint32_t kPiece = 65536;
  for (uint64_t done = 0; done < per; done += kPiece) {
    for (auto& s : streams) {
      uint32_t written = 0;
      if (FAILED(s->Write(Bytes().data(), kPiece, &written)) || written != kPiece) return false;
    }
  }
  streams.clear();
  return SUCCEEDED(root->Commit(STGC_DEFAULT));
}

// One flush of a recording: open for writing, append to every stream, commit, close.
void BM_AppendEveryStreamCycle(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-spread-");
  const std::u16string upath = StgPathName(path);
  if (!MakeSpreadFile(upath, state.range(0))) state.SkipWithError("create failed");
  constexpr uint32_t kEach = 8192;
  for (auto _ : state) {
    ComPtr<IStorage> root;
    if (FAILED(StgOpenStorage(upath.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                              nullptr, 0, root.Out()))) {
      state.SkipWithError("open failed");
      break;
    }
    bool ok = true;
    for (int k = 0; k < kStreams && ok; ++k) {
      ComPtr<IStream> s;
      uint32_t written = 0;
      ok = SUCCEEDED(root->OpenStream(TableName(k).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                      s.Out())) &&
           SUCCEEDED(s->Seek(0, STREAM_SEEK_END, nullptr)) &&
           SUCCEEDED(s->Write(Bytes().data(), kEach, &written)) && written == kEach;
    }
    if (!ok || FAILED(root->Commit(STGC_DEFAULT))) {
      state.SkipWithError("append or commit failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kEach * kStreams);
  ::unlink(path.c_str());
}

void BM_CreateStreamsInOneStorage(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-streams-");
  const std::u16string upath = StgPathName(path);
  const auto count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ComPtr<IStorage> root, sets;
    if (FAILED(StgCreateDocfile(upath.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE,
                                0, root.Out())) ||
        FAILED(
            root->CreateStorage(u"DataSet", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sets.Out()))) {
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
      ok = SUCCEEDED(sets->CreateStream(storage::Utf8ToUtf16(name).c_str(),
                                        STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.Out())) &&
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

// Destroying every stream of one storage (added in name order, as sample tables are),
// the last first, with one commit. Should stay flat per stream.
void BM_DestroyStreamsInOneStorage(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-destroy-");
  const std::u16string upath = StgPathName(path);
  const auto count = static_cast<int>(state.range(0));
  auto name = [](int k) {
    char b[64];
    std::snprintf(b, sizeof b, "StSi_many_0_TR_%06d", k);
    return storage::Utf8ToUtf16(b);
  };
  for (auto _ : state) {
    state.PauseTiming();
    ComPtr<IStorage> root, sets;
    bool ok =
        SUCCEEDED(StgCreateDocfile(
            upath.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0, root.Out())) &&
        SUCCEEDED(
            root->CreateStorage(u"DataSet", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sets.Out()));
    for (int k = 0; k < count && ok; ++k) {
      ComPtr<IStream> s;
      ok = SUCCEEDED(
          sets->CreateStream(name(k).c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.Out()));
    }
    ok = ok && SUCCEEDED(root->Commit(STGC_DEFAULT));
    state.ResumeTiming();
    for (int k = count; k-- > 0 && ok;) ok = SUCCEEDED(sets->DestroyElement(name(k).c_str()));
    sets.Reset();
    if (!ok || FAILED(root->Commit(STGC_DEFAULT))) {
      state.SkipWithError("destroy or commit failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
  ::unlink(path.c_str());
}

BENCHMARK(BM_AppendCommitCycle)
    ->Arg(16)
    ->Arg(1024)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AppendEveryStreamCycle)
    ->Arg(16)
    ->Arg(1024)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CreateStreamsInOneStorage)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DestroyStreamsInOneStorage)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
