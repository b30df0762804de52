#include "tools/sim/model.h"

#include <cmath>
#include <numbers>

namespace kovard::sim {

double Waveform::ValueAt(double t) const {
  switch (shape) {
    case Shape::Dc:
      return dc;
    case Shape::Pulse: {
      const double v1 = pulse[0], v2 = pulse[1], delay = pulse[2], rise = pulse[3], fall = pulse[4],
                   width = pulse[5], period = pulse[6];
      if (t <= delay) return v1;
      double u = t - delay;
      if (period > 0.0) u = std::fmod(u, period);
      if (u < rise) return v1 + (v2 - v1) * u / rise;
      u -= rise;
      if (u <= width) return v2;
      u -= width;
      if (u < fall) return v2 + (v1 - v2) * u / fall;
      return v1;
    }
    case Shape::Sine: {
      const double offset = sine[0], amplitude = sine[1], frequency = sine[2], delay = sine[3];
      if (t < delay) return offset;
      return offset + amplitude * std::sin(2.0 * std::numbers::pi * frequency * (t - delay));
    }
  }
  return dc;
}

const Element* Model::FindElement(const std::string& name) const {
  for (const auto& e : elements)
    if (e.name == name) return &e;
  return nullptr;
}

bool IsGroundNode(const std::string& name) { return name == "0" || name == "gnd"; }

}  // namespace kovard::sim
