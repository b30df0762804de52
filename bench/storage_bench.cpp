// Sequential append and read of one 256 MiB stream in 64 KiB chunks (commit at the
// end), beside plain write/read of the same bytes on the same file system. The
// appends run twice: durability off (argument 0) and on (1: the commit syncs, the
// plain writer ends with fdatasync).
// Opening a big file (1 GiB in 4000 streams, 1 or 4 GiB in 36000 streams as a
// database of 36000 channels, below 8 storages) read-only and listing every
// element, as a reader of the database does for each operation: first argument 0
// parses the tables at every open, 1 takes them from the process's cache; then the
// number of streams and the file's size in MiB.
// The files go to KOVARD_BENCH_DIR, else TMPDIR, else /tmp.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kovard/storage.h"
#include "platform/storage/names.h"
#include "platform/storage/parsed_cache.h"

namespace {

using namespace kovard;

// Both sizes are powers of two and 256 MiB is exactly 4096 chunks. The loops step by whole chunks
// and handle no remainder, so kTotal must stay a multiple of kChunk.
constexpr size_t kTotal = 256u << 20;
constexpr size_t kChunk = 64u << 10;

// An empty variable counts as unset and falls through to the next choice. The process id at the
// end keeps benchmark processes running at the same time apart.
std::string BenchPath(const char* name) {
  const char* d = std::getenv("KOVARD_BENCH_DIR");
  if (d == nullptr || *d == '\0') d = std::getenv("TMPDIR");
  if (d == nullptr || *d == '\0') d = "/tmp";
  return std::string(d) + "/" + name + std::to_string(::getpid());
}

// Built on the first call and shared from then on.
const std::vector<uint8_t>& Chunk() {
  static const std::vector<uint8_t> c = [] {
    std::vector<uint8_t> v(kChunk);
    // The value is cut to its low byte. i * 7 alone repeats every 256 bytes; the shifted term adds
    // one per 512 bytes, so neighbouring 512-byte blocks differ: byte 0 is 0, byte 512 is 1.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    return v;
  }();
  return c;
}

// Returns nothing: a failure reaches the caller only through state, which is marked as skipped
// with an error.
void WriteStreamFile(const std::u16string& path, benchmark::State& state) {
  ComPtr<IStorage> root;
  // Declared after root, so that an early return releases the stream before its storage.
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
  // The stream is released first, so that it is no longer held open here when the root commits.
  s.Reset();
  if (FAILED(root->Commit(STGC_DEFAULT))) state.SkipWithError("commit failed");
}

void BM_StreamAppend(benchmark::State& state) {
  // The durability setting outlives this benchmark, so the old value is kept and put back at the
  // end for those that run later.
  const bool durable = GetStorageDurability();
  SetStorageDurability(state.range(0) != 0);
  const std::string path = BenchPath("kovard-bench-append-");
  // STGM_CREATE replaces the file of the iteration before, so no iteration appends to old data.
  for (auto _ : state) WriteStreamFile(StgPathName(path), state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  ::unlink(path.c_str());
  SetStorageDurability(durable);
}

void BM_StreamRead(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-read-");
  const std::u16string upath = StgPathName(path);
  // Written before the timed loop: only opening and reading are measured.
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
    // A failed read and the end of the stream both end this loop; the comparison of total with
    // kTotal afterwards tells a failure from a complete read.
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
  // The file is prepared outside the timed loop. Having just been written, it may be read back
  // from the page cache.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (size_t done = 0; done < kTotal; done += kChunk)
    if (::write(fd, Chunk().data(), kChunk) != static_cast<ssize_t>(kChunk))
      state.SkipWithError("write");
  ::close(fd);
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    // Opened anew each time, so that reading starts at offset 0 and the cost of the open is
    // included, as in BM_StreamRead.
    fd = ::open(path.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), kChunk) > 0) benchmark::DoNotOptimize(buf.data());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  ::unlink(path.c_str());
}

constexpr int kListStorages = 8;

std::u16string Numbered(const char* prefix, int i) {
  char b[32];
  std::snprintf(b, sizeof b, "%s%d", prefix, i);
  return storage::Utf8ToUtf16(b);
}

