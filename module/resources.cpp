#include "module/resources.h"

#include <dlfcn.h>

#include <cstring>

#include "kovard/language_module.h"
#include "module/string_table.h"
#include "module/text_format.h"
#include "outside/terminal.h"
#include "outside/zuvreo.h"
#include "platform/fs/vfs.h"

namespace kovard {
namespace {

class OwnResources : public ResourceModule {
 public:
  const char* FindString(uint32_t id) const override { return FindOwnString(id); }
  const char* FindDialogText(uint32_t dialog, uint32_t item) const override {
    return FindOwnDialogText(dialog, item);
  }
};

const OwnResources g_ownResources;

// A translation is used only when it takes the arguments of the own text.
const char* Translated(const char* translation, const char* own) {
  if (!translation) return own;
  // For 1312 the own signature is "su"; a translation giving "us" would take the arguments in the
  // wrong order and is dropped. Without an own text there is nothing to compare, and the
  // translation is used as it is.
  if (own && ConversionSignature(translation) != ConversionSignature(own)) return own;
  return translation;
}

// A function exported by the module (null when it has none).
template <typename Fn>
Fn Symbol(void* handle, const char* name) {
  void* p = dlsym(handle, name);
  Fn fn = nullptr;
  static_assert(sizeof fn == sizeof p);
  // Copies the bytes because C++ supports a cast from an object pointer to a function pointer only
  // conditionally.
  std::memcpy(&fn, &p, sizeof fn);
  return fn;
}

}  // namespace

const ResourceModule& OwnResourceModule() { return g_ownResources; }

LanguageModule::LanguageModule(std::string path, void* handle, StringFn strings, DialogFn dialogs)
    : m_strPath(std::move(path)), m_hModule(handle), m_pStrings(strings), m_pDialogs(dialogs) {}

const char* LanguageModule::FindString(uint32_t id) const {
  return Translated(m_pStrings ? m_pStrings(id) : nullptr, FindOwnString(id));
}

const char* LanguageModule::FindDialogText(uint32_t dialog, uint32_t item) const {
  return Translated(m_pDialogs ? m_pDialogs(dialog, item) : nullptr,
                    FindOwnDialogText(dialog, item));
}

void ShowMessageBoxOk(const std::string& text) { WriteStderrLine(AnsiToTerminal(text)); }

std::unique_ptr<LanguageModule> LoadLanguageModule(const std::string& path) {
  // The loader reads the real file system, so that is the one asked.
  fs::PathInfo info;
  if (path.empty() || fs::PosixVfs().Stat(path, &info) != 0) return nullptr;
  // dlopen searches the library path for a name without a slash; the module is
  // the file at path, nothing else.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* handle =
      info.kind == fs::PathKind::File ? dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (handle) {
    auto version = Symbol<unsigned (*)()>(handle, "kovard_lang_abi_version");
    auto strings = Symbol<LanguageModule::StringFn>(handle, "kovard_lang_string");
    auto dialogs = Symbol<LanguageModule::DialogFn>(handle, "kovard_lang_dialog_text");
    if (version && version() == kLanguageModuleAbiVersion && strings) {
      return std::make_unique<LanguageModule>(path, handle, strings, dialogs);
    }
    dlclose(handle);
  }
  ShowMessageBoxOk(FormatKVBText("Cannot load language-resources from %s !", {path}));
  return nullptr;
}

bool KovardApplication::InitInstance() {
  std::string language;
  std::string path;
  GetVorandelLanguage(nullptr, language, path);
  if (!GetCurrentResourceModule()) SetCurrentResourceModule(&g_ownResources);
  m_pLanguage = LoadLanguageModule(path);
  return true;
}

// The language resource module stays loaded until the process ends.
int KovardApplication::ExitInstance() { return 0; }

const ResourceModule& KovardApplication::GetLanguageModule() const {
  if (m_pLanguage) return *m_pLanguage;
  return g_ownResources;
}

KovardApplication& KovardApp() {
  static KovardApplication* app = [] {
    // Never destroyed: the language module outlives every static user of the texts.
    auto* a = new KovardApplication();
    a->InitInstance();
    return a;
  }();
  return *app;
}

const ResourceModule& LanguageResourceModule() { return KovardApp().GetLanguageModule(); }

LanguageResourceScope::LanguageResourceScope()
    : m_pPrevious(SetCurrentResourceModule(&LanguageResourceModule())) {}

LanguageResourceScope::~LanguageResourceScope() { SetCurrentResourceModule(m_pPrevious); }

std::string LoadKVBString(uint32_t id) {
  LanguageResourceScope scope;
  const ResourceModule* current = GetCurrentResourceModule();
  const char* text = current ? current->FindString(id) : nullptr;
  return text ? text : "";
}

std::string LoadKVBDialogText(uint32_t dialog, uint32_t item) {
  LanguageResourceScope scope;
  const ResourceModule* current = GetCurrentResourceModule();
  const char* text = current ? current->FindDialogText(dialog, item) : nullptr;
  return text ? text : "";
}

}  // namespace kovard
