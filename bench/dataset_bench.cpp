// Recording 10 million real samples across 100 sample tables of one database (the
// tables flush themselves whenever a list passes 102400 bytes, the rest when the
// database is closed), beside memcpy and write() of the same 120 MB of entries.
// The files go to KOVARD_BENCH_DIR, else TMPDIR, else /tmp.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kovard/entry.h"
#include "kovard/kvb_streams.h"

namespace {

using namespace kovard;

// Three benchmarks report bytes per second over the same kTotalBytes, so their rates can be set
// side by side. The database run times its whole life cycle: creating the file and its tables,
// storing step by step, flushing and closing. The other two share the buffer that Entries() builds
// on its first call, which they make before their timed loops.
constexpr int kTables = 100;
constexpr int kSteps = 100000;  // samples per table
constexpr size_t kEntry = CKVBStreamDataSet::kRealEntrySize;
// The size_t comes first so that the whole product is computed in that type: 100 tables x 100000
// steps x 12 bytes = 120,000,000.
constexpr size_t kTotalBytes = size_t{kTables} * kSteps * kEntry;
// What one table's flush hands to the file at a time.
constexpr size_t kPiece = (CKVBStreamDataSet::kMaxPendingRealBytes / kEntry + 1) * kEntry;

// An empty variable counts as unset. The process id at the end keeps two runs at the same time
// from sharing a file.
std::string BenchPath(const char* name) {
  const char* d = std::getenv("KOVARD_BENCH_DIR");
  if (d == nullptr || *d == '\0') d = std::getenv("TMPDIR");
  if (d == nullptr || *d == '\0') d = "/tmp";
  return std::string(d) + "/" + name + std::to_string(::getpid());
}

// The packed entries of all samples.
const std::vector<unsigned char>& Entries() {
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> v(kTotalBytes);
    // The shifted term changes the pattern every 4096 bytes: byte 0 is 0, while byte 4096 is 28672
    // + 1, which is 1 after the cast.
    for (size_t i = 0; i < kTotalBytes; ++i) v[i] = static_cast<unsigned char>(i * 7 + (i >> 12));
    return v;
  }();
  return bytes;
}

void BM_DataSetStoreAndFlush(benchmark::State& state) {
  const std::string path = BenchPath("kovard-bench-dataset-") + ".kvb";
  for (auto _ : state) {
    CKVBase* db = CreateVorandelDataBase(path.c_str());
    if (!db) {
      state.SkipWithError("create failed");
      break;
    }
    db->SetProgressDialogMode(0);
    std::vector<CKVBStreamDataSet*> tables;
    for (int t = 0; t < kTables; ++t) {
      tables.push_back(
          db->CreateStreamDataSet(("Tr_a_1_TR_" + std::to_string(t + 1)).c_str(), 1, 8));
    }
    bool ok = true;
    for (int32_t step = 1; step <= kSteps && ok; ++step) {
      const double x = 1e-6 * step;
      // Store stands left of the && so that every table still gets this step after one has failed;
      // the outer loop then ends.
      for (CKVBStreamDataSet* ds : tables) ok = ds->Store(x, step) == 1 && ok;
    }
    if (!ok || !db->Flush(1)) state.SkipWithError("store or flush failed");
    CloseVorandelDataBase(db);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
  ::unlink(path.c_str());
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<unsigned char>& src = Entries();
  // Filling the vector here touches its pages before the timing starts.
  std::vector<unsigned char> dst(kTotalBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kTotalBytes);
    // These two keep the compiler from dropping a copy whose result nobody reads.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}

void BM_Write(benchmark::State& state) {
  const std::vector<unsigned char>& src = Entries();
  const std::string path = BenchPath("kovard-bench-dataset-write-");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    for (size_t done = 0; done < kTotalBytes;) {
      const size_t n = std::min(kPiece, kTotalBytes - done);
      // A short write is no error: done advances by what was taken, and the next round goes on
      // from there.
      const ssize_t w = ::write(fd, src.data() + done, n);
      if (w <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      done += static_cast<size_t>(w);
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
  ::unlink(path.c_str());
}

// Wall time counts, because time spent waiting for the disk is not CPU time.
BENCHMARK(BM_DataSetStoreAndFlush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
