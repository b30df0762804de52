// Command-line arguments of one subcommand: positional words and "--name value"
// (or "--name=value") options; "-o value" stands for "--o value" where o takes one.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovard::kvb {

// Exit statuses: 0 success, 1 failure (or a problem found), 2 usage errors, 3
// warnings that --strict turns into a failure (kvb check).
inline constexpr int kExitUsage = 2;
inline constexpr int kExitWarnings = 3;

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool help = false;

  std::optional<std::string> Get(const std::string& name) const;
};

// Parses argv (after the subcommand). valued: the options that take a value;
// flags: the options that take none (present with an empty value). On a usage error
// returns false with the message in error.
bool ParseArgs(const std::vector<std::string>& argv, const std::set<std::string>& valued,
               const std::set<std::string>& flags, Args& out, std::string& error);

// Prints "kvb: message" and the hint to stderr; returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);

// Strict decimal numbers (the whole word); nothing on a bad or out-of-range word.
std::optional<int64_t> ParseInteger(const std::string& word);

}  // namespace kovard::kvb
