// Where the progress window of a database flush is shown.
//
// While a flush writes a database whose progress-dialog mode is not 0, it shows a
// progress window: two lines of text (from the language resources), the shortened
// database path and a bar. The window goes to the installed display; by default a
// one-line bar on stderr when stderr is a terminal, nothing otherwise. Programs and
// tests install their own display to draw it elsewhere or to record it.
#pragma once

#include <cstdint>
#include <string>

#include "kovard/export.h"
#include "kovard/window_handle.h"

KOVARD_API_BEGIN
namespace kovard {

struct KOVARD_API ProgressDialogTexts {
  std::string strSaving;      // "Saving database for model"
  std::string strInProgress;  // "in progress ..."
};

class KOVARD_API ProgressDisplay {
 public:
  virtual ~ProgressDisplay() = default;
  // The window opens over owner (passed through as given, may be null), shown with
  // show command showMode (never 0).
  virtual void Open(const ProgressDialogTexts& texts, HWND owner, int32_t showMode) = 0;
  // The database path, shortened to at most 60 characters.
  virtual void SetPath(const std::string& shortenedPath) = 0;
  virtual void SetRange(int32_t lower, int32_t upper) = 0;
  virtual void SetStep(int32_t step) = 0;
  // The bar is at pos: set directly (stepped false) or advanced by one step.
  virtual void SetPos(int32_t pos, bool stepped) = 0;
  virtual void Close() = 0;
};

// Installs display for every later progress window (null restores the default) and
// returns the one installed before (null for the default).
ProgressDisplay* SetProgressDisplay(ProgressDisplay* display);

// Installs a display for the life of the scope.
class KOVARD_API ScopedProgressDisplay {
 public:
  explicit ScopedProgressDisplay(ProgressDisplay* display)
      : m_pPrevious(SetProgressDisplay(display)) {}
  ~ScopedProgressDisplay() { SetProgressDisplay(m_pPrevious); }
  ScopedProgressDisplay(const ScopedProgressDisplay&) = delete;
  ScopedProgressDisplay& operator=(const ScopedProgressDisplay&) = delete;

 private:
  ProgressDisplay* m_pPrevious;
};

}  // namespace kovard
KOVARD_API_END
