/*
 * Turns a stream of simulation steps into a short text report. BeginRun prints a heading before
 * the first run and clears the per-quantity accounts, Step folds each point into them, and EndRun
 * prints the result, so the calls must come in that order for each run. Memory use doesn't grow
 * with the number of points, because an account holds just the first and last values, the extremes
 * and a change count. FormatValue renders values by kind and calls itself for arrays and records.
 */
#include "tools/sim/summary.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kovard::sim {

namespace {

// Six significant digits, so 0.70710678 becomes 0.707107; the longest results, such as
// -1.23457e+308, fit well within the buffer.
std::string Number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Reduces a value to one number for the min and max. Kinds other than Real and Complex fall
// through to the integer field, which is why EndRun prints the extremes only where HasScale holds.
double Scalar(const Value& v) {
  if (v.kind == QuantityKind::Complex) return std::abs(v.number);
  if (v.kind == QuantityKind::Real) return v.number.real();
  return static_cast<double>(v.integer);
}

bool HasScale(const QuantityInfo& info) {
  return info.kind == QuantityKind::Real || info.kind == QuantityKind::Complex ||
         info.kind == QuantityKind::Integer || info.kind == QuantityKind::Enumeration;
}

}  // namespace

std::string FormatValue(const Value& value, const QuantityInfo& info) {
  switch (value.kind) {
    case QuantityKind::Real: return Number(value.number.real());
    case QuantityKind::Complex:
      // Magnitude and phase, with std::arg's radians turned into degrees: 0.5-0.5i gives "0.707107
      // /_ -45 deg".
      return Number(std::abs(value.number)) + " /_ " +
             Number(std::arg(value.number) * 180.0 / std::numbers::pi) + " deg";
    case QuantityKind::Integer: return std::to_string(value.integer);
    case QuantityKind::Character: return std::string("'") + value.character + "'";
    case QuantityKind::Enumeration: {
      // A number with no entry in the table is printed bare.
      for (const auto& [k, name] : info.enumTable)
        if (k == value.integer) return name + " (" + std::to_string(k) + ")";
      return std::to_string(value.integer);
    }
    case QuantityKind::Array:
    case QuantityKind::Record: {
      const bool record = value.kind == QuantityKind::Record;
      std::string s = record ? "{" : "[";
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        // Members without a description of their own borrow the parent's, so the elements of an
        // enumeration array can still find their names in its enumTable.
        const QuantityInfo& m = i < info.members.size() ? info.members[i] : info;
        if (i > 0) s += ", ";
        if (record) s += m.name + "=";
        s += FormatValue(value.members[i], m);
      }
      return s + (record ? "}" : "]");
    }
  }
  return "?";
}

bool SummarySink::BeginRun(const RunInfo& run) {
  m_run = run;
  // The copy outlives this call, so it drops the pointer to the caller's list; m_infos holds the
  // descriptions instead.
  m_run.quantities = nullptr;
  // m_runs grows only in EndRun, so the heading and m_infos come from the first run and serve the
  // later ones too.
  if (m_runs == 0) {
    m_infos = *run.quantities;
    std::fprintf(m_out, "analysis: %s over %s from %s to %s %s, %zu points per run\n",
                 AnalysisName(run.analysis), run.xName.c_str(), Number(run.xStart).c_str(),
                 Number(run.xEnd).c_str(), run.xUnit.c_str(), run.pointCount);
    if (run.taskType == kTaskMonteCarlo)
      std::fprintf(m_out, "task: Monte Carlo, %d runs\n", run.runCount);
    else if (run.taskType == kTaskMultiple)
      std::fprintf(m_out, "task: %d stepped runs of %s\n", run.runCount,
                   run.parameters.empty() ? "?" : run.parameters.front().first.c_str());
    else std::fprintf(m_out, "task: single simulation\n");
    if (run.changeOnly)
      std::fprintf(m_out, "recording: change-only (relative change %s %%)\n",
                   Number(run.relChangePercent).c_str());
    std::fprintf(m_out, "quantities: %zu\n", m_infos.size());
    for (const auto& q : m_infos) {
      std::fprintf(m_out, "  %-14s %-11s %-3s %s\n", q.name.c_str(), QuantityKindName(q.kind),
                   q.unit.c_str(), q.info.c_str());
      // The recording component keeps one value of a record: its first field's.
      if (q.kind == QuantityKind::Record && !q.members.empty())
        std::fprintf(m_out,
                     "  %-14s the file holds only the first field, %s; the values below show all\n",
                     "", q.members.front().name.c_str());
    }
  }
  m_accounts.assign(m_infos.size(), Account{});
  m_runPoints = 0;
  return true;
}

bool SummarySink::Step(double x, const std::vector<Value>& values) {
  if (m_runPoints == 0) m_xFirst = x;
  m_xLast = x;
  // Stops at the shorter list, as the accounts are sized from the first run's quantities.
  for (std::size_t q = 0; q < values.size() && q < m_accounts.size(); ++q) {
    Account& a = m_accounts[q];
    const double s = Scalar(values[q]);
    // The first point seeds both extremes and is no change: 5, 5, 7 gives min 5, max 7 and 1
    // change.
    if (m_runPoints == 0) {
      a.first = values[q];
      a.min = a.max = s;
    } else {
      // Compares the values themselves, not their scalars, and must come before last is
      // overwritten.
      if (!(values[q] == a.last)) ++a.changes;
      a.min = std::min(a.min, s);
      a.max = std::max(a.max, s);
    }
    a.last = values[q];
  }
  ++m_runPoints;
  ++m_points;
  return true;
}

bool SummarySink::EndRun() {
  ++m_runs;
  std::string params;
  for (const auto& [name, value] : m_run.parameters) params += " " + name + "=" + Number(value);
  // m_runs already includes this run: with a limit of 8, the ninth prints the notice once, then
  // its short line.
  if (m_runs > m_maxRuns) {
    if (m_runs == m_maxRuns + 1) std::fprintf(m_out, "(later runs: points and parameters only)\n");
    std::fprintf(m_out, "run %d: %zu points;%s\n", m_run.runNumber, m_runPoints, params.c_str());
    return true;
  }
  std::fprintf(m_out, "run %d: %zu points, %s = %s .. %s %s%s%s\n", m_run.runNumber, m_runPoints,
               m_run.xName.c_str(), Number(m_xFirst).c_str(), Number(m_xLast).c_str(),
               m_run.xUnit.c_str(), params.empty() ? "" : ";", params.c_str());
  for (std::size_t q = 0; q < m_accounts.size(); ++q) {
    const Account& a = m_accounts[q];
    const QuantityInfo& info = m_infos[q];
    std::string line = "  " + info.name + ": first " + FormatValue(a.first, info) + ", last " +
                       FormatValue(a.last, info);
    if (HasScale(info)) line += ", min " + Number(a.min) + ", max " + Number(a.max);
    line += ", " + std::to_string(a.changes) + " changes";
    std::fprintf(m_out, "%s\n", line.c_str());
  }
  return true;
}

}  // namespace kovard::sim
