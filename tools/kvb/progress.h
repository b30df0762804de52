// A progress bar on stderr, drawn only when stderr is a terminal and the command
// was not told to be quiet.
#pragma once

#include <cstdint>
#include <string>

namespace kovard::kvb {

class Progress {
 public:
  Progress(std::string label, uint64_t total, bool shown = true);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void Step(uint64_t done = 1);
  // Sets how far the work has come where its total is known only as it goes.
  void Update(uint64_t done, uint64_t total);

 private:
  void Draw();
  std::string m_label;
  uint64_t m_total;
  uint64_t m_done = 0;
  int m_shown = -1;
  bool m_tty;
};

}  // namespace kovard::kvb
