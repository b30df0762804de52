// Reading every channel of the recorded file back whole: the block reader, the
// automation reader's ReadData and the Python package, beside plain read(), the
// HDF5 C library and h5py.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/kovard_bench/bench.h"
#include "kovard/auto_kvb_access.h"
#include "kovard/entry.h"
#include "kovard/kvb_streams.h"
#include "kovard/kvbase.h"

namespace kovard::bench {
namespace {

// Holds no closing step of its own: t0, n, last and expect stay as globals for kReport, which is
// appended to the script. The clock starts after the imports, and the with block closes the file
// before kReport stops the clock, so opening and closing are both timed.
const char* kNumpyRead = R"PY(
import sys, time
import kovard
path, task, expect = sys.argv[1], sys.argv[2], float(sys.argv[3])
t0 = time.perf_counter()
n = 0
last = None
with kovard.open(path) as db:
    for c in db.task(task).run().analysis().channels:
        v = c.values()
        n += v.size
        if c.name == "c000":
            last = float(v[-1])
)PY";

// Takes no task argument, so expect moves up to argv[2]. It reads each root member of the file as
// a dataset, and [:] forces the values into memory.
const char* kH5pyRead = R"PY(
import sys, time
import h5py
path, expect = sys.argv[1], float(sys.argv[2])
t0 = time.perf_counter()
n = 0
last = None
with h5py.File(path, "r") as f:
    for name in f:
        v = f[name][:]
        n += v.size
        if name == "c000":
            last = float(v[-1])
)PY";

// Every channel through the automation reader from Python: ReadData as typed arrays
// (argv[4] "array") or as tuples.
const char* kDispatchRead = R"PY(
import sys, time
import kovard
path, task, expect, form = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
t0 = time.perf_counter()
n = 0
last = None
k = kovard.Dispatch("VorandelTrans.Kovard")
h = k.OpenKVBFile(path)
for name in k.GetAvailableChannels(h, task):
    v = k.ReadData(h, task, name, array=form == "array")
    n += len(v)
    if name == "c000":
        last = float(v[-1])
k.CloseKVBFile(h)
)PY";

// What the readers print: the time and the samples read, after checking the last
// sample of channel c000.
const char* kReport = R"PY(
t = time.perf_counter() - t0
if last != expect:
    sys.exit("c000 ends in %r, not %r" % (last, expect))
print("seconds=%.6f" % t)
print("samples=%d" % n)
)PY";

// 17 significant digits are enough for a double to survive the trip through text. Python's float()
// therefore gets the same value back, and kReport can compare with != instead of a tolerance.
std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Every table read whole into a dense array with ReadDataSetBlock.
double ReadBlocks(const Shape& shape, const Recorded& rec, std::string* error) {
  const double t0 = Now();
  CKVBase* db = OpenVorandelDataBaseRO(rec.kovardFile.c_str());
  // The assignment binds tighter than the comma: the message is stored first, then -1.0 is
  // returned. The same form is used for the other early returns.
  if (!db) return *error = "cannot open " + rec.kovardFile, -1.0;
  std::vector<double> values;
  bool ok = rec.tables.size() == static_cast<size_t>(shape.Series());
  for (size_t s = 0; s < rec.tables.size() && ok; ++s) {
    CKVBStreamDataSet* set = db->OpenStreamDataSet(rec.tables[s].c_str(), 1, 0, 0);
    // Refilled with NaN before each table, because NaN compares unequal to everything. If the
    // reader leaves the first or last element untouched, the check below fails instead of passing
    // on values from the table before.
    values.assign(static_cast<size_t>(shape.steps), std::nan(""));
    ok =
        set && db->ReadDataSetBlock(values.data(), set, 1, static_cast<uint32_t>(shape.steps)) == 1;
    // The table's position is its series number, so rec.tables must keep the recording order: 0 is
    // the independent variable, 1 is c000. Only the first and last samples are compared, which
    // keeps the check's cost out of the measured time; front() and back() need at least one step.
    const auto si = static_cast<int>(s);
    ok = ok && values.front() == SampleValue(si, 0) &&
         values.back() == SampleValue(si, shape.steps - 1);
    if (!ok) *error = "table " + rec.tables[s] + " did not read back";
  }
  CloseVorandelDataBase(db);
  const double t = Now() - t0;
  return ok ? t : -1.0;
}

