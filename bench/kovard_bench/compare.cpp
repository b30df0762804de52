// The comparisons: plain write()/read() of the same entries with the same buffering
// (the limit of the machine: 12-byte entries, the 8-byte sample and its 32-bit step
// index, as kovard's tables hold them), HDF5 extendible chunked data sets of 8-byte
// doubles appended in the same batches (as users store them), and the Python readers.
#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/kovard_bench/bench.h"

namespace kovard::bench {
namespace {

// Times the same sample series through plain file calls, through HDF5 and in a Python child
// process. Both writers draw their batches from ForEachBatch, so they store the same values in the
// same order, and both readers check the result with CheckSeries. PlainWrite fills the chunk list
// that PlainRead needs to find the data again, while Hdf5Write and Hdf5Read meet through data set
// names and must be given the same entries flag. The writers return -1.0 on failure; the readers
// report missing or wrong data through ok. RunPythonTimed takes its seconds from the child's
// output, which leaves out the interpreter's start unless the script counts it.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // write() may take fewer bytes than asked, so the loop goes on from where it stopped until
    // size is 0.
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// pread() leaves the descriptor's position alone, so the offset has to advance here together with
// the pointer after a partial read.
bool PreadAll(int fd, void* data, size_t size, uint64_t offset) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is the end of the file before size bytes came, which counts as failure just as
    // an error does.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The batches: every series collects BatchSteps() samples, then all are written.
template <class WriteBatch>
bool ForEachBatch(const Shape& shape, WriteBatch&& write) {
  const int32_t batch = BatchSteps();
  std::vector<std::vector<double>> buffers(static_cast<size_t>(shape.Series()));
  for (auto& b : buffers) b.reserve(static_cast<size_t>(batch));
  // One sample goes to every series per step, so the buffers stay equally long and buffers[0] can
  // stand for all of them below.
  for (int32_t k = 0; k < shape.steps; ++k) {
    for (int s = 0; s < shape.Series(); ++s)
      buffers[static_cast<size_t>(s)].push_back(SampleValue(s, k));
    // The second condition writes the rest that does not fill a batch: with batches of 1000 and
    // 2500 steps the callback gets 1000, 1000 and 500 samples. With no steps it is not called and
    // the result is true.
    if (buffers[0].size() == static_cast<size_t>(batch) || k + 1 == shape.steps) {
      if (!write(buffers)) return false;
      // clear() keeps the reserved capacity, so later batches cause no new allocations in the
      // timed part.
      for (auto& b : buffers) b.clear();
    }
  }
  return true;
}

// A plain entry: the sample, then its 1-based step index (little-endian, no padding).
constexpr size_t kPlainEntry = 12;

// The index of values[i] is firstStep + i. With firstStep 1001, entry 2 starts at byte 24: its
// sample fills bytes 24 to 31 and its index, 1003, bytes 32 to 35.
void PackEntries(const std::vector<double>& values, int32_t firstStep,
                 std::vector<unsigned char>& out) {
  out.resize(values.size() * kPlainEntry);
  unsigned char* p = out.data();
  for (size_t i = 0; i < values.size(); ++i, p += kPlainEntry) {
    const auto step = static_cast<uint32_t>(firstStep + static_cast<int32_t>(i));
    // Entries are 12 bytes apart, so every second sample is not aligned for a double; memcpy
    // avoids a misaligned store.
    std::memcpy(p, &values[i], 8);
    std::memcpy(p + 8, &step, 4);
  }
}

// A spot check of the first, middle and last sample, for example 0, 500 and 999 of 1000. Exact
// comparison works because the expected values come from the same SampleValue calls that made the
// stored ones.
bool CheckSeries(const std::vector<double>& v, int s) {
  if (v.empty()) return false;
  const auto last = static_cast<int32_t>(v.size() - 1);
  return v[0] == SampleValue(s, 0) && v.back() == SampleValue(s, last) &&
         v[v.size() / 2] == SampleValue(s, static_cast<int32_t>(v.size() / 2));
}

}  // namespace

double PlainWrite(const std::string& path, const Shape& shape,
                  std::vector<std::vector<std::pair<uint64_t, uint32_t>>>& chunks) {
  chunks.assign(static_cast<size_t>(shape.Series()), {});
  const double t0 = Now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1.0;
  uint64_t offset = 0;
  // Kept outside the callback because it runs on across batches; the indices are 1-based, unlike
  // the k of ForEachBatch.
  int32_t firstStep = 1;
  std::vector<unsigned char> entries;
  const bool ok = ForEachBatch(shape, [&](const std::vector<std::vector<double>>& buffers) {
    for (size_t s = 0; s < buffers.size(); ++s) {
      PackEntries(buffers[s], firstStep, entries);
      if (!WriteAll(fd, entries.data(), entries.size())) return false;
      // Series follow one another within a batch, so a series is scattered over the file and needs
      // its positions kept. With batches of 1000, series 0 starts at 0, series 1 at 12000, and
      // series 0 goes on after the last series of the batch.
      chunks[s].emplace_back(offset, static_cast<uint32_t>(buffers[s].size()));
      offset += entries.size();
    }
    firstStep += static_cast<int32_t>(buffers[0].size());
    return true;
  });
  // close() can report a write error that came late, so its result counts too. Nothing here forces
  // the data to disk; the time covers handing it to the system.
  const bool closed = ::close(fd) == 0;
  return ok && closed ? Now() - t0 : -1.0;
}

double PlainRead(const std::string& path, const Shape& shape,
                 const std::vector<std::vector<std::pair<uint64_t, uint32_t>>>& chunks, bool* ok) {
  *ok = true;
  const double t0 = Now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return *ok = false, -1.0;
  std::vector<double> values;
  std::vector<unsigned char> entries;
  for (size_t s = 0; s < chunks.size(); ++s) {
    values.assign(static_cast<size_t>(shape.steps), 0.0);
    size_t at = 0;
    for (const auto& [offset, count] : chunks[s]) {
      entries.resize(count * kPlainEntry);
      // The first test keeps a chunk list longer than shape.steps from writing past the end of
      // values, and it must come before the read and the copy.
      if (at + count > values.size() || !PreadAll(fd, entries.data(), entries.size(), offset)) {
        *ok = false;
        break;
      }
      // The index is read from disk with the sample but not copied, so the cost of the 12-byte
      // entries stays in the measured time.
      for (size_t i = 0; i < count; ++i)
        std::memcpy(&values[at + i], entries.data() + i * kPlainEntry, 8);
      at += count;
    }
    if (!CheckSeries(values, static_cast<int>(s))) *ok = false;
  }
  ::close(fd);
  return Now() - t0;
}

namespace {
// The (value, index) entry of the compound data sets: 12 bytes packed, as kovard and
// the plain comparison store them.
hid_t EntryType() {
  // The offsets 0 and 8 and the size match what PackEntries lays out, so the packed buffer can be
  // written with this type unchanged. The caller must close the type.
  const hid_t t = H5Tcreate(H5T_COMPOUND, kPlainEntry);
  H5Tinsert(t, "value", 0, H5T_IEEE_F64LE);
  H5Tinsert(t, "index", 8, H5T_STD_U32LE);
  return t;
}
// The value member alone, for reading the samples into a dense array.
hid_t ValueType() {
  // HDF5 matches compound members by name, so "value" must be spelled as in EntryType; the index,
  // absent here, is dropped during the read.
  const hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(double));
  H5Tinsert(t, "value", 0, H5T_NATIVE_DOUBLE);
  return t;
}
}  // namespace

