/*
 * Turns the text of a model file into a checked Model, or throws a ModelError that carries the
 * line at fault. ParseModel numbers the lines, ParseSource takes the subcircuits out and reads the
 * remaining lines in order, and Validate then checks what needs the whole model. Order counts for
 * parameters, which must be given before the line that uses them, while subcircuits may be defined
 * after their use and probes may name later elements. The model keeps its raw lines, because
 * WithStepValue reads them again for each value of a stepped parameter.
 */
#include "tools/sim/parser.h"

#include "tools/sim/expression.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kovard::sim {

namespace {

// Bounds that keep a model within what a dense solver and one run can handle.
constexpr double kMaxPointsPerRun = 1e7;
// Bounds the runs of .mc and the values of .step alike.
constexpr int32_t kMaxRuns = 10000;
constexpr double kMaxPointsPerTask = 1e8;
constexpr std::size_t kMaxElements = 2000;
// In characters, counted before a carriage return at the end is removed.
constexpr std::size_t kMaxLineLength = 4096;

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Empty parts are kept: "1,,2" gives three parts and an empty text gives one. Callers can so count
// the parts, and a missing number is reported instead of skipped.
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

// One line being read: its words, and helpers that throw with its number.
class Line {
 public:
  // Splits the words into positional ones and options: "R R1 a 0 1k tol=5%" gives five positional
  // words and the option "tol" with the value "5%". Option keys are put in lower case, values keep
  // their case. A word that starts with '=' has no key and stays positional. Fail can be called
  // from here because m_number is initialised first.
  Line(int number, std::vector<std::string> words) : m_number(number), m_words(std::move(words)) {
    for (std::size_t i = 0; i < m_words.size(); ++i) {
      const auto eq = m_words[i].find('=');
      if (eq != std::string::npos && eq > 0) {
        const std::string key = Lower(m_words[i].substr(0, eq));
        if (m_options.count(key) != 0) Fail("'" + key + "=' given twice");
        m_options[key] = m_words[i].substr(eq + 1);
      } else {
        m_positional.push_back(m_words[i]);
      }
    }
  }

  int LineNumber() const { return m_number; }
  // Does not return, so callers need no return or else after it.
  [[noreturn]] void Fail(const std::string& message) const { throw ModelError(m_number, message); }

  const std::vector<std::string>& Positional() const { return m_positional; }
  std::size_t Count() const { return m_positional.size(); }
  // There is no range check: call ExpectCount or compare with Count first. Word 0 is the element
  // kind or the command.
  const std::string& Word(std::size_t i) const { return m_positional[i]; }

  // Counts positional words including the kind at index 0, but not options. An element "R R1 a 0
  // 1k tol=5%" therefore has five.
  void ExpectCount(std::size_t min, std::size_t max, const std::string& usage) const {
    if (Count() < min || Count() > max) Fail("expected '" + usage + "'");
  }

  double Number(std::size_t i, const std::string& what) const { return ToNumber(Word(i), what); }

  double ToNumber(const std::string& text, const std::string& what) const {
    double v = 0.0;
    if (!ParseNumber(text, v)) Fail(what + " '" + text + "' is not a number");
    return v;
  }

  // Takes the option key (so that unknown options can be found afterwards).
  bool TakeOption(const std::string& key, std::string& value) {
    // Erasing the key is what lets NoOptionsLeft report the rest. When the option is absent, value
    // is left as it was, so a caller that reuses a string must look at the result first.
    auto it = m_options.find(key);
    if (it == m_options.end()) return false;
    value = it->second;
    m_options.erase(it);
    return true;
  }

  // Numbers of a comma-separated option value.
  std::vector<double> NumberList(const std::string& key, const std::string& text, std::size_t min,
                                 std::size_t max) const {
    // The bounds also protect callers that copy the result into a fixed array: max must not be
    // larger than that array.
    const auto parts = SplitCommas(text);
    if (parts.size() < min || parts.size() > max) {
      Fail("'" + key + "=' takes " + std::to_string(min) +
           (min == max ? "" : " to " + std::to_string(max)) + " comma-separated numbers");
    }
    std::vector<double> values;
    for (const auto& p : parts) values.push_back(ToNumber(p, key + "= value"));
    return values;
  }

  // Call it after the last TakeOption of a line; before that it would refuse valid options. It
  // names the alphabetically first key that is left.
  void NoOptionsLeft() const {
    if (!m_options.empty()) Fail("unknown option '" + m_options.begin()->first + "='");
  }

