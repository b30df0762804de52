// A kernel with a recording component in a scratch directory: the model file lives
// there, the temporary directory is a folder of it, and every report is kept.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/recording_fixture.h"
#include "kovard/com_database.h"
#include "kovard/kvb_streams.h"
#include "outside/scoped_env.h"
#include "recorder/test_task.h"

namespace kovard::rectest {

// One sample as a reader of the file sees it.
struct Sample {
  int32_t step;
  double value;
  double imag = 0.0;
  bool operator==(const Sample&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Sample& s) {
  return out << "{" << s.step << ", " << s.value << ", " << s.imag << "}";
}

// The samples of a sample table of data type type (1 real, 2 cplx, 6 integ, 7 char).
inline std::vector<Sample> ReadSamples(const std::string& path, const std::string& table,
                                       int32_t type) {
  std::vector<Sample> out;
  CKVBase* db = OpenVorandelDataBaseRO(path.c_str());
  if (!db) return out;
  if (CKVBStreamDataSet* s = db->OpenStreamDataSet(table.c_str(), type, 0, 0)) {
    s->SeekToBegin();
    while (s->Load()) {
      switch (type) {
        case 1: out.push_back({s->GetID(), s->GetRealVal()}); break;
        case 2: out.push_back({s->GetID(), s->GetRealVal(), s->GetImagVal()}); break;
        case 7: out.push_back({s->GetID(), static_cast<double>(s->GetCharVal())}); break;
        default: out.push_back({s->GetID(), static_cast<double>(s->GetIntegVal())}); break;
      }
    }
  }
  CloseVorandelDataBase(db);
  return out;
}

class RecorderTest : public coretest::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(m_dir / "tmp");
    m_tmpdir = std::make_unique<testing::ScopedEnv>("TMPDIR", (m_dir / "tmp").c_str());
    m_own = m_kernel.AddRecorderModel("rec");
    m_kernel.SetModelPath(m_dir.string(), "model");
    m_kernel.ExchCtrl().SetTaskDescription(TestTask("task"));
    m_kernel.ExchCtrl().SetxEnd(10.0);
  }
  void TearDown() override {
    m_com.COMClose();
    CoreTest::TearDown();
  }

  // A connected model whose node "In" is connected to var and named name.
  CMod* Probe(const std::string& name, std::unique_ptr<CVar> var) {
    CVar* source = m_kernel.AddVariable(std::move(var));
    CMod* model = m_kernel.AddProbe("probe_" + name, source);
    model->GetNode_nc(0)->SetName(name);
    return model;
  }
  // A real quantity; the returned variable drives it.
  CVar* RealProbe(const std::string& name) {
    CVar* v = m_kernel.AddVariable(CVar::Real(name));
    m_models.push_back(m_kernel.AddProbe("probe_" + name, v));
    return v;
  }
  void Attach(std::vector<CMod*> models) { m_kernel.Attach(m_com, m_own, std::move(models)); }
  void AttachProbes() { Attach(m_models); }
  void Param(const char* name, double value) { ASSERT_TRUE(m_own->SetValNode_nc(name, value)); }
  double GetParam(const char* name) const { return m_own->GetValNode_nc(name, 0, nullptr); }

  // COMPrepare and COMInit, then the table names of the data sets.
  void Start() {
    ASSERT_EQ(m_com.COMPrepare(), 1);
    ASSERT_EQ(m_com.COMInit(), 1);
    m_strFile = m_com.m_strFileName;
    m_tables.clear();
    for (CKVBStreamDataSet* d : m_com.m_aDataSets) m_tables.push_back(d ? d->GetStreamName() : "");
  }
  // One step per x after update(x), then COMClose.
  void Run(const std::vector<double>& xs, const std::function<void(double)>& update = {}) {
    for (double x : xs) {
      if (update) update(x);
      EXPECT_EQ(m_com.COMCommunicate(x), 1) << x;
    }
    m_com.COMClose();
  }
  std::vector<Sample> Samples(size_t dataSet, int32_t type = 1) const {
    return ReadSamples(m_strFile, m_tables.at(dataSet), type);
  }
  std::vector<uint32_t> ReportIds() const {
    std::vector<uint32_t> ids;
    for (const auto& r : m_reports) ids.push_back(r.nId);
    return ids;
  }

  Kernova m_kernel;
  CMod* m_own = nullptr;
  std::vector<CMod*> m_models;
  std::vector<KernovaReportInfo> m_reports;
  int32_t m_answer = 0;
  ScopedKernovaReportHandler m_handler{[this](const KernovaReportInfo& r) {
    m_reports.push_back(r);
    return m_answer;
  }};
  std::unique_ptr<testing::ScopedEnv> m_tmpdir;
  CCom_Database m_com;
  std::vector<std::string> m_tables;
  std::string m_strFile;
};

}  // namespace kovard::rectest
