// The current resource module of the library's module state.
//
// Texts and dialogs are loaded by number from whichever module is current: the
// library's own resources, or the language resource module chosen at start-up
// (module/resources.h switches to it for the duration of a load). The simulator
// kernel also loads a message text by number from the current module when a report
// carries an id and no text.
#pragma once

#include <cstdint>

namespace kovard {

class ResourceModule {
 public:
  virtual ~ResourceModule() = default;
  // The text of string resource id, or null when the module has none.
  virtual const char* FindString(uint32_t id) const = 0;
  // Text item of a dialog resource (items numbered from 0 in the order the dialog
  // shows them), or null when the module has none.
  virtual const char* FindDialogText(uint32_t dialog, uint32_t item) const = 0;
};

// The current module; null before the library's start-up made its own one current.
const ResourceModule* GetCurrentResourceModule();
// Makes module current and returns the one that was current before.
const ResourceModule* SetCurrentResourceModule(const ResourceModule* module);

}  // namespace kovard
