// The recorded quantities of a model: their descriptions and their values at each
// point of an analysis.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/sim/circuit.h"
#include "tools/sim/model.h"

namespace kovard::sim {

enum class QuantityKind {
  Real,     // a number (node voltages and currents outside AC)
  Complex,  // a phasor (node voltages and currents in AC)
  Integer,
  Character,
  Enumeration,  // an integer with named values
  Array,        // elements of one kind
  Record,       // named fields of their own kinds
};

const char* QuantityKindName(QuantityKind kind);

struct QuantityInfo {
  std::string name;
  std::string unit;
  std::string info;  // a short description
  QuantityKind kind = QuantityKind::Real;
  std::vector<std::pair<int32_t, std::string>> enumTable;  // Enumeration: value, name
  std::vector<QuantityInfo> members;                       // Array elements, Record fields
};

// The value of a quantity at one point; which members count follows its kind.
struct Value {
  QuantityKind kind = QuantityKind::Real;
  std::complex<double> number;  // Real (imaginary part 0), Complex
  int32_t integer = 0;          // Integer, Enumeration
  char character = ' ';         // Character
  std::vector<Value> members;   // Array, Record

  bool operator==(const Value& other) const = default;
};

// Works out the values of a model's probes from the point solutions of one run.
class QuantityEvaluator {
 public:
  // Throws ModelError for a probe that names something the circuit lacks.
  QuantityEvaluator(const Model& model, const Circuit& circuit);

  const std::vector<QuantityInfo>& Quantities() const { return m_infos; }
  // Forgets the state of counters (at the start of a run).
  void Reset();
  // Fills values (one per quantity, in probe order) for the point; the vector's
  // storage is reused from call to call.
  void Evaluate(const PointSolution& point, std::vector<Value>& values);

 private:
  struct Source {
    const Probe* probe;
    std::vector<std::size_t> nodes;
    std::size_t element = 0;
    bool hasLast = false;  // Count: the side of the level at the last point
    bool lastAbove = false;
    int32_t count = 0;
  };
  void SetNumber(Value& v, std::complex<double> x) const;

  bool m_complex;
  std::vector<QuantityInfo> m_infos;
  std::vector<Source> m_sources;
};

}  // namespace kovard::sim