 private:
  int m_number;
  std::vector<std::string> m_words;
  std::vector<std::string> m_positional;
  std::map<std::string, std::string> m_options;
};

double Positive(const Line& line, double v, const std::string& what) {
  // Written as !(v > 0.0) so that a NaN would be refused as well.
  if (!(v > 0.0)) line.Fail(what + " must be greater than 0");
  return v;
}

// Accepts a fraction or a percentage: "0.05" and "5%" both give 0.05. The range is tested after
// the conversion, so "100%" and "1" are both refused.
double ParseTolerance(const Line& line, const std::string& text) {
  std::string t = text;
  bool percent = false;
  if (!t.empty() && t.back() == '%') {
    percent = true;
    t.pop_back();
  }
  double v = line.ToNumber(t, "tolerance");
  if (percent) v *= 0.01;
  if (v < 0.0 || v >= 1.0) line.Fail("tolerance must be at least 0 and below 100%");
  return v;
}

// Reads one element line for all kinds. The word count is checked first because the fixed
// positions are read without a check, and the element is added to the model at the very end, after
// its options are used up and the element limit is tested.
void ParseElement(Line& line, ElementKind kind, Model& model) {
  const std::string& k = line.Word(0);
  switch (kind) {
    case ElementKind::VoltageSource:
    case ElementKind::CurrentSource:
      line.ExpectCount(4, 5, k + " NAME NODE+ NODE- [DC] [dc=..] [pulse=..|sine=..] [ac=..]");
      break;
    case ElementKind::Diode:
      line.ExpectCount(4, 4, k + " NAME ANODE CATHODE [is=..] [n=..] [tol=..]");
      break;
    default: line.ExpectCount(5, 5, k + " NAME NODE NODE VALUE [tol=..]"); break;
  }
  Element e;
  e.kind = kind;
  e.line = line.LineNumber();
  e.name = line.Word(1);
  e.nodeA = line.Word(2);
  e.nodeB = line.Word(3);
  // Names are compared as written, so "R1" and "r1" are two elements. Later lookups by probes,
  // sweeps and .step depend on names being unique.
  if (model.FindElement(e.name) != nullptr) line.Fail("element '" + e.name + "' is defined twice");
  // The second test catches "0" and "gnd", which differ as text but are the same node.
  if (e.nodeA == e.nodeB || (IsGroundNode(e.nodeA) && IsGroundNode(e.nodeB)))
    line.Fail("element '" + e.name + "' connects node '" + e.nodeA + "' to itself");
  std::string opt;
  switch (kind) {
    case ElementKind::Resistor:
    case ElementKind::Capacitor:
    case ElementKind::Inductor: {
      e.value = Positive(line, line.Number(4, "value"), "value");
      if (line.TakeOption("tol", opt)) e.tolerance = ParseTolerance(line, opt);
      break;
    }
    case ElementKind::VoltageSource:
    case ElementKind::CurrentSource: {
      // The DC value can come as the fifth word or as dc=. hasDc records that it was given, which
      // makes DcValue use it even when the source also has a pulse or sine shape.
      if (line.Count() == 5) {
        e.source.dc = line.Number(4, "value");
        e.source.hasDc = true;
      }
      if (line.TakeOption("dc", opt)) {
        if (e.source.hasDc) line.Fail("the DC value is given twice");
        e.source.dc = line.ToNumber(opt, "dc= value");
        e.source.hasDc = true;
      }
      std::string pulse, sine;
      const bool hasPulse = line.TakeOption("pulse", pulse);
      const bool hasSine = line.TakeOption("sine", sine);
      if (hasPulse && hasSine) line.Fail("a source has either 'pulse=' or 'sine=', not both");
      if (hasPulse) {
        // Six numbers leave the seventh, the period, at 0, which means a single pulse.
        const auto v = line.NumberList("pulse", pulse, 6, 7);
        e.source.shape = Waveform::Shape::Pulse;
        std::copy(v.begin(), v.end(), e.source.pulse.begin());
        // Starts at 2 because the first two numbers are the levels v1 and v2, which may be
        // negative.
        for (std::size_t i = 2; i < v.size(); ++i)
          if (v[i] < 0.0) line.Fail("pulse= times must not be negative");
      }
      if (hasSine) {
        const auto v = line.NumberList("sine", sine, 3, 4);
        e.source.shape = Waveform::Shape::Sine;
        std::copy(v.begin(), v.end(), e.source.sine.begin());
        if (v[2] < 0.0) line.Fail("sine= frequency must not be negative");
      }
      if (line.TakeOption("ac", opt)) {
        const auto v = line.NumberList("ac", opt, 1, 2);
        e.source.acMagnitude = v[0];
        if (v.size() > 1) e.source.acPhaseDeg = v[1];
      }
      break;
    }
    case ElementKind::Diode: {
      // The saturation current used when there is no is= option.
      e.value = 1e-14;
      if (line.TakeOption("is", opt)) e.value = Positive(line, line.ToNumber(opt, "is="), "is=");
      if (line.TakeOption("n", opt)) {
        e.emission = line.ToNumber(opt, "n=");
        if (!(e.emission >= 0.1 && e.emission <= 100.0))
          line.Fail("n= must lie between 0.1 and 100");
      }
      if (line.TakeOption("tol", opt)) e.tolerance = ParseTolerance(line, opt);
      break;
    }
  }
  // By now the options that fit this kind have been taken, so ac= on a resistor, for example, is
  // refused here.
  line.NoOptionsLeft();
  if (model.elements.size() >= kMaxElements)
    line.Fail("too many elements (at most " + std::to_string(kMaxElements) + ")");
  model.elements.push_back(std::move(e));
}

// Shared end of the analysis commands. It sets the line after the copy, so callers need not fill
// it in, and refuses a second analysis of whatever kind.
void SetAnalysis(const Line& line, Model& model, const Analysis& a) {
  if (model.hasAnalysis)
    line.Fail("a model has one analysis; the first is at line " +
              std::to_string(model.analysis.line));
  model.hasAnalysis = true;
  model.analysis = a;
  model.analysis.line = line.LineNumber();
}

void ParseTran(Line& line, Model& model) {
  line.ExpectCount(3, 3, ".tran STEP STOP [method=trap|euler]");
  Analysis a;
  a.kind = AnalysisKind::Transient;
  a.step = Positive(line, line.Number(1, "step"), "step");
  a.stop = Positive(line, line.Number(2, "stop time"), "stop time");
  // Bounding the quotient here keeps the conversion to an integer in PointCount within range.
  if (a.stop / a.step > kMaxPointsPerRun) line.Fail("too many time steps (STOP/STEP above 1e7)");
  std::string m;
  if (line.TakeOption("method", m)) {
    m = Lower(m);
    if (m == "trap") a.method = IntegrationMethod::Trapezoidal;
    else if (m == "euler") a.method = IntegrationMethod::BackwardEuler;
    else line.Fail("method= is 'trap' or 'euler', not '" + m + "'");
  }
  line.NoOptionsLeft();
  SetAnalysis(line, model, a);
}

void ParseOp(Line& line, Model& model) {
  line.ExpectCount(1, 1, ".op");
  line.NoOptionsLeft();
  Analysis a;
  a.kind = AnalysisKind::OperatingPoint;
  SetAnalysis(line, model, a);
}

// ".ic v(NODE)=VALUE ...": the words were split into options at '='.
void ParseIc(Line& line, const std::vector<std::string>& words, Model& model) {
  // Works on the raw words and not on the options of line, since those have their keys in lower
  // case and node names must keep their case.
  if (words.size() < 2) line.Fail("expected '.ic v(NODE)=VALUE ...'");
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const auto eq = w.find('=');
    // The shortest valid form, "v(n)=", has its '=' at index 4, so a smaller index means an empty
    // or broken name. Testing eq first also keeps the index eq - 1 valid.
    if (eq == std::string::npos || eq < 4 || Lower(w.substr(0, 2)) != "v(" || w[eq - 1] != ')')
      line.Fail("expected v(NODE)=VALUE, not '" + w + "'");
    // Drops "v(" in front and ")" behind: in "v(n1)=5" the '=' is at 5, so two characters from
    // index 2 give "n1".
    const std::string node = w.substr(2, eq - 3);
    if (IsGroundNode(node)) line.Fail("the reference node keeps 0 V");
    for (const auto& [n, v] : model.initialConditions)
      if (n == node) line.Fail("node '" + node + "' has an initial condition already");
    model.initialConditions.emplace_back(node, line.ToNumber(w.substr(eq + 1), "initial voltage"));
  }
  model.initialLine = line.LineNumber();
}

