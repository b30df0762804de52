// The one place where the library reads its process environment.
//
// The settings that tune the storage engine and the text conversion are read once,
// on first use, and kept: a running program sees one set of them however its
// environment changes later (programs and tests change them through the database
// environment, see platform/env/env.h). The few values that name places or answers
// (the temporary directory, the configuration folder, the language module, the
// kernel's answer) are read each time they are asked for, as other programs read
// them, so that a host may point them elsewhere while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kovard::env {

enum class CodePage : uint16_t { Windows1252 = 1252, Latin1 = 28591 };

struct Settings {
  // KOVARD_READ_THREADS: threads for one large read; 0 (unset, not a number from 1
  // on) leaves the choice to the machine.
  unsigned readThreads = 0;
  // KOVARD_MMAP=1: large reads see the file in place.
  bool mapping = false;
  // KOVARD_DURABLE=1: every commit syncs before and after its header write.
  bool durable = false;
  // KOVARD_CODEPAGE: 1252 (default) or 28591.
  CodePage codePage = CodePage::Windows1252;
};

// The most threads a read may use, whatever the setting asks for.
inline constexpr unsigned kMaxReadThreads = 64;

// The settings that the variables give, as variable(name) tells their values ("" for
// one that is not set).
Settings SettingsFrom(const std::function<std::string(const char* name)>& variable);
// The settings of this process, read from its environment the first time they are
// asked for.
const Settings& ProcessSettings();
// How often the process settings were read from the environment: 1 once anything
// asked for them.
unsigned ProcessSettingsReads();

// TMPDIR when set and not empty, else "/tmp" (a directory that does not exist is
// still the answer, as the platform's own rule has it).
std::string TempDirectory();
// XDG_CONFIG_HOME and HOME as they stand; "" when unset.
std::string ConfigHomeVariable();
std::string HomeVariable();
// KOVARD_LANGUAGE_MODULE; "" when unset.
std::string LanguageModuleVariable();
// KOVARD_ANSWER; "" when unset.
std::string AnswerVariable();

}  // namespace kovard::env
