/*
 * Checks where message and dialog texts come from: the program's own table or a loadable language
 * library. The first test builds a fresh application for each setting of KOVARD_LANGUAGE_MODULE,
 * and the next two question a loaded module and a hand-made one directly. The Startup tests use
 * the single process-wide application, whose language follows from the environment of the test
 * process, so the texts expected there depend on GermanChosen().
 */
#include "module/resources.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lang_fixture.h"
#include "module/string_table.h"
#include "outside/scoped_env.h"
#include "support/scratch_dir.h"

namespace kovard {
namespace {

using kovard::testing::ScopedEnv;

using kovard::testing::GermanChosen;

// Makes a file that exists but cannot be loaded, which is a different case from a missing path.
// The temporary stream closes at the end of its statement, so the content is written before the
// path is returned.
std::string NotALibrary() {
  const std::string path = kovard::scratch::Path("not_a_library.so");
  std::ofstream(path) << "plain text\n";
  return path;
}

TEST(LanguageModule, ChoiceByPath) {
  const std::string bad = NotALibrary();
  const struct {
    std::string path;
    bool loads;
    std::string message;
  } cases[] = {
      {"", false, ""},
      {"/nonexistent/dir/libkovard_lang_xx.so", false, ""},
      {KOVARD_SOURCE_DIR "/module", false,
       "Cannot load language-resources from " KOVARD_SOURCE_DIR "/module !\n"},
      {bad, false, "Cannot load language-resources from " + bad + " !\n"},
      {KOVARD_LANG_DE_PATH, true, ""},
  };
  for (const auto& c : cases) {
    // The setting must be in place before the application starts up. It also outlasts the
    // application, because locals are destroyed in reverse order.
    ScopedEnv env("KOVARD_LANGUAGE_MODULE", c.path.c_str());
    KovardApplication app;
    ::testing::internal::CaptureStderr();
    // Startup succeeds for each setting. An empty or nonexistent path is ignored silently, while
    // an existing directory or text file costs one message.
    EXPECT_TRUE(app.InitInstance());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.path;
    EXPECT_EQ(app.HasLanguageModule(), c.loads) << c.path;
    const char* expected = c.loads ? kovard::testing::kGermanReadError : "Error while reading KVB!";
    EXPECT_STREQ(app.GetLanguageModule().FindString(kMsgReadError), expected) << c.path;
  }
  std::remove(bad.c_str());
}

TEST(LanguageModule, GermanReplacesEveryOwnText) {
  auto de = LoadLanguageModule(KOVARD_LANG_DE_PATH);
  ASSERT_TRUE(de);
  // The range includes gaps between the ids: where the program has no text of its own, the library
  // must have none either.
  for (uint32_t id = 1300; id < 1900; ++id) {
    const char* own = FindOwnString(id);
    const char* text = de->FindString(id);
    if (!own) {
      EXPECT_EQ(text, nullptr) << id;
      continue;
    }
    ASSERT_NE(text, nullptr) << id;
    // FindString falls back to the own text, so an equal text here would hide a missing
    // translation.
    EXPECT_STRNE(text, own) << id;
  }
  EXPECT_STREQ(de->FindDialogText(kDialogProgress, kProgressTextSaving),
               kovard::testing::kGermanSaving);
  EXPECT_STREQ(de->FindDialogText(kDialogProgress, kProgressTextInProgress),
               kovard::testing::kGermanInProgress);
}

const char* PartialStrings(unsigned id) {
  switch (id) {
    case kMsgInsufficientSpace: return "Kein Platz auf %u (%sK)";  // arguments swapped
    case kMsgFatalError: return "Schwerer Fehler!";
    default: return nullptr;
  }
}

TEST(LanguageModule, MissingOrMismatchedTranslationsFallBackToOwnTexts) {
  LanguageModule lang("partial", nullptr, &PartialStrings, nullptr);
  EXPECT_STREQ(lang.FindString(kMsgFatalError), "Schwerer Fehler!");
  // A caller supplies arguments in the order of the own text, so a translation with %u before %s
  // cannot be used and the own text is returned.
  EXPECT_STREQ(lang.FindString(kMsgInsufficientSpace), FindOwnString(kMsgInsufficientSpace));
  EXPECT_STREQ(lang.FindString(kMsgNoMemory), "Insufficient memory!");
  EXPECT_STREQ(lang.FindDialogText(kDialogProgress, kProgressTextSaving),
               "Saving database for model");
  EXPECT_EQ(lang.FindString(4711), nullptr);
}

// The process-wide choice, made from KOVARD_LANGUAGE_MODULE at the first use.
TEST(Startup, LoadsTextsFromTheLanguageOfTheProcess) {
  const bool german = GermanChosen();
  EXPECT_EQ(KovardApp().HasLanguageModule(), german);
  EXPECT_EQ(LoadKVBString(kMsgReadError),
            german ? kovard::testing::kGermanReadError : "Error while reading KVB!");
  EXPECT_EQ(LoadKVBDialogText(kDialogProgress, kProgressTextInProgress),
            german ? kovard::testing::kGermanInProgress : "in progress ...");
  // An id without text gives an empty string here, where FindString gives null.
  EXPECT_EQ(LoadKVBString(4711), "");
}

TEST(Startup, ScopeSwitchesToTheLanguageModuleAndBack) {
  KovardApp();
  const ResourceModule* before = GetCurrentResourceModule();
  EXPECT_EQ(before, &OwnResourceModule());
  {
    LanguageResourceScope outer;
    EXPECT_EQ(GetCurrentResourceModule(), &LanguageResourceModule());
    {
      // The inner scope must restore what it found, the language module, and not fall back to the
      // own module while the outer scope is still open.
      LanguageResourceScope inner;
      EXPECT_EQ(GetCurrentResourceModule(), &LanguageResourceModule());
    }
    EXPECT_EQ(GetCurrentResourceModule(), &LanguageResourceModule());
  }
  EXPECT_EQ(GetCurrentResourceModule(), before);
}

}  // namespace
}  // namespace kovard
