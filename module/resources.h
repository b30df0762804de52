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
// through the kernel, runs inside a CLanguageResourceScope: the language module is
// the current resource module (outside/resource_module.h) for the duration of the
// call, and the module that was current before is restored on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "outside/resource_module.h"

namespace kovard {

// The library's own resources (module/string_table.h).
const CResourceModule& OwnResourceModule();

// A loaded language resource module. A text it lacks, or a translation whose
// conversions differ from the own text's, comes from the own resources.
class CLanguageModule : public CResourceModule {
 public:
  using StringFn = const char* (*)(unsigned id);
  using DialogFn = const char* (*)(unsigned dialog, unsigned item);

  // Wraps the module's exported functions; handle (from dlopen, may be null) stays
  // open for the life of the process.
  CLanguageModule(std::string path, void* handle, StringFn strings, DialogFn dialogs);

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
std::unique_ptr<CLanguageModule> LoadLanguageModule(const std::string& path);

// Shows text to the user and waits for OK; on this platform the text goes to stderr.
void ShowMessageBoxOk(const std::string& text);

// The application object of the library.
class CKovardApp {
 public:
  CKovardApp() = default;
  CKovardApp(const CKovardApp&) = delete;
  CKovardApp& operator=(const CKovardApp&) = delete;

  // Chooses the language resource module and makes the own resources current.
  // Always true.
  bool InitInstance();
  int ExitInstance();
  // The language resource module: the loaded one, or the own resources.
  const CResourceModule& GetLanguageModule() const;
  // True when a language resource module was loaded.
  bool HasLanguageModule() const { return m_pLanguage != nullptr; }

 private:
  std::unique_ptr<CLanguageModule> m_pLanguage;
};

// The process's application object, started at its first use.
CKovardApp& KovardApp();

// The language resource module of the process (started on first use).
const CResourceModule& LanguageResourceModule();

// Makes the language resource module current for the life of the scope.
class CLanguageResourceScope {
 public:
  CLanguageResourceScope();
  ~CLanguageResourceScope();
  CLanguageResourceScope(const CLanguageResourceScope&) = delete;
  CLanguageResourceScope& operator=(const CLanguageResourceScope&) = delete;

 private:
  const CResourceModule* m_pPrevious;
};

// Makes the library's own resources current for the life of the scope: what every
// call from outside into the library (an export, an automation method) starts with.
class CModuleStateScope {
 public:
  CModuleStateScope() : m_pPrevious(SetCurrentResourceModule(&OwnResourceModule())) {}
  ~CModuleStateScope() { SetCurrentResourceModule(m_pPrevious); }
  CModuleStateScope(const CModuleStateScope&) = delete;
  CModuleStateScope& operator=(const CModuleStateScope&) = delete;

 private:
  const CResourceModule* m_pPrevious;
};

// Text id from the language resources ("" when neither they nor the own resources
// have it).
std::string LoadKVBString(uint32_t id);
// Text item of dialog from the language resources ("" when there is none).
std::string LoadKVBDialogText(uint32_t dialog, uint32_t item);

}  // namespace kovard
