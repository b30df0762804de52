// What libkovard.so exports. The library is built with hidden visibility: a name is
// exported when it is declared in a public header (include/kovard/), each of which
// puts its declarations between KOVARD_API_BEGIN and KOVARD_API_END, or when it carries
// KOVARD_API. Everything else (the storage engine, the file interface, the helpers of
// each layer) stays inside the library; scripts/exported-symbols.txt lists what is
// exported, and CI compares the built library with it.
#pragma once

#define KOVARD_API __attribute__((visibility("default")))
#define KOVARD_API_BEGIN _Pragma("GCC visibility push(default)")
#define KOVARD_API_END _Pragma("GCC visibility pop")
