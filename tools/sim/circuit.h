// The circuit solver: modified nodal analysis of a model's elements with dense LU,
// Newton iteration for the diode, fixed-step transient, DC sweep and AC sweep.
#pragma once

#include <complex>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/sim/lu.h"
#include "tools/sim/model.h"

namespace kovard::sim {

// A failure while solving (singular matrix, no convergence).
class SolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Everything known at one point of an analysis: every node's voltage (index 0 is
// the reference node) and every element's current, in model order. Values are real
// (imaginary part 0) except in AC, where they are phasors.
struct PointSolution {
  std::vector<std::complex<double>> nodeVoltage;
  std::vector<std::complex<double>> elementCurrent;
};

// Currents flow from an element's first node to its second through the element
// (for a source: in at + and out at -).
class Circuit {
 public:
  // Throws ModelError when the circuit is too large for the dense solver.
  explicit Circuit(const Model& model);

  std::size_t NodeCount() const { return m_nodeNames.size(); }
  const std::string& NodeName(std::size_t i) const { return m_nodeNames[i]; }
  // 0 for the reference node, -1 for a name the circuit does not have.
  int NodeIndex(const std::string& name) const;
  int ElementIndex(const std::string& name) const;
  std::size_t UnknownCount() const { return m_unknowns; }

  // The value of an R, C, L (or the saturation current of a diode) for later analyses.
  void SetElementValue(std::size_t element, double value) { m_elements[element].e.value = value; }
  double ElementValue(std::size_t element) const { return m_elements[element].e.value; }

  // Called for every point of an analysis with its independent variable (time,
  // sweep value or frequency); returning false stops the analysis.
  using PointFn = std::function<bool(double x, const PointSolution& point)>;

  // The nodes that no path of resistors, inductors, voltage sources and diodes joins
  // to the reference node (held only by capacitors or current sources), in model
  // order. Their DC voltage rests on the solver's tiny conductance to the reference.
  std::vector<std::string> NodesWithoutDcPath() const;

  // Runs the analysis; false when point stopped it. Throws SolveError, whose text
  // says why (no convergence, singular matrix, values out of range) and where (the
  // time, the sweep value, the frequency or the operating point).
  bool Run(const Analysis& analysis, const PointFn& point);
  // The DC operating point (every source at its DC value).
  PointSolution OperatingPoint();

 private:
  struct Item {
    Element e;
    int a = 0, b = 0;      // node indices
    int branch = -1;       // unknown of the branch current (V, L)
    double vPrev = 0.0;    // C, L: voltage at the last accepted time point
    double iPrev = 0.0;    // C, L: current at the last accepted time point
    double vdLimit = 0.0;  // diode: voltage of the last linearisation
  };
  struct Mode {
    bool transient = false;  // companion models of C and L
    bool waveform = false;   // sources follow their time course (else their DC value)
    double time = 0.0;
    double h = 0.0;
    IntegrationMethod method = IntegrationMethod::Trapezoidal;
    double sourceScale = 1.0;
    int sweepElement = -1;
    double sweepValue = 0.0;
    bool initial = false;  // the operating point that holds the .ic voltages
  };

  double SourceValue(std::size_t i, const Mode& mode) const;
  // " at t = 1e-3 s", " at vs = 1.5 V" or " at the operating point".
  std::string Where(const Mode& mode) const;
  // Throws the SolveError of a failed solve (nothing for a solved one).
  void CheckSolved(LuStatus status, const std::string& where) const;
  void Assemble(const Mode& mode, const std::vector<double>& x);
  bool Newton(const Mode& mode, std::vector<double>& x);
  // Newton, and if that fails, again with the sources ramped up from zero.
  // False when neither converges.
  bool SolveDc(const Mode& mode, std::vector<double>& x);
  void FillPoint(const Mode& mode, const std::vector<double>& x, PointSolution& point) const;
  void AcceptTimePoint(const std::vector<double>& x, const PointSolution& point);
  void SolveAc(double frequency, const std::vector<double>& op, PointSolution& point);

  bool RunTransient(const Analysis& analysis, const PointFn& point);
  bool RunDcSweep(const Analysis& analysis, const PointFn& point);
  bool RunAcSweep(const Analysis& analysis, const PointFn& point);

  double V(const std::vector<double>& x, int node) const { return node == 0 ? 0.0 : x[node - 1]; }

  std::vector<std::pair<int, double>> m_initial;  // .ic: node index, voltage
  std::vector<std::string> m_nodeNames;
  std::vector<Item> m_elements;
  std::size_t m_unknowns = 0;
  bool m_nonlinear = false;  // a diode makes Newton iterate
  bool m_limited = false;    // the last assembly limited a junction voltage
  DenseMatrix<double> m_a;
  std::vector<double> m_b;
  std::vector<double> m_next;              // Newton's next solution
  DenseMatrix<std::complex<double>> m_ac;  // the AC system (made by the first AC point)
  std::vector<std::complex<double>> m_acB;
};

}  // namespace kovard::sim
