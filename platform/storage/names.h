// Element names inside a compound file: validity, the locale-independent uppercase
// mapping and the sibling order that the directory trees are sorted by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kovard/storage.h"
#include "kovard/text.h"  // kMaxNameUnits, Utf16ToUtf8, Utf8ToUtf16 (exported)

namespace kovard::storage {

// Simple (one unit to one unit) uppercase mapping of a UTF-16 code unit, from a
// built-in table; surrogates and units without a mapping are returned unchanged.
char16_t UpperUnit(char16_t c);

// S_OK, or STG_E_INVALIDNAME for a null or empty name, more than 31 units, or one
// of the characters / \ : !
HRESULT CheckElementName(const char16_t* name, std::u16string* out);

// Sibling order: shorter names first, then unit by unit after uppercasing.
// Returns <0, 0 or >0; 0 means the two names denote the same element.
int CompareNames(std::u16string_view a, std::u16string_view b);

// UTF-16 to UTF-8 and back: kovard/text.h. File paths are no text: StgPathName
// (api.cpp).

}  // namespace kovard::storage
