#include "module/last_error.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "kovard/error_codes.h"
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

std::string DescribeKVBError(uint32_t code) {
  const char* what = "the database could not be written";
  if (code == kKVBErrMediumFull) {
    what = "the disk is full";
  } else if (code == kKVBErrOpenWLocked || code == kKVBErrOpenRExLocked) {
    what = "another program kept the file open through every retry (10 s)";
  } else if (code >= kKVBErrOpenWArgs && code <= kKVBErrOpenWFailed) {
    what = "the file could not be opened or written";
  } else if (code >= kKVBErrOpenRExArgs && code <= kKVBErrOpenRFailed) {
    what = "the file could not be opened for reading";
  } else if (code == kKVBErrFlushNoStream || code == kKVBErrVersionFlushOpen ||
             (code >= 200 && code <= 899 && code % 100 == kKVBStepFlushOpen)) {
    what = "a table could not be opened or created in the file";
  }
  return std::string(what) + " (error " + std::to_string(code) + ")";
}

}  // namespace kovard
