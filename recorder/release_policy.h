// The two releases of the recording component differ in a few rules; each release
// is a policy here, and the build chooses one (KOVARD_EARLIER_RELEASE). Both are
// compiled, so that either can be examined in any build.
#pragma once

#include <cstdint>

#include "kovard/kernova.h"

#ifndef KOVARD_EARLIER_RELEASE
#define KOVARD_EARLIER_RELEASE 0
#endif

namespace kovard {

struct CurrentRelease {
  // The node that holds a parameter of the component's own model (null without one).
  static const CNode_nc* ParameterNode(const CCom& component, const char* name);
  // A parameter of the component's own model by name (0 without one).
  static double Parameter(const CCom& component, const char* name);
  // The value of a parameter node that ParameterNode found (0 for null).
  static double ParameterValue(const CNode_nc* node);
  // "Xmax" 0 becomes the simulation end (GetxEnd).
  static void ResolveZeroXmax(CCom& component);
  // The node by which recorded quantities are told apart: node "In".
  static CNode_nc* QuantityKey(const CMod& model);
  // Simulation end and minimum step of the free-space estimate.
  static double SimulationEnd(const CCom& component);
  static double MinimumStep(const CCom& component);
};

struct EarlierRelease {
  // Read through the node's connection; a parameter that does not exist counts as 0.
  static const CNode_nc* ParameterNode(const CCom& component, const char* name);
  static double Parameter(const CCom& component, const char* name);
  static double ParameterValue(const CNode_nc* node);
  // "Xmax" 0 becomes the kernel parameter "Tend"; without an "Xmax" node the
  // kernel message 1539 is shown.
  static void ResolveZeroXmax(CCom& component);
  // The model's first node.
  static CNode_nc* QuantityKey(const CMod& model);
  // The kernel parameters "Tend" and "Hmin".
  static double SimulationEnd(const CCom& component);
  static double MinimumStep(const CCom& component);
};

#if KOVARD_EARLIER_RELEASE
using ReleasePolicy = EarlierRelease;
#else
using ReleasePolicy = CurrentRelease;
#endif

}  // namespace kovard
