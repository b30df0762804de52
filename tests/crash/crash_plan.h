// The recording that the crash tests interrupt: a fixed sequence of runs, each
// recording a known signal through the recording component driven step by step by
// the replacement kernel, and the check of what a file holds afterwards.
//
// Runs alternate between two tasks of type 2 ("ScSi"): "sweep" runs (analysis kind
// 1, the component flushes at every step) and "tran" runs (analysis kind 0, flushed
// whenever a data set's pending real samples pass their limit, and at the end).
// Every run records the independent variable and six quantities (three reals, an
// integer, a complex and a character), so that one flush appends to seven sample
// tables, and the first flush of a run also writes the task, run, analysis and
// channel tables.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kovard {
class CCom;
}

namespace kovard::crash {

struct RunPlan {
  std::string task;
  int32_t run = 0;
  int32_t analysisKind = 0;  // 0 transient, 1 sweep
  int32_t steps = 0;
};

// The quantities of every run, after the independent variable.
enum class Quantity { Real, Integer, Complex, Character };
inline constexpr Quantity kQuantities[] = {Quantity::Real,    Quantity::Real,
                                           Quantity::Real,    Quantity::Integer,
                                           Quantity::Complex, Quantity::Character};
inline constexpr int kQuantityCount = 6;

// runs pairs of sweep and tran runs (run numbers 1..runs), sweepSteps and tranSteps
// steps each.
std::vector<RunPlan> MakePlan(int runs, int32_t sweepSteps, int32_t tranSteps);
// The run that a recording resumed after a crash adds.
RunPlan ResumeRun();

// The signal: quantity k (1-based; 0 is the independent variable) of run g of the
// plan at step i (1-based).
double XOf(int32_t i);
double RealOf(size_t g, int k, int32_t i);
int32_t IntegerOf(size_t g, int k, int32_t i);
char CharOf(size_t g, int k, int32_t i);

// Records the plan's runs from `from` on into the file dir/stem.kvb, each with a
// fresh component from make. After every step whose flush moved the run's committed
// step count, progress(g, committed) is called. False (with the reason on stderr)
// when the kernel or the component failed, or a run did not commit all its steps.
using MakeComponent = std::function<std::unique_ptr<CCom>()>;
using Progress = std::function<void(size_t g, int32_t committed)>;
bool Record(const std::vector<RunPlan>& plan, size_t from, const std::string& dir,
            const std::string& stem, const MakeComponent& make, const Progress& progress);

// What a file holds of a plan: the committed step count of each run of the plan
// (-1 for a run that is not in the file), in plan order.
struct Found {
  bool opened = false;  // the file opens as a compound file and a database
  std::vector<int32_t> steps;
  std::vector<std::string> problems;  // empty when every run holds exactly its signal
};
// Reads the file read-only through the database object and compares every sample
// of every channel with the signal. Problems: a table that cannot be read, a run
// not of the plan, a sample that is not the signal, channels of one run with
// different counts, a table that ends inside an entry.
// whileWritten: another process may be writing the file: the database is read in
// one read session (one snapshot), and the checks that need the compound file's own
// listing (a second open, perhaps of a later commit) are left out.
Found Inspect(const std::string& path, const std::vector<RunPlan>& plan, bool whileWritten = false);

// Problems of the shape of what was found: the runs present form a prefix of the
// plan, each complete except the last one present (which may hold any part of its
// steps), and that last one is at least as far as (g, committed) says.
std::vector<std::string> CheckPrefix(const Found& found, const std::vector<RunPlan>& plan, size_t g,
                                     int32_t committed);

}  // namespace kovard::crash