double Hdf5Write(const std::string& path, const Shape& shape, bool entries) {
  const double t0 = Now();
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
  if (file < 0) return -1.0;
  // A chunk holds exactly one batch, so a full batch fills one new chunk and does not rewrite an
  // earlier one.
  const hsize_t chunk = static_cast<hsize_t>(BatchSteps());
  const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 1, &chunk);
  const hid_t entryType = EntryType();
  std::vector<hid_t> sets;
  for (int s = 0; s < shape.Series(); ++s) {
    // The sets start empty and grow with each batch; HDF5 allows an unlimited dimension only with
    // the chunked layout set above.
    const hsize_t dims = 0, maxdims = H5S_UNLIMITED;
    const hid_t space = H5Screate_simple(1, &dims, &maxdims);
    const std::string name = s == 0 ? "t" : ChannelName(s - 1);
    sets.push_back(H5Dcreate2(file, name.c_str(), entries ? entryType : H5T_IEEE_F64LE, space,
                              H5P_DEFAULT, dcpl, H5P_DEFAULT));
    H5Sclose(space);
  }
  H5Pclose(dcpl);
  hsize_t length = 0;
  int32_t firstStep = 1;
  std::vector<unsigned char> packed;
  const bool ok = ForEachBatch(shape, [&](const std::vector<std::vector<double>>& buffers) {
    const hsize_t count = buffers[0].size();
    const hsize_t extent = length + count;
    const hid_t mem = H5Screate_simple(1, &count, nullptr);
    bool written = true;
    for (size_t s = 0; s < buffers.size() && written; ++s) {
      // A set that could not be created is noticed here, at the first batch, rather than in the
      // loop that creates them.
      if (sets[s] < 0 || H5Dset_extent(sets[s], &extent) < 0) {
        written = false;
        break;
      }
      // The file space must be fetched after the extent has grown, since an older one would still
      // have the old size. With length 2000 and count 500 the set grows to 2500 and the selection
      // covers 2000 to 2499.
      const hid_t space = H5Dget_space(sets[s]);
      H5Sselect_hyperslab(space, H5S_SELECT_SET, &length, nullptr, &count, nullptr);
      if (entries) {
        PackEntries(buffers[s], firstStep, packed);
        written = H5Dwrite(sets[s], entryType, mem, space, H5P_DEFAULT, packed.data()) >= 0;
      } else {
        written =
            H5Dwrite(sets[s], H5T_NATIVE_DOUBLE, mem, space, H5P_DEFAULT, buffers[s].data()) >= 0;
      }
      H5Sclose(space);
    }
    H5Sclose(mem);
    length = extent;
    firstStep += static_cast<int32_t>(count);
    return written;
  });
  // The sets are closed before the file because HDF5 puts off the real close of a file while
  // objects in it are open, and that work belongs in the measured time.
  for (hid_t d : sets)
    if (d >= 0) H5Dclose(d);
  H5Tclose(entryType);
  const bool closed = H5Fclose(file) >= 0;
  return ok && closed ? Now() - t0 : -1.0;
}

