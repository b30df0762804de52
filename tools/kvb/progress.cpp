/*
 * Redraws one line on stderr as work goes on: Step adds to the count, Update replaces it, and the
 * destructor wipes the line if one was drawn.
 */
#include "tools/kvb/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kovard::kvb {

Progress::Progress(std::string label, uint64_t total, bool shown)
    : m_label(std::move(label)), m_total(total), m_tty(shown && ::isatty(2) == 1) {}

Progress::~Progress() {
  if (m_tty && m_shown >= 0) std::fprintf(stderr, "\r\033[K");
}

void Progress::Step(uint64_t done) {
  m_done += done;
  if (m_tty) Draw();
}

void Progress::Update(uint64_t done, uint64_t total) {
  m_done = done;
  m_total = total;
  if (m_tty) Draw();
}

void Progress::Draw() {
  // A total of 0 counts as 1, which avoids a division by zero.
  const uint64_t total = m_total ? m_total : 1;
  const int percent = static_cast<int>(std::min<uint64_t>(m_done, total) * 100 / total);
  // Frequent calls cost no output until the whole percentage changes.
  if (percent == m_shown) return;
  m_shown = percent;
  const int width = 30;
  // 50% fills 15 of the 30 cells; the literal below must hold at least width signs.
  const int filled = percent * width / 100;
  std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", m_label.c_str(), filled,
               "##############################", width - filled, "", percent);
  std::fflush(stderr);
}

}  // namespace kovard::kvb
