#include "core/density_integral.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/interval_search.hpp"
#include "core/queries.hpp"

namespace vexil::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Three-node Gauss-Legendre rule on [0, 1]: nodes (1 -+ sqrt(3/5)) / 2 and 1/2, weights 5/18, 8/18, 5/18.
constexpr double kNode0 = 0.1127016653792583114820734;
constexpr double kNode2 = 0.8872983346207416885179266;
constexpr double kOuterWeight = 5.0 / 18.0;
constexpr double kInnerWeight = 8.0 / 18.0;

// Intervals whose node values go through the vector exp in one call.
constexpr std::size_t kChunk = 2048;

}  // namespace

namespace {

// The cubic Hermite basis at a fixed fraction t of an interval: S(x_k + t h) = y_k H00 + h d_k H10 +
// y_{k+1} H01 + h d_{k+1} H11, the same cubic as the interval's coefficients give, without their divisions.
struct HermiteBasis {
  double h00, h10, h01, h11;
};
constexpr HermiteBasis basis_at(double t) {
  return {2 * t * t * t - 3 * t * t + 1, t * t * t - 2 * t * t + t, -2 * t * t * t + 3 * t * t, t * t * t - t * t};
}
constexpr HermiteBasis kBasis[3] = {basis_at(kNode0), basis_at(0.5), basis_at(kNode2)};

}  // namespace

void DensityIntegral::build(const HermiteTable& S, VectorExp exp) {
  if (exp == nullptr) exp = std_exp;
  S_ = S;
  const std::size_t n = S.n;
  shift_ = S.y[0];
  for (std::size_t i = 1; i < n; ++i) shift_ = std::max(shift_, S.y[i]);
  cumulative_.assign(n, 0.0);
  const std::size_t chunk = std::min(kChunk, n - 1);
  // The three nodes' values of a chunk of intervals, node by node (a loop without dependences).
  std::vector<double> nodes(3 * chunk);
  double running = 0.0;
  for (std::size_t first = 0; first + 1 < n; first += kChunk) {
    const std::size_t count = std::min(kChunk, n - 1 - first);
    const double* x = S.x + first;
    const double* y = S.y + first;
    const double* d = S.d + first;
    for (int node = 0; node < 3; ++node) {
      const HermiteBasis b = kBasis[node];
      double* out = nodes.data() + node * count;
      for (std::size_t j = 0; j < count; ++j) {
        const double h = x[j + 1] - x[j];
        out[j] = (y[j] * b.h00 + (h * d[j]) * b.h10 + y[j + 1] * b.h01 + (h * d[j + 1]) * b.h11) - shift_;
      }
    }
    exp(nodes.data(), nodes.data(), 3 * count);
    const double* f0 = nodes.data();
    const double* f1 = f0 + count;
    const double* f2 = f1 + count;
    for (std::size_t j = 0; j < count; ++j) {
      const double h = x[j + 1] - x[j];
      running += h * (kOuterWeight * (f0[j] + f2[j]) + kInnerWeight * f1[j]);
      cumulative_[first + j + 1] = running;
    }
  }
}

double DensityIntegral::log_normaliser() const { return shift_ + std::log(total()); }

std::size_t DensityIntegral::interval(double v) const { return interval_of(S_.x, S_.n, v); }

double DensityIntegral::log_density_at(std::size_t k, double s) const {
  double c[4];
  S_.coefficients(k, c);
  return cubic_at(c, s);
}

double DensityIntegral::scaled_density(std::size_t k, double s) const {
  return std::exp(log_density_at(k, s) - shift_);
}

double DensityIntegral::partial(std::size_t k, double s) const {
  const double h = S_.x[k + 1] - S_.x[k];
  if (s >= h) return cumulative_[k + 1] - cumulative_[k];
  if (!(s > 0.0)) return 0.0;
  double c[4];
  S_.coefficients(k, c);
  const double f0 = std::exp(cubic_at(c, kNode0 * s) - shift_);
  const double f1 = std::exp(cubic_at(c, 0.5 * s) - shift_);
  const double f2 = std::exp(cubic_at(c, kNode2 * s) - shift_);
  return s * (kOuterWeight * (f0 + f2) + kInnerWeight * f1);
}

double DensityIntegral::mass_below(double v) const {
  if (std::isnan(v)) return kNaN;
  if (v <= lo()) return 0.0;
  if (v >= hi()) return total();
  const std::size_t k = interval(v);
  return mass_below(k, v - S_.x[k]);
}

double DensityIntegral::cdf(double v) const {
  const double p = mass_below(v) / total();
  return p > 1.0 ? 1.0 : p;  // NaN stays NaN
}

double DensityIntegral::point_with_mass(double m) const {
  const std::size_t n = S_.n;
  if (!(m > 0.0)) return lo();
  if (m >= total()) return hi();
  // The interval whose running total brackets m: cumulative_[k] <= m < cumulative_[k + 1].
  std::size_t k =
      static_cast<std::size_t>(std::upper_bound(cumulative_.begin(), cumulative_.end(), m) - cumulative_.begin());
  k = std::min(k == 0 ? 0 : k - 1, n - 2);
  const double target = m - cumulative_[k];
  const double h = S_.x[k + 1] - S_.x[k];
  const double mass = cumulative_[k + 1] - cumulative_[k];
  // Newton's method on partial(k, s) = target, whose derivative is the density, kept inside a shrinking
  // bracket [a, b] (a bisection step whenever Newton's step leaves it).
  double a = 0.0, b = h;
  double s = mass > 0.0 ? h * (target / mass) : 0.5 * h;
  for (int it = 0; it < 100; ++it) {
    const double g = partial(k, s) - target;
    if (g == 0.0) break;
    if (g > 0.0) b = s;
    else a = s;
    const double d = scaled_density(k, s);
    double next = (d > 0.0) ? s - g / d : 0.5 * (a + b);
    if (!(next > a && next < b)) next = 0.5 * (a + b);
    if (std::fabs(next - s) <= 4.0 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(S_.x[k]), h) ||
        b - a <= 4.0 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(S_.x[k]), h)) {
      s = next;
      break;
    }
    s = next;
  }
  return S_.x[k] + s;
}

double DensityIntegral::quantile(double p) const {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return kNaN;
  if (p == 0.0) return lo();
  if (p == 1.0) return hi();
  return point_with_mass(p * total());
}

}  // namespace vexil::core