double Hdf5Read(const std::string& path, const Shape& shape, bool* ok, bool entries, int only) {
  *ok = true;
  const double t0 = Now();
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return *ok = false, -1.0;
  const hid_t memType = entries ? ValueType() : H5T_NATIVE_DOUBLE;
  std::vector<double> values;
  // A non-negative only limits the loop to that one series: 5 reads just ChannelName(4), because
  // series 0 is "t".
  for (int s = only >= 0 ? only : 0; s < (only >= 0 ? only + 1 : shape.Series()); ++s) {
    const std::string name = s == 0 ? "t" : ChannelName(s - 1);
    const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    if (set < 0) {
      *ok = false;
      continue;
    }
    const hid_t space = H5Dget_space(set);
    hsize_t n = 0;
    H5Sget_simple_extent_dims(space, &n, nullptr);
    H5Sclose(space);
    values.assign(static_cast<size_t>(n), 0.0);
    // The order matters: an empty set is ruled out before the read, and the samples are checked
    // only after the read succeeded and the length is right.
    if (n == 0 || H5Dread(set, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0 ||
        n != static_cast<hsize_t>(shape.steps) || !CheckSeries(values, s))
      *ok = false;
    H5Dclose(set);
  }
  // ValueType() made a type that has to be released; H5T_NATIVE_DOUBLE belongs to the library and
  // must not be closed.
  if (entries) H5Tclose(memType);
  H5Fclose(file);
  return Now() - t0;
}

double ReadBytesOnce(const std::string& path) {
  const double t0 = Now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1.0;
  // The buffer is overwritten by each read, so memory stays at 1 MiB whatever the size of the
  // file.
  std::vector<unsigned char> buf(1u << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
  return Now() - t0;
}

double RunPythonTimed(const Context& ctx, const std::string& script,
                      const std::vector<std::string>& args, double* samples, std::string* why) {
  // With -c, Python hands the further arguments to the script as sys.argv[1] and up.
  std::vector<std::string> argv = {ctx.opt().python, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> env;
  if (!ctx.opt().pythonPath.empty()) env.emplace_back("PYTHONPATH", ctx.opt().pythonPath);
  const ProcessResult r = RunProcess(argv, env);
  const std::string seconds = FindValue(r.output, "seconds");
  // A script must both end with status 0 and print its seconds; otherwise the start of its output
  // becomes the reason in why.
  if (r.status != 0 || seconds.empty()) {
    *why = r.output.substr(0, 400);
    while (!why->empty() && (why->back() == '\n' || why->back() == ' ')) why->pop_back();
    for (char& c : *why)
      if (c == '\n') c = ' ';
    return -1.0;
  }
  if (samples) *samples = std::strtod(FindValue(r.output, "samples").c_str(), nullptr);
  return std::strtod(seconds.c_str(), nullptr);
}

}  // namespace kovard::bench
