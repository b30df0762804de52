/*
 * Solves a circuit by writing one equation per node and one per voltage source or inductor
 * current, then solving the dense system for all of them together. Run picks the analysis; each
 * analysis fills a Mode, and SolveDc or Newton calls Assemble, which stamps every element into m_a
 * and m_b for that Mode. FillPoint turns the solution into node voltages and element currents for
 * the callback. The elements carry state between solves: the last junction voltage of a diode and
 * the last accepted voltage and current of a capacitor or inductor. So each analysis clears the
 * junction voltages first, and a time point is accepted only after its currents have been worked
 * out.
 */
#include "tools/sim/circuit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "tools/sim/parser.h"

namespace kovard::sim {

namespace {

// The matrix holds the square of this number: 1000 unknowns take 8 MB of doubles, and 16 MB more
// for the complex matrix of an AC sweep.
constexpr std::size_t kMaxUnknowns = 1000;
constexpr double kThermalVoltage = 0.025852;  // kT/q at 300 K
constexpr double kGmin = 1e-12;               // across every diode and from every node to ground
constexpr double kMaxExponent = 80.0;         // the diode law is continued linearly beyond this
constexpr int kMaxNewtonIterations = 150;
// Both tolerances apply to every unknown, volts and amperes alike. A node at 5 V must stand still
// within 1e-9 + 5e-7 V, a branch current of 1 mA within 1.1e-9 A.
constexpr double kAbsTol = 1e-9;
constexpr double kRelTol = 1e-7;

std::string Text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Diode current and conductance at vd.
void DiodeLaw(double is, double vt, double vd, double& id, double& gd) {
  const double arg = vd / vt;
  // The straight line takes over with the value and slope that the exponential has at arg = 80, so
  // current and conductance have no jump for Newton to trip over, and exp cannot overflow however
  // large vd is.
  if (arg > kMaxExponent) {
    const double e = std::exp(kMaxExponent);
    id = is * (e * (1.0 + arg - kMaxExponent) - 1.0);
    gd = is * e / vt;
  } else {
    const double e = std::exp(arg);
    id = is * (e - 1.0);
    gd = is * e / vt;
  }
}

// Limits the change of a junction voltage between Newton iterations so that the
// exponential cannot overshoot: above the critical voltage a step grows only
// logarithmically.
double LimitJunction(double vNew, double vOld, double is, double vt) {
  // The voltage where the exponential bends most sharply. With is = 1e-14 A and vt = 0.025852 V it
  // is about 0.73 V; below it, or for steps of at most 2 vt, the proposed voltage passes
  // unchanged.
  const double vcrit = vt * std::log(vt / (std::numbers::sqrt2 * is));
  if (vNew > vcrit && std::abs(vNew - vOld) > 2.0 * vt) {
    if (vOld > 0.0) {
      // A proposed jump from 0.7 V to 5 V gives arg = 167.3 and so a step of only 0.13 V, to about
      // 0.83 V. An arg of zero or less has no logarithm, hence the fallback to vcrit.
      const double arg = 1.0 + (vNew - vOld) / vt;
      return arg > 0.0 ? vOld + vt * std::log(arg) : vcrit;
    }
    // With no forward voltage to start from, the new voltage itself is compressed: 5 V becomes
    // about 0.14 V. The logarithm is defined because vNew is above vcrit here.
    return vt * std::log(vNew / vt);
  }
  return vNew;
}

// Node n owns row and column n - 1, since the reference node has no equation of its own. An
// element to ground therefore adds only to the diagonal of its other node.
template <class T>
void StampConductance(DenseMatrix<T>& a, int n1, int n2, T g) {
  if (n1 > 0) a(n1 - 1, n1 - 1) += g;
  if (n2 > 0) a(n2 - 1, n2 - 1) += g;
  if (n1 > 0 && n2 > 0) {
    a(n1 - 1, n2 - 1) -= g;
    a(n2 - 1, n1 - 1) -= g;
  }
}

// A current i flowing from n1 to n2 through the element.
template <class T>
void StampCurrent(std::vector<T>& b, int n1, int n2, T i) {
  // Row n1 sums the currents that leave the node through conductances, so a known current that
  // leaves it moves to the right side with a minus sign.
  if (n1 > 0) b[n1 - 1] -= i;
  if (n2 > 0) b[n2 - 1] += i;
}

// The branch unknown k: its current leaves n1 and enters n2; its row is
// v(n1) - v(n2) - r i = rhs.
template <class T>
void StampBranch(DenseMatrix<T>& a, std::vector<T>& b, int n1, int n2, std::size_t k, T r, T rhs) {
  if (n1 > 0) {
    a(n1 - 1, k) += T(1);
    a(k, n1 - 1) += T(1);
  }
  if (n2 > 0) {
    a(n2 - 1, k) -= T(1);
    a(k, n2 - 1) -= T(1);
  }
  // With r = 0 and rhs = 0 the row says v(n1) = v(n2), which is how an inductor becomes a short at
  // DC; a voltage source uses r = 0 and its value as rhs.
  a(k, k) -= r;
  b[k] += rhs;
}

}  // namespace

Circuit::Circuit(const Model& model) {
  // Index 0 must be the reference node before any element is read, because nodeOf numbers the
  // others from the size of this list, in the order in which they first appear.
  m_nodeNames.push_back("0");
  const auto nodeOf = [this](const std::string& name) {
    if (IsGroundNode(name)) return 0;
    const int i = NodeIndex(name);
    if (i > 0) return i;
    m_nodeNames.push_back(name);
    return static_cast<int>(m_nodeNames.size() - 1);
  };
  for (const auto& e : model.elements) {
    Item it;
    it.e = e;
    it.a = nodeOf(e.nodeA);
    it.b = nodeOf(e.nodeB);
    m_elements.push_back(std::move(it));
  }
  // This runs after the elements, so only nodes they use can be found. Entries for the reference
  // node or for an unknown name are dropped.
  for (const auto& [node, value] : model.initialConditions)
    if (const int i = NodeIndex(node); i > 0) m_initial.emplace_back(i, value);
  // Node voltages take the unknowns 0 to NodeCount() - 2 and branch currents follow them. Three
  // nodes besides ground and one source make 4 unknowns, with the source current at index 3.
  m_unknowns = m_nodeNames.size() - 1;
  for (auto& it : m_elements)
    if (it.e.kind == ElementKind::VoltageSource || it.e.kind == ElementKind::Inductor)
      it.branch = static_cast<int>(m_unknowns++);
  // Checked before the matrix is allocated, as its memory grows with the square of the unknowns.
  if (m_unknowns > kMaxUnknowns) {
    throw ModelError(0, "the circuit has " + std::to_string(m_unknowns) +
                            " unknowns; the dense solver takes at most " +
                            std::to_string(kMaxUnknowns));
  }
  m_nonlinear = std::any_of(m_elements.begin(), m_elements.end(),
                            [](const Item& it) { return it.e.kind == ElementKind::Diode; });
  m_a = DenseMatrix<double>(m_unknowns);
  m_b.assign(m_unknowns, 0.0);
}

std::vector<std::string> Circuit::NodesWithoutDcPath() const {
  // Union-find over the nodes, joined by every element that conducts at DC.
  std::vector<std::size_t> root(m_nodeNames.size());
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = i;
  // Each step also points the node at its grandparent, which keeps later searches short.
  const auto find = [&root](std::size_t i) {
    while (root[i] != i) i = root[i] = root[root[i]];
    return i;
  };
  for (const Item& it : m_elements) {
    // A capacitor carries no current at DC and a current source does not fix a voltage, so neither
    // ties its two nodes together. A diode counts as a path whichever way it points.
    if (it.e.kind == ElementKind::Capacitor || it.e.kind == ElementKind::CurrentSource) continue;
    root[find(static_cast<std::size_t>(it.a))] = find(static_cast<std::size_t>(it.b));
  }
  std::vector<std::string> out;
  for (std::size_t i = 1; i < m_nodeNames.size(); ++i)
    if (find(i) != find(0)) out.push_back(m_nodeNames[i]);
  return out;
}

std::string Circuit::Where(const Mode& mode) const {
  if (mode.sweepElement >= 0) {
    const Element& e = m_elements[static_cast<std::size_t>(mode.sweepElement)].e;
    return " at " + e.name + " = " + Text(mode.sweepValue) +
           (e.kind == ElementKind::CurrentSource ? " A" : " V");
  }
  if (mode.transient) return " at t = " + Text(mode.time) + " s";
  return " at the operating point";
}

void Circuit::CheckSolved(LuStatus status, const std::string& where) const {
  // The floating nodes are looked up only now, as the likeliest cause. If all nodes have a DC
  // path, the hint names a loop of branches whose voltages are all prescribed.
  if (status == LuStatus::kSingular) {
    std::string hint = "a loop of voltage sources and inductors?";
    const std::vector<std::string> floating = NodesWithoutDcPath();
    if (!floating.empty()) {
      hint = "no DC path to the reference node from";
      for (std::size_t i = 0; i < floating.size(); ++i)
        hint += (i ? ", '" : " '") + floating[i] + "'";
    }
    throw SolveError("singular circuit matrix" + where + " (" + hint + ")");
  }
  if (status == LuStatus::kNotFinite)
    throw SolveError("values beyond the floating-point range" + where +
                     " (check the element values)");
}

int Circuit::NodeIndex(const std::string& name) const {
  if (IsGroundNode(name)) return 0;
  for (std::size_t i = 1; i < m_nodeNames.size(); ++i)
    if (m_nodeNames[i] == name) return static_cast<int>(i);
  return -1;
}

int Circuit::ElementIndex(const std::string& name) const {
  for (std::size_t i = 0; i < m_elements.size(); ++i)
    if (m_elements[i].e.name == name) return static_cast<int>(i);
  return -1;
}

// A swept source takes the sweep value in place of its own waveform or DC value. The scale comes
// last, so the ramp in SolveDc covers the swept source too.
double Circuit::SourceValue(std::size_t i, const Mode& mode) const {
  const Waveform& w = m_elements[i].e.source;
  double v = 0.0;
  if (static_cast<int>(i) == mode.sweepElement) v = mode.sweepValue;
  else if (mode.waveform) v = w.ValueAt(mode.time);
  else v = w.DcValue();
  return v * mode.sourceScale;
}

// Builds the linear system whose solution is the next Newton iterate, with x as the present one.
// It is not a pure function of x: it moves vdLimit of every diode, and the next call limits its
// step from there.
void Circuit::Assemble(const Mode& mode, const std::vector<double>& x) {
  m_a.Clear();
  std::fill(m_b.begin(), m_b.end(), 0.0);
  m_limited = false;
  // A node held only by capacitors would otherwise have an empty row at DC.
  for (std::size_t n = 1; n < m_nodeNames.size(); ++n) m_a(n - 1, n - 1) += kGmin;
  if (mode.initial) {
    constexpr double kHold = 1e9;  // siemens: the node follows within nanovolts per milliampere
    // The hold outweighs whatever else is connected: for 5 V the row gets 1e9 on the diagonal and
    // 5e9 on the right, so it solves to almost exactly 5. These values are not scaled by
    // sourceScale.
    for (const auto& [node, v] : m_initial) {
      const auto k = static_cast<std::size_t>(node - 1);
      m_a(k, k) += kHold;
      m_b[k] += kHold * v;
    }
  }
  for (std::size_t i = 0; i < m_elements.size(); ++i) {
    Item& it = m_elements[i];
    const Element& e = it.e;
    switch (e.kind) {
      case ElementKind::Resistor: StampConductance(m_a, it.a, it.b, 1.0 / e.value); break;
      case ElementKind::Capacitor:
        if (mode.transient) {
          const bool trap = mode.method == IntegrationMethod::Trapezoidal;
          // The capacitor becomes a conductance beside a current source. 1 uF with a step of 1 us
          // gives 1 S for backward Euler and 2 S for the trapezoidal rule. Outside a transient
          // nothing is stamped, which leaves it open.
          const double g = (trap ? 2.0 : 1.0) * e.value / mode.h;
          StampConductance(m_a, it.a, it.b, g);
          // i = g (v - vPrev) [- iPrev]: the history part is a source against the current.
          StampCurrent(m_b, it.a, it.b, -(g * it.vPrev + (trap ? it.iPrev : 0.0)));
        }
        break;
      case ElementKind::Inductor: {
        double r = 0.0, rhs = 0.0;
        if (mode.transient) {
          const bool trap = mode.method == IntegrationMethod::Trapezoidal;
          // The same idea as a resistance in the branch row: 1 mH with a step of 1 us gives 1000
          // ohms, or 2000 for the trapezoidal rule. The old current, and for the trapezoidal rule
          // the old voltage, go to the right side.
          r = (trap ? 2.0 : 1.0) * e.value / mode.h;
          rhs = -r * it.iPrev - (trap ? it.vPrev : 0.0);
        }
        StampBranch(m_a, m_b, it.a, it.b, static_cast<std::size_t>(it.branch), r, rhs);
        break;
      }
      case ElementKind::VoltageSource:
        StampBranch(m_a, m_b, it.a, it.b, static_cast<std::size_t>(it.branch), 0.0,
                    SourceValue(i, mode));
        break;
      case ElementKind::CurrentSource: StampCurrent(m_b, it.a, it.b, SourceValue(i, mode)); break;
      case ElementKind::Diode: {
        const double vt = e.emission * kThermalVoltage;
        const double raw = V(x, it.a) - V(x, it.b);
        const double vd = LimitJunction(raw, it.vdLimit, e.value, vt);
        // The system is then linearised at a voltage other than that of x, so Newton may not
        // accept its solution even if x hardly moves.
        if (std::abs(vd - raw) > kAbsTol + kRelTol * std::abs(raw)) m_limited = true;
        it.vdLimit = vd;
        double id = 0.0, gd = 0.0;
        DiodeLaw(e.value, vt, vd, id, gd);
        StampConductance(m_a, it.a, it.b, gd + kGmin);
        // The tangent at vd is id + gd (v - vd). The part with v is in the conductance, and this
        // constant remainder is the source beside it.
        StampCurrent(m_b, it.a, it.b, id - gd * vd);
        break;
      }
    }
  }
}

// Replaces x by the solution of the system linearised at x until it settles. False means only that
// the iterations ran out; a matrix that cannot be solved throws from CheckSolved.
bool Circuit::Newton(const Mode& mode, std::vector<double>& x) {
  for (int iter = 0; iter < kMaxNewtonIterations; ++iter) {
    Assemble(mode, x);
    std::vector<double>& next = m_next;
    // LuSolve overwrites the right side with the solution, so it works on a copy of m_b. The swap
    // below hands the old x back as the buffer for the next round.
    next = m_b;
    CheckSolved(LuSolve(m_a, next), Where(mode));
    // Converged when the solution stands still and no junction voltage was limited.
    bool converged = iter > 0 && !m_limited;
    for (std::size_t k = 0; k < x.size() && converged; ++k)
      if (std::abs(next[k] - x[k]) >
          kAbsTol + kRelTol * std::max(std::abs(next[k]), std::abs(x[k])))
        converged = false;
    x.swap(next);
    // Without a diode the matrix does not depend on x, so the first solution is already exact and
    // no second pass is needed.
    if (converged || !m_nonlinear) return true;
  }
  return false;
}

bool Circuit::SolveDc(const Mode& mode, std::vector<double>& x) {
  if (Newton(mode, x)) return true;
  // Continuation in the source strength.
  x.assign(m_unknowns, 0.0);
  // The failed attempt may have left x and the junction voltages far off, so the ramp starts with
  // both at zero.
  for (auto& it : m_elements) it.vdLimit = 0.0;
  Mode ramp = mode;
  for (int step = 1; step <= 20; ++step) {
    // The sources rise by 5 % a step, and each step starts from the x of the one before. Step 20
    // has the full strength of mode, so its x is the answer wanted.
    ramp.sourceScale = mode.sourceScale * step / 20.0;
    if (!Newton(ramp, x)) return false;
  }
  return true;
}

// Needs vPrev and iPrev of the previous time point to find capacitor currents, so it must run
// before AcceptTimePoint replaces them.
void Circuit::FillPoint(const Mode& mode, const std::vector<double>& x,
                        PointSolution& point) const {
  point.nodeVoltage.assign(m_nodeNames.size(), {});
  for (std::size_t n = 1; n < m_nodeNames.size(); ++n) point.nodeVoltage[n] = x[n - 1];
  point.elementCurrent.assign(m_elements.size(), {});
  for (std::size_t i = 0; i < m_elements.size(); ++i) {
    const Item& it = m_elements[i];
    const double v = V(x, it.a) - V(x, it.b);
    double current = 0.0;
    switch (it.e.kind) {
      case ElementKind::Resistor: current = v / it.e.value; break;
      case ElementKind::Capacitor:
        if (mode.transient) {
          const bool trap = mode.method == IntegrationMethod::Trapezoidal;
          const double g = (trap ? 2.0 : 1.0) * it.e.value / mode.h;
          // The same companion formula as in Assemble, now with the solved voltage; g and the
          // method must match it or the currents would not add up to zero at the nodes.
          current = g * (v - it.vPrev) - (trap ? it.iPrev : 0.0);
        }
        break;
      case ElementKind::Inductor:
      case ElementKind::VoltageSource: current = x[static_cast<std::size_t>(it.branch)]; break;
      case ElementKind::CurrentSource: current = SourceValue(i, mode); break;
      case ElementKind::Diode: {
        double gd = 0.0;
        // Takes the voltage of the solution, not the limited one kept in vdLimit.
        DiodeLaw(it.e.value, it.e.emission * kThermalVoltage, v, current, gd);
        break;
      }
    }
    point.elementCurrent[i] = current;
  }
}

void Circuit::AcceptTimePoint(const std::vector<double>& x, const PointSolution& p) {
  for (std::size_t i = 0; i < m_elements.size(); ++i) {
    Item& it = m_elements[i];
    if (it.e.kind == ElementKind::Capacitor || it.e.kind == ElementKind::Inductor) {
      it.vPrev = V(x, it.a) - V(x, it.b);
      // The current comes from p, so p must have been filled from this same x.
      it.iPrev = p.elementCurrent[i].real();
    }
  }
}

// Leaves mode.initial off, so .ic voltages have no part in this result, unlike in the starting
// point of a transient.
PointSolution Circuit::OperatingPoint() {
  std::vector<double> x(m_unknowns, 0.0);
  for (auto& it : m_elements) it.vdLimit = 0.0;
  Mode mode;
  if (!SolveDc(mode, x)) throw SolveError("no convergence" + Where(mode));
  PointSolution p;
  FillPoint(mode, x, p);
  return p;
}

bool Circuit::RunTransient(const Analysis& a, const PointFn& point) {
  // The operating point with the sources at their t = 0 values starts the
  // integration (capacitors open, inductors shorted).
  Mode mode;
  mode.waveform = true;
  mode.method = a.method;
  std::vector<double> x(m_unknowns, 0.0);
  for (auto& it : m_elements) it.vdLimit = 0.0;
  // .ic holds nodes at their voltages through a large conductance (a Norton source).
  mode.initial = !m_initial.empty();
  if (!SolveDc(mode, x)) throw SolveError("no convergence at the initial operating point");
  // From here on the held nodes are free. What carries their voltages into the first step is the
  // history of the capacitors, stored by AcceptTimePoint.
  mode.initial = false;
  PointSolution p;
  FillPoint(mode, x, p);
  AcceptTimePoint(x, p);
  if (!point(0.0, p)) return false;
  mode.transient = true;
  const std::size_t n = a.PointCount();
  double tPrev = 0.0;
  for (std::size_t k = 1; k < n; ++k) {
    mode.time = a.PointX(k);
    mode.h = mode.time - tPrev;
    // The operating point knows no capacitor currents, which the trapezoidal rule
    // needs; the first step is therefore a backward Euler step.
    mode.method = k == 1 ? IntegrationMethod::BackwardEuler : a.method;
    // A point that does not advance in time would divide by zero in the companion models. It is
    // passed over without a call to point, and the next step is measured from the last accepted
    // time.
    if (!(mode.h > 0.0)) continue;
    if (!Newton(mode, x)) throw SolveError("no convergence" + Where(mode));
    FillPoint(mode, x, p);
    AcceptTimePoint(x, p);
    tPrev = mode.time;
    if (!point(mode.time, p)) return false;
  }
  return true;
}

bool Circuit::RunDcSweep(const Analysis& a, const PointFn& point) {
  Mode mode;
  mode.sweepElement = ElementIndex(a.source);
  if (mode.sweepElement < 0) throw SolveError("no source '" + a.source + "' to sweep");
  std::vector<double> x(m_unknowns, 0.0);
  // Cleared once for the whole sweep: later points go on from the junction voltages of their
  // neighbour, just as they do from its x.
  for (auto& it : m_elements) it.vdLimit = 0.0;
  PointSolution p;
  const std::size_t n = a.PointCount();
  for (std::size_t k = 0; k < n; ++k) {
    // Each point starts from the solution of the one before.
    mode.sweepValue = a.PointX(k);
    if (!SolveDc(mode, x)) throw SolveError("no convergence" + Where(mode));
    FillPoint(mode, x, p);
    if (!point(mode.sweepValue, p)) return false;
  }
  return true;
}

// Solves the circuit linearised around op for one frequency. DC values do not enter: a voltage
// source without an AC magnitude acts as a short and such a current source as an open end.
void Circuit::SolveAc(double frequency, const std::vector<double>& op, PointSolution& point) {
  using C = std::complex<double>;
  const double w = 2.0 * std::numbers::pi * frequency;
  const C jw(0.0, w);
  if (m_ac.Size() != m_unknowns) m_ac = DenseMatrix<C>(m_unknowns);
  DenseMatrix<C>& a = m_ac;
  std::vector<C>& b = m_acB;
  a.Clear();
  b.assign(m_unknowns, C(0.0));
  for (std::size_t n = 1; n < m_nodeNames.size(); ++n) a(n - 1, n - 1) += kGmin;
  const auto phasor = [](const Waveform& s) {
    // A magnitude of 1 at 90 degrees becomes the phasor 0 + 1j.
    return std::polar(s.acMagnitude, s.acPhaseDeg * std::numbers::pi / 180.0);
  };
  std::vector<C> gd(m_elements.size());
  for (std::size_t i = 0; i < m_elements.size(); ++i) {
    const Item& it = m_elements[i];
    const Element& e = it.e;
    switch (e.kind) {
      case ElementKind::Resistor: StampConductance(a, it.a, it.b, C(1.0 / e.value)); break;
      case ElementKind::Capacitor: StampConductance(a, it.a, it.b, jw * e.value); break;
      case ElementKind::Inductor:
        StampBranch(a, b, it.a, it.b, static_cast<std::size_t>(it.branch), jw * e.value, C(0.0));
        break;
      case ElementKind::VoltageSource:
        StampBranch(a, b, it.a, it.b, static_cast<std::size_t>(it.branch), C(0.0),
                    phasor(e.source));
        break;
      case ElementKind::CurrentSource: StampCurrent(b, it.a, it.b, phasor(e.source)); break;
      case ElementKind::Diode: {
        // Small-signal conductance at the operating point.
        double id = 0.0, g = 0.0;
        DiodeLaw(e.value, e.emission * kThermalVoltage, V(op, it.a) - V(op, it.b), id, g);
        // Kept for the current further down, which has to use the very conductance that was
        // stamped.
        gd[i] = g + kGmin;
        StampConductance(a, it.a, it.b, gd[i]);
        break;
      }
    }
  }
  CheckSolved(LuSolve(a, b), " at f = " + Text(frequency) + " Hz");
  point.nodeVoltage.assign(m_nodeNames.size(), {});
  // LuSolve has put the solution in b: node voltages first, then branch currents, in the same
  // layout as for DC.
  for (std::size_t n = 1; n < m_nodeNames.size(); ++n) point.nodeVoltage[n] = b[n - 1];
  point.elementCurrent.assign(m_elements.size(), {});
  for (std::size_t i = 0; i < m_elements.size(); ++i) {
    const Item& it = m_elements[i];
    const C v = point.nodeVoltage[static_cast<std::size_t>(it.a)] -
                point.nodeVoltage[static_cast<std::size_t>(it.b)];
    C current;
    switch (it.e.kind) {
      case ElementKind::Resistor: current = v / it.e.value; break;
      case ElementKind::Capacitor: current = jw * it.e.value * v; break;
      case ElementKind::Inductor:
      case ElementKind::VoltageSource: current = b[static_cast<std::size_t>(it.branch)]; break;
      case ElementKind::CurrentSource: current = phasor(it.e.source); break;
      case ElementKind::Diode: current = gd[i] * v; break;
    }
    point.elementCurrent[i] = current;
  }
}

bool Circuit::RunAcSweep(const Analysis& a, const PointFn& point) {
  Mode mode;
  std::vector<double> op(m_unknowns, 0.0);
  for (auto& it : m_elements) it.vdLimit = 0.0;
  // One operating point serves all frequencies, because it depends on the DC values alone.
  if (!SolveDc(mode, op)) throw SolveError("no convergence at the operating point");
  PointSolution p;
  const std::size_t n = a.PointCount();
  for (std::size_t k = 0; k < n; ++k) {
    const double f = a.PointX(k);
    SolveAc(f, op, p);
    if (!point(f, p)) return false;
  }
  return true;
}

bool Circuit::Run(const Analysis& a, const PointFn& point) {
  switch (a.kind) {
    case AnalysisKind::Transient: return RunTransient(a, point);
    case AnalysisKind::DcSweep: return RunDcSweep(a, point);
    case AnalysisKind::AcSweep: return RunAcSweep(a, point);
    // The single point is reported with 0 as its independent variable.
    case AnalysisKind::OperatingPoint: return point(0.0, OperatingPoint());
  }
  return false;
}

}  // namespace kovard::sim
