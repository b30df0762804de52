// Values of a model written as expressions of its parameters: "{R0 * 2}",
// "{1 / (2 * pi * sqrt(L * C))}".
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kovard::sim {

using Parameters = std::map<std::string, double>;

// Evaluates text: numbers (with the scale suffixes of the model format), parameter
// names, + - * / ^ (power, right-associative), parentheses, the constant pi and the
// functions sqrt, exp, log (natural), log10, sin, cos, tan, abs, min, max, pow.
// Names are case-insensitive. Nothing, with the reason in error, for text that is
// not such an expression, an unknown name or a result that is not finite.
std::optional<double> Evaluate(const std::string& text, const Parameters& parameters,
                               std::string& error);

// The text with every "{expression}" replaced by its value (as the shortest number
// text that reads back the same). Nothing, with the reason in error, when one does
// not evaluate or a brace is unmatched.
std::optional<std::string> SubstituteBraces(const std::string& text, const Parameters& parameters,
                                            std::string& error);

}  // namespace kovard::sim
