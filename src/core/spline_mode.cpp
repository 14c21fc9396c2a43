/*
 * Finds the maximiser of the not-a-knot cubic spline of logy. It first sets mode to the abscissa
 * of the largest tabulated value, which is what a failing spline leaves behind. It then checks the
 * stationary points of the cubics on the intervals beside that value and keeps any that rise above
 * the best value so far.
 */
#include "core/spline_mode.hpp"

#include <cmath>
#include <vector>

#include "core/hermite_cubic.hpp"
#include "core/not_a_knot.hpp"
#include "core/numeric.hpp"

namespace vexil::core {

Status spline_mode(const double* x, const double* logy, std::size_t n, double& mode) {
  const std::size_t top = np_argmax(logy, n);
  mode = x[top];
  std::vector<double> d(n);
  if (Status s = not_a_knot_derivatives(x, logy, n, d.data()); s != Status::ok) return s;
  if (!all_finite(d.data(), n)) return Status::dydx_not_finite;
  const HermiteTable S{x, logy, d.data(), n};
  double best = logy[top];
  // Covers intervals top - 1 and top. When top == 0 only interval 0 is searched, and when top == n
  // - 1 only interval n - 2 is searched.
  for (std::size_t k = top > 0 ? top - 1 : 0; k <= top && k + 1 < n; ++k) {
    double c[4];
    S.coefficients(k, c);
    const double h = x[k + 1] - x[k];
    double roots[2];
    const int m = stationary_points(c, h, roots);
    for (int i = 0; i < m; ++i) {
      const double s = roots[i];
      const double v = cubic_at(c, s);
      if (v > best) {
        best = v;
        mode = x[k] + s;
      }
    }
  }
  return Status::ok;
}

}  // namespace vexil::core
