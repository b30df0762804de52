// kovard-bench: the scenarios of the results database beside plain file I/O and
// HDF5, each run in one process run with its comparisons, printed as one table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kovard::bench {

struct Options {
  bool quick = false;
  std::string dir;         // scratch directory (a private folder is made below it)
  std::string only;        // one scenario by name; empty: all
  std::string kvb;         // the kvb tool
  std::string pythonPath;  // PYTHONPATH of the built Python package; empty: none
  std::string python = "/usr/bin/python3";
  std::string self;      // this program, for the measuring child processes
  int manyChannels = 0;  // channels of the many-channels database; 0: by size
  int32_t steps = 0;     // steps of the recordings; 0: by size
};

// One line of the table. seconds < 0: not measured (skipped or failed).
struct Row {
  std::string scenario;
  std::string variant;
  double seconds = -1.0;
  std::string throughput;  // already formatted ("812 MB/s", "3.1 M samples/s")
  std::string ratio;       // e.g. "0.71 x plain write"
  std::string target;
  std::string result;  // "met", "NOT met", "" (a comparison) or "skipped"
};

class Context {
 public:
  explicit Context(Options options);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Options& opt() const { return m_opt; }
  // A path in the private scratch folder.
  std::string Scratch(const std::string& name) const;
  const std::string& ScratchDir() const { return m_dir; }

  void Add(Row row) { m_rows.push_back(std::move(row)); }
  // A functional failure: printed at the end, and the exit status becomes 1.
  void Fail(const std::string& scenario, const std::string& what);
  // A note printed under the table (skips, explanations, measured details).
  void Note(const std::string& text) { m_notes.push_back(text); }
  int Failures() const { return static_cast<int>(m_failures.size()); }

  void Print() const;

 private:
  Options m_opt;
  std::string m_dir;
  std::vector<Row> m_rows;
  std::vector<std::string> m_notes;
  std::vector<std::string> m_failures;
};

// ---- helpers (util.cpp) ----

double Now();  // seconds, monotonic
uint64_t FileSize(const std::string& path);
uint64_t FreeBytes(const std::string& dir);
void RemoveFile(const std::string& path);
// Writes every dirty page of the machine to its disk (untimed, before a timed
// writer), so that no variant pays for the pages an earlier one left behind.
void SettleWrites();
// Whole seconds, milliseconds or microseconds as fits.
std::string FormatSeconds(double s);
std::string FormatBytes(double bytes);
// bytes / seconds as MB/s (10^6).
std::string MBps(double bytes, double seconds);
std::string SamplesPerSecond(double samples, double seconds);
// "0.71 x what"
std::string Ratio(double value, const std::string& what);
const char* Verdict(bool met);

// Peak and current resident size of this process in bytes (VmHWM, VmRSS).
uint64_t PeakRss();
uint64_t CurrentRss();

// A program run to its end: exit status (-1 when it could not run or was killed)
// and what it wrote on stdout and stderr together. A program still running after
// timeoutSeconds (> 0) is killed.
struct ProcessResult {
  int status = -1;
  bool timedOut = false;
  std::string output;
};
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         double timeoutSeconds = 0);

// The value of "key=value" on a line of text; empty when there is none.
std::string FindValue(const std::string& text, const std::string& key);

// ---- the recorded shape shared by the recording and reading scenarios ----

// Real channels of the recordings, beside the independent variable.
struct Shape {
  int channels = 100;
  int32_t steps = 1000000;
  // Every series counted: the independent variable and the channels.
  int Series() const { return channels + 1; }
  double Samples() const { return static_cast<double>(Series()) * steps; }
};

// The sample of series s (0: the independent variable) at step k (0-based).
inline double SampleValue(int s, int32_t k) {
  return s == 0 ? 1e-6 * k : s + 1e-3 * static_cast<double>(k % 100000);
}

// Samples per series that one batch of the comparisons holds: what a sample table
// collects before the database writes its pending lists.
int32_t BatchSteps();

std::string ChannelName(int c);  // "c000", ...

// What the recording scenarios leave for the reading scenario.
struct Recorded {
  std::string kovardFile;  // recorded through the component
  std::string task;
  std::vector<std::string> tables;  // sample tables: independent variable first
  std::string plainFile;
  std::vector<std::vector<std::pair<uint64_t, uint32_t>>>
      plainChunks;  // per series: offset, samples
  std::string hdf5File;
  double plainWriteSeconds = -1.0;
  double hdf5WriteSeconds = -1.0;
};

// ---- scenarios ----
void RunRecording(Context& ctx, const Shape& shape, Recorded& out);
void RunRecordingApi(Context& ctx, const Shape& shape);
void RunReading(Context& ctx, const Shape& shape, const Recorded& rec);
void RunFlushAndOpen(Context& ctx);
void RunManyChannels(Context& ctx);
void RunChangeOnly(Context& ctx);
void RunMemory(Context& ctx);
void RunWindows(Context& ctx);
void RunScientificPython(Context& ctx);
void RunRecordWithPollers(Context& ctx);
void RunSizeSweep(Context& ctx);

// The Python readers of every channel (read.cpp): kovard's values() of task's
// channels, and h5py of every data set of an HDF5 file of doubles. Both check that
// channel c000 ends in its last sample. Seconds, -1 when they failed (why set).
double NumpyReadAll(const Context& ctx, const std::string& file, const std::string& task,
                    int32_t steps, std::string* why);
double H5pyReadAll(const Context& ctx, const std::string& file, int32_t steps, std::string* why);
// ReadData of every channel through kovard.Dispatch, as numpy arrays (array) or tuples.
double DispatchReadAll(const Context& ctx, const std::string& file, const std::string& task,
                       int32_t steps, bool array, std::string* why);

// ---- comparisons (compare.cpp) ----

// Writes shape's series in batches of BatchSteps(), one write() per series and batch.
// Returns seconds, -1 on failure; chunks gets where each batch of a series went.
double PlainWrite(const std::string& path, const Shape& shape,
                  std::vector<std::vector<std::pair<uint64_t, uint32_t>>>& chunks);
// Reads every series back whole (pread of its chunks into one dense array).
double PlainRead(const std::string& path, const Shape& shape,
                 const std::vector<std::vector<std::pair<uint64_t, uint32_t>>>& chunks, bool* ok);
// One extendible chunked data set per series, appended in the same batches: 8-byte
// doubles, or with entries the same 12-byte (value, index) entries as kovard's.
double Hdf5Write(const std::string& path, const Shape& shape, bool entries = false);
// Reads every series (or series only, when >= 0) into a dense array of doubles;
// entries: the data sets hold (value, index) entries and only the values are read.
double Hdf5Read(const std::string& path, const Shape& shape, bool* ok, bool entries = false,
                int only = -1);
// Reads every file byte once with read() in 1 MiB pieces.
double ReadBytesOnce(const std::string& path);

// Runs a Python script with the package on PYTHONPATH; the script prints
// "seconds=..." and "samples=...". Returns seconds, -1 when it failed (why set).
double RunPythonTimed(const Context& ctx, const std::string& script,
                      const std::vector<std::string>& args, double* samples, std::string* why);

// Measuring children (memory.cpp): kovard-bench --child NAME ARGS... prints key=value lines.
int RunChild(const std::vector<std::string>& args);
// A poller (pollers.cpp): waits for the file named in go, reads it every intervalMs
// until stop exists and prints "seen WHEN STEPS" for every new count.
int ChildPoll(const std::string& go, const std::string& stop, int intervalMs);

}  // namespace kovard::bench