void ParseDc(Line& line, Model& model) {
  line.ExpectCount(5, 5, ".dc SOURCE START STOP STEP");
  line.NoOptionsLeft();
  Analysis a;
  a.kind = AnalysisKind::DcSweep;
  a.source = line.Word(1);
  a.start = line.Number(2, "start");
  a.end = line.Number(3, "stop");
  a.increment = line.Number(4, "step");
  if (a.increment == 0.0) line.Fail("step must not be 0");
  // The quotient is negative when the step has the wrong sign, so 5 to 0 by -1 is accepted and 5
  // to 0 by 1 is not. Equal start and stop give one point.
  if ((a.end - a.start) / a.increment < 0.0) line.Fail("step goes away from the stop value");
  if ((a.end - a.start) / a.increment > kMaxPointsPerRun)
    line.Fail("too many sweep points (above 1e7)");
  SetAnalysis(line, model, a);
}

void ParseAc(Line& line, Model& model) {
  line.ExpectCount(5, 5, ".ac dec|lin N FSTART FSTOP");
  line.NoOptionsLeft();
  Analysis a;
  a.kind = AnalysisKind::AcSweep;
  const std::string scale = Lower(line.Word(1));
  if (scale == "dec") a.decade = true;
  else if (scale == "lin") a.decade = false;
  else line.Fail("sweep scale is 'dec' or 'lin', not '" + line.Word(1) + "'");
  const double n = line.Number(2, "point count");
  // Tested as a double before the conversion below, since a fraction would be cut off silently and
  // a huge value would not fit an int32_t.
  if (n != std::floor(n) || n < 1 || n > kMaxPointsPerRun)
    line.Fail("point count must be a whole number from 1 to 1e7");
  a.points = static_cast<int32_t>(n);
  a.fStart = Positive(line, line.Number(3, "start frequency"), "start frequency");
  a.fStop = Positive(line, line.Number(4, "stop frequency"), "stop frequency");
  if (a.fStop < a.fStart) line.Fail("stop frequency is below the start frequency");
  // For a decade sweep N is the count per decade, so the range matters too: 1 to 1000 Hz with N =
  // 10 is 3 * 10 = 30 intervals.
  if (a.decade && std::log10(a.fStop / a.fStart) * a.points > kMaxPointsPerRun)
    line.Fail("too many frequency points (above 1e7)");
  SetAnalysis(line, model, a);
}

void ParseMc(Line& line, Model& model) {
  line.ExpectCount(3, 3, ".mc RUNS SEED");
  line.NoOptionsLeft();
  // A run count of 0 stands for "no Monte Carlo", which works as a flag because the check below
  // allows no count under 1.
  if (model.monteCarlo.runs != 0)
    line.Fail("Monte Carlo is already given at line " + std::to_string(model.monteCarlo.line));
  const double runs = line.Number(1, "run count");
  if (runs != std::floor(runs) || runs < 1 || runs > kMaxRuns)
    line.Fail("run count must be a whole number from 1 to " + std::to_string(kMaxRuns));
  uint64_t seed = 0;
  const std::string& s = line.Word(2);
  // The seed is read as an integer and not through Number, because a double cannot hold every
  // 64-bit value. The test of r.ptr refuses text with a rest, such as "12x"; a sign is refused
  // too, as from_chars takes none for an unsigned type other than as an error.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), seed);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size())
    line.Fail("seed '" + s + "' is not a whole number");
  model.monteCarlo.runs = static_cast<int32_t>(runs);
  model.monteCarlo.seed = seed;
  model.monteCarlo.line = line.LineNumber();
}

void ParseOption(Line& line, Model& model) {
  // Flags are plain words and relchange= is an option with a value. Several .option lines add up,
  // since nothing here switches changeOnly off again.
  for (std::size_t i = 1; i < line.Count(); ++i) {
    const std::string w = Lower(line.Word(i));
    if (w == "changeonly") model.changeOnly = true;
    else line.Fail("unknown option '" + line.Word(i) + "'");
  }
  std::string v;
  if (line.TakeOption("relchange", v)) {
    model.relChangePercent = line.ToNumber(v, "relchange=");
    if (model.relChangePercent < 0.0 || model.relChangePercent > 1000.0)
      line.Fail("relchange= must lie between 0 and 1000 (percent)");
    // A change limit has an effect only with changeOnly, so giving one switches it on.
    model.changeOnly = true;
  }
  line.NoOptionsLeft();
}

