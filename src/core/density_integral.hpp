// The distribution function of a density given by its logarithm as a piecewise cubic in Hermite form
// (a model's log-density S), integrated accurately.
//
// The mass of every knot interval is the three-node Gauss-Legendre rule applied to exp(S - shift), shift
// being the largest knot value (so that nothing overflows whatever the scale of the density). The rule is
// exact for polynomials of degree five; on the short intervals of a smoothed table (S changes little
// across one) its relative error is far below 1e-12, where a trapezoid sum on an even grid errs by the
// square of the grid step. The masses are summed left to right into a running total; the mass below a
// point inside an interval is the same rule on the part of the interval left of the point, so the
// distribution function is continuous at the knots and increases wherever the density is positive.
#pragma once

#include <cstddef>
#include <vector>

#include "core/hermite_cubic.hpp"
#include "core/numeric.hpp"

namespace vexil::core {

class DensityIntegral {
 public:
  // S: knots strictly increasing (n >= 2), values and derivatives finite; held by reference (the caller
  // keeps the arrays alive). exp: the vector loop used for the interval masses (nullptr: the C library's).
  void build(const HermiteTable& S, VectorExp exp = nullptr);

  const HermiteTable& log_density() const { return S_; }
  double lo() const { return S_.x[0]; }
  double hi() const { return S_.x[S_.n - 1]; }
  // The largest knot value of S; masses are those of exp(S - shift()).
  double shift() const { return shift_; }
  // The integral of exp(S - shift()) over [lo, hi].
  double total() const { return cumulative_.back(); }
  // log of the integral of exp(S) over [lo, hi]: the normalising constant of the density.
  double log_normaliser() const;

  // The interval k (0 <= k < n - 1) holding v, for lo <= v <= hi.
  std::size_t interval(double v) const;
  // exp(S - shift) at x_k + s, for 0 <= s <= h_k.
  double scaled_density(std::size_t k, double s) const;
  // S at x_k + s.
  double log_density_at(std::size_t k, double s) const;
  // The mass of exp(S - shift) over [x_k, x_k + s], 0 <= s <= h_k (s == h_k gives exactly the interval's
  // mass in the running total).
  double partial(std::size_t k, double s) const;
  // The mass of exp(S - shift) below x_k + s.
  double mass_below(std::size_t k, double s) const { return cumulative_[k] + partial(k, s); }
  // The unnormalised mass below v (0 below lo, total() above hi; NaN for NaN).
  double mass_below(double v) const;
  // P(X <= v) of the normalised density.
  double cdf(double v) const;
  // The v with P(X <= v) = p, 0 <= p <= 1 (lo for 0, hi for 1), solved to rounding within its interval.
  double quantile(double p) const;
  // The point x_k + s with mass_below(k, s) = m, for m in [0, total()].
  double point_with_mass(double m) const;

 private:
  HermiteTable S_;
  double shift_ = 0.0;
  std::vector<double> cumulative_;  // cumulative_[k]: the mass of [x_0, x_k] (n values)
};

}  // namespace vexil::core
