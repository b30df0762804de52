/*
 * Answers what the recorder asks about its parameters, the key of a quantity and the limits of the
 * simulation, in two variants with the same set of functions. The alias CRelease picks one at
 * build time, so a function added to one is needed in the other as soon as the recorder calls it
 * through CRelease. Without an own model or a simulation control the numeric answers are 0.
 */
#include "recorder/release_policy.h"

#include "module/messages.h"

namespace kovard {

const CNode_nc* CCurrentRelease::ParameterNode(const CCom& component, const char* name) {
  const CMod* own = component.GetOwnModel();
  return own ? own->GetNode_nc(name) : nullptr;
}

double CCurrentRelease::Parameter(const CCom& component, const char* name) {
  return ParameterValue(ParameterNode(component, name));
}

// The model's GetValNode_nc: the node's value.
double CCurrentRelease::ParameterValue(const CNode_nc* node) {
  return node ? node->GetVal(0, nullptr) : 0.0;
}

void CCurrentRelease::ResolveZeroXmax(CCom& component) {
  CMod* own = component.GetOwnModel();
  // A missing node also reads as 0, so the write is tried then as well, and no message follows if
  // it fails.
  if (own && Parameter(component, "Xmax") == 0.0) {
    own->SetValNode_nc("Xmax", SimulationEnd(component));
  }
}

// A null result makes RemoveDuplicateQuantities drop the model.
CNode_nc* CCurrentRelease::QuantityKey(const CMod& model) { return model.GetNode_nc("In"); }

double CCurrentRelease::SimulationEnd(const CCom& component) {
  const CSimExchCtrl* exch = component.GetSimExchCtrl();
  return exch ? exch->GetxEnd() : 0.0;
}

double CCurrentRelease::MinimumStep(const CCom& component) {
  const CSimExchCtrl* exch = component.GetSimExchCtrl();
  return exch ? exch->GetxStepMin() : 0.0;
}

const CNode_nc* CEarlierRelease::ParameterNode(const CCom& component, const char* name) {
  return CCurrentRelease::ParameterNode(component, name);
}

double CEarlierRelease::Parameter(const CCom& component, const char* name) {
  return ParameterValue(ParameterNode(component, name));
}

double CEarlierRelease::ParameterValue(const CNode_nc* node) {
  return node ? node->GetVal(0, nullptr) : 0.0;
}

void CEarlierRelease::ResolveZeroXmax(CCom& component) {
  // An end that the user set is kept; only 0 stands for the simulation end.
  if (Parameter(component, "Xmax") != 0.0) return;
  CMod* own = component.GetOwnModel();
  // The warning covers both a missing model and a refused write. COMInit gets no result and goes
  // on.
  if (!own || !own->SetValNode_nc("Xmax", SimulationEnd(component))) {
    ShowNumberedMessage(kReportWarning, &component, "COMInit", kReportModuleApp, kMsgNoXmaxNode);
  }
}

CNode_nc* CEarlierRelease::QuantityKey(const CMod& model) { return model.GetNode_nc(0); }

double CEarlierRelease::SimulationEnd(const CCom& component) {
  const CSimExchCtrl* exch = component.GetSimExchCtrl();
  return exch ? exch->GetKernelParameter("Tend") : 0.0;
}

double CEarlierRelease::MinimumStep(const CCom& component) {
  const CSimExchCtrl* exch = component.GetSimExchCtrl();
  return exch ? exch->GetKernelParameter("Hmin") : 0.0;
}

}  // namespace kovard