void ParseProbe(Line& line, Model& model) {
  // The kind is read from word 1 before the exact count is known; each branch then checks the
  // count for its own form.
  if (line.Count() < 2)
    line.Fail("expected '.probe KIND ...' (v, i, count, logic, state, vector, record)");
  Probe p;
  p.line = line.LineNumber();
  const std::string kind = Lower(line.Word(1));
  if (kind == "v") {
    line.ExpectCount(3, 3, ".probe v NODE");
    p.kind = ProbeKind::Voltage;
    p.nodes = {line.Word(2)};
    p.name = "v(" + line.Word(2) + ")";
  } else if (kind == "i") {
    line.ExpectCount(3, 3, ".probe i ELEMENT");
    p.kind = ProbeKind::Current;
    p.element = line.Word(2);
    p.name = "i(" + line.Word(2) + ")";
  } else if (kind == "count" || kind == "logic") {
    line.ExpectCount(4, 4, ".probe " + kind + " NODE LEVEL");
    p.kind = kind == "count" ? ProbeKind::Count : ProbeKind::Logic;
    p.nodes = {line.Word(2)};
    p.level = line.Number(3, "level");
    p.name = kind + "(" + line.Word(2) + ")";
  } else if (kind == "state") {
    line.ExpectCount(5, 5, ".probe state NODE LOW HIGH [names=A,B,C]");
    p.kind = ProbeKind::State;
    p.nodes = {line.Word(2)};
    p.level = line.Number(3, "low level");
    p.high = line.Number(4, "high level");
    if (p.high < p.level) line.Fail("high level is below the low level");
    p.name = "state(" + line.Word(2) + ")";
    std::string names;
    if (line.TakeOption("names", names)) {
      const auto parts = SplitCommas(names);
      // The count must be three before the copy below, as stateNames has room for exactly that
      // many.
      if (parts.size() != 3 ||
          std::any_of(parts.begin(), parts.end(), [](const std::string& s) { return s.empty(); }))
        line.Fail("names= takes three comma-separated names");
      std::copy(parts.begin(), parts.end(), p.stateNames.begin());
    }
  } else if (kind == "vector") {
    if (line.Count() < 4) line.Fail("expected '.probe vector NAME NODE [NODE...]'");
    p.kind = ProbeKind::Vector;
    p.name = line.Word(2);
    // Words 0 to 2 are ".probe", "vector" and the name; the rest are nodes. The test for four
    // words above ensures at least one.
    p.nodes.assign(line.Positional().begin() + 3, line.Positional().end());
  } else if (kind == "record") {
    line.ExpectCount(5, 5, ".probe record NAME NODE ELEMENT");
    p.kind = ProbeKind::Record;
    p.name = line.Word(2);
    p.nodes = {line.Word(3)};
    p.element = line.Word(4);
  } else {
    line.Fail("unknown probe kind '" + line.Word(1) +
              "' (v, i, count, logic, state, vector, record)");
  }
  // Replaces the name built above, which allows the same node to be probed twice under different
  // names.
  std::string name;
  if (line.TakeOption("name", name)) {
    if (name.empty()) line.Fail("name= must not be empty");
    p.name = name;
  }
  line.NoOptionsLeft();
  // Compared after name= is applied, so the final quantity names are what must differ. Whether the
  // nodes and elements exist is left to Validate, as they may be defined further down.
  for (const auto& q : model.probes)
    if (q.name == p.name)
      line.Fail("quantity '" + p.name + "' is already probed at line " + std::to_string(q.line));
  model.probes.push_back(std::move(p));
}

// ".param NAME=VALUE ...": each value an expression of the parameters before it
// (braces are taken off before). A parameter in overrides keeps that value.
void ParseParam(const Line& line, const std::vector<std::string>& words,
                const Parameters& overrides, Model& model) {
  if (words.size() < 2) line.Fail("expected '.param NAME=VALUE ...'");
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    // A word without '=' gives an empty name, which fails the test below with the same message as
    // a malformed one.
    const std::string name = eq == std::string::npos ? "" : words[i].substr(0, eq);
    const bool nameOk =
        !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
        std::all_of(name.begin(), name.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    if (!nameOk) line.Fail("expected NAME=VALUE, not '" + words[i] + "'");
    // Evaluate ignores the case of names, so "Rload" and "rload" could not be told apart; a second
    // spelling is therefore refused, although the map would hold both.
    for (const auto& [known, value] : model.parameters)
      if (Lower(known) == Lower(name)) line.Fail("parameter '" + name + "' given twice");
    if (Lower(name) == "pi") line.Fail("'pi' is a constant");
    // The value from .step replaces the one written in the file, whose expression is not evaluated
    // at all. Parameters further down see the new value: with "A=1 B={A*2}" and A fixed at 5, B
    // becomes 10.
    if (const auto it = overrides.find(name); it != overrides.end()) {
      model.parameters[name] = it->second;
      continue;
    }
    std::string value = words[i].substr(eq + 1);
    if (value.size() >= 2 && value.front() == '{' && value.back() == '}')
      value = value.substr(1, value.size() - 2);
    std::string error;
    // model.parameters holds what was read so far, so an expression can use earlier parameters,
    // also those of the same line, but not later ones.
    const std::optional<double> v = Evaluate(value, model.parameters, error);
    if (!v) line.Fail("parameter '" + name + "': " + error);
    model.parameters[name] = *v;
  }
}

