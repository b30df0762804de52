#include "module/messages.h"

#include <string>

#include "module/resources.h"

namespace kovard {

int32_t ShowNumberedMessage(int32_t type, const CCom* sender, const char* function,
                            const char* module, uint32_t id,
                            std::initializer_list<KvbTextArg> args) {
  LanguageResourceScope scope;
  std::string text;
  if (args.size() != 0) text = FormatKVBText(LoadKVBString(id), args);
  return KernovaReport(type, sender, function, module, "", id, text.c_str(), nullptr, nullptr, "",
                       -1, -1);
}

int32_t ShowNumberedMessageWithReason(int32_t type, const CCom* sender, const char* function,
                                      const char* module, uint32_t id, const std::string& reason) {
  if (reason.empty()) return ShowNumberedMessage(type, sender, function, module, id);
  LanguageResourceScope scope;
  const std::string text = LoadKVBString(id) + " " + reason;
  return KernovaReport(type, sender, function, module, "", id, text.c_str(), nullptr, nullptr, "",
                       -1, -1);
}

int32_t ShowTextMessage(int32_t type, const CCom* sender, const char* function, const char* module,
                        const char* text) {
  return KernovaReport(type, sender, function, module, "", 0, text, nullptr, nullptr, "", -1, -1);
}

}  // namespace kovard
