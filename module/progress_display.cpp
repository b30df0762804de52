#include "module/progress_display.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "module/resources.h"
#include "module/string_table.h"
#include "outside/terminal.h"

namespace kovard {
namespace {

// One line on stderr: "<saving> <path> <in progress> [#####.....]", redrawn in
// place; nothing at all when stderr is no terminal.
class TerminalProgressDisplay : public ProgressDisplay {
 public:
  void Open(const ProgressDialogTexts& texts, HWND, int32_t) override {
    // Decided once per Open; while it is false, Draw and Close write nothing. The state below is
    // reset because one global object serves one dialog after another.
    m_bActive = StderrIsTerminal();
    m_strSaving = AnsiToTerminal(texts.strSaving);
    m_strInProgress = AnsiToTerminal(texts.strInProgress);
    m_strPath.clear();
    m_nLower = 0;
    m_nUpper = 100;
    m_nPos = 0;
    Draw();
  }
  void SetPath(const std::string& shortenedPath) override {
    m_strPath = AnsiToTerminal(shortenedPath);
    Draw();
  }
  void SetRange(int32_t lower, int32_t upper) override {
    m_nLower = lower;
    m_nUpper = upper;
    Draw();
  }
  // The step is not needed for drawing, as the bar passes the resulting position to SetPos.
  void SetStep(int32_t) override {}
  void SetPos(int32_t pos, bool) override {
    m_nPos = pos;
    Draw();
  }
  void Close() override {
    if (m_bActive) {
      // Returns to the first column and erases the line, so later output starts on a blank one.
      std::fputs("\r\x1b[K", stderr);
      std::fflush(stderr);
    }
    m_bActive = false;
  }

 private:
  static constexpr int64_t kBarWidth = 20;

  void Draw() {
    if (!m_bActive) return;
    const int64_t span = static_cast<int64_t>(m_nUpper) - m_nLower;
    const int64_t done = static_cast<int64_t>(m_nPos) - m_nLower;
    const int64_t filled =
        span > 0 ? std::clamp<int64_t>(done * kBarWidth / span, 0, kBarWidth) : 0;
    std::string line = "\r" + m_strSaving;
    if (!m_strPath.empty()) line += " " + m_strPath;
    line += " " + m_strInProgress + " [";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(kBarWidth - filled), '.');
    line += "]\x1b[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  bool m_bActive = false;
  std::string m_strSaving;
  std::string m_strInProgress;
  std::string m_strPath;
  int32_t m_nLower = 0;
  int32_t m_nUpper = 100;
  int32_t m_nPos = 0;
};

TerminalProgressDisplay g_terminalDisplay;
std::atomic<ProgressDisplay*> g_display{nullptr};

}  // namespace

ProgressDisplay* SetProgressDisplay(ProgressDisplay* display) {
  return g_display.exchange(display);
}

ProgressDisplay& CurrentProgressDisplay() {
  ProgressDisplay* d = g_display.load();
  return d ? *d : g_terminalDisplay;
}

std::string ShortenPathForDisplay(std::string_view path, size_t maxLen) {
  if (path.size() <= maxLen) return std::string(path);
  // Marks cut text with ".." inside the limit; below two characters there is no room for the dots.
  auto cut = [maxLen](std::string_view text) {
    if (text.size() <= maxLen) return std::string(text);
    if (maxLen < 2) return std::string(text.substr(0, maxLen));
    return std::string(text.substr(0, maxLen - 2)) + "..";
  };
  const size_t last = path.rfind('/');
  if (last == std::string_view::npos) return cut(path);
  const std::string_view file = path.substr(last);  // from the last separator on
  const std::string tail = "..." + std::string(file);
  if (tail.size() > maxLen) return cut(file);
  // Leading directories, each with its separator ("/" first for an absolute path),
  // as long as prefix + next + tail stays below maxLen.
  const std::string_view dirs = path.substr(0, last + 1);
  // With maxLen 20, "/data/runs/model7/out.kvb" has the tail ".../out.kvb" (11). "/" and "data/"
  // fit (17), "runs/" would make 22, so the result is "/data/.../out.kvb". The search for '/'
  // cannot fail, because dirs ends with one.
  std::string prefix;
  for (size_t pos = 0; pos < dirs.size();) {
    const size_t end = dirs.find('/', pos) + 1;
    const std::string_view segment = dirs.substr(pos, end - pos);
    if (prefix.size() + segment.size() + tail.size() >= maxLen) break;
    prefix.append(segment);
    pos = end;
  }
  return prefix + tail;
}

// ---- CProgressCtrl ----

void CProgressCtrl::SetRange32(int32_t lower, int32_t upper) {
  m_nLower = lower;
  m_nUpper = upper;
  m_pDisplay->SetRange(lower, upper);
}

int32_t CProgressCtrl::SetStep(int32_t step) {
  const int32_t previous = m_nStep;
  m_nStep = step;
  m_pDisplay->SetStep(step);
  return previous;
}

int32_t CProgressCtrl::SetPos(int32_t pos) {
  const int32_t previous = m_nPos;
  m_nPos = pos;
  m_pDisplay->SetPos(pos, false);
  return previous;
}

int32_t CProgressCtrl::StepIt() {
  const int32_t previous = m_nPos;
  const int64_t next = static_cast<int64_t>(m_nPos) + m_nStep;
  // The larger of upper end and position is the limit, so a bar already past its range is not
  // pulled back: with upper end 221 and step 10, 220 becomes 221 but 230 stays 230.
  m_nPos = static_cast<int32_t>(std::min<int64_t>(next, std::max(m_nUpper, m_nPos)));
  m_pDisplay->SetPos(m_nPos, true);
  return previous;
}

// ---- ProgressDialog ----

ProgressDialog::ProgressDialog(HWND owner, int32_t showMode)
    : m_pDisplay(&CurrentProgressDisplay()), m_bar(m_pDisplay) {
  if (showMode == 0) return;
  ProgressDialogTexts texts;
  texts.strSaving = LoadKVBDialogText(kDialogProgress, kProgressTextSaving);
  texts.strInProgress = LoadKVBDialogText(kDialogProgress, kProgressTextInProgress);
  m_pDisplay->Open(texts, owner, showMode);
  m_bOpen = true;
}

ProgressDialog::~ProgressDialog() { Close(); }

void ProgressDialog::SetDatabasePath(const std::string& path) {
  if (m_bOpen) m_pDisplay->SetPath(ShortenPathForDisplay(path));
}

void ProgressDialog::Close() {
  if (!m_bOpen) return;
  m_bOpen = false;
  m_pDisplay->Close();
}

}  // namespace kovard
