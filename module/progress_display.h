// The progress window of a flush (dialog 101): its bar, the dialog that carries the
// texts and the database path, and the shortening of that path.
//
//   ProgressDialog dlg(owner, mode);          // nothing is shown when mode is 0
//   if (CProgressCtrl* bar = dlg.GetProgressCtrl()) {
//     dlg.SetDatabasePath(path);
//     bar->SetStep(1); bar->SetPos(0); bar->SetRange32(0, count + 21);
//   }
//   ... bar->StepIt(); ...
//   dlg.Close();                               // also done by the destructor
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kovard/progress_display.h"

namespace kovard {

// Longest database path the progress window shows.
inline constexpr size_t kProgressPathMax = 60;

// The path as the progress window shows it, at most maxLen characters: the file name
// after "..." and as many leading directories as fit; "/" separates directories.
std::string ShortenPathForDisplay(std::string_view path, size_t maxLen = kProgressPathMax);

// The bar of a progress window.
class CProgressCtrl {
 public:
  explicit CProgressCtrl(ProgressDisplay* display) : m_pDisplay(display) {}

  void SetRange32(int32_t lower, int32_t upper);
  // Each returns the value it replaced.
  int32_t SetStep(int32_t step);
  int32_t SetPos(int32_t pos);
  // Advances by the step, at most to the upper end of the range.
  int32_t StepIt();
  int32_t GetPos() const { return m_nPos; }
  int32_t GetLower() const { return m_nLower; }
  int32_t GetUpper() const { return m_nUpper; }

 private:
  ProgressDisplay* m_pDisplay;
  int32_t m_nLower = 0;
  int32_t m_nUpper = 100;
  int32_t m_nStep = 10;
  int32_t m_nPos = 0;
};

// Dialog 101: created (and shown on the installed display) unless showMode is 0.
class ProgressDialog {
 public:
  ProgressDialog(HWND owner, int32_t showMode);
  ~ProgressDialog();
  ProgressDialog(const ProgressDialog&) = delete;
  ProgressDialog& operator=(const ProgressDialog&) = delete;

  bool IsOpen() const { return m_bOpen; }
  // The bar; null when the dialog was not created.
  CProgressCtrl* GetProgressCtrl() { return m_bOpen ? &m_bar : nullptr; }
  // Shows the database path, shortened to kProgressPathMax characters.
  void SetDatabasePath(const std::string& path);
  void Close();

 private:
  ProgressDisplay* m_pDisplay;
  CProgressCtrl m_bar;
  bool m_bOpen = false;
};

// The display that is installed now (the default one when none is).
ProgressDisplay& CurrentProgressDisplay();

}  // namespace kovard
