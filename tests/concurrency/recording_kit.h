// A recording as the simulator kernel makes it: the replacement kernel drives the
// recording component step by step over a deterministic signal, with the model file
// in a directory of the test's choosing. Shared by the tests of recordings that
// other processes read, or that run out of disk space.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kovard/com_database.h"
#include "kovard/kernova.h"
#include "kovard/kvb_streams.h"
#include "recorder/recorder_fixture.h"
#include "recorder/test_task.h"
#include "support/scratch_dir.h"

namespace kovard::conctest {

using rectest::Sample;

// Kinds of recorded quantities and the data types their channels get.
enum class eQuantityKind { Real, Complex, Integer };

inline int32_t DataTypeOf(eQuantityKind kind) {
  switch (kind) {
    case eQuantityKind::Complex: return 2;
    case eQuantityKind::Integer: return 6;
    case eQuantityKind::Real: break;
  }
  return 1;
}

struct RecordedQuantity {
  std::string name;
  eQuantityKind kind;
};

// The signal: quantity k (0 is the time channel "t") at step i (from 1). The same
// expression in every process of one program gives the same bits, so values are
// compared exactly.
inline double SignalReal(size_t k, int32_t i) {
  if (k == 0) return static_cast<double>(i);
  const double kk = static_cast<double>(k);
  return std::sin(0.001 * i + kk) * (kk + 1.0) + 0.25 * i;
}
inline double SignalImag(size_t k, int32_t i) { return -SignalReal(k + 10, i) / 3.0; }
inline int32_t SignalInteger(size_t k, int32_t i) {
  return static_cast<int32_t>((static_cast<int64_t>(i) * 7919 + static_cast<int64_t>(k)) % 100003) -
         50000;
}

// Sample i as the file holds it: for integers the value, for the others the real
// part (and the imaginary part).
inline Sample Expected(eQuantityKind kind, size_t k, int32_t i) {
  switch (kind) {
    case eQuantityKind::Complex: return {i, SignalReal(k, i), SignalImag(k, i)};
    case eQuantityKind::Integer: return {i, static_cast<double>(SignalInteger(k, i))};
    case eQuantityKind::Real: break;
  }
  return {i, SignalReal(k, i)};
}

// A new empty folder <prefix>-XXXXXX in the running test's scratch folder.
inline std::filesystem::path FreshScratchDir(const std::string& prefix) {
  return kovard::scratch::Subdir(prefix);
}

// The task name that the kernel records under.
inline constexpr const char* kTaskName = "soak";

// One kernel, one recording component and one probe per quantity, recording every
// step of x = 1, 2, ..., steps into <dir>/model.kvb.
class Recording {
 public:
  Recording(const std::filesystem::path& dir, std::vector<RecordedQuantity> quantities,
            int32_t steps)
      : m_quantities(std::move(quantities)), m_steps(steps) {
    m_kernel.SetModelPath(dir.string(), "model");
    m_kernel.ExchCtrl().SetTaskDescription(rectest::TestTask(kTaskName));
    m_kernel.ExchCtrl().SetxEnd(steps);
    std::vector<CMod*> probes;
    for (const RecordedQuantity& q : m_quantities) {
      std::unique_ptr<CVar> var;
      switch (q.kind) {
        case eQuantityKind::Real: var = CVar::Real(q.name); break;
        case eQuantityKind::Complex: var = CVar::Complex(q.name); break;
        case eQuantityKind::Integer: var = CVar::Integer(q.name); break;
      }
      CVar* source = m_kernel.AddVariable(std::move(var));
      m_vars.push_back(source);
      probes.push_back(m_kernel.AddProbe("probe " + q.name, source));
    }
    CMod* own = m_kernel.AddRecorderModel("recorder");
    own->SetValNode_nc("Xmax", steps);
    m_kernel.Attach(m_com, own, std::move(probes));
  }
  ~Recording() {
    if (m_bStarted) m_kernel.FinishSimulation(m_com);
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Preparation and initialisation: the file exists afterwards.
  bool Start() {
    m_bStarted = m_kernel.StartSimulation(m_com) != 0;
    if (!m_bStarted) return false;
    m_file = m_com.m_strFileName;
    for (CKVBStreamDataSet* d : m_com.m_aDataSets) m_tables.push_back(d ? d->GetStreamName() : "");
    return m_tables.size() == m_quantities.size() + 1;
  }
  // The next step; counts the flushes it made (pending samples of "t" went down). A
  // flush during step i holds the steps before it.
  bool Step() {
    const int32_t i = ++m_nStep;
    for (size_t j = 0; j < m_vars.size(); ++j) {
      const size_t k = j + 1;
      switch (m_quantities[j].kind) {
        case eQuantityKind::Real: m_vars[j]->SetVal(SignalReal(k, i)); break;
        case eQuantityKind::Complex: m_vars[j]->SetVal(SignalReal(k, i), SignalImag(k, i)); break;
        case eQuantityKind::Integer: m_vars[j]->SetVal(SignalInteger(k, i)); break;
      }
    }
    CKVBStreamDataSet* time = m_com.m_aDataSets.empty() ? nullptr : m_com.m_aDataSets[0];
    const uint64_t before = time ? time->GetPendingRealSize() : 0;
    const bool ok = m_kernel.StepSimulation(m_com, i) != 0;
    if (time && time->GetPendingRealSize() < before) {
      ++m_nFlushes;
      m_nCommitted = i - 1;
    }
    return ok;
  }
  // Every remaining step, then the end of the simulation (which flushes the rest).
  bool Finish() {
    bool ok = true;
    while (ok && m_nStep < m_steps) ok = Step();
    m_bStarted = false;
    return m_kernel.FinishSimulation(m_com) != 0 && ok;
  }

  CCom_Database& Component() { return m_com; }
  const std::string& File() const { return m_file; }
  int32_t StepCount() const { return m_nStep; }
  int32_t Flushes() const { return m_nFlushes; }
  // Steps that the last flush during a step made part of the file.
  int32_t CommittedSteps() const { return m_nCommitted; }
  const std::vector<RecordedQuantity>& Quantities() const { return m_quantities; }
  // Table of the samples of channel k (0: "t").
  const std::string& Table(size_t k) const { return m_tables.at(k); }

 private:
  std::vector<RecordedQuantity> m_quantities;
  int32_t m_steps;
  Kernova m_kernel;
  CCom_Database m_com;
  std::vector<CVar*> m_vars;
  std::vector<std::string> m_tables;
  std::string m_file;
  int32_t m_nStep = 0;
  int32_t m_nFlushes = 0;
  int32_t m_nCommitted = 0;
  bool m_bStarted = false;
};

// The samples of channel k of a finished recording, read through the class interface.
inline std::vector<Sample> RecordedSamples(const Recording& rec, size_t k) {
  const eQuantityKind kind = k == 0 ? eQuantityKind::Real : rec.Quantities().at(k - 1).kind;
  return rectest::ReadSamples(rec.File(), rec.Table(k), DataTypeOf(kind));
}

// Every sample of steps 1 to steps of every channel, each holding the signal.
inline void ExpectWholeRecording(const Recording& rec, int32_t steps) {
  for (size_t k = 0; k <= rec.Quantities().size(); ++k) {
    const eQuantityKind kind = k == 0 ? eQuantityKind::Real : rec.Quantities()[k - 1].kind;
    const std::vector<Sample> got = RecordedSamples(rec, k);
    ASSERT_EQ(got.size(), static_cast<size_t>(steps)) << "channel " << k;
    for (int32_t i = 1; i <= steps; ++i) {
      ASSERT_EQ(got[static_cast<size_t>(i - 1)], Expected(kind, k, i)) << "channel " << k;
    }
  }
}

// `kvb check` of the built command on file: its output, and whether it passed (true
// with a note when the command was not built).
inline bool KvbCheck(const std::string& file, std::string* output) {
#ifdef KOVARD_KVB_PATH
  if (!std::filesystem::exists(KOVARD_KVB_PATH)) {
    *output = "kvb not built";
    std::printf("note: %s not built, no kvb check\n", KOVARD_KVB_PATH);
    return true;
  }
  const std::string command = std::string("'") + KOVARD_KVB_PATH + "' check '" + file + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[512];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  return ::pclose(pipe) == 0;
#else
  (void)file;
  *output = "no kvb command in this build";
  return true;
#endif
}

}  // namespace kovard::conctest
