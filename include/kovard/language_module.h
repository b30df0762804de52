// What a language resource module exports.
//
// A language resource module is a shared library that holds the library's
// numbered texts and the texts of its dialogs in another language. The library
// loads it once per process from the path in KOVARD_LANGUAGE_MODULE. It must export
// these C functions; a text it returns null for is taken from the library's own
// resources, and so is a translated text whose conversions ("%s", "%u", ...) differ
// from those of the own text.
#pragma once

#include "kovard/export.h"

KOVARD_API_BEGIN
namespace kovard {
// The version of this interface that the library understands.
inline constexpr unsigned kLanguageModuleAbiVersion = 1;
}  // namespace kovard

extern "C" {
// kLanguageModuleAbiVersion of the interface the module was built for.
unsigned kovard_lang_abi_version(void);
// Numbered text id in the code page of the library's 8-bit texts, or null.
const char* kovard_lang_string(unsigned id);
// Text item of dialog resource dialog (items numbered from 0), or null.
const char* kovard_lang_dialog_text(unsigned dialog, unsigned item);
}
KOVARD_API_END
