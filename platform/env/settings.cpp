/*
 * Reads the process environment and turns its strings into settings. The engine's settings are
 * parsed through a lookup function and kept for the process after first use, while the place and
 * answer variables are fetched afresh on each call.
 */
#include "platform/env/settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kovard::env {
namespace {

std::atomic<unsigned> g_reads{0};

std::string Variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

unsigned ThreadsSetting(const std::string& v) {
  // strtoul would accept leading blanks and a sign, so the first character must be a digit. "200"
  // becomes 64, while "0", "8x" and an overflowing number become 0.
  if (v.empty() || v[0] < '0' || v[0] > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(v.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || n < 1) return 0;
  return static_cast<unsigned>(std::min<unsigned long>(n, kMaxReadThreads));
}

}  // namespace

Settings SettingsFrom(const std::function<std::string(const char* name)>& variable) {
  Settings s;
  s.readThreads = ThreadsSetting(variable("KOVARD_READ_THREADS"));
  s.mapping = variable("KOVARD_MMAP") == "1";
  s.durable = variable("KOVARD_DURABLE") == "1";
  if (variable("KOVARD_CODEPAGE") == "28591") s.codePage = CodePage::Latin1;
  return s;
}

const Settings& ProcessSettings() {
  // A function-local static is initialised once even when threads race here, so the counter stays
  // at 1.
  static const Settings settings = [] {
    g_reads.fetch_add(1);
    return SettingsFrom(Variable);
  }();
  return settings;
}

unsigned ProcessSettingsReads() { return g_reads.load(); }

std::string TempDirectory() {
  std::string dir = Variable("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

std::string ConfigHomeVariable() { return Variable("XDG_CONFIG_HOME"); }
std::string HomeVariable() { return Variable("HOME"); }
std::string LanguageModuleVariable() { return Variable("KOVARD_LANGUAGE_MODULE"); }
std::string AnswerVariable() { return Variable("KOVARD_ANSWER"); }

}  // namespace kovard::env
