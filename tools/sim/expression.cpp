#include "tools/sim/expression.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <numbers>
#include <vector>

#include "tools/sim/parser.h"

namespace kovard::sim {
namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can have, hence the
  // cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Recursive descent over the text; each level throws nothing, it records the first
// error and returns 0.
class Parser {
 public:
  Parser(const std::string& text, const Parameters& parameters) : m_text(text) {
    // Names are stored in lower case and looked up the same way, so case does not matter. Of two
    // parameters that differ only in case, the later one in the order of the map wins.
    for (const auto& [name, value] : parameters) m_parameters[Lower(name)] = value;
  }

  std::optional<double> Run(std::string& error) {
    const double v = Sum();
    Blank();
    // Sum stops at the first character it cannot use, so anything left over is an error: "2 3"
    // fails at the 3.
    if (m_error.empty() && m_pos < m_text.size())
      Fail("unexpected '" + m_text.substr(m_pos, 1) + "'");
    // The one check for results such as log(0) or an overflow. Only the final value counts:
    // 1/exp(1000) passes through infinity and gives 0.
    if (m_error.empty() && !std::isfinite(v)) Fail("the value is not finite");
    if (!m_error.empty()) {
      error = m_error;
      return std::nullopt;
    }
    return v;
  }

 private:
  void Fail(const std::string& why) {
    // Later messages are mostly consequences of the first, so they are dropped.
    if (m_error.empty()) m_error = why;
  }
  void Blank() {
    while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos])))
      ++m_pos;
  }
  // Skips blanks even when c does not follow, so blanks may stand between any two tokens. The
  // loops above it repeat only after a character was taken, which is why they end after an error
  // too.
  bool Take(char c) {
    Blank();
    if (m_pos < m_text.size() && m_text[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }

  double Sum() {
    double v = Product();
    for (;;) {
      // Adding up from left to right makes 10-4-3 equal 3.
      if (Take('+')) v += Product();
      else if (Take('-')) v -= Product();
      else return v;
    }
  }
  double Product() {
    double v = Unary();
    for (;;) {
      if (Take('*')) {
        v *= Unary();
      } else if (Take('/')) {
        const double d = Unary();
        if (d == 0.0) Fail("division by zero");
        v = d == 0.0 ? 0.0 : v / d;
      } else {
        return v;
      }
    }
  }
  double Unary() {
    // The sign is applied after the power, so -2^2 is -4.
    if (Take('-')) return -Unary();
    if (Take('+')) return Unary();
    return Power();
  }
  double Power() {
    const double base = Atom();
    // The exponent goes through Unary, which allows 2^-1 and makes 2^3^2 equal 2^9 = 512.
    if (Take('^')) return std::pow(base, Unary());  // right-associative
    return base;
  }
  double Atom() {
    // Each parenthesis or function argument adds a level, and the number inside needs one as well:
    // 99 nested pairs around a number pass, 100 do not.
    if (++m_depth > 100) {
      Fail("the expression nests too deeply");
      return 0.0;
    }
    const double v = AtomInner();
    --m_depth;
    return v;
  }
  double AtomInner() {
    Blank();
    if (m_pos >= m_text.size()) {
      Fail("the expression ends too early");
      return 0.0;
    }
    if (Take('(')) {
      const double v = Sum();
      if (!Take(')')) Fail("a ')' is missing");
      return v;
    }
    const char c = m_text[m_pos];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') return Number();
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') return Name();
    Fail("unexpected '" + std::string(1, c) + "'");
    return 0.0;
  }
  double Number() {
    const size_t start = m_pos;
    while (m_pos < m_text.size() &&
           (std::isdigit(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '.'))
      ++m_pos;
    // An exponent, then a scale suffix (letters).
    if (m_pos + 1 < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
      // The e counts as an exponent only if a digit follows it, after an optional sign. Otherwise
      // it is left to the loop over letters below and becomes part of the suffix.
      size_t p = m_pos + 1;
      if (m_text[p] == '+' || m_text[p] == '-') ++p;
      if (p < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[p]))) {
        m_pos = p;
        while (m_pos < m_text.size() && std::isdigit(static_cast<unsigned char>(m_text[m_pos])))
          ++m_pos;
      }
    }
    while (m_pos < m_text.size() && std::isalpha(static_cast<unsigned char>(m_text[m_pos])))
      ++m_pos;
    const std::string word = m_text.substr(start, m_pos - start);
    double v = 0.0;
    // The scan above is generous, so 1.2.3 arrives here as one word and ParseNumber decides.
    // Trailing letters belong to the word too: 2pi is not read as a product.
    if (!ParseNumber(word, v)) Fail("'" + word + "' is not a number");
    return v;
  }
  double Name() {
    const size_t start = m_pos;
    while (m_pos < m_text.size() &&
           (std::isalnum(static_cast<unsigned char>(m_text[m_pos])) || m_text[m_pos] == '_'))
      ++m_pos;
    const std::string name = Lower(m_text.substr(start, m_pos - start));
    // A parenthesis makes it a function call even if a parameter has the same name.
    if (Take('(')) {
      std::vector<double> args;
      if (!Take(')')) {
        do args.push_back(Sum());
        while (Take(','));
        if (!Take(')')) Fail("a ')' is missing after the arguments of " + name);
      }
      return Call(name, args);
    }
    // Parameters come before the constant, so a parameter called pi replaces it.
    if (const auto it = m_parameters.find(name); it != m_parameters.end()) return it->second;
    if (name == "pi") return std::numbers::pi;
    Fail("unknown parameter '" + m_text.substr(start, m_pos - start) + "'");
    return 0.0;
  }
  double Call(const std::string& name, const std::vector<double>& a) {
    struct One {
      const char* name;
      double (*f)(double);
    };
    static const One kOne[] = {{"sqrt", [](double x) { return std::sqrt(x); }},
                               {"exp", [](double x) { return std::exp(x); }},
                               {"log", [](double x) { return std::log(x); }},
                               {"log10", [](double x) { return std::log10(x); }},
                               {"sin", [](double x) { return std::sin(x); }},
                               {"cos", [](double x) { return std::cos(x); }},
                               {"tan", [](double x) { return std::tan(x); }},
                               {"abs", [](double x) { return std::abs(x); }}};
    for (const One& f : kOne) {
      if (name != f.name) continue;
      if (a.size() != 1) Fail(name + " takes one argument");
      // A wrong number of arguments has already been recorded as an error; the 0 only lets the
      // parse go on without reading past the end of a.
      return a.size() == 1 ? f.f(a[0]) : 0.0;
    }
    if (name == "min" || name == "max" || name == "pow") {
      if (a.size() != 2) {
        Fail(name + " takes two arguments");
        return 0.0;
      }
      return name == "min"   ? std::min(a[0], a[1])
             : name == "max" ? std::max(a[0], a[1])
                             : std::pow(a[0], a[1]);
    }
    Fail("unknown function '" + name + "'");
    return 0.0;
  }

  const std::string& m_text;
  std::map<std::string, double> m_parameters;
  size_t m_pos = 0;
  int m_depth = 0;
  std::string m_error;
};

