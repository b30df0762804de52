// The language the module tests run in: the German module when the process was
// started with KOVARD_LANGUAGE_MODULE naming it, else the own English texts.
#pragma once

#include <cstdlib>
#include <string>

namespace kovard::testing {

inline bool GermanChosen() {
  const char* path = std::getenv("KOVARD_LANGUAGE_MODULE");
  return path && std::string(path) == KOVARD_LANG_DE_PATH;
}

// Texts of the German module that the tests compare with.
inline constexpr const char* kGermanReadError = "Fehler beim Lesen der KVB!";
inline constexpr const char* kGermanCannotCreate = "KVB kann nicht angelegt werden !";
inline constexpr const char* kGermanSaving = "Datenbank f\xFCr Modell wird gespeichert";
inline constexpr const char* kGermanInProgress = "bitte warten ...";

}  // namespace kovard::testing
