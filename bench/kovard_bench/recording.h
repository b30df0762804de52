// What several scenarios share: recordings, big databases, listing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/kovard_bench/bench.h"

namespace kovard::bench {

struct ComponentRecording {
  std::string file;
  std::string task;
  std::vector<std::string> tables;  // sample tables, the independent variable first
  std::string error;
};

// Told during a recording: started once the file is there (with out filled in),
// flushed(steps, when) after each step that flushed, with the steps the flush made
// part of the file and the time (Now()) it was done.
struct RecordingHooks {
  std::function<void(const ComponentRecording&)> started;
  std::function<void(int32_t, double)> flushed;
};

// Records shape through CCom_Database, driven step by step by Kernova; the file is
// dir/stem.kvb. changeEvery > 0: change-only recording ("Reduce" 3) of channels that
// change every changeEvery steps. Returns seconds, -1 on failure (out.error says why).
double RecordThroughComponent(const std::string& dir, const std::string& stem, const Shape& shape,
                              int32_t changeEvery, ComponentRecording& out,
                              const RecordingHooks& hooks = {});

// Records shape through the recording API into a new database at path ("t" and the
// channels, task "bench" of type 1). Returns seconds, -1 on failure.
// tables, when given, gets the names of the sample tables (the independent variable first).
double RecordThroughApi(const std::string& path, const Shape& shape, std::string* error,
                        std::vector<std::string>* tables = nullptr);

// Opens path through the automation reader and lists every task and the channels of
// each; false (why set) when the file does not open.
bool ListTasksAndChannels(const std::string& path, size_t* tasks, size_t* channels,
                          std::string* why);

// A new database at path of about bytes: one task "big" whose channels hold real
// entries written as blocks. False (why set) on failure.
bool MakeBigDatabase(const std::string& path, uint64_t bytes, std::string* why);

// A new database at path with one task "many" of channels "t", "ch00001", ... of
// samples real samples each, recorded through the recording API.
bool MakeManyChannels(const std::string& path, int channels, int32_t samples);

}  // namespace kovard::bench