// ".step param NAME list V1 V2 ...", ".step param NAME START STOP STEP", and the
// same with an element's name instead of "param NAME".
void ParseStep(Line& line, Model& model) {
  if (model.step.active) line.Fail("only one .step per model");
  Step& step = model.step;
  step.active = true;
  step.line = line.LineNumber();
  // The index of the next word to read; the optional word "param" moves it by one, and both forms
  // share the code below.
  std::size_t at = 1;
  if (line.Count() > 2 && Lower(line.Word(1)) == "param") {
    step.parameter = true;
    at = 2;
  }
  const std::string usage =
      ".step [param] NAME list V1 V2 ... | .step [param] NAME START STOP STEP";
  if (line.Count() < at + 2) line.Fail("expected '" + usage + "'");
  step.name = line.Word(at++);
  // After this test at points to "list" or to START, which is why the list loop first moves on by
  // one.
  if (Lower(line.Word(at)) == "list") {
    for (++at; at < line.Count(); ++at) step.values.push_back(line.Number(at, "step value"));
    if (step.values.empty()) line.Fail("expected values after 'list'");
  } else {
    if (line.Count() != at + 3) line.Fail("expected '" + usage + "'");
    const double start = line.Number(at, "start"), stop = line.Number(at + 1, "stop");
    const double inc = line.Number(at + 2, "step");
    if (inc == 0.0 || (stop - start) / inc < 0.0)
      line.Fail("the step must lead from START to STOP");
    // The small addend keeps a last value that rounding would lose: 0 to 0.3 by 0.1 divides to
    // slightly less than 3, and with it the result is 3 + 1 = 4 values. The limit is tested before
    // n is converted to int.
    const double n = std::floor((stop - start) / inc + 1e-9) + 1.0;
    if (n > kMaxRuns) line.Fail("more than " + std::to_string(kMaxRuns) + " steps");
    // Each value is computed from start and not from the one before, so rounding errors do not add
    // up.
    for (int k = 0; k < static_cast<int>(n); ++k) step.values.push_back(start + inc * k);
  }
  if (step.values.size() > static_cast<std::size_t>(kMaxRuns))
    line.Fail("more than " + std::to_string(kMaxRuns) + " steps");
  line.NoOptionsLeft();
}

// Names compared with runs of digits as numbers: "n2" < "n10".
bool NaturalLess(const std::string& a, const std::string& b) {
  // i and j move separately because equal numbers can have different lengths, as in "n02" and
  // "n2".
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
      // Removes leading zeros; the min turns "not found" for a run of zeros only into its whole
      // length. After that the longer run is the larger number, and runs of equal length compare
      // as text, so no conversion can overflow.
      na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
      nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // Everything compared so far was equal, so the name with less left comes first. Plain text order
  // settles the remaining ties, such as "n02" and "n2", because std::sort needs distinct names to
  // have a definite order.
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
}

// Checks that need the whole model: names that probes and sweeps refer to.
void Validate(Model& model, int lastLine) {
  if (model.elements.empty()) throw ModelError(0, "the model has no elements");
  if (!model.hasAnalysis) throw ModelError(0, "the model has no analysis (.tran, .dc or .ac)");
  std::set<std::string> nodes;
  for (const auto& e : model.elements) {
    nodes.insert(e.nodeA);
    nodes.insert(e.nodeB);
  }
  const auto knownNode = [&](const std::string& n) {
    return IsGroundNode(n) || nodes.count(n) != 0;
  };
  if (model.analysis.kind == AnalysisKind::DcSweep) {
    const Element* e = model.FindElement(model.analysis.source);
    if (e == nullptr ||
        (e->kind != ElementKind::VoltageSource && e->kind != ElementKind::CurrentSource))
      throw ModelError(model.analysis.line,
                       "'" + model.analysis.source + "' is no V or I source of the model");
  }
  // Multiplied as double so that the product cannot overflow. A run count of 0 counts as one run;
  // 10001 points in 10000 runs make 100010000 and are refused.
  const double points =
      static_cast<double>(model.analysis.PointCount()) * std::max(1, model.monteCarlo.runs);
  if (points > kMaxPointsPerTask) {
    throw ModelError(model.monteCarlo.runs != 0 ? model.monteCarlo.line : model.analysis.line,
                     "too many points in all (runs times points above 1e8)");
  }
  if (model.monteCarlo.runs != 0 &&
      std::none_of(model.elements.begin(), model.elements.end(),
                   [](const Element& e) { return e.tolerance > 0.0; }))
    throw ModelError(model.monteCarlo.line, "Monte Carlo needs at least one element with tol=");
  if (model.step.active) {
    if (model.monteCarlo.runs != 0)
      throw ModelError(model.step.line, ".step and .mc do not go together");
    // WithStepValue relies on this check: it replaces a value by exactly this spelling and does
    // not report a name that it cannot find.
    if (model.step.parameter) {
      if (model.parameters.count(model.step.name) == 0)
        throw ModelError(model.step.line,
                         "no parameter '" + model.step.name + "' (give it with .param)");
    } else if (model.FindElement(model.step.name) == nullptr) {
      throw ModelError(model.step.line, "no element '" + model.step.name + "' to step");
    }
    const double all = static_cast<double>(model.analysis.PointCount()) *
                       static_cast<double>(model.step.values.size());
    if (all > kMaxPointsPerTask)
      throw ModelError(model.step.line, "too many points in all (steps times points above 1e8)");
  }
  for (const auto& [node, value] : model.initialConditions)
    if (!knownNode(node)) throw ModelError(model.initialLine, "unknown node '" + node + "' in .ic");
  if (!model.initialConditions.empty() && model.analysis.kind != AnalysisKind::Transient)
    throw ModelError(model.initialLine, ".ic applies to a transient (.tran) only");
  // Runs once all lines are read, so a probe may stand before the element or node that it names.
  // Nodes exist only by being the terminal of an element.
  for (const auto& p : model.probes) {
    for (const auto& n : p.nodes)
      if (!knownNode(n)) throw ModelError(p.line, "unknown node '" + n + "'");
    if (!p.element.empty() && model.FindElement(p.element) == nullptr)
      throw ModelError(p.line, "unknown element '" + p.element + "'");
  }
  if (model.probes.empty()) {
    // Without probes every node voltage is recorded, in natural order (n2 before n10).
    std::vector<std::string> sorted(nodes.begin(), nodes.end());
    std::sort(sorted.begin(), sorted.end(), NaturalLess);
    for (const auto& n : sorted) {
      if (IsGroundNode(n)) continue;
      Probe p;
      p.kind = ProbeKind::Voltage;
      p.nodes = {n};
      p.name = "v(" + n + ")";
      // A default probe has no line of its own; the last line read stands in for it.
      p.line = lastLine;
      model.probes.push_back(std::move(p));
    }
  }
}

}  // namespace