// Every channel through the automation reader: the list of channels, then ReadData.
double ReadAutomation(const Shape& shape, const Recorded& rec, std::string* error) {
  const double t0 = Now();
  CAutoKVBAccess* a = new CAutoKVBAccess();
  bool ok = true;
  const int32_t h = a->OpenKVBFile(rec.kovardFile);
  size_t read = 0;
  // Handles are positive; zero or less means the open failed, and then there is nothing to close,
  // only the reader to release.
  if (h <= 0) {
    ok = false;
    *error = "OpenKVBFile: " + a->GetLastError();
  } else {
    const VARIANT list = a->GetAvailableChannels(h, rec.task, VARIANT::Error());
    const SAFEARRAY* names = list.parray();
    // A null list skips the loop and leaves read at 0, so the count check after the loop reports
    // it.
    for (uint32_t i = 0; names && i < names->Count() && ok; ++i) {
      // Indices start at the array's own lower bound, not at 0, so the loop counter is offset by
      // it.
      const std::string name =
          names->At(names->LowerBound() + static_cast<int32_t>(i))->Deref().Ansi();
      const VARIANT v =
          a->ReadData(h, rec.task, name, VARIANT::Error(), VARIANT::Error(), VARIANT::Error());
      const SAFEARRAY* data = v.parray();
      ok = data && data->Count() == static_cast<uint32_t>(shape.steps);
      // Every channel is checked for its length, but only c000 for a value. It is series 1 because
      // series 0 is the independent variable.
      if (ok && name == "c000") {
        const VARIANT* last = data->At(data->UpperBound());
        ok = last && last->Deref().dblVal() == SampleValue(1, shape.steps - 1);
      }
      if (!ok) *error = "ReadData of " + name + ": " + a->GetLastError();
      ++read;
    }
    // The list has to include the independent variable as well, since Series() counts it.
    if (ok && read != static_cast<size_t>(shape.Series())) {
      ok = false;
      *error = "GetAvailableChannels gave " + std::to_string(read) + " channels";
    }
    a->CloseKVBFile(h);
  }
  a->Release();
  const double t = Now() - t0;
  return ok ? t : -1.0;
}

}  // namespace

double NumpyReadAll(const Context& ctx, const std::string& file, const std::string& task,
                    int32_t steps, std::string* why) {
  if (ctx.opt().pythonPath.empty()) return *why = "the Python package is not built", -1.0;
  return RunPythonTimed(ctx, std::string(kNumpyRead) + kReport,
                        {file, task, Number(SampleValue(1, steps - 1))}, nullptr, why);
}

double DispatchReadAll(const Context& ctx, const std::string& file, const std::string& task,
                       int32_t steps, bool array, std::string* why) {
  if (ctx.opt().pythonPath.empty()) return *why = "the Python package is not built", -1.0;
  // The body and kReport run as one program, so the order of the two strings matters. The script
  // tests only for "array"; any other word selects tuples.
  return RunPythonTimed(ctx, std::string(kDispatchRead) + kReport,
                        {file, task, Number(SampleValue(1, steps - 1)), array ? "array" : "tuple"},
                        nullptr, why);
}

// Unlike the two readers above, this does not ask for pythonPath, because its script never imports
// the kovard package.
double H5pyReadAll(const Context& ctx, const std::string& file, int32_t steps, std::string* why) {
  return RunPythonTimed(ctx, std::string(kH5pyRead) + kReport,
                        {file, Number(SampleValue(1, steps - 1))}, nullptr, why);
}

