// Opens the input as a results database file through the automation reader and
// calls every method on what it lists: the tasks, their runs and analyses, the
// channels of each analysis and the experiment parameters, each described and read
// with sensible and boundary selectors. Whatever the bytes, every call must end in
// a value or in its failure value with a text for GetLastError: never a crash, a
// hang, a leak or an allocation out of proportion to the file.
//
// Then the file changes under the open handle, as a file that is being recorded
// does, and the same walk runs on each state (the reader keeps decoded samples
// between calls, which must never outlive the state they were read from). An input
// that holds kNextState gives the states of the file one after the other (the
// first is opened); any other input is the file, which then shrinks to its first
// half and grows back to the whole.
//
// The file lives in memory (the storage layer's file system).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kovard/auto_kvb_access.h"
#include "kovard/storage.h"
#include "platform/fs/mem_vfs.h"

namespace {

using namespace kovard;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kMaxInput = 4u << 20;
// Names of one list that a walk visits (hostile files repeat them endlessly).
constexpr uint32_t kMaxNames = 12;
// Channels that one input describes and reads in full (each call reads the file
// anew; the rest are listed only).
constexpr int kMaxChannels = 3;
int g_channels = 0;

const std::string kPath = "/kovard-auto-fuzz.kvb";
constexpr std::string_view kNextState = "\n--next state of the file--\n";
constexpr size_t kMaxStates = 4;  // the rest of an input with more is the last state

std::vector<std::vector<uint8_t>> States(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::vector<uint8_t>> states;
  size_t from = 0;
  for (size_t at; states.size() + 1 < kMaxStates &&
                  (at = input.find(kNextState, from)) != std::string_view::npos;
       from = at + kNextState.size()) {
    states.emplace_back(data + from, data + at);
  }
  if (states.empty()) return {{data, data + size}, {data, data + size / 2}, {data, data + size}};
  states.emplace_back(data + from, data + size);
  return states;
}

VARIANT Omit() { return VARIANT::Error(); }

VARIANT IndexPath(std::vector<int32_t> items) {
  COleSafeArray a;
  a.CreateOneDim(VT_VARIANT, static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i)
    a.PutElement(static_cast<int32_t>(i), VARIANT(items[i]));
  return a.Detach();
}

// The elements of a one-dimensional array result (nothing for anything else),
// never more than kMaxNames.
std::vector<VARIANT> Items(const VARIANT& v) {
  std::vector<VARIANT> out;
  COleSafeArray a;
  if (!v.IsArray() || FAILED(a.Attach(v))) return out;
  for (int32_t i = a.GetLBound(); i <= a.GetUBound() && out.size() < kMaxNames; ++i) {
    VARIANT e;
    if (SUCCEEDED(a.GetElement(i, &e))) out.push_back(e);
  }
  return out;
}

std::vector<std::string> Names(const VARIANT& v) {
  std::vector<std::string> out;
  for (const VARIANT& e : Items(v)) {
    if (e.vt() == VT_BSTR) out.push_back(e.Ansi());
  }
  return out;
}

// An array result holds no more values than the file has bytes (a sample takes at
// least one byte, and a reduced table stores each value once for a run of steps,
// which the readers expand only to the steps the file records).
void CheckArray(const VARIANT& v, size_t fileSize) {
  COleSafeArray a;
  if (v.IsArray() && SUCCEEDED(a.Attach(v))) Check(a.GetOneDimSize() <= fileSize + 1);
}

void Channel(CAutoKVBAccess& a, int32_t h, const std::string& task, const std::string& name,
             const VARIANT& run, const VARIANT& analysis, size_t fileSize) {
  if (++g_channels > kMaxChannels) return;
  const std::vector<VARIANT> paths = {Omit(), IndexPath({0}), IndexPath({1, 0}),
                                      IndexPath({INT_MAX})};
  a.GetDataType(h, task, name, analysis, Omit());
  const int32_t dim = a.GetChannelDim(h, task, name, analysis, Omit());
  CheckArray(a.GetArrayDim(h, task, name, analysis), fileSize);
  a.GetEnumString(h, task, name, 0, analysis, Omit());
  a.GetEnumString(h, task, name, INT_MIN, analysis, IndexPath({0}));
  for (int32_t i = 0; i < dim && i < 4; ++i) {
    a.GetChannelName(h, task, name, IndexPath({i}), analysis);
    a.GetDataType(h, task, name, analysis, IndexPath({i}));
  }
  for (const VARIANT& p : paths) CheckArray(a.ReadData(h, task, name, run, analysis, p), fileSize);
  CheckArray(a.ReadImagData(h, task, name, run, analysis, Omit()), fileSize);
  // Again, from the read cache.
  CheckArray(a.ReadData(h, task, name, run, analysis, Omit()), fileSize);
}

void Task(CAutoKVBAccess& a, int32_t h, const std::string& task, size_t fileSize) {
  const int32_t runs = a.GetNumberOfRuns(h, task);
  a.GetTaskType(h, task);
  a.GetAnalysisType(h, task);
  std::vector<VARIANT> analyses = Items(a.GetAvailableAnalysis(h, task));
  analyses.push_back(Omit());
  a.GetNumberOfSamples(h, task, VARIANT(INT32_MAX), Omit());
  // Run 2 where there is one (run 1 is what an omitted selector finds first).
  const VARIANT run = runs >= 2 ? VARIANT(int32_t{2}) : runs == 1 ? VARIANT(int32_t{1}) : Omit();

  for (const std::string& p : Names(a.GetAvailableExpChannels(h, task))) {
    a.GetDataTypeExp(h, task, p);
    a.GetChannelTypeExp(h, task, p);
    CheckArray(a.ReadData(h, task, p, Omit(), Omit(), Omit()), fileSize);
  }
  for (const VARIANT& an : analyses) {
    a.GetBaseChannelName(h, task, an);
    a.GetNumberOfSamples(h, task, run, an);
    for (const std::string& c : Names(a.GetAvailableChannels(h, task, an))) {
      Channel(a, h, task, c, run, an, fileSize);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string& path = kPath;
  const std::vector<std::vector<uint8_t>> states = States(data, size);
  fs::MemVfs vfs;
  vfs.SetSizeLimit(64u << 20);
  vfs.SetFile(path, states.front());
  SetDefaultStorageVfs(&vfs);
  auto* a = new CAutoKVBAccess;
  const int32_t h = a->OpenKVBFile(path);
  Check((h > 0) == a->GetLastError().empty());
  if (h > 0) {
    std::vector<std::string> tasks;
    for (size_t k = 0; k < states.size(); ++k) {
      if (k > 0) vfs.SetFile(path, states[k]);
      tasks = Names(a->GetAvailableTasks(h));
      tasks.emplace_back("");
      g_channels = 0;
      for (const std::string& t : tasks) Task(*a, h, t, states[k].size());
    }
    // Then on a closed handle.
    Check(a->CloseKVBFile(h));
    Check(a->GetNumberOfRuns(h, tasks.front()) <= 0 && !a->GetLastError().empty());
  }
  a->Release();
  SetDefaultStorageVfs(nullptr);
  return 0;
}
