#include "tools/sim/quantities.h"

#include <cmath>
#include <sstream>

#include "tools/sim/parser.h"

namespace kovard::sim {

namespace {

// Default stream formatting drops trailing zeros: 0.5 gives "0.5", where std::to_string would give
// "0.500000".
std::string LevelText(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

const char* QuantityKindName(QuantityKind kind) {
  switch (kind) {
    case QuantityKind::Real: return "real";
    case QuantityKind::Complex: return "complex";
    case QuantityKind::Integer: return "integer";
    case QuantityKind::Character: return "character";
    case QuantityKind::Enumeration: return "enumeration";
    case QuantityKind::Array: return "array";
    case QuantityKind::Record: return "record";
  }
  return "?";
}

QuantityEvaluator::QuantityEvaluator(const Model& model, const Circuit& circuit)
    : m_complex(model.analysis.kind == AnalysisKind::AcSweep) {
  const QuantityKind number = m_complex ? QuantityKind::Complex : QuantityKind::Real;
  for (const Probe& p : model.probes) {
    Source src{&p, {}, 0, false, false, 0};
    for (const auto& n : p.nodes) {
      const int i = circuit.NodeIndex(n);
      if (i < 0) throw ModelError(p.line, "unknown node '" + n + "'");
      src.nodes.push_back(static_cast<std::size_t>(i));
    }
    if (!p.element.empty()) {
      const int i = circuit.ElementIndex(p.element);
      if (i < 0) throw ModelError(p.line, "unknown element '" + p.element + "'");
      src.element = static_cast<std::size_t>(i);
    }
    QuantityInfo q;
    const std::string node = p.nodes.empty() ? std::string() : p.nodes[0];
    switch (p.kind) {
      case ProbeKind::Voltage: q = {p.name, "V", "voltage of node " + node, number, {}, {}}; break;
      case ProbeKind::Current:
        q = {p.name, "A", "current through " + p.element, number, {}, {}};
        break;
      case ProbeKind::Count:
        q = {p.name,
             "",
             "crossings of " + LevelText(p.level) + " V at node " + node,
             QuantityKind::Integer,
             {},
             {}};
        break;
      case ProbeKind::Logic:
        q = {p.name,
             "",
             "logic level of node " + node + " (H from " + LevelText(p.level) + " V)",
             QuantityKind::Character,
             {},
             {}};
        break;
      case ProbeKind::State:
        q = {p.name,
             "",
             "zone of node " + node + " between " + LevelText(p.level) + " V and " +
                 LevelText(p.high) + " V",
             QuantityKind::Enumeration,
             {},
             {}};
        for (int32_t k = 0; k < 3; ++k)
          q.enumTable.emplace_back(k, p.stateNames[static_cast<std::size_t>(k)]);
        break;
      case ProbeKind::Vector:
        q = {p.name,
             "V",
             "voltages of " + std::to_string(p.nodes.size()) + " nodes",
             QuantityKind::Array,
             {},
             {}};
        for (const auto& n : p.nodes)
          q.members.push_back({"v(" + n + ")", "V", "voltage of node " + n, number, {}, {}});
        break;
      case ProbeKind::Record:
        q = {p.name,
             "",
             "voltage of node " + node + " and current through " + p.element,
             QuantityKind::Record,
             {},
             {}};
        q.members.push_back({"v", "V", "voltage of node " + node, number, {}, {}});
        q.members.push_back({"i", "A", "current through " + p.element, number, {}, {}});
        break;
    }
    m_infos.push_back(std::move(q));
    m_sources.push_back(std::move(src));
  }
}

// lastAbove may keep its old value, because it is read only while hasLast is set.
void QuantityEvaluator::Reset() {
  for (auto& s : m_sources) {
    s.hasLast = false;
    s.count = 0;
  }
}

// Outside AC the imaginary part is forced to 0, since comparing two values with == looks at it
// too.
void QuantityEvaluator::SetNumber(Value& v, std::complex<double> x) const {
  v.kind = m_complex ? QuantityKind::Complex : QuantityKind::Real;
  v.number = m_complex ? x : std::complex<double>(x.real(), 0.0);
  v.members.clear();
}

void QuantityEvaluator::Evaluate(const PointSolution& point, std::vector<Value>& values) {
  values.resize(m_sources.size());
  for (std::size_t q = 0; q < m_sources.size(); ++q) {
    Source& s = m_sources[q];
    Value& v = values[q];
    const Probe& p = *s.probe;
    // Thresholds compare the real value, in AC the magnitude.
    const auto level = [&](std::size_t node) {
      const std::complex<double> x = point.nodeVoltage[node];
      return m_complex ? std::abs(x) : x.real();
    };
    switch (p.kind) {
      case ProbeKind::Voltage: SetNumber(v, point.nodeVoltage[s.nodes[0]]); break;
      case ProbeKind::Current: SetNumber(v, point.elementCurrent[s.element]); break;
      case ProbeKind::Count: {
        const bool above = level(s.nodes[0]) >= p.level;
        if (s.hasLast && above != s.lastAbove) ++s.count;
        s.hasLast = true;
        s.lastAbove = above;
        v.kind = QuantityKind::Integer;
        v.integer = s.count;
        break;
      }
      case ProbeKind::Logic:
        v.kind = QuantityKind::Character;
        v.character = level(s.nodes[0]) >= p.level ? 'H' : 'L';
        break;
      case ProbeKind::State: {
        const double x = level(s.nodes[0]);
        v.kind = QuantityKind::Enumeration;
        v.integer = x < p.level ? 0 : (x > p.high ? 2 : 1);
        break;
      }
      case ProbeKind::Vector:
        v.kind = QuantityKind::Array;
        v.members.resize(s.nodes.size());
        for (std::size_t k = 0; k < s.nodes.size(); ++k)
          SetNumber(v.members[k], point.nodeVoltage[s.nodes[k]]);
        break;
      case ProbeKind::Record:
        v.kind = QuantityKind::Record;
        v.members.resize(2);
        SetNumber(v.members[0], point.nodeVoltage[s.nodes[0]]);
        SetNumber(v.members[1], point.elementCurrent[s.element]);
        break;
    }
  }
}

}  // namespace kovard::sim
