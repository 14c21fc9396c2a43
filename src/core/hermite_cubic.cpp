#include "core/hermite_cubic.hpp"

#include <limits>

#include "core/interval_search.hpp"
#include "core/simd.hpp"

namespace vexil::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Runs shorter than this are evaluated in place: the call into the vector kernel would cost more.
constexpr std::size_t kShortRun = 4;
}  // namespace

VEXIL_VECTOR_CLONES
void cubic_run(const double* c, double xk, const double* v, std::size_t m, double* out) {
  const double c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
  for (std::size_t j = 0; j < m; ++j) {
    const double s = v[j] - xk;
    double res = 0.0;
    double z = 1.0;
    res = res + c3 * z;
    z *= s;
    res = res + c2 * z;
    z *= s;
    res = res + c1 * z;
    z *= s;
    res = res + c0 * z;
    out[j] = res;
  }
}

namespace {
inline void run_of(const double* c, double xk, const double* v, std::size_t j0, std::size_t j1, double* out) {
  if (j1 - j0 >= kShortRun) {
    cubic_run(c, xk, v + j0, j1 - j0, out + j0);
  } else {
    for (std::size_t j = j0; j < j1; ++j) out[j] = cubic_at(c, v[j] - xk);
  }
}
}  // namespace

bool ascending(const double* v, std::size_t m) {
  double bad = 0.0;  // a flag in a double, so that the scan vectorises
  for (std::size_t j = 0; j + 1 < m; ++j) bad = v[j] <= v[j + 1] ? bad : 1.0;  // NaN compares false
  return bad == 0.0 && (m == 0 || v[0] == v[0]);
}

double HermiteTable::operator()(double v) const {
  if (!(x[0] <= v && v <= x[n - 1])) return kNaN;
  const std::size_t i = interval_of(x, n, v);
  double c[4];
  coefficients(i, c);
  return cubic_at(c, v - x[i]);
}

void HermiteTable::eval(const double* v, std::size_t m, double* out) const {
  if (ascending(v, m)) {
    locate_runs(x, n, v, m, out, [&](std::size_t i, std::size_t j0, std::size_t j1) {
      double c[4];
      coefficients(i, c);
      run_of(c, x[i], v, j0, j1, out);
    });
    return;
  }
  std::size_t have = n;  // the interval whose coefficients c holds
  double c[4] = {0.0, 0.0, 0.0, 0.0};
  locate(x, n, v, m, out, [&](std::size_t j, std::size_t i) {
    if (i != have) {
      coefficients(i, c);
      have = i;
    }
    out[j] = cubic_at(c, v[j] - x[i]);
  });
}

void eval_coefficient_table(const double* x, std::size_t n, const double* c, const double* v, std::size_t m,
                            double* out) {
  if (ascending(v, m)) {
    locate_runs(x, n, v, m, out,
                [&](std::size_t i, std::size_t j0, std::size_t j1) { run_of(c + 4 * i, x[i], v, j0, j1, out); });
    return;
  }
  locate(x, n, v, m, out, [&](std::size_t j, std::size_t i) { out[j] = cubic_at(c + 4 * i, v[j] - x[i]); });
}

}  // namespace vexil::core
