#include "module/last_error.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "kovard/last_error.h"

namespace kovard {
namespace {
uint32_t g_lastError = 0;
// The text of the last failure, when it has one. Most failures have none: the flag
// keeps setting a code from taking the lock.
std::atomic<bool> g_hasText{false};
std::mutex g_textMutex;
std::string g_text;
}  // namespace

void SetLastKVBError(uint32_t code) {
  g_lastError = code;
  if (g_hasText.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(g_textMutex);
    g_text.clear();
    g_hasText.store(false, std::memory_order_relaxed);
  }
}

void SetLastKVBError(uint32_t code, std::string text) {
  g_lastError = code;
  std::lock_guard<std::mutex> lock(g_textMutex);
  g_text = std::move(text);
  g_hasText.store(!g_text.empty(), std::memory_order_relaxed);
}

uint32_t GetLastKVBError() { return g_lastError; }

std::string GetLastKVBErrorText() {
  if (!g_hasText.load(std::memory_order_relaxed)) return {};
  std::lock_guard<std::mutex> lock(g_textMutex);
  return g_text;
}

}  // namespace kovard
