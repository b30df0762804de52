// German texts of the Kovard library. Texts are Windows-1252 encoded, like every
// 8-bit text of the library; each keeps the conversions of the English original.
#include "kovard/language_module.h"

namespace {

// Serves German texts by number through exported C functions: one finds a message by its id, one
// gives a line of the progress dialog, and one reports the interface version. All data is constant
// and static, so the calls need no order and the returned pointers stay valid while the module is
// loaded; callers must not free them.
struct Text {
  unsigned id;
  const char* text;
};

// A hex escape swallows every hex digit after it, so a literal is split where the next letter is a
// to f: "ge\xF6" "ffnet" unsplit would read as \xF6ff, too large for a char.
constexpr Text kStrings[] = {
    {1305,
     "Die Datei <%s> ist schreibgesch\xFCtzt! Die Simulationsergebnisse werden nicht "
     "gespeichert!"},
    {1310, "Freier Speicherplatz auf %s kann nicht berechnet werden !"},
    {1312, "Nicht gen\xFCgend freier Speicherplatz auf %s (%uK) m\xF6glich !"},
    {1539,
     "Parameter Xmax nicht gefunden ! Stattdessen wird das Simulationsende Tend "
     "verwendet."},
    {1815, "KVB kann nicht angelegt werden !"},
    {1825,
     "[DATASET_TABLE] in KVB kann nicht ge\xF6"
     "ffnet werden !"},
    {1826,
     "Nicht gen\xFCgend freier Speicherplatz auf %s, um die Simulationsergebnisse zu "
     "speichern! Sie k\xF6nnen\n"
     "jetzt Speicherplatz freigeben und die Simulation mit <Ja> fortsetzen.\n"
     "Mit <Nein> wird die Simulation abgebrochen. M\xF6"
     "chten Sie fortfahren?"},
    {1830, "Fehler beim Lesen der KVB!"},
    {1831, "Nicht unterst\xFCtztes Datenformat!"},
    {1832, "Kein Zugriff auf die KVB!"},
    {1833,
     "KVB konnte nicht ge\xF6"
     "ffnet werden!"},
    {1834, "KVB konnte nicht geschlossen werden!"},
    {1835, "Ung\xFCltiges Handle der KVB!"},
    {1836, "Nicht gen\xFCgend Speicher!"},
    {1837, "Aufgabenname nicht gefunden!"},
    {1838, "Laufnummer nicht gefunden!"},
    {1839, "Analyseart nicht gefunden!"},
    {1840, "Kanalname nicht gefunden!"},
    {1841, "Aufz\xE4hlungswert nicht gefunden!"},
    {1842, "Schwerwiegender Fehler!"},
    {1843, "Kanaldaten nicht gefunden!"},
};

// Dialog 101, the progress window of a flush.
constexpr const char* kProgressTexts[] = {
    "Datenbank f\xFCr Modell wird gespeichert",
    "bitte warten ...",
};

}  // namespace

extern "C" {

// The value is compiled in, so it tells which header version the module was built against.
__attribute__((visibility("default"))) unsigned kovard_lang_abi_version(void) {
  return kovard::kLanguageModuleAbiVersion;
}

__attribute__((visibility("default"))) const char* kovard_lang_string(unsigned id) {
  for (const Text& t : kStrings) {
    // The first match wins: entries may stand in any order, but a repeated id would hide the later
    // text.
    if (t.id == id) return t.text;
  }
  return nullptr;
}

__attribute__((visibility("default"))) const char* kovard_lang_dialog_text(unsigned dialog,
                                                                           unsigned item) {
  // The bound follows the array: with two texts, items 0 and 1 pass and 2 gives null.
  if (dialog != 101 || item >= sizeof kProgressTexts / sizeof kProgressTexts[0]) return nullptr;
  return kProgressTexts[item];
}
}
