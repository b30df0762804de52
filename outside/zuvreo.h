// The communication library Zuvreo: the language setting of the product and the
// client that hands result files to the user interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kovard {

// The language of the product and the path of its language resource module.
// The path comes from the environment variable KOVARD_LANGUAGE_MODULE (empty when
// unset); the language text is the module's file name ("" without a module).
// Returns 1 when a language resource module is configured, else 0.
int32_t GetVorandelLanguage(void* instance, std::string& language, std::string& resourcePath);

// Hands files to the user interface of the product. This platform has none: the
// client only remembers what it was given.
class CCwExternalClient {
 public:
  explicit CCwExternalClient(int32_t flags);
  int32_t AddFile(const char* path, int32_t kind);
  int32_t ExecuteFileCommands(const char* commands);
  const std::vector<std::string>& GetFiles() const { return m_aFiles; }

 private:
  std::vector<std::string> m_aFiles;
};

}  // namespace kovard
