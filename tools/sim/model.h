// A circuit model as read from a model file: elements between named nodes, one
// analysis, an optional Monte Carlo task, the recorded quantities and options.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kovard::sim {

// Time course of an independent source.
struct Waveform {
  enum class Shape { Dc, Pulse, Sine };
  Shape shape = Shape::Dc;
  bool hasDc = false;  // "dc=" given; else the DC value is the waveform at t = 0
  double dc = 0.0;
  // v1, v2, delay, rise, fall, width, period (period 0: a single pulse)
  std::array<double, 7> pulse{};
  // offset, amplitude, frequency, delay
  std::array<double, 4> sine{};
  double acMagnitude = 0.0;
  double acPhaseDeg = 0.0;

  double ValueAt(double t) const;
  // The value used by operating points and DC sweeps.
  double DcValue() const { return hasDc || shape == Shape::Dc ? dc : ValueAt(0.0); }
};

enum class ElementKind { Resistor, Capacitor, Inductor, VoltageSource, CurrentSource, Diode };

struct Element {
  ElementKind kind = ElementKind::Resistor;
  std::string name;
  std::string nodeA, nodeB;  // R, C, L: terminals; sources: + and -; diode: anode, cathode
  double value = 0.0;        // ohm, farad, henry; diode: saturation current
  double emission = 1.0;     // diode emission coefficient
  double tolerance = 0.0;    // relative tolerance for Monte Carlo (0.05 = 5 %)
  Waveform source;
  int line = 0;
};

// An operating point (.op) is recorded as a DC analysis of one step at x = 0.
enum class AnalysisKind : int32_t { Transient = 0, DcSweep = 1, AcSweep = 2, OperatingPoint = 3 };

// The name of an analysis as the summary shows it ("transient", "DC sweep", ...).
const char* AnalysisName(AnalysisKind kind);

enum class IntegrationMethod { Trapezoidal, BackwardEuler };

struct Analysis {
  AnalysisKind kind = AnalysisKind::Transient;
  int line = 0;
  // .tran
  double step = 0.0, stop = 0.0;
  IntegrationMethod method = IntegrationMethod::Trapezoidal;
  // .dc
  std::string source;
  double start = 0.0, end = 0.0, increment = 0.0;
  // .ac
  bool decade = true;
  int32_t points = 0;  // per decade, or in all for a linear sweep
  double fStart = 0.0, fStop = 0.0;

  // The number of points of the analysis, and the independent variable (time,
  // sweep value, frequency) of point k.
  std::size_t PointCount() const;
  double PointX(std::size_t k) const;
};

// What a recorded quantity shows.
enum class ProbeKind {
  Voltage,  // v NODE
  Current,  // i ELEMENT
  Count,    // count NODE LEVEL: crossings of LEVEL so far (integer)
  Logic,    // logic NODE LEVEL: 'H' at or above LEVEL, else 'L' (character)
  State,    // state NODE LOW HIGH: one of three named zones (enumeration)
  Vector,   // vector NAME NODE...: the voltages of the nodes (array)
  Record,   // record NAME NODE ELEMENT: voltage and current (record)
};

struct Probe {
  ProbeKind kind = ProbeKind::Voltage;
  std::string name;                // quantity name
  std::vector<std::string> nodes;  // nodes it reads
  std::string element;             // element whose current it reads
  double level = 0.0, high = 0.0;  // thresholds
  std::array<std::string, 3> stateNames{"low", "middle", "high"};
  int line = 0;
};

struct MonteCarlo {
  int32_t runs = 0;  // 0: no Monte Carlo task
  uint64_t seed = 0;
  int line = 0;
};

// ".step": the analysis once per value of a parameter or of an element (the value
// of an R, C or L, the DC value of a V or I source, the saturation current of a
// diode), each time as a run of one task.
struct Step {
  bool active = false;
  bool parameter = false;  // ".step param NAME ..."; else NAME is an element
  std::string name;
  std::vector<double> values;
  int line = 0;
};

struct Model {
  std::string title;
  // The parameters (".param"), by name as written, and the model's lines as read
  // (number, text), which a stepped parameter reads again with its new value.
  std::map<std::string, double> parameters;
  std::vector<std::pair<int, std::string>> source;
  Step step;
  // ".ic v(NODE)=VALUE": node voltages that the operating point at the start of a
  // transient holds (model order).
  std::vector<std::pair<std::string, double>> initialConditions;
  int initialLine = 0;
  std::vector<Element> elements;
  bool hasAnalysis = false;
  Analysis analysis;
  MonteCarlo monteCarlo;
  std::vector<Probe> probes;
  bool changeOnly = false;      // record a quantity only when its value changes
  double relChangePercent = 0;  // with changeOnly: the change that counts, in percent

  const Element* FindElement(const std::string& name) const;
};

// The name of the reference node ("0" and "gnd" are the same node).
bool IsGroundNode(const std::string& name);

}  // namespace kovard::sim
