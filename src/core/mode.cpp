// The mode and the summary of a model.
//
// The mode search brackets the largest log-density among the quantiles at 0.01, 0.02, ..., 0.99 (the
// quantiles either side of it) and refines it with the backend's minimiser on -log f (tolerance 1e-6). The
// summary is the mean and standard deviation from the Simpson moments of the smoothed table, the
// quantiles at 0.025, 0.25, 0.5, 0.75 and 0.975, and the mode.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interval_search.hpp"
#include "core/minimise.hpp"
#include "core/model.hpp"
#include "core/numeric.hpp"
#include "model_internal.hpp"

namespace vexil::core {

namespace {
const std::vector<double>& levels() {
  static const std::vector<double> p = mode_levels();
  return p;
}
constexpr double kSummaryLevels[5] = {0.025, 0.25, 0.5, 0.75, 0.975};
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

Status Model::mode(double& x) const {
  const QuantileFunction* q = nullptr;
  if (Status s = default_quantile_function(q); s != Status::ok) return s;
  const std::vector<double>& p = levels();
  double qx[99], dlog[99];
  static_assert(sizeof qx / sizeof qx[0] == 99, "the mode levels are 0.01 ... 0.99");
  q->quantiles(p.data(), p.size(), qx);
  if (numerics_.backend == Backend::scipy) {
    // One evaluation of all the points (a point's value does not depend on how it is asked for).
    density(qx, p.size(), true, dlog);
  } else {
    for (std::size_t i = 0; i < p.size(); ++i) dlog[i] = log_density(qx[i]);
  }
  double a = 0.0, b = 0.0;
  mode_bracket(qx, dlog, p.size(), a, b);
  if (numerics_.backend == Backend::fallback) {
    auto neglog = [this](double u) { return -log_density(u); };
    return minimize_on_interval(numerics_.backend, neglog, a, b, kSearchTolerance, x);
  }
  // The minimiser asks for points of [a, b]: their intervals are searched among the knots from a's to b's
  // (and checked: any other point is searched among all). The same values as log_density.
  const HermiteTable S = table();
  const std::size_t n = S.n;
  const std::size_t ia = (a >= lo_ && a <= hi_) ? interval_of(S.x, n, a) : 0;
  const std::size_t ib = (b >= lo_ && b <= hi_) ? interval_of(S.x, n, b) : n - 2;
  const std::size_t span = std::min(ib + 2, n - 1) - ia + 1;  // knots ia ... min(ib + 2, n - 1)
  auto neglog = [&](double u) {
    if (!(u >= lo_ && u <= hi_)) return kInf;
    std::size_t i = ia + interval_of(S.x + ia, span, u);
    if (!(S.x[i] <= u && (i == n - 2 || u < S.x[i + 1]))) i = interval_of(S.x, n, u);
    double c[4];
    S.coefficients(i, c);
    return -cubic_at(c, u - S.x[i]);
  };
  return minimize_on_interval(numerics_.backend, neglog, a, b, kSearchTolerance, x);
}

Status Model::summary(Summary& out) const {
  if (reached_ < Stage::smoothed) return status_;
  double m[2];
  if (Status s = moments(m); s != Status::ok) return s;
  return summary(m, out);
}

Status Model::summary(const double m[2], Summary& out) const {
  if (reached_ < Stage::smoothed) return status_;
  out.mean = m[0];
  // sd = sqrt(max(0.0, E[X^2] - mean ** 2)): Python's float power raises for a finite mean whose square
  // overflows, before anything else is computed.
  const double square = py_square(m[0]);
  if (std::isfinite(m[0]) && std::isinf(square)) return Status::mean_square_overflows;
  const double var = m[1] - square;
  out.sd = std::sqrt(var > 0.0 ? var : 0.0);  // max(0.0, NaN) is 0.0
  const QuantileFunction* q = nullptr;
  if (Status s = default_quantile_function(q); s != Status::ok) return s;
  q->quantiles(kSummaryLevels, 5, out.quantiles);
  return mode(out.mode);
}

}  // namespace vexil::core