// what() carries the line in its text, while m_line and m_message keep the two apart for callers
// that build their own message.
ModelError::ModelError(int line, const std::string& message)
    : std::runtime_error(line > 0 ? "line " + std::to_string(line) + ": " + message : message),
      m_line(line),
      m_message(message) {}

// Reads a number with an optional scale suffix: "4.7k" gives 4700 and "10meg" gives 1e7. On
// failure value is left unchanged. It uses from_chars and so does not depend on the locale, unlike
// strtod.
bool ParseNumber(const std::string& text, double& value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars does not accept a leading plus sign.
  if (*begin == '+') ++begin;
  double v = 0.0;
  const auto r = std::from_chars(begin, end, v);
  // from_chars also reads "inf" and "nan", which are refused here.
  if (r.ec != std::errc() || !std::isfinite(v)) return false;
  // Whatever follows the number must be a suffix as a whole, so "5kohm" is refused. Case is
  // ignored, which makes "1M" a thousandth, like "1m"; a million is "1meg".
  const std::string suffix = Lower(std::string(r.ptr, end));
  static const std::map<std::string, double> kScales = {
      {"", 1.0},   {"f", 1e-15}, {"p", 1e-12}, {"n", 1e-9}, {"u", 1e-6},
      {"m", 1e-3}, {"k", 1e3},   {"meg", 1e6}, {"g", 1e9},  {"t", 1e12}};
  const auto it = kScales.find(suffix);
  if (it == kScales.end()) return false;
  v *= it->second;
  // Tested again because the scale can push a finite number out of range, as with "1e300t".
  if (!std::isfinite(v)) return false;
  value = v;
  return true;
}

namespace {

// A subcircuit: its ports, its parameters with their defaults (expressions, read
// when an instance is made) and its lines.
struct Subckt {
  std::string name;
  std::vector<std::string> ports;
  // Pairs of name and unevaluated text. Their order and spelling are kept; an instance's value is
  // stored under the spelling used here.
  std::vector<std::pair<std::string, std::string>> defaults;
  // The raw lines with their numbers in the file, so an error inside an instance points to the
  // definition.
  std::vector<std::pair<int, std::string>> body;
  int line = 0;
};
using Subckts = std::map<std::string, Subckt>;  // by lower-case name

constexpr int kMaxSubcktDepth = 10;

// Element lines of source whose kind is one letter (R C L V I D and X).
bool IsElementKind(const std::string& kind) {
  return kind == "r" || kind == "c" || kind == "l" || kind == "v" || kind == "i" || kind == "d" ||
         kind == "x";
}

// Expects a kind that passed IsElementKind and is not "x"; anything it does not recognise would be
// read as a diode.
void ParseElementLine(Line& line, const std::string& kind, Model& model) {
  if (kind == "r") ParseElement(line, ElementKind::Resistor, model);
  else if (kind == "c") ParseElement(line, ElementKind::Capacitor, model);
  else if (kind == "l") ParseElement(line, ElementKind::Inductor, model);
  else if (kind == "v") ParseElement(line, ElementKind::VoltageSource, model);
  else if (kind == "i") ParseElement(line, ElementKind::CurrentSource, model);
  else ParseElement(line, ElementKind::Diode, model);
}

// "X NAME NODE... SUBCKT [PARAM=VALUE ...]": the subcircuit's lines with its ports
// joined to the nodes, its own nodes and elements named "NAME.node" and
// "NAME.element", and its parameters (defaults, then the instance's values, both
// expressions of the parameters around the instance) in force for its braces.
void Instantiate(const std::vector<std::string>& words, int number, const Subckts& subckts,
                 const Parameters& outer, const std::string& prefix, int depth, Model& model) {
  // Has no words and serves only to throw with the number of the instance's line.
  const Line at(number, {});
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> values;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto eq = words[i].find('=');
    if (eq != std::string::npos && eq > 0)
      values.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
    else positional.push_back(words[i]);
  }
  if (positional.size() < 2) at.Fail("expected 'X NAME NODE... SUBCKT [PARAM=VALUE ...]'");
  // The prefix is empty at the top and "X1." inside X1, so an instance A in there is called "X1.A"
  // and its element R1 "X1.A.R1".
  const std::string name = prefix + positional.front();
  // The last positional word is the subcircuit; what lies between it and the name are the nodes.
  const auto it = subckts.find(Lower(positional.back()));
  if (it == subckts.end()) at.Fail("no subcircuit '" + positional.back() + "'");
  const Subckt& sc = it->second;
  // Stops a subcircuit that contains itself, directly or through others. The top instance has
  // depth 0, so ten levels are allowed.
  if (depth >= kMaxSubcktDepth)
    at.Fail("subcircuits nest deeper than " + std::to_string(kMaxSubcktDepth) + " levels");
  const std::vector<std::string> nodes(positional.begin() + 1, positional.end() - 1);
  // mapNode uses one index for both ports and nodes, so the two lists must have the same length.
  if (nodes.size() != sc.ports.size())
    at.Fail("subcircuit '" + sc.name + "' has " + std::to_string(sc.ports.size()) + " ports, not " +
            std::to_string(nodes.size()));
  // Starts as a copy so that the body also sees the parameters around the instance, while changes
  // stay inside this instance.
  Parameters scope = outer;
  const auto evaluate = [&](const std::string& key, std::string text) {
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
      text = text.substr(1, text.size() - 2);
    std::string error;
    // Evaluates in outer and not in scope, so one default cannot refer to another: with "A=1
    // B={A*2}", the A in B must come from around the instance.
    const std::optional<double> v = Evaluate(text, outer, error);
    if (!v) at.Fail("parameter '" + key + "': " + error);
    return *v;
  };
  for (const auto& [key, text] : sc.defaults) scope[key] = evaluate(key, text);
  for (const auto& [key, text] : values) {
    // The name is matched without regard to case, but stored as the default spells it. The entry
    // of the default is then overwritten; another spelling would add a second one beside it.
    const auto d = std::find_if(sc.defaults.begin(), sc.defaults.end(),
                                [&](const auto& p) { return Lower(p.first) == Lower(key); });
    if (d == sc.defaults.end())
      at.Fail("subcircuit '" + sc.name + "' has no parameter '" + key + "'");
    scope[d->first] = evaluate(key, text);
  }
  // For an instance X1 whose port "in" is joined to "n1", "in" becomes "n1", "mid" becomes
  // "X1.mid" and "0" stays as it is. The reference node is thus shared by all instances.
  const auto mapNode = [&](const std::string& n) {
    if (IsGroundNode(n)) return n;
    for (std::size_t k = 0; k < sc.ports.size(); ++k)
      if (sc.ports[k] == n) return nodes[k];
    return name + "." + n;
  };
  for (const auto& [lineNumber, raw] : sc.body) {
    std::string error;
    // The comment is cut off first, so braces in it are not evaluated. This happens anew for each
    // instance, because scope differs between them.
    const std::optional<std::string> text =
        SubstituteBraces(raw.substr(0, raw.find('#')), scope, error);
    if (!text) throw ModelError(lineNumber, error);
    std::vector<std::string> w = SplitWords(*text);
    if (w.empty()) continue;
    const std::string kind = Lower(w[0]);
    // Commands are refused because .param, .probe and the like act on the whole model, not on an
    // instance.
    if (!IsElementKind(kind))
      throw ModelError(lineNumber, "a subcircuit holds elements and instances only");
    if (kind == "x") {
      // Nested: its nodes map here, its name gets this instance's prefix.
      std::vector<std::size_t> positions;  // of the positional words after the kind
      for (std::size_t i = 1; i < w.size(); ++i)
        if (w[i].find('=') == std::string::npos) positions.push_back(i);
      // The first position is the instance name and the last the subcircuit, so neither is mapped:
      // in "X A n1 n2 amp G=2" only n1 and n2 are. Writing k + 1 < size avoids an underflow when
      // the list is empty.
      for (std::size_t k = 1; k + 1 < positions.size(); ++k)
        w[positions[k]] = mapNode(w[positions[k]]);
      // The current scope becomes the surroundings of the nested instance, so its values may use
      // this subcircuit's parameters.
      Instantiate(w, lineNumber, subckts, scope, name + ".", depth + 1, model);
      continue;
    }
    // The three words below are rewritten before ParseElement can check the count, so they must
    // exist. The full check follows there.
    if (w.size() < 4) throw ModelError(lineNumber, "expected '" + w[0] + " NAME NODE NODE ...'");
    w[1] = name + "." + w[1];
    w[2] = mapNode(w[2]);
    w[3] = mapNode(w[3]);
    Line line(lineNumber, std::move(w));
    ParseElementLine(line, kind, model);
  }
}

