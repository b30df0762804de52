// Sequential append and read of one 256 MiB stream in 64 KiB chunks (commit at the
// end), beside plain write/read of the same bytes on the same file system. The
// appends run twice: durability off (argument 0) and on (1: the commit syncs, the
// plain writer ends with fdatasync).
// The files go to KOVARD_BENCH_DIR, else TMPDIR, else /tmp.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kovard/storage.h"
#include "platform/storage/names.h"

namespace {

using namespace kovard;

constexpr size_t kTotal = 256u << 20;
constexpr size_t kChunk = 64u << 10;

std::string BenchPath(const char* name) {
  const char* d = std::getenv("KOVARD_BENCH_DIR");
  if (d == nullptr || *d == '\0') d = std::getenv("TMPDIR");
  if (d == nullptr || *d == '\0') d = "/tmp";
  return std::string(d) + "/" + name + std::to_string(::getpid());
}

const std::vector<uint8_t>& Chunk() {
  static const std::vector<uint8_t> c = [] {
    std::vector<uint8_t> v(kChunk);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    return v;
  }();
  return c;
}

void WriteStreamFile(const std::u16string& path, benchmark::State& state) {
  ComPtr<IStorage> root;
  ComPtr<IStream> s;
  if (FAILED(StgCreateDocfile(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0,
                              root.Out())) ||
      FAILED(root->CreateStream(u"data", STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.Out()))) {
    state.SkipWithError("create failed");
    return;
  }
  for (size_t done = 0; done < kTotal; done += kChunk) {
    uint32_t written = 0;
    if (FAILED(s->Write(Chunk().data(), kChunk, &written)) || written != kChunk) {
      state.SkipWithError("write failed");
      return;
    }
  }
  s.Reset();
  if (FAILED(root->Commit(STGC_DEFAULT))) state.SkipWithError("commit failed");
}

void BM_StreamAppend(benchmark::State& state) {
  const bool durable = GetStorageDurability();
  SetStorageDurability(state.range(0) != 0);
  const std::string path = BenchPath("kovard-bench-append-");
  for (auto _ : state) WriteStreamFile(storage::Utf8ToUtf16(path), state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  ::unlink(path.c_str());
  SetStorageDurability(durable);
}

void BM_StreamRead(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-read-");
  const std::u16string upath = storage::Utf8ToUtf16(path);
  WriteStreamFile(upath, state);
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    ComPtr<IStorage> root;
    ComPtr<IStream> s;
    if (FAILED(StgOpenStorage(upath.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                              nullptr, 0, root.Out())) ||
        FAILED(root->OpenStream(u"data", STGM_READ | STGM_SHARE_EXCLUSIVE, s.Out()))) {
      state.SkipWithError("open failed");
      break;
    }
    size_t total = 0;
    for (;;) {
      uint32_t got = 0;
      if (FAILED(s->Read(buf.data(), kChunk, &got)) || got == 0) break;
      total += got;
    }
    if (total != kTotal) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  ::unlink(path.c_str());
}

void BM_PosixAppend(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-posix-");
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (size_t done = 0; done < kTotal; done += kChunk)
      if (::write(fd, Chunk().data(), kChunk) != static_cast<ssize_t>(kChunk))
        state.SkipWithError("write failed");
    if (state.range(0) != 0) ::fdatasync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  ::unlink(path.c_str());
}

void BM_PosixRead(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-posixr-");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t done = 0; done < kTotal; done += kChunk)
    if (::write(fd, Chunk().data(), kChunk) != static_cast<ssize_t>(kChunk)) state.SkipWithError("write");
  ::close(fd);
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), kChunk) > 0) benchmark::DoNotOptimize(buf.data());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  ::unlink(path.c_str());
}

BENCHMARK(BM_StreamAppend)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixAppend)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
