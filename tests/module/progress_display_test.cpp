/*
 * Tests how a path is shortened for the progress window and what a progress dialog passes on to
 * its display. A recording display turns the calls into a list of strings, so that their order can
 * be compared as well as their values. The remaining cases cover mode 0, which opens nothing, and
 * the default display when stderr is not a terminal.
 */
#include "module/progress_display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lang_fixture.h"

namespace kovard {
namespace {

TEST(ShortenPathForDisplay, KeepsLeadingDirectoriesAndTheFileName) {
  // 1 + 48 + 10 characters make 59, and one more letter makes 60. Both are shown whole; p60 with
  // an "x" added has 61 and is the first to be shortened.
  const std::string p59 = "/" + std::string(48, 'a') + "/model.kvb";
  const std::string p60 = "/" + std::string(49, 'a') + "/model.kvb";
  const struct {
    std::string path;
    std::string shown;
  } cases[] = {
      {"", ""},
      {p59, p59},
      {p60, p60},
      {p60 + "x", "/.../model.kvbx"},
      // Six segments fit; adding "circuits/" would give 61, not below 60.
      {"/Users/someone/Documents/projects/2004/circuits/filters/model.kvb",
       "/Users/someone/Documents/projects/2004/.../model.kvb"},
      // The boundary: 59 is below 60 and takes the segment, 60 does not.
      {"/Users/someone/Documents/projects/2004/circui/filters/model.kvb",
       "/Users/someone/Documents/projects/2004/circui/.../model.kvb"},
      {"/Users/someone/Documents/projects/2004/circuit/filters/model.kvb",
       "/Users/someone/Documents/projects/2004/.../model.kvb"},
      // A relative path starts with its first directory.
      {std::string(40, 'd') + "/" + std::string(30, 'e') + "/m.kvb",
       std::string(40, 'd') + "/.../m.kvb"},
      // No separator: cut to 58 characters and "..".
      {std::string(70, 'x'), std::string(58, 'x') + ".."},
      // The file name alone is too long for "...": it is shown from its separator, cut.
      {"/dir/" + std::string(70, 'f'), "/" + std::string(57, 'f') + ".."},
      // "..." and the file name just fit, with no directory before them.
      {"/" + std::string(60, 'd') + "/" + std::string(56, 'f'), ".../" + std::string(56, 'f')},
  };
  // The size is checked apart from the text, so each expected string is also held to the limit.
  for (const auto& c : cases) {
    const std::string shown = ShortenPathForDisplay(c.path);
    EXPECT_EQ(shown, c.shown) << c.path;
    EXPECT_LE(shown.size(), kProgressPathMax) << c.path;
  }
  EXPECT_EQ(
      ShortenPathForDisplay("/Users/someone/Documents/projects/2004/circuits/filters/model.kvb")
          .size(),
      52u);
}

// Records what a progress window shows.
class RecordingDisplay : public ProgressDisplay {
 public:
  std::vector<std::string> events;
  ProgressDialogTexts texts;
  HWND owner = nullptr;

  // Only the mode goes into the event list; texts and owner are kept aside, as the texts vary with
  // the language.
  void Open(const ProgressDialogTexts& t, HWND o, int32_t mode) override {
    texts = t;
    owner = o;
    events.push_back("open " + std::to_string(mode));
  }
  void SetPath(const std::string& p) override { events.push_back("path " + p); }
  void SetRange(int32_t lo, int32_t hi) override {
    events.push_back("range " + std::to_string(lo) + " " + std::to_string(hi));
  }
  void SetStep(int32_t s) override { events.push_back("step " + std::to_string(s)); }
  // The flag separates a position reached by StepIt from one set directly, which the number alone
  // would not show.
  void SetPos(int32_t p, bool stepped) override {
    events.push_back((stepped ? "stepped " : "pos ") + std::to_string(p));
  }
  void Close() override { events.push_back("close"); }
};

TEST(ProgressDialog, ShowsTextsPathAndEveryPosition) {
  RecordingDisplay display;
  // Declared after the display, so it is destroyed before the display it points to.
  ScopedProgressDisplay installed(&display);
  // Only its address matters: it stands in for a window handle and is compared at the end.
  int ownerWindow = 0;
  {
    // The block ends the dialog's life before the events are compared. Close is called explicitly,
    // and the list expects a single "close", so destruction must not add a second one.
    ProgressDialog dlg(&ownerWindow, 5);
    CProgressCtrl* bar = dlg.GetProgressCtrl();
    ASSERT_NE(bar, nullptr);
    dlg.SetDatabasePath("/Users/someone/Documents/projects/2004/circuits/filters/model.kvb");
    bar->SetStep(1);
    bar->SetPos(0);
    bar->SetRange32(0, 23);  // two streams
    bar->StepIt();
    // Steps continue from a position set directly: 20 leads to 21, 22 and 23, and one more step
    // stays at 23 but is still reported to the display.
    bar->SetPos(20);
    bar->StepIt();
    bar->StepIt();
    bar->StepIt();
    EXPECT_EQ(bar->StepIt(), 23);  // stays at the upper end
    dlg.Close();
  }
  const std::vector<std::string> want = {
      "open 5",     "path /Users/someone/Documents/projects/2004/.../model.kvb",
      "step 1",     "pos 0",
      "range 0 23", "stepped 1",
      "pos 20",     "stepped 21",
      "stepped 22", "stepped 23",
      "stepped 23", "close"};
  EXPECT_EQ(display.events, want);
  EXPECT_EQ(display.owner, &ownerWindow);
  const bool german = kovard::testing::GermanChosen();
  EXPECT_EQ(display.texts.strSaving,
            german ? kovard::testing::kGermanSaving : "Saving database for model");
  EXPECT_EQ(display.texts.strInProgress,
            german ? kovard::testing::kGermanInProgress : "in progress ...");
}

TEST(ProgressDialog, ModeZeroShowsNothing) {
  RecordingDisplay display;
  ScopedProgressDisplay installed(&display);
  {
    // With mode 0 there is no progress control, so callers must test the pointer before use.
    // Setting the path remains allowed and reaches no display.
    ProgressDialog dlg(nullptr, 0);
    EXPECT_FALSE(dlg.IsOpen());
    EXPECT_EQ(dlg.GetProgressCtrl(), nullptr);
    dlg.SetDatabasePath("/x.kvb");
  }
  EXPECT_TRUE(display.events.empty());
}

TEST(ProgressDialog, DefaultDisplayIsSilentWithoutTerminal) {
  ::testing::internal::CaptureStderr();  // stderr is a file now
  {
    // No display is installed here, so the default one runs. The dialog is gone before the
    // captured output is read, which includes anything written on closing.
    ProgressDialog dlg(nullptr, 5);
    dlg.SetDatabasePath("/x.kvb");
    dlg.GetProgressCtrl()->SetRange32(0, 10);
    dlg.GetProgressCtrl()->StepIt();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kovard
