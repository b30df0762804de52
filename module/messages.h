// Messages shown through the simulator kernel.
//
// A numbered message is shown with the language resources current: a message with
// arguments is loaded by id and formatted here; an id-only message goes out with
// an empty text, and the kernel loads it by id from the current resource module.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "kovard/kernova.h"
#include "module/string_table.h"
#include "module/text_format.h"

namespace kovard {

// Module names of the reports.
inline constexpr const char* kReportModuleApp = "KernovaApp";  // 1305, 1815, 1825
inline constexpr const char* kReportModuleKernel = "Kernova";

// Texts of reports without a number (message id 0).
inline constexpr const char* kTextComInitFailed = "Internal Error - COMInit failed!";
inline constexpr const char* kTextInternalError = "Internal Error!";
inline constexpr const char* kTextVectorWithoutMembers =
    "Internal Error! - Vector without members!";
inline constexpr const char* kTextUnknownDatatype = "Unknown datatype!";

// Reports message id through KernovaReport (type, sender, function, module, "", id,
// text, no models, "", -1, -1) and returns the report's result. With args the text
// is loaded and formatted; without, it is left to the kernel. sender is null for
// reports that have none.
int32_t ShowNumberedMessage(int32_t type, const CCom* sender, const char* function,
                            const char* module, uint32_t id,
                            std::initializer_list<KvbTextArg> args = {});

// Reports message id with its text followed by reason (an id-only message whose
// cause the caller knows: "Cannot create KVB ! the task ..."); without a reason as
// ShowNumberedMessage.
int32_t ShowNumberedMessageWithReason(int32_t type, const CCom* sender, const char* function,
                                      const char* module, uint32_t id, const std::string& reason);

// Reports a text without a number (id 0).
int32_t ShowTextMessage(int32_t type, const CCom* sender, const char* function, const char* module,
                        const char* text);

}  // namespace kovard
