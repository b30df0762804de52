// The settings of the process: what each variable's value gives, and that the
// library reads them once whatever changes after.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "platform/env/env.h"
#include "platform/env/settings.h"
#include "platform/text/codepage.h"

namespace kovard {
namespace {

using Variables = std::map<std::string, std::string>;

env::Settings From(const Variables& vars) {
  return env::SettingsFrom([&](const char* name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

TEST(ProcessSettings, EachVariableGivesItsSetting) {
  struct Case {
    Variables vars;
    unsigned threads;
    bool mapping;
    bool durable;
    env::CodePage codePage;
  };
  const auto w = env::CodePage::Windows1252;
  const Case cases[] = {
      {{}, 0, false, false, w},
      {{{"KOVARD_READ_THREADS", "4"}}, 4, false, false, w},
      {{{"KOVARD_READ_THREADS", "1"}}, 1, false, false, w},
      {{{"KOVARD_READ_THREADS", "1000"}}, env::kMaxReadThreads, false, false, w},
      // Not a number from 1 on: the machine decides.
      {{{"KOVARD_READ_THREADS", "0"}}, 0, false, false, w},
      {{{"KOVARD_READ_THREADS", "-2"}}, 0, false, false, w},
      {{{"KOVARD_READ_THREADS", "3x"}}, 0, false, false, w},
      {{{"KOVARD_READ_THREADS", " 3"}}, 0, false, false, w},
      {{{"KOVARD_READ_THREADS", "99999999999999999999999"}}, 0, false, false, w},
      // Only "1" turns a switch on.
      {{{"KOVARD_MMAP", "1"}, {"KOVARD_DURABLE", "1"}}, 0, true, true, w},
      {{{"KOVARD_MMAP", "yes"}, {"KOVARD_DURABLE", "0"}}, 0, false, false, w},
      {{{"KOVARD_MMAP", "11"}, {"KOVARD_DURABLE", "true"}}, 0, false, false, w},
      {{{"KOVARD_CODEPAGE", "28591"}}, 0, false, false, env::CodePage::Latin1},
      {{{"KOVARD_CODEPAGE", "1252"}}, 0, false, false, w},
      {{{"KOVARD_CODEPAGE", "437"}}, 0, false, false, w},
  };
  for (const Case& c : cases) {
    const env::Settings s = From(c.vars);
    std::string what;
    for (const auto& [k, v] : c.vars) what += k + "=" + v + " ";
    SCOPED_TRACE(what);
    EXPECT_EQ(s.readThreads, c.threads);
    EXPECT_EQ(s.mapping, c.mapping);
    EXPECT_EQ(s.durable, c.durable);
    EXPECT_EQ(s.codePage, c.codePage);
  }
}

// An environment made by a program starts from the defaults, not from the process's
// variables, and its settings are its own.
TEST(ProcessSettings, AnEnvironmentOfItsOwnKeepsItsSettings) {
  env::Settings given;
  given.readThreads = 3;
  given.durable = true;
  Env mine(given);
  Env plain;
  EXPECT_EQ(mine.ReadThreads(), 3u);
  EXPECT_TRUE(mine.Durable());
  EXPECT_FALSE(plain.Durable());
  EXPECT_FALSE(plain.Mapping());
  EXPECT_GE(plain.ReadThreads(), 1u);
  EXPECT_LE(plain.ReadThreads(), 8u);
  mine.SetReadThreads(200, 4096);
  mine.SetMapping(true);
  EXPECT_EQ(mine.ReadThreads(), env::kMaxReadThreads);
  EXPECT_EQ(mine.MinReadPartBytes(), 4096u);
  EXPECT_TRUE(mine.Mapping());
  EXPECT_FALSE(plain.Mapping());
  // 0 goes back to the setting.
  mine.SetReadThreads(0);
  EXPECT_EQ(mine.ReadThreads(), 3u);
  EXPECT_EQ(mine.MinReadPartBytes(), uint64_t{4} << 20);
}

// The settings are read once in a process, whenever the first question comes.
TEST(ProcessSettings, AreReadOnceAndKept) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  Saved saved[] = {{"KOVARD_MMAP", {}},
                   {"KOVARD_DURABLE", {}},
                   {"KOVARD_READ_THREADS", {}},
                   {"KOVARD_CODEPAGE", {}}};
  for (Saved& s : saved)
    if (const char* v = std::getenv(s.name)) s.value = v;

  const bool mapping = DefaultEnv().Mapping();
  const bool durable = DefaultEnv().Durable();
  const unsigned threads = DefaultEnv().ReadThreads();
  const std::u16string name = text::AnsiToUtf16("\x80");
  EXPECT_EQ(env::ProcessSettingsReads(), 1u);

  // Changed variables reach nothing that runs already.
  ::setenv("KOVARD_MMAP", mapping ? "0" : "1", 1);
  ::setenv("KOVARD_DURABLE", durable ? "0" : "1", 1);
  ::setenv("KOVARD_READ_THREADS", threads == 5 ? "6" : "5", 1);
  ::setenv("KOVARD_CODEPAGE", name == u"\u20AC" ? "28591" : "1252", 1);
  EXPECT_EQ(DefaultEnv().Mapping(), mapping);
  EXPECT_EQ(DefaultEnv().Durable(), durable);
  EXPECT_EQ(DefaultEnv().ReadThreads(), threads);
  EXPECT_EQ(text::AnsiToUtf16("\x80"), name);
  Env fresh;
  EXPECT_FALSE(fresh.Mapping());
  EXPECT_EQ(env::ProcessSettingsReads(), 1u);

  for (const Saved& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace kovard
