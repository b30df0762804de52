// Module start-up and the language resource module.
//
// The application object starts the module once per process, at the first use of
// the library's resources: it asks the communication library for the path of the
// language resource module (GetVorandelLanguage) and loads it. Without a path, or
// when nothing exists there, the library's own resources stay in use; a path that
// exists but is no loadable language module shows "Cannot load language-resources
// from %s !" once and keeps the own resources.
//
// Every load of a text or dialog by number, and every numbered message shown
// through the kernel, runs inside a LanguageResourceScope: the language module is
// the current resource module (outside/resource_module.h) for the duration of the
// call, and the module that was current before is restored on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "outside/resource_module.h"

namespace kovard {

// The library's own resources (module/string_table.h).
const ResourceModule& OwnResourceModule();

// A loaded language resource module. A text it lacks, or a translation whose
// conversions differ from the own text's, comes from the own resources.
class LanguageModule : public ResourceModule {
 public:
  using StringFn = const char* (*)(unsigned id);
  using DialogFn = const char* (*)(unsigned dialog, unsigned item);

  // Wraps the module's exported functions; handle (from dlopen, may be null) stays
  // open for the life of the process.
  LanguageModule(std::string path, void* handle, StringFn strings, DialogFn dialogs);

  const char* FindString(uint32_t id) const override;
  const char* FindDialogText(uint32_t dialog, uint32_t item) const override;
  const std::string& GetPath() const { return m_strPath; }

 private:
  std::string m_strPath;
  void* m_hModule;
  StringFn m_pStrings;
  DialogFn m_pDialogs;
};

// Loads the language resource module at path. Null when path is empty or names
// nothing (silently), or when it cannot be loaded as a language module (then the
// message "Cannot load language-resources from %s !" is shown).
std::unique_ptr<LanguageModule> LoadLanguageModule(const std::string& path);

// Shows text to the user and waits for OK; on this platform the text goes to stderr.
void ShowMessageBoxOk(const std::string& text);

// The application object of the library.
class KovardApplication {
 public:
  KovardApplication() = default;
  KovardApplication(const KovardApplication&) = delete;
  KovardApplication& operator=(const KovardApplication&) = delete;

  // Chooses the language resource module and makes the own resources current.
  // Always true.
  bool InitInstance();
  int ExitInstance();
  // The language resource module: the loaded one, or the own resources.
  const ResourceModule& GetLanguageModule() const;
  // True when a language resource module was loaded.
  bool HasLanguageModule() const { return m_pLanguage != nullptr; }

 private:
  std::unique_ptr<LanguageModule> m_pLanguage;
};

// The process's application object, started at its first use.
KovardApplication& KovardApp();

// The language resource module of the process (started on first use).
const ResourceModule& LanguageResourceModule();

// Makes the language resource module current for the life of the scope.
class LanguageResourceScope {
 public:
  LanguageResourceScope();
  ~LanguageResourceScope();
  LanguageResourceScope(const LanguageResourceScope&) = delete;
  LanguageResourceScope& operator=(const LanguageResourceScope&) = delete;

 private:
  const ResourceModule* m_pPrevious;
};

// Makes the library's own resources current for the life of the scope: what every
// call from outside into the library (an export, an automation method) starts with.
class ModuleStateScope {
 public:
  ModuleStateScope() : m_pPrevious(SetCurrentResourceModule(&OwnResourceModule())) {}
  ~ModuleStateScope() { SetCurrentResourceModule(m_pPrevious); }
  ModuleStateScope(const ModuleStateScope&) = delete;
  ModuleStateScope& operator=(const ModuleStateScope&) = delete;

 private:
  const ResourceModule* m_pPrevious;
};

// Text id from the language resources ("" when neither they nor the own resources
// have it).
std::string LoadKVBString(uint32_t id);
// Text item of dialog from the language resources ("" when there is none).
std::string LoadKVBDialogText(uint32_t dialog, uint32_t item);

}  // namespace kovard
