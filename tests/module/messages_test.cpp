/*
 * Sends three reports through the message functions and compares what an installed handler
 * receives: a question with an argument, a failure given by id alone, and a plain text without an
 * id. The handler's answer must come back as the return value of the numbered calls. Expected
 * texts depend on whether the German module was chosen.
 */
#include "module/messages.h"

#include <gtest/gtest.h>

#include <vector>

#include "lang_fixture.h"
#include "module/resources.h"

namespace kovard {
namespace {

// The current resource module is noted inside the handler, because it is a different one again
// once the report has returned.
struct Seen {
  KernovaReportInfo info;
  const ResourceModule* current = nullptr;
};

TEST(NumberedMessage, ReportsThroughTheKernelWithTheLanguageResources) {
  const bool german = kovard::testing::GermanChosen();
  std::vector<Seen> seen;
  ScopedKernovaReportHandler handler([&](const KernovaReportInfo& info) {
    seen.push_back({info, GetCurrentResourceModule()});
    return info.nType == kReportQuestion ? 1 : 0;
  });
  CCom sender;

  // A message with an argument is loaded and formatted here.
  EXPECT_EQ(ShowNumberedMessage(kReportQuestion, nullptr, "Flush", kReportModuleKernel,
                                kMsgDiskFullQuestion, {"/data"}),
            1);
  // An id-only message leaves the text to the kernel, which loads it by id.
  EXPECT_EQ(ShowNumberedMessage(kReportFailure, &sender, "COMInit", kReportModuleApp,
                                kMsgCannotCreateKVB),
            0);
  ShowTextMessage(kReportWarning, &sender, "COMInit", kReportModuleKernel, kTextUnknownDatatype);

  // Stops the test on a wrong count, since the elements are indexed below.
  ASSERT_EQ(seen.size(), 3u);
  const KernovaReportInfo& q = seen[0].info;
  EXPECT_EQ(q.nType, kReportQuestion);
  EXPECT_EQ(q.pSender, nullptr);
  EXPECT_EQ(q.strFunction, "Flush");
  EXPECT_EQ(q.strModule, "Kernova");
  EXPECT_EQ(q.strSource, "");
  EXPECT_EQ(q.nId, 1826u);
  EXPECT_EQ(q.pModel1, nullptr);
  EXPECT_EQ(q.pModel2, nullptr);
  EXPECT_EQ(q.strExtra, "");
  EXPECT_EQ(q.nArg1, -1);
  EXPECT_EQ(q.nArg2, -1);
  // Holds in either language, as the expected text is formatted from the same resource; the
  // literal beginning is compared for English only.
  EXPECT_EQ(q.strText, FormatKVBText(LanguageResourceModule().FindString(1826), {"/data"}));
  if (!german) {
    EXPECT_EQ(q.strText.substr(0, 40), "Insufficient free space on  /data to sav");
  }

  const KernovaReportInfo& f = seen[1].info;
  EXPECT_EQ(f.pSender, &sender);
  EXPECT_EQ(f.strModule, "KernovaApp");
  EXPECT_EQ(f.nId, 1815u);
  EXPECT_EQ(f.strText, german ? kovard::testing::kGermanCannotCreate : "Cannot create KVB !");

  const KernovaReportInfo& w = seen[2].info;
  // A text message carries no number, so its id is 0.
  EXPECT_EQ(w.nId, 0u);
  EXPECT_EQ(w.strText, "Unknown datatype!");

  // Numbered reports run with the language resources current, and the own ones
  // are current again afterwards.
  EXPECT_EQ(seen[0].current, &LanguageResourceModule());
  EXPECT_EQ(seen[1].current, &LanguageResourceModule());
  EXPECT_EQ(GetCurrentResourceModule(), &OwnResourceModule());
}

}  // namespace
}  // namespace kovard