// ".subckt NAME PORT... [PARAM=DEFAULT ...]" up to ".ends": taken out of source.
Subckts CollectSubckts(std::vector<std::pair<int, std::string>>& source) {
  Subckts out;
  std::vector<std::pair<int, std::string>> rest;
  Subckt* open = nullptr;
  for (const auto& [number, raw] : source) {
    const std::vector<std::string> words = SplitWords(raw.substr(0, raw.find('#')));
    const std::string head = words.empty() ? "" : Lower(words[0]);
    // Reading ends here and the line is kept, since ParseSource looks for it too. Inside an open
    // subcircuit .end is stored like any other line, and the missing .ends is reported instead if
    // none follows.
    if (head == ".end" && !open) {
      rest.emplace_back(number, raw);
      break;
    }
    if (head == ".subckt") {
      if (open)
        throw ModelError(number,
                         "a .subckt inside the subcircuit of line " + std::to_string(open->line));
      Subckt sc;
      sc.line = number;
      for (std::size_t i = 1; i < words.size(); ++i) {
        const auto eq = words[i].find('=');
        if (i == 1) sc.name = words[i];
        else if (eq != std::string::npos && eq > 0)
          sc.defaults.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
        else if (!sc.defaults.empty()) throw ModelError(number, "ports come before the parameters");
        else sc.ports.push_back(words[i]);
      }
      if (sc.name.empty())
        throw ModelError(number, "expected '.subckt NAME PORT... [PARAM=DEFAULT ...]'");
      if (out.count(Lower(sc.name)))
        throw ModelError(number, "subcircuit '" + sc.name + "' is defined twice");
      // The pointer stays valid while more subcircuits are added, because a std::map does not move
      // its entries. std::move is only a cast, so the name can still be read for the key before
      // the assignment takes the contents.
      open = &(out[Lower(sc.name)] = std::move(sc));
      continue;
    }
    if (head == ".ends") {
      if (!open) throw ModelError(number, ".ends without .subckt");
      open = nullptr;
      continue;
    }
    if (open) open->body.emplace_back(number, raw);
    else rest.emplace_back(number, raw);
  }
  // Reports the line of .subckt, as the end of the file would not show which one is open.
  if (open) throw ModelError(open->line, "subcircuit '" + open->name + "' has no .ends");
  // The remaining lines keep their original numbers, so later errors still point into the file.
  source = std::move(rest);
  return out;
}

