// Dense LU factorisation with partial pivoting, for the small systems of the
// circuit solver (real for DC and transient, complex for AC).
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace kovard::sim {

// A square matrix stored row by row.
template <class T>
class DenseMatrix {
 public:
  explicit DenseMatrix(std::size_t n = 0) : m_n(n), m_a(n * n, T{}) {}

  std::size_t Size() const { return m_n; }
  T& operator()(std::size_t r, std::size_t c) { return m_a[r * m_n + c]; }
  const T& operator()(std::size_t r, std::size_t c) const { return m_a[r * m_n + c]; }
  void Clear() { std::fill(m_a.begin(), m_a.end(), T{}); }

 private:
  std::size_t m_n;
  std::vector<T> m_a;
};

enum class LuStatus {
  kSolved,
  kSingular,   // a pivot is (numerically) zero
  kNotFinite,  // the system or its solution leaves the floating-point range
};

// Solves a x = b in place: a is overwritten by its factors and b by x.
template <class T>
LuStatus LuSolve(DenseMatrix<T>& a, std::vector<T>& b) {
  const std::size_t n = a.Size();
  if (b.size() != n) return LuStatus::kSingular;
  // Scale for the singularity test: the largest entry of the matrix.
  double scale = 0.0;
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c) scale = std::max(scale, std::abs(a(r, c)));
  if (!std::isfinite(scale)) return LuStatus::kNotFinite;
  for (const T& v : b)
    if (!std::isfinite(std::abs(v))) return LuStatus::kNotFinite;
  if (n > 0 && !(scale > 0.0)) return LuStatus::kSingular;
  const double tiny = scale * 1e-18;
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    double best = std::abs(a(k, k));
    for (std::size_t r = k + 1; r < n; ++r) {
      const double v = std::abs(a(r, k));
      if (v > best) {
        best = v;
        p = r;
      }
    }
    if (!(best > tiny)) return std::isfinite(best) ? LuStatus::kSingular : LuStatus::kNotFinite;
    if (p != k) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a(k, c), a(p, c));
      std::swap(b[k], b[p]);
    }
    const T pivot = a(k, k);
    for (std::size_t r = k + 1; r < n; ++r) {
      const T f = a(r, k) / pivot;
      if (f == T{}) continue;
      a(r, k) = f;
      for (std::size_t c = k + 1; c < n; ++c) a(r, c) -= f * a(k, c);
      b[r] -= f * b[k];
    }
  }
  for (std::size_t k = n; k-- > 0;) {
    T s = b[k];
    for (std::size_t c = k + 1; c < n; ++c) s -= a(k, c) * b[c];
    b[k] = s / a(k, k);
  }
  for (const T& v : b)
    if (!std::isfinite(std::abs(v))) return LuStatus::kNotFinite;
  return LuStatus::kSolved;
}

}  // namespace kovard::sim