std::string NumberText(double v) {
  char buf[40];
  // Writes the shortest digits that read back as the same double, so substitution loses no
  // precision, and the decimal point does not depend on the locale. 40 characters hold any double
  // in this form.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::optional<double> Evaluate(const std::string& text, const Parameters& parameters,
                               std::string& error) {
  return Parser(text, parameters).Run(error);
}

std::optional<std::string> SubstituteBraces(const std::string& text, const Parameters& parameters,
                                            std::string& error) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find('{', pos);
    const size_t stray = text.find('}', pos);
    // npos is the largest value, so this also catches a '}' when no '{' is left, and is false when
    // neither is found. It has to come before the break, or a stray '}' in the tail would slip
    // through.
    if (stray < open) {
      error = "a '}' without its '{'";
      return std::nullopt;
    }
    if (open == std::string::npos) break;
    const size_t close = text.find('}', open);
    if (close == std::string::npos) {
      error = "a '{' without its '}'";
      return std::nullopt;
    }
    const std::string inner = text.substr(open + 1, close - open - 1);
    // close is the first '}' after open, so a nested pair shows up as a second '{' in inner.
    if (inner.find('{') != std::string::npos) {
      error = "braces do not nest";
      return std::nullopt;
    }
    const std::optional<double> v = Evaluate(inner, parameters, error);
    if (!v) {
      error = "{" + inner + "}: " + error;
      return std::nullopt;
    }
    // "r {2*3} x" becomes "r 6 x". The search goes on behind the '}' of the original text, so
    // inserted values are not scanned again.
    out += text.substr(pos, open - pos) + NumberText(*v);
    pos = close + 1;
  }
  return out + text.substr(pos);
}

}  // namespace kovard::sim