// The model of the lines source, with the parameters in overrides fixed.
Model ParseSource(const std::vector<std::pair<int, std::string>>& source,
                  const Parameters& overrides) {
  Model model;
  // Keeps all lines, subcircuits included, because WithStepValue passes them to this function
  // again. Only the copy below loses the subcircuits.
  model.source = source;
  std::vector<std::pair<int, std::string>> lines = source;
  // Done before any other line is read, which is why an instance may stand above its definition.
  const Subckts subckts = CollectSubckts(lines);
  int number = 0;
  for (const auto& [lineNumber, raw] : lines) {
    // Kept outside the loop because Validate needs the last line read.
    number = lineNumber;
    const auto hash = raw.find('#');
    std::string body = raw.substr(0, hash);
    auto words = SplitWords(body);
    if (words.empty()) continue;
    const std::string head = Lower(words[0]);
    // Handled before braces are evaluated, so a title may contain them as plain text. Words are
    // joined again with single blanks, and a later .title replaces an earlier one.
    if (head == ".title") {
      model.title.clear();
      for (std::size_t i = 1; i < words.size(); ++i) model.title += (i > 1 ? " " : "") + words[i];
      continue;
    }
    if (head == ".end") break;
    if (head == ".param") {
      // Blanks inside braces belong to the value.
      std::string joined;
      int depth = 0;
      for (char c : body) {
        // Counts open braces and drops blanks while inside one: ".param C={R0 * 2} D=1" becomes
        // ".param C={R0*2} D=1", which splits into three words. The depth is updated first, so the
        // closing brace itself already counts as outside.
        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        if (depth <= 0 || !std::isspace(static_cast<unsigned char>(c))) joined += c;
      }
      // The Line is empty and only supplies the number for errors. The names go in as raw words,
      // since a Line would put them in lower case.
      ParseParam(Line(number, {}), SplitWords(joined), overrides, model);
      continue;
    }
    // Values in braces are expressions of the parameters given so far.
    std::string error;
    // Evaluated before the split into words, so blanks inside braces do no harm: with R0 = 5, "R
    // R1 a 0 {R0 * 2}" becomes "R R1 a 0 10".
    const std::optional<std::string> text = SubstituteBraces(body, model.parameters, error);
    if (!text) throw ModelError(number, error);
    Line line(number, SplitWords(*text));
    // Happens when every word has the form KEY=VALUE, as in "R1=5"; Word(0) below would then read
    // past the end.
    if (line.Count() == 0) line.Fail("a line starts with an element kind or a dot command");
    const std::string kind = Lower(line.Word(0));
    if (kind == "r") ParseElement(line, ElementKind::Resistor, model);
    else if (kind == "c") ParseElement(line, ElementKind::Capacitor, model);
    else if (kind == "l") ParseElement(line, ElementKind::Inductor, model);
    else if (kind == "v") ParseElement(line, ElementKind::VoltageSource, model);
    else if (kind == "i") ParseElement(line, ElementKind::CurrentSource, model);
    else if (kind == "d") ParseElement(line, ElementKind::Diode, model);
    else if (kind == "x")
      Instantiate(SplitWords(*text), number, subckts, model.parameters, "", 0, model);
    else if (kind == ".tran") ParseTran(line, model);
    else if (kind == ".dc") ParseDc(line, model);
    else if (kind == ".op") ParseOp(line, model);
    else if (kind == ".ic") ParseIc(line, SplitWords(*text), model);
    else if (kind == ".ac") ParseAc(line, model);
    else if (kind == ".mc") ParseMc(line, model);
    else if (kind == ".step") ParseStep(line, model);
    else if (kind == ".probe") ParseProbe(line, model);
    else if (kind == ".option") ParseOption(line, model);
    else if (kind[0] == '.') line.Fail("unknown command '" + line.Word(0) + "'");
    else line.Fail("unknown element kind '" + line.Word(0) + "' (R, C, L, V, I, D or X)");
  }
  // Must come last: it checks names against the complete model and adds the default probes.
  Validate(model, number);
  return model;
}

}  // namespace

Model ParseModel(std::istream& in) {
  std::vector<std::pair<int, std::string>> source;
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    if (text.size() > kMaxLineLength)
      throw ModelError(number,
                       "line longer than " + std::to_string(kMaxLineLength) + " characters");
    // The file is opened in binary mode, so lines ending in CR LF still have the carriage return
    // here.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    source.emplace_back(number, text);
  }
  // getline stops in the same way at the end and on an error; only bad() tells a failed read from
  // a complete file.
  if (in.bad()) throw ModelError(0, "read error");
  return ParseSource(source, {});
}

// Returns the model for one value of .step and leaves the given one unchanged. The result still
// has step active with all its values, so the caller goes through them, not this function.
Model WithStepValue(const Model& model, double value) {
  if (model.step.parameter) {
    // Reading all lines again carries the value into every expression that uses the parameter,
    // also inside subcircuits. It can throw, for instance when a resistance becomes negative for
    // this value.
    Model stepped = ParseSource(model.source, {{model.step.name, value}});
    return stepped;
  }
  Model stepped = model;
  for (Element& e : stepped.elements) {
    if (e.name != model.step.name) continue;
    if (e.kind == ElementKind::VoltageSource || e.kind == ElementKind::CurrentSource) {
      // Sets the value that DcValue returns. A source with a pulse or sine shape keeps that shape
      // in ValueAt, which uses dc only for a plain DC source.
      e.source.dc = value;
      e.source.hasDc = true;
    } else {
      // The same rule that ParseElement applies to a written value; sources above may take 0 or
      // negative values.
      if (!(value > 0.0))
        throw ModelError(model.step.line, "step value of " + e.name + " must be greater than 0");
      e.value = value;
    }
  }
  return stepped;
}

Model LoadModel(const std::string& path) {
  // The system's reason goes with a file that cannot be read (a directory opens,
  // but reads as nothing).
  std::error_code ec;
  // The form with ec does not throw. A missing file gives false here and is reported by the open
  // below.
  if (std::filesystem::is_directory(path, ec))
    throw ModelError(0, std::string("cannot open the model file: ") + std::strerror(EISDIR));
  // Cleared so that a value left by an earlier call is not reported as the reason.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ModelError(0,
                     std::string("cannot open the model file") +
                         (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string()));
  }
  return ParseModel(in);
}

}  // namespace kovard::sim
