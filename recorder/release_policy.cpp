/*
 * Answers the questions on which the two releases may differ: where a parameter lies, when the
 * simulation ends, how small a step gets and what identifies a quantity. Parameter chains
 * ParameterNode and ParameterValue; they are separate so that the step plan can keep the nodes and
 * read only their values at each step. The policies hold no state, and a missing model, node or
 * simulation control reads as null or 0.
 */
#include "recorder/release_policy.h"

#include "module/messages.h"

namespace kovard {

const CNode_nc* CurrentRelease::ParameterNode(const CCom& component, const char* name) {
  const CMod* own = component.GetOwnModel();
  return own ? own->GetNode_nc(name) : nullptr;
}

double CurrentRelease::Parameter(const CCom& component, const char* name) {
  return ParameterValue(ParameterNode(component, name));
}

// The model's GetValNode_nc: the node's value.
double CurrentRelease::ParameterValue(const CNode_nc* node) {
  return node ? node->GetVal(0, nullptr) : 0.0;
}

void CurrentRelease::ResolveZeroXmax(CCom& component) {
  CMod* own = component.GetOwnModel();
  // The end is written into the node itself, so the later reads during recording see it. With Xmax
  // left at 0, AfterStep would flush at each step from x = 0 on.
  if (own && Parameter(component, "Xmax") == 0.0) {
    own->SetValNode_nc("Xmax", SimulationEnd(component));
  }
}

// RemoveDuplicateQuantities compares this node's name and drops a model that lacks the node.
CNode_nc* CurrentRelease::QuantityKey(const CMod& model) { return model.GetNode_nc("In"); }

double CurrentRelease::SimulationEnd(const CCom& component) {
  const CSimExchCtrl* exch = component.GetSimExchCtrl();
  return exch ? exch->GetxEnd() : 0.0;
}

double CurrentRelease::MinimumStep(const CCom& component) {
  const CSimExchCtrl* exch = component.GetSimExchCtrl();
  // A result of 0 makes the free-space estimate count no steps, unless mode 2 replaces the width.
  return exch ? exch->GetxStepMin() : 0.0;
}

const CNode_nc* EarlierRelease::ParameterNode(const CCom& component, const char* name) {
  return CurrentRelease::ParameterNode(component, name);
}

double EarlierRelease::Parameter(const CCom& component, const char* name) {
  return ParameterValue(ParameterNode(component, name));
}

double EarlierRelease::ParameterValue(const CNode_nc* node) {
  return node ? node->GetVal(0, nullptr) : 0.0;
}

void EarlierRelease::ResolveZeroXmax(CCom& component) {
  if (Parameter(component, "Xmax") != 0.0) return;
  CMod* own = component.GetOwnModel();
  // A missing own model ends in the same warning as a failed write.
  if (!own || !own->SetValNode_nc("Xmax", SimulationEnd(component))) {
    ShowNumberedMessage(kReportWarning, &component, "COMInit", kReportModuleApp, kMsgNoXmaxNode);
  }
}

// COMInit records this same node, so duplicates are judged by the name of what is recorded.
CNode_nc* EarlierRelease::QuantityKey(const CMod& model) { return model.GetNode_nc(0); }

double EarlierRelease::SimulationEnd(const CCom& component) {
  const CSimExchCtrl* exch = component.GetSimExchCtrl();
  return exch ? exch->GetKernelParameter("Tend") : 0.0;
}

double EarlierRelease::MinimumStep(const CCom& component) {
  const CSimExchCtrl* exch = component.GetSimExchCtrl();
  return exch ? exch->GetKernelParameter("Hmin") : 0.0;
}

}  // namespace kovard
