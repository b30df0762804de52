/*
 * Turns the words after a subcommand into an Args, in one pass from left to right. ParseArgs first
 * maps a short form to its long one, then sorts the word into a positional, a flag or an option
 * with a value, checking names against the two sets that the command passes in. Options are stored
 * without their dashes, and Args::Get looks them up under that name. ParseInteger also serves the
 * parser itself, to tell a negative number from an unknown option.
 */
#include "tools/kvb/args.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/kvb/select.h"

namespace kovard::kvb {

namespace {

// The one-letter forms of options: "-o VALUE" is "--o VALUE", "-q" is "--quiet" and
// "-v" is "--verbose", for the commands that have them.
std::optional<std::string> LongForm(const std::string& word, const std::set<std::string>& valued,
                                    const std::set<std::string>& flags) {
  // A short form counts only if the command has the option; otherwise the word stays as it is and
  // ends as an unknown option.
  if (word == "-o" && valued.count("o")) return "--o";
  if (word == "-q" && flags.count("quiet")) return "--quiet";
  if (word == "-v" && flags.count("verbose")) return "--verbose";
  return std::nullopt;
}

}  // namespace

// A flag that was given yields an empty string, not nullopt, so testing the result tells whether
// it is present.
std::optional<std::string> Args::Get(const std::string& name) const {
  const auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

// out is filled along the way, so after a false return it may hold the words before the bad one.
bool ParseArgs(const std::vector<std::string>& argv, const std::set<std::string>& valued,
               const std::set<std::string>& flags, Args& out, std::string& error) {
  bool onlyPositional = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    // "-o VALUE" is "--o VALUE" for the commands that have the option o.
    const std::optional<std::string> longForm =
        onlyPositional ? std::nullopt : LongForm(argv[i], valued, flags);
    const std::string& a = longForm ? *longForm : argv[i];
    // Help does not end the parse: a bad word after it still makes the call fail.
    if (!onlyPositional && a == "-h") {
      out.help = true;
      continue;
    }
    if (onlyPositional || a.size() < 2 || a.compare(0, 2, "--") != 0) {
      // "-5" passes as a positional because it is a number, and so does a lone "-"; "-x" is
      // refused.
      if (!onlyPositional && a.size() > 1 && a[0] == '-' && !ParseInteger(a)) {
        error = "unknown option '" + a + "'";
        return false;
      }
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyPositional = true;
      continue;
    }
    if (a == "--help") {
      out.help = true;
      continue;
    }
    std::string name = a.substr(2);
    std::optional<std::string> value;
    // The first '=' splits, so a value may contain more of them. "--name=" gives an empty value,
    // which still counts as given.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool flag = flags.count(name) > 0;
    if (!flag && !valued.count(name)) {
      std::vector<std::string> known;
      for (const std::set<std::string>* names : {&valued, &flags})
        for (const std::string& n : *names)
          if (n.size() > 1) known.push_back("--" + n);
      error = "unknown option '--" + name + "'" + DidYouMean("--" + name, known);
      return false;
    }
    if (flag && value) {
      error = "option '--" + name + "' takes no value";
      return false;
    }
    if (flag) {
      value = "";
    } else if (!value) {
      if (i + 1 >= argv.size()) {
        error = "option '--" + name + "' needs a value";
        return false;
      }
      // The next word is taken whatever it looks like, even if it starts with a dash.
      value = argv[++i];
    }
    if (out.options.count(name)) {
      error = "option '--" + name + "' given twice";
      return false;
    }
    out.options[name] = *value;
  }
  return true;
}

int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "kvb: %s\nTry 'kvb %s--help'.\n", message.c_str(),
               command.empty() ? "" : (command + " ").c_str());
  return kExitUsage;
}

std::optional<int64_t> ParseInteger(const std::string& word) {
  // The longest value, -9223372036854775808, has 20 characters.
  if (word.empty() || word.size() > 20) return std::nullopt;
  char* end = nullptr;
  // strtoll leaves errno alone on success, so an older error would make a good number look bad.
  errno = 0;
  const long long v = std::strtoll(word.c_str(), &end, 10);
  if (errno != 0 || end != word.c_str() + word.size() || word[0] == '+' || word[0] == ' ')
    return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace kovard::kvb
