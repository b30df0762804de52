// The size sweep: recording and reading back at several sizes, each beside plain
// write()/pread() of the same entries and HDF5 (the same (value, index) entries, and
// the 8-byte values alone), with the fixed costs of a reader measured on their own:
// per open, per table load, per block read.
#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/kovard_bench/bench.h"
#include "bench/kovard_bench/recording.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"

namespace kovard::bench {
namespace {

double Median(std::vector<double> v) {
  if (v.empty()) return -1.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes the file's pages to disk and drops them from the page cache.
bool DropFromCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

// Every table read whole into a dense array with ReadDataSetBlock (only: that one).
double ReadTables(const std::string& file, const std::vector<std::string>& tables, int32_t steps,
                  int only, std::string* error) {
  const double t0 = Now();
  CKVBase* db = OpenVorandelDataBaseRO(file.c_str());
  if (!db) return *error = "cannot open " + file, -1.0;
  std::vector<double> values;
  bool ok = true;
  for (size_t s = only >= 0 ? static_cast<size_t>(only) : 0;
       s < (only >= 0 ? static_cast<size_t>(only) + 1 : tables.size()) && ok; ++s) {
    CKVBStreamDataSet* set = db->OpenStreamDataSet(tables[s].c_str(), 1, 0, 0);
    values.assign(static_cast<size_t>(steps), std::nan(""));
    ok = set && db->ReadDataSetBlock(values.data(), set, 1, static_cast<uint32_t>(steps)) == 1;
    const auto si = static_cast<int>(s);
    ok = ok && values.front() == SampleValue(si, 0) && values.back() == SampleValue(si, steps - 1);
    if (!ok) *error = "table " + tables[s] + " did not read back";
  }
  CloseVorandelDataBase(db);
  const double t = Now() - t0;
  return ok ? t : -1.0;
}

struct FixedCosts {
  double open = -1, table = -1, block = -1;
};

// kovard: open + close of the file (median of repeats), then in one open the load of
// every table and a one-sample block read of each (means per table).
FixedCosts KovardFixedCosts(const std::string& file, const std::vector<std::string>& tables) {
  FixedCosts f;
  std::vector<double> opens;
  for (int i = 0; i < 15; ++i) {
    const double t0 = Now();
    CKVBase* db = OpenVorandelDataBaseRO(file.c_str());
    if (!db) return f;
    CloseVorandelDataBase(db);
    opens.push_back(Now() - t0);
  }
  f.open = Median(opens);
  CKVBase* db = OpenVorandelDataBaseRO(file.c_str());
  if (!db) return f;
  std::vector<CKVBStreamDataSet*> sets;
  double t0 = Now();
  for (const std::string& t : tables) sets.push_back(db->OpenStreamDataSet(t.c_str(), 1, 0, 0));
  f.table = (Now() - t0) / static_cast<double>(tables.size());
  double one = 0;
  t0 = Now();
  bool ok = true;
  for (CKVBStreamDataSet* s : sets) ok = s && db->ReadDataSetBlock(&one, s, 1, 1) == 1 && ok;
  if (ok) f.block = (Now() - t0) / static_cast<double>(sets.size());
  CloseVorandelDataBase(db);
  return f;
}

// HDF5: the same three, on the file of (value, index) entries.
FixedCosts Hdf5FixedCosts(const std::string& path, const Shape& shape) {
  FixedCosts f;
  std::vector<double> opens;
  for (int i = 0; i < 15; ++i) {
    const double t0 = Now();
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) return f;
    H5Fclose(file);
    opens.push_back(Now() - t0);
  }
  f.open = Median(opens);
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return f;
  std::vector<hid_t> sets;
  double t0 = Now();
  for (int s = 0; s < shape.Series(); ++s)
    sets.push_back(H5Dopen2(file, s == 0 ? "t" : ChannelName(s - 1).c_str(), H5P_DEFAULT));
  f.table = (Now() - t0) / static_cast<double>(sets.size());
  const hid_t memType = H5Tcreate(H5T_COMPOUND, sizeof(double));
  H5Tinsert(memType, "value", 0, H5T_NATIVE_DOUBLE);
  const hsize_t start = 0, count = 1;
  const hid_t mem = H5Screate_simple(1, &count, nullptr);
  bool ok = true;
  t0 = Now();
  for (hid_t d : sets) {
    double one = 0;
    const hid_t space = H5Dget_space(d);
    H5Sselect_hyperslab(space, H5S_SELECT_SET, &start, nullptr, &count, nullptr);
    ok = H5Dread(d, memType, mem, space, H5P_DEFAULT, &one) >= 0 && ok;
    H5Sclose(space);
  }
  if (ok) f.block = (Now() - t0) / static_cast<double>(sets.size());
  H5Sclose(mem);
  H5Tclose(memType);
  for (hid_t d : sets)
    if (d >= 0) H5Dclose(d);
  H5Fclose(file);
  return f;
}

std::string SizeName(const Shape& shape) {
  return std::to_string(shape.channels) + " ch x " + std::to_string(shape.steps);
}

void SweepOne(Context& ctx, const Shape& shape) {
  const std::string name = "sweep " + SizeName(shape);
  const double bytes = shape.Samples() * 8.0;
  const double samples = shape.Samples();
  // Two files of 12-byte entries at a time, and room to spare.
  const double need = shape.Samples() * 24.0 * 1.1 + (256u << 20);
  if (static_cast<double>(FreeBytes(ctx.ScratchDir())) < need) {
    ctx.Add({name, "kovard USER_AddChannel + Store", -1, "", "", "", "skipped"});
    ctx.Note(name + " skipped: " + FormatBytes(need) + " of scratch space needed, " +
             FormatBytes(static_cast<double>(FreeBytes(ctx.ScratchDir()))) + " free");
    return;
  }
  auto rel = [](double base, double t) { return t > 0 && base > 0 ? base / t : 0.0; };
  // measured: the time the verdict stands on (a "(same run)" row shows none of its own).
  auto row = [&](const std::string& variant, double t, const std::string& through, double ratio,
                 const std::string& what, const std::string& target, double least,
                 double measured = 0) {
    if (measured == 0) measured = t;
    ctx.Add({name, variant, t, through, ratio > 0 ? Ratio(ratio, what) : "", target,
             target.empty()              ? ""
             : measured > 0 && ratio > 0 ? Verdict(ratio >= least)
                                         : "failed"});
  };

  // The comparisons first, each file gone before the next is made, but the HDF5
  // file of entries, which the cold reads need beside kovard's.
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>> chunks;
  const std::string plain = ctx.Scratch("sweep.plain");
  SettleWrites();
  const double tPlainWrite = PlainWrite(plain, shape, chunks);
  bool plainOk = false;
  const double tPlainRead = tPlainWrite > 0 ? PlainRead(plain, shape, chunks, &plainOk) : -1.0;
  if (tPlainWrite < 0 || !plainOk) ctx.Fail(name, "plain write or read failed");
  RemoveFile(plain);

  const std::string h5values = ctx.Scratch("sweep-values.h5");
  SettleWrites();
  const double tValuesWrite = Hdf5Write(h5values, shape, false);
  bool valuesOk = false;
  const double tValuesRead = tValuesWrite > 0 ? Hdf5Read(h5values, shape, &valuesOk, false) : -1.0;
  if (tValuesWrite < 0 || !valuesOk) ctx.Fail(name, "HDF5 (values) write or read failed");
  std::string h5pyWhy, numpyWhy;
  const double tH5py = tValuesWrite > 0 ? H5pyReadAll(ctx, h5values, shape.steps, &h5pyWhy) : -1.0;
  RemoveFile(h5values);

  // The component records in a fresh process of its own: after the HDF5 rows in this
  // one it took about 1.6 times as long, the extra time in glibc's allocator and in
  // page faults rather than in kovard.
  SettleWrites();
  const ProcessResult cr =
      RunProcess({ctx.opt().self, "--child", "record", ctx.ScratchDir(),
                  std::to_string(shape.steps), std::to_string(shape.channels)});
  const std::string componentSeconds = FindValue(cr.output, "seconds");
  const double tComponent = cr.status == 0 && !componentSeconds.empty()
                                ? std::strtod(componentSeconds.c_str(), nullptr)
                                : -1.0;
  if (tComponent < 0) ctx.Fail(name, "component: " + cr.output.substr(0, 300));
  if (const std::string file = FindValue(cr.output, "file"); !file.empty()) RemoveFile(file);

  const std::string h5entries = ctx.Scratch("sweep-entries.h5");
  SettleWrites();
  const double tEntriesWrite = Hdf5Write(h5entries, shape, true);
  bool entriesOk = false;
  const double tEntriesRead =
      tEntriesWrite > 0 ? Hdf5Read(h5entries, shape, &entriesOk, true) : -1.0;
  if (tEntriesWrite < 0 || !entriesOk) ctx.Fail(name, "HDF5 (entries) write or read failed");

  const std::string kvb = ctx.Scratch("sweep.kvb");
  std::vector<std::string> tables;
  std::string error;
  SettleWrites();
  const double tApi = RecordThroughApi(kvb, shape, &error, &tables);
  if (tApi < 0) ctx.Fail(name, "recording API: " + error);
  const double tRead = tApi > 0 ? ReadTables(kvb, tables, shape.steps, -1, &error) : -1.0;
  if (tApi > 0 && tRead < 0) ctx.Fail(name, "block reader: " + error);
  const double tNumpy = tApi > 0 ? NumpyReadAll(ctx, kvb, "bench", shape.steps, &numpyWhy) : -1.0;
  if (tApi > 0 && tNumpy < 0 && !ctx.opt().pythonPath.empty())
    ctx.Fail(name, "kovard numpy: " + numpyWhy);
  std::string dispatchWhy;
  const double tDispatchArray =
      tNumpy > 0 ? DispatchReadAll(ctx, kvb, "bench", shape.steps, true, &dispatchWhy) : -1.0;
  const double tDispatchTuple =
      tNumpy > 0 ? DispatchReadAll(ctx, kvb, "bench", shape.steps, false, &dispatchWhy) : -1.0;
  if (tNumpy > 0 && (tDispatchArray < 0 || tDispatchTuple < 0))
    ctx.Fail(name, "ReadData from Python: " + dispatchWhy);

  // The fixed costs while both files are in the page cache (the cold reads below
  // drop them from it).
  const FixedCosts fk = tApi > 0 ? KovardFixedCosts(kvb, tables) : FixedCosts{};
  const FixedCosts fh = tEntriesWrite > 0 ? Hdf5FixedCosts(h5entries, shape) : FixedCosts{};
  // One channel of files not in the page cache, alternately, median of three each.
  std::vector<double> coldKovard, coldHdf5;
  const int channel = shape.Series() / 2;
  for (int i = 0; i < 3 && tRead > 0 && entriesOk; ++i) {
    bool ok = DropFromCache(kvb) && DropFromCache(h5entries);
    coldKovard.push_back(ReadTables(kvb, tables, shape.steps, channel, &error));
    bool hOk = false;
    coldHdf5.push_back(Hdf5Read(h5entries, shape, &hOk, true, channel));
    if (!ok || !hOk || coldKovard.back() < 0) {
      ctx.Fail(name, "cold read of one channel failed");
      break;
    }
  }
  const double tColdKovard = Median(coldKovard), tColdHdf5 = Median(coldHdf5);
  RemoveFile(kvb);
  RemoveFile(h5entries);

  row("record: kovard recording API", tApi, SamplesPerSecond(samples, tApi), rel(tPlainWrite, tApi),
      "plain write", ">= 0.8 x plain write", 0.8);
  row("  (same run)", -1, "", rel(tEntriesWrite, tApi), "HDF5 entries", ">= 1.5 x HDF5 entries",
      1.5, tApi);
  row("record: kovard component", tComponent, SamplesPerSecond(samples, tComponent),
      rel(tPlainWrite, tComponent), "plain write", ">= 0.6 x plain write", 0.6);
  row("record: plain write()", tPlainWrite, MBps(bytes * 1.5, tPlainWrite),
      rel(tEntriesWrite, tPlainWrite), "HDF5 entries (limit)", "", 0);
  row("record: HDF5 (value, index)", tEntriesWrite, MBps(bytes * 1.5, tEntriesWrite), 0, "", "", 0);
  row("record: HDF5 values alone", tValuesWrite, MBps(bytes, tValuesWrite),
      rel(tEntriesWrite, tValuesWrite), "HDF5 entries", "", 0);
  row("read all: kovard ReadDataSetBlock", tRead, MBps(bytes, tRead), rel(tEntriesRead, tRead),
      "HDF5 entries", ">= 1 x HDF5 entries", 1.0);
  row("  (same run)", -1, "", rel(tPlainRead, tRead), "plain read", ">= 0.8 x plain read", 0.8,
      tRead);
  row("read all: plain pread() + expand", tPlainRead, MBps(bytes, tPlainRead),
      rel(tEntriesRead, tPlainRead), "HDF5 entries (limit)", "", 0);
  row("read all: HDF5 (value, index)", tEntriesRead, MBps(bytes, tEntriesRead), 0, "", "", 0);
  row("read all: HDF5 values alone", tValuesRead, MBps(bytes, tValuesRead),
      rel(tEntriesRead, tValuesRead), "HDF5 entries", "", 0);
  if (tNumpy > 0 && tH5py > 0) {
    row("read all: kovard values() (Python)", tNumpy, MBps(bytes, tNumpy), rel(tH5py, tNumpy),
        "h5py", ">= 1.5 x h5py", 1.5);
  } else {
    ctx.Add(
        {name, "read all: kovard values() (Python)", tNumpy, "", "", ">= 1.5 x h5py", "skipped"});
    ctx.Note(name + ": Python comparison skipped: " + (tNumpy < 0 ? numpyWhy : h5pyWhy));
  }
  row("read all: h5py (values alone)", tH5py, MBps(bytes, tH5py), 0, "", "", 0);
  // The automation reader gave 17 M samples/s with one VARIANT a sample.
  const double before = 17e6;
  row("read all: ReadData via Dispatch, array", tDispatchArray,
      SamplesPerSecond(samples, tDispatchArray),
      tDispatchArray > 0 ? samples / tDispatchArray / before : 0, "17 M samples/s",
      ">= 10 x 17 M samples/s", 10.0);
  row("read all: ReadData via Dispatch, tuple", tDispatchTuple,
      SamplesPerSecond(samples, tDispatchTuple),
      tDispatchTuple > 0 ? samples / tDispatchTuple / before : 0, "17 M samples/s", "", 0);
  const double channelBytes = static_cast<double>(shape.steps) * 8.0;
  row("one channel, not cached: kovard", tColdKovard, MBps(channelBytes, tColdKovard),
      rel(tColdHdf5, tColdKovard), "HDF5 entries", ">= 1 x HDF5 entries", 1.0);
  row("one channel, not cached: HDF5", tColdHdf5, MBps(channelBytes, tColdHdf5), 0, "", "", 0);
  auto cost = [&](const std::string& what, double k, double h) {
    ctx.Add({name, "fixed cost: " + what, k, "HDF5 " + FormatSeconds(h),
             h > 0 && k > 0 ? Ratio(h / k, "HDF5") : "", "", ""});
  };
  cost("open + close (median)", fk.open, fh.open);
  cost("table load (mean)", fk.table, fh.table);
  cost("1-sample block read (mean)", fk.block, fh.block);
}

}  // namespace

void RunSizeSweep(Context& ctx) {
  std::vector<Shape> shapes;
  if (ctx.opt().steps > 0) {  // one size, given on the command line
    shapes.push_back({ctx.opt().manyChannels > 0 ? ctx.opt().manyChannels : 100, ctx.opt().steps});
  } else {
    // The quick run (in every test run) leaves out the largest recording and makes
    // the many-channel file a tenth as wide: it checks that every variant works.
    shapes = {{100, 10000}, {100, 200000}, {100, 1000000}};
    if (!ctx.opt().quick) shapes.push_back({100, 10000000});
    shapes.push_back({ctx.opt().quick ? 1000 : 10000, 1000});
  }
  for (const Shape& s : shapes) {
    std::fprintf(stderr, "kovard-bench: sweep %s...\n", SizeName(s).c_str());
    SweepOne(ctx, s);
  }
  ctx.Note(
      "sweep: each size records through the recording API (and the component, in a fresh process) "
      "and reads "
      "every channel back whole; plain write/pread and HDF5 (value, index) move kovard's 12-byte "
      "entries in "
      "the same batches, HDF5 values alone 8-byte doubles; the cold reads drop both files from the "
      "page cache "
      "(posix_fadvise DONTNEED after fdatasync) before each timed read; h5py reads the file of "
      "values alone");
}

}  // namespace kovard::bench