void RunReading(Context& ctx, const Shape& shape, const Recorded& rec) {
  const std::string name = "read every channel";
  // Rates count 8 bytes a sample for every reader, including those that move 12-byte entries, so
  // MB/s figures compare the same amount of user data.
  const double bytes = shape.Samples() * 8.0;
  const double samples = shape.Samples();

  bool plainOk = false, hdf5Ok = false;
  // The chunk list is what PlainWrite filled in while recording; the plain file cannot be read
  // back without it.
  const double tPlain = PlainRead(rec.plainFile, shape, rec.plainChunks, &plainOk);
  if (!plainOk) ctx.Fail(name, "plain read gave other samples");
  const double tHdf5 = Hdf5Read(rec.hdf5File, shape, &hdf5Ok);
  if (!hdf5Ok) ctx.Fail(name, "HDF5 read gave other samples");

  std::string error;
  // An empty path means the recording never got its file. The reader is then not called, and -1 is
  // reported as a failure like any other.
  const double tBlock = rec.kovardFile.empty() ? -1.0 : ReadBlocks(shape, rec, &error);
  if (tBlock < 0) ctx.Fail(name, "block reader: " + error);
  const double tAuto = rec.kovardFile.empty() ? -1.0 : ReadAutomation(shape, rec, &error);
  if (tAuto < 0) ctx.Fail(name, "ReadData: " + error);

  double tNumpy = -1.0, tH5py = -1.0;
  std::string numpyWhy, h5pyWhy;
  if (!rec.kovardFile.empty())
    tNumpy = NumpyReadAll(ctx, rec.kovardFile, rec.task, shape.steps, &numpyWhy);
  tH5py = H5pyReadAll(ctx, rec.hdf5File, shape.steps, &h5pyWhy);

  // Speed relative to the base: a base of 2 s against 4 s gives 0.5, so larger is better. A failed
  // time (-1) on either side gives 0, which misses every target used here.
  auto rel = [](double base, double t) { return t > 0 && base > 0 ? base / t : 0.0; };
  ctx.Add({name, "kovard ReadDataSetBlock", tBlock, MBps(bytes, tBlock),
           Ratio(rel(tPlain, tBlock), "plain read"), ">= 0.5 x plain read",
           tBlock > 0 ? Verdict(rel(tPlain, tBlock) >= 0.5) : "failed"});
  // A time of -1 marks a row that only adds a second comparison to the measurement above it.
  ctx.Add({name, "  (same run)", -1, "", Ratio(rel(tHdf5, tBlock), "HDF5"), ">= 1 x HDF5",
           tBlock > 0 ? Verdict(rel(tHdf5, tBlock) >= 1.0) : "failed"});
  ctx.Add({name, "kovard ReadData (automation)", tAuto, SamplesPerSecond(samples, tAuto),
           Ratio(rel(tPlain, tAuto), "plain read"), "", ""});
  if (tNumpy > 0 && tH5py > 0) {
    ctx.Add({name, "kovard numpy (Python)", tNumpy, MBps(bytes, tNumpy),
             Ratio(rel(tH5py, tNumpy), "h5py"), ">= 1 x h5py", Verdict(rel(tH5py, tNumpy) >= 1.0)});
  } else {
    ctx.Add(
        {name, "kovard numpy (Python)", tNumpy, MBps(bytes, tNumpy), "", ">= 1 x h5py", "skipped"});
    if (tNumpy < 0) {
      ctx.Note("kovard numpy skipped: " + numpyWhy);
      // Without the package the reader is merely skipped. With the package built, a missing time
      // is a failure.
      if (!ctx.opt().pythonPath.empty()) ctx.Fail(name, "kovard numpy: " + numpyWhy);
    }
  }
  // The limit of a reader of 12-byte entries through read(), against HDF5's 8-byte values.
  ctx.Add({name, "plain read()", tPlain, MBps(bytes, tPlain),
           Ratio(rel(tHdf5, tPlain), "HDF5 (limit)"), "", ""});
  ctx.Add({name, "HDF5 H5Dread", tHdf5, MBps(bytes, tHdf5), "", "", ""});
  ctx.Add({name, "h5py", tH5py, MBps(bytes, tH5py), "", "", tH5py < 0 ? "skipped" : ""});
  if (tH5py < 0) ctx.Note("h5py skipped: " + h5pyWhy);
  ctx.Note(
      "read: all files warm in the page cache (just written); Python times exclude the "
      "interpreter's start "
      "and the imports");
}

}  // namespace kovard::bench
