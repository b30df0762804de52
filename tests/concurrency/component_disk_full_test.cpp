// A full disk under a recording: the kernel drives the recording component into a
// small tmpfs that another file fills after the first flush. The flush that finds
// the disk full asks message 1826 through the kernel, answered as KOVARD_ANSWER
// says. Yes after space was freed loses nothing; No stops the recording and leaves
// a sound file holding the last flush. Needs the right to mount (root);
// skipped elsewhere.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "concurrency/recording_kit.h"
#include "kovard/error_codes.h"
#include "kovard/last_error.h"
#include "module/string_table.h"
#include "outside/scoped_env.h"

namespace kovard::conctest {
namespace {

constexpr int32_t kSteps = 30000;

const std::vector<RecordedQuantity> kQuantities = {{"v1", eQuantityKind::Real},
                                                   {"v2", eQuantityKind::Real}};

class ComponentDiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = FreshScratchDir("disk_full");
    m_mnt = m_dir / "mnt";
    std::filesystem::create_directories(m_mnt);
    if (::geteuid() != 0 || ::mount("tmpfs", m_mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    m_mounted = true;
  }
  void TearDown() override {
    if (m_mounted) ::umount2(m_mnt.c_str(), MNT_DETACH);
  }

  // Takes every free byte of the file system with a filler file.
  void FillDisk() {
    std::ofstream filler(m_mnt / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size())) filler.flush();
  }
  void FreeDisk() { std::filesystem::remove(m_mnt / "filler"); }

  // Records up to the first flush, fills the disk and records the rest, with the
  // questions answered from KOVARD_ANSWER=answer (freeing the disk at the first
  // question when freeOnQuestion). The step of the first flush in *flushedAt.
  void Record(Recording& rec, const char* answer, bool freeOnQuestion, int32_t* flushedAt,
              bool finishes = true) {
    testing::ScopedEnv setting("KOVARD_ANSWER", answer);
    ScopedKernovaReportHandler handler([&](const KernovaReportInfo& info) {
      m_reports.push_back(info);
      if (info.nType != kReportQuestion) return 0;
      if (freeOnQuestion && m_reports.size() == 1) FreeDisk();
      return KernovaDefaultAnswer();
    });
    ASSERT_TRUE(rec.Start());
    while (rec.Flushes() == 0 && rec.StepCount() < kSteps) ASSERT_TRUE(rec.Step());
    ASSERT_LT(rec.StepCount(), kSteps);
    *flushedAt = rec.StepCount();
    FillDisk();
    EXPECT_EQ(rec.Finish(), finishes);
    m_lastError = GetLastKVBError();
  }

  // Every report was question 1826 naming the file system of the database.
  void ExpectOnlyDiskFullQuestions() {
    EXPECT_FALSE(m_reports.empty());
    for (const KernovaReportInfo& r : m_reports) {
      EXPECT_EQ(r.nType, kReportQuestion);
      EXPECT_EQ(r.nId, kMsgDiskFullQuestion);
      EXPECT_NE(r.strText.find(m_mnt.string()), std::string::npos) << r.strText;
    }
  }

  std::filesystem::path m_dir;
  std::filesystem::path m_mnt;
  bool m_mounted = false;
  std::vector<KernovaReportInfo> m_reports;
  uint32_t m_lastError = 0;
};

TEST_F(ComponentDiskFull, YesAfterFreeingSpaceLosesNothing) {
  Recording rec(m_mnt, kQuantities, kSteps);
  int32_t flushedAt = 0;
  Record(rec, "yes", true, &flushedAt);
  ExpectOnlyDiskFullQuestions();
  ExpectWholeRecording(rec, kSteps);
  std::string output;
  EXPECT_TRUE(KvbCheck(rec.File(), &output)) << output;
}

TEST_F(ComponentDiskFull, NoStopsTheRecordingAndLeavesTheLastFlush) {
  Recording rec(m_mnt, kQuantities, kSteps);
  int32_t flushedAt = 0;
  Record(rec, "no", false, &flushedAt, false);
  ExpectOnlyDiskFullQuestions();
  // One question: the step that met the full disk was refused, and so was every
  // step after it, and the close wrote nothing more.
  EXPECT_EQ(m_reports.size(), 1u);
  EXPECT_EQ(m_lastError, kKVBErrMediumFull);
  EXPECT_LT(rec.StepCount(), kSteps);
  EXPECT_EQ(rec.Component().COMCommunicate(1.0), 0);
  FreeDisk();

  std::string output;
  EXPECT_TRUE(KvbCheck(rec.File(), &output)) << output;
  // Each channel holds the signal of the first flush, made during step flushedAt:
  // every step before it (and that step itself where its sample came before the
  // flush), nothing after.
  for (size_t k = 0; k <= kQuantities.size(); ++k) {
    const eQuantityKind kind = k == 0 ? eQuantityKind::Real : kQuantities[k - 1].kind;
    const std::vector<Sample> got = RecordedSamples(rec, k);
    ASSERT_GE(got.size(), static_cast<size_t>(flushedAt - 1)) << "channel " << k;
    ASSERT_LE(got.size(), static_cast<size_t>(flushedAt)) << "channel " << k;
    for (size_t j = 0; j < got.size(); ++j) {
      ASSERT_EQ(got[j].step, static_cast<int32_t>(j + 1)) << "channel " << k;
      ASSERT_EQ(got[j], Expected(kind, k, got[j].step)) << "channel " << k;
    }
  }
}

}  // namespace
}  // namespace kovard::conctest
