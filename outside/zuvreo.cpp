/*
 * Answers the language query from the environment and records the files handed to the client.
 */
#include "outside/zuvreo.h"

#include "platform/env/settings.h"

namespace kovard {

int32_t GetVorandelLanguage(void*, std::string& language, std::string& resourcePath) {
  resourcePath = env::LanguageModuleVariable();
  // A path of "/opt/lang/de.so" gives "de.so"; a path without a slash is taken whole.
  const size_t slash = resourcePath.find_last_of('/');
  language = slash == std::string::npos ? resourcePath : resourcePath.substr(slash + 1);
  return resourcePath.empty() ? 0 : 1;
}

CCwExternalClient::CCwExternalClient(int32_t) {}

int32_t CCwExternalClient::AddFile(const char* path, int32_t) {
  if (!path) return 0;
  m_aFiles.emplace_back(path);
  return 1;
}

// Reports success without looking at the commands.
int32_t CCwExternalClient::ExecuteFileCommands(const char*) { return 1; }

}  // namespace kovard
