// The distribution and quantile functions of a model: the grid distribution function (trapezoid sums of
// the density on an even grid of [lo, hi]), its monotone interpolant P(X <= q), and the quantile function
// (the interpolant of its inverse once the plateaus at 0 and 1 are thinned, mended at the top).
#include <cmath>
#include <mutex>
#include <utility>

#include "core/model.hpp"
#include "core/numeric.hpp"
#include "model_internal.hpp"

namespace vexil::core {

void Model::grid_densities(std::size_t length, PooledVector& xx, PooledVector& ef) const {
  xx.resize(length);
  np_linspace(lo_, hi_, length, xx.data());
  ef.resize(length);
  const EvenGrid grid{lo_, length > 1 ? (hi_ - lo_) / static_cast<double>(length - 1) : 0.0};
  spline(xx.data(), length, ef.data(), &grid);
  numerics_.exp(ef.data(), ef.data(), length);
}

namespace {

// xx = linspace(lo, hi, length), cdf = the normalised running trapezoid sums of exp(S(xx)); the densities
// are computed before the check that there are two points (the module's order).
Status grid_cdf(const Model& m, std::size_t length, PooledVector& xx, PooledVector& cdf,
                void (Model::*densities)(std::size_t, PooledVector&, PooledVector&) const) {
  PooledVector ef;
  (m.*densities)(length, xx, ef);
  if (length < 2) return Status::grid_too_short;
  cdf.resize(length);
  trapezoid_cdf(xx.data(), ef.data(), length, cdf.data());
  return Status::ok;
}

}  // namespace

Status Model::build_distribution(std::size_t length, GridDistribution& out) const {
  out.lo_ = lo_;
  out.hi_ = hi_;
  if (Status s = grid_cdf(*this, length, out.xx_, out.cdf_, &Model::grid_densities); s != Status::ok) return s;
  // The interpolant reads the grid and its distribution function where they are (they live as long as it).
  return make_pchip_view(numerics_.backend, out.xx_.data(), length, out.cdf_.data(), length, out.f_);
}

Status Model::build_quantile_function(GridDistribution&& g, QuantileFunction& out) const {
  out.p_ = std::move(g.cdf_);
  out.x_ = std::move(g.xx_);
  thin_plateaus(out.p_, out.x_, numerics_.eps);
  const std::size_t n = out.p_.size();
  if (Status s = make_pchip_view(numerics_.backend, out.p_.data(), n, out.x_.data(), n, out.inverse_); s != Status::ok)
    return s;
  out.top_ = QuantileTop{out.p_.back(), out.x_.back()};
  return Status::ok;
}

Status Model::distribution(std::size_t length, GridDistribution& out, GridRequest* why) const {
  if (reached_ < Stage::log_density) return status_;
  if (Status s = check_memory("distribution grid", length, kDistributionBytesPerPoint, why); s != Status::ok) return s;
  return build_distribution(length, out);
}

Status Model::quantile_function(std::size_t length, QuantileFunction& out, GridRequest* why) const {
  if (reached_ < Stage::log_density) return status_;
  if (Status s = check_memory("distribution grid", length, kDistributionBytesPerPoint, why); s != Status::ok) return s;
  GridDistribution g;
  g.lo_ = lo_;
  g.hi_ = hi_;
  if (Status s = grid_cdf(*this, length, g.xx_, g.cdf_, &Model::grid_densities); s != Status::ok) return s;
  return build_quantile_function(std::move(g), out);
}

Status Model::default_distribution(const GridDistribution*& out) const {
  if (reached_ < Stage::log_density) return status_;
  Lazy& z = *lazy_;
  std::call_once(z.distribution_once,
                 [&] { z.distribution_status = build_distribution(kDefaultLength, z.distribution); });
  out = &z.distribution;
  return z.distribution_status;
}

Status Model::default_quantile_function(const QuantileFunction*& out) const {
  if (reached_ < Stage::log_density) return status_;
  Lazy& z = *lazy_;
  std::call_once(z.quantile_once, [&] {
    GridDistribution g;
    g.lo_ = lo_;
    g.hi_ = hi_;
    z.quantile_status = grid_cdf(*this, kDefaultLength, g.xx_, g.cdf_, &Model::grid_densities);
    if (z.quantile_status == Status::ok) z.quantile_status = build_quantile_function(std::move(g), z.quantile);
  });
  out = &z.quantile;
  return z.quantile_status;
}

void GridDistribution::probability(const double* q, std::size_t n, double* out) const {
  np_clip(q, n, lo_, hi_, out);
  f_.eval(out, n, out);
}

void QuantileFunction::quantiles(const double* p, std::size_t n, double* out) const {
  Scratch<> pp(n);
  np_clip(p, n, 0.0, 1.0, pp.get());
  inverse_.eval(pp.get(), n, out);
  top_.mend(pp.get(), n, out);
}

}  // namespace vexil::core