// perStorage streams in each storage, the file about totalBytes long.
bool WriteListFile(const std::u16string& path, int perStorage, uint64_t totalBytes) {
  // The size is rounded down to a multiple of 4096, so the file comes out a little below
  // totalBytes. For 1 GiB and 500 streams per storage: 1073741824 / 8 / 500 = 268435, rounded down
  // to 65 * 4096 = 266240. perStorage must be at least 1.
  const uint64_t streamBytes =
      totalBytes / kListStorages / static_cast<uint64_t>(perStorage) / 4096 * 4096;
  const std::vector<uint8_t>& chunk = Chunk();
  ComPtr<IStorage> root;
  if (FAILED(StgCreateDocfile(path.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE | STGM_CREATE, 0,
                              root.Out())))
    return false;
  for (int g = 0; g < kListStorages; ++g) {
    ComPtr<IStorage> sub;
    std::u16string gname = Numbered("Group", g);
    if (FAILED(
            root->CreateStorage(gname.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, sub.Out())))
      return false;
    for (int k = 0; k < perStorage; ++k) {
      ComPtr<IStream> s;
      std::u16string name = Numbered("DataSet", k);
      if (FAILED(sub->CreateStream(name.c_str(), STGM_READWRITE | STGM_SHARE_EXCLUSIVE, s.Out())))
        return false;
      for (uint64_t done = 0; done < streamBytes;) {
        // The last piece may be shorter than a chunk: 266240 bytes go out as four pieces of 65536
        // and one of 4096.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, streamBytes - done));
        uint32_t written = 0;
        if (FAILED(s->Write(chunk.data(), n, &written))) return false;
        done += n;
      }
    }
  }
  return SUCCEEDED(root->Commit(STGC_DEFAULT));
}

void BM_OpenAndList(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-list-");
  const std::u16string upath = StgPathName(path);
  // 4000 streams give 500 per storage, 36000 give 4500. A number that 8 does not divide is rounded
  // down, and the expected count below follows the rounded value.
  const int perStorage = static_cast<int>(state.range(1)) / kListStorages;
  if (!WriteListFile(upath, perStorage, static_cast<uint64_t>(state.range(2)) << 20))
    state.SkipWithError("create failed");
  // Lives outside the loop so that the count of the last iteration can be checked after it.
  size_t elements = 0;
  const bool cached = state.range(0) != 0;
  for (auto _ : state) {
    // Runs inside the timed loop, so clearing the cache is part of the uncached time.
    if (!cached) storage::ParsedCache::Process().Clear();
    ComPtr<IStorage> root;
    std::vector<STATSTG> top;
    if (FAILED(StgOpenStorage(upath.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0,
                              root.Out())) ||
        FAILED(root->EnumElements(&top))) {
      state.SkipWithError("open failed");
      break;
    }
    elements = top.size();
    for (const STATSTG& st : top) {
      ComPtr<IStorage> sub;
      std::vector<STATSTG> kids;
      // An element skipped here leaves the count short, which the check after the loop reports.
      if (st.type != STGTY_STORAGE ||
          FAILED(root->OpenStorage(st.name.c_str(), STGM_READ | STGM_SHARE_EXCLUSIVE, sub.Out())) ||
          FAILED(sub->EnumElements(&kids)))
        continue;
      elements += kids.size();
    }
    benchmark::DoNotOptimize(elements);
  }
  // Each storage counts itself and its streams: 8 * (500 + 1) = 4008 elements for 4000 streams.
  if (elements != static_cast<size_t>(kListStorages * (perStorage + 1)))
    state.SkipWithError("wrong listing");
  ::unlink(path.c_str());
}

// Wall-clock time is used because waiting for the disk does not show up as CPU time.
BENCHMARK(BM_StreamAppend)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixAppend)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PosixRead)->Unit(benchmark::kMillisecond)->UseRealTime();
// The product gives four runs at 1024 MiB; the two Args lines add 4096 MiB for 36000 streams only,
// making six.
BENCHMARK(BM_OpenAndList)
    ->ArgsProduct({{0, 1}, {4000, 36000}, {1024}})
    ->Args({0, 36000, 4096})
    ->Args({1, 36000, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
