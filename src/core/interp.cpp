#include "core/interp.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "core/hermite_cubic.hpp"
#include "core/interval_search.hpp"
#include "core/not_a_knot.hpp"
#include "core/numeric.hpp"
#include "core/simd.hpp"

namespace vexil::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Piecewise cubic


namespace {
// scipy's coefficient table of Hermite data (m intervals), in vector registers.
VEXIL_VECTOR_CLONES
void hermite_table(const double* __restrict y, const double* __restrict h, const double* __restrict slope,
                   const double* __restrict dydx, std::size_t m, double* __restrict c) {
  for (std::size_t k = 0; k < m; ++k) hermite_interval(h[k], slope[k], dydx[k], dydx[k + 1], y[k], c + 4 * k);
}
}  // namespace

void PiecewiseCubic::assign_hermite(const double* x, const double* y, const double* h, const double* slope,
                                    const double* dydx, std::size_t n) {
  x_.assign(x, x + n);
  const std::size_t m = n - 1;
  c_.resize(4 * m);
  hermite_table(y, h, slope, dydx, m, c_.data());
}

double PiecewiseCubic::operator()(double v) const {
  const std::size_t n = x_.size();
  if (n < 2 || !(x_[0] <= v && v <= x_[n - 1])) return kNaN;  // outside, or NaN (or nothing built)
  const std::size_t i = interval_of(x_.data(), n, v);
  return cubic_at(c_.data() + 4 * i, v - x_[i]);
}

void PiecewiseCubic::eval(const double* v, std::size_t n, double* out, const EvenGrid* grid) const {
  const double* x = x_.data();
  if (x_.size() < 2) {
    std::fill(out, out + n, kNaN);
    return;
  }
  eval_coefficient_table(x, x_.size(), c_.data(), v, n, out, grid);
}

// ---------------------------------------------------------------------------------------------------
// Checks and derivatives

VEXIL_VECTOR_CLONES
Status check_knots(const double* x, std::size_t nx, const double* y, std::size_t ny) {
  if (nx < 2) return Status::x_too_few;
  if (nx != ny) return Status::length_mismatch;
  // One pass for the order and the finiteness of y. When every difference is > 0 (a NaN fails that) and
  // both end knots are finite, every knot is finite; otherwise x is scanned for the first error to report.
  int y_bad = 0, unordered = 0;
  for (std::size_t i = 0; i + 1 < nx; ++i) {
    y_bad |= !(std::fabs(y[i]) <= DBL_MAX);
    unordered |= !(x[i + 1] - x[i] > 0.0);
  }
  const bool ordered = unordered == 0;
  const bool ends_finite = std::fabs(x[0]) <= DBL_MAX && std::fabs(x[nx - 1]) <= DBL_MAX;
  if (!(ordered && ends_finite) && !all_finite(x, nx)) return Status::x_not_finite;
  if (y_bad != 0 || !(std::fabs(y[nx - 1]) <= DBL_MAX)) return Status::y_not_finite;
  return ordered ? Status::ok : Status::x_not_increasing;
}

namespace {

// h[k] = x[k+1] - x[k] and slope[k] = (y[k+1] - y[k]) / h[k], k < n - 1.
VEXIL_VECTOR_CLONES
void spacings_and_slopes(const double* __restrict x, const double* __restrict y, std::size_t n,
                         double* __restrict h, double* __restrict slope) {
  for (std::size_t k = 0; k + 1 < n; ++k) {
    h[k] = x[k + 1] - x[k];
    slope[k] = (y[k + 1] - y[k]) / h[k];
  }
}

// End-point derivative of the monotone interpolant (three-point formula, then its two limits).
double pchip_edge(double h0, double h1, double m0, double m1) {
  double d = ((2.0 * h0 + h1) * m0 - h0 * m1) / (h0 + h1);
  const bool wrong_sign = np_sign(d) != np_sign(m0);
  const bool too_big = (np_sign(m0) != np_sign(m1)) && (std::fabs(d) > 3.0 * std::fabs(m0));
  if (wrong_sign) {
    d = 0.0;
  } else if (too_big) {
    d = 3.0 * m0;
  }
  return d;
}

// The monotone interpolant's derivative at an interior knot k, from the spacings and slopes next to it: the
// weighted harmonic mean of the two slopes, or 0 where they differ in sign or either is 0 (or NaN).
inline double pchip_interior(double h0, double h1, double m0, double m1) {
  if (!(((m0 > 0.0) & (m1 > 0.0)) | ((m0 < 0.0) & (m1 < 0.0)))) return 0.0;
  const double w1 = 2.0 * h1 + h0;
  const double w2 = h1 + 2.0 * h0;
  return 1.0 / ((w1 / m0 + w2 / m1) / (w1 + w2));
}

// True when every spacing lies in [2^-200, 2^200] and every slope is 0 or of size in [2^-200, 2^200]: then
// no step of the derivative rules leaves the normal range of doubles (none exceeds 2^603 in size, none
// nonzero falls below 2^-603), so every derivative is finite.
VEXIL_VECTOR_CLONES
bool derivatives_surely_finite(const double* h, const double* m, std::size_t n) {
  const double lo = 0x1p-200, hi = 0x1p200;
  int bad = 0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double a = std::fabs(m[k]);
    bad |= !((h[k] >= lo) & (h[k] <= hi) & ((a == 0.0) | ((a >= lo) & (a <= hi))));
  }
  return bad == 0;
}

// The monotone interpolant's knot derivatives, all at once (n >= 2 knots).
VEXIL_VECTOR_CLONES
void pchip_derivatives(const double* __restrict h, const double* __restrict m, std::size_t n, double* __restrict d) {
  if (n == 2) {
    d[0] = m[0];
    d[1] = m[0];
    return;
  }
  // Inside: the weighted harmonic mean of the neighbouring slopes, then 0 where they differ in sign or
  // either is 0 (or NaN). Two branch-free passes, so that both loops vectorise; the values are the same.
  for (std::size_t k = 1; k + 1 < n; ++k) {
    const double w1 = 2.0 * h[k] + h[k - 1];
    const double w2 = h[k] + 2.0 * h[k - 1];
    d[k] = 1.0 / ((w1 / m[k - 1] + w2 / m[k]) / (w1 + w2));
  }
  for (std::size_t k = 1; k + 1 < n; ++k) {
    const double ma = m[k - 1], mb = m[k];
    const bool same_sign = ((ma > 0.0) & (mb > 0.0)) | ((ma < 0.0) & (mb < 0.0));
    d[k] = same_sign ? d[k] : 0.0;
  }
  d[0] = pchip_edge(h[0], h[1], m[0], m[1]);
  d[n - 1] = pchip_edge(h[n - 2], h[n - 3], m[n - 2], m[n - 3]);
}

}  // namespace

Status build_not_a_knot(const double* x, std::size_t nx, const double* y, std::size_t ny, PiecewiseCubic& out) {
  if (Status s = check_knots(x, nx, y, ny); s != Status::ok) return s;
  const std::size_t n = nx;
  Scratch<> work(3 * n);  // spacings, slopes, derivatives: each entry written before it is read
  double* dx = work.get();
  double* slope = dx + n;
  double* d = slope + n;
  if (Status s = not_a_knot_derivatives(x, y, n, d); s != Status::ok) return s;
  spacings_and_slopes(x, y, n, dx, slope);
  if (!all_finite(d, n)) return Status::dydx_not_finite;
  out.assign_hermite(x, y, dx, slope, d, n);
  return Status::ok;
}

// ---------------------------------------------------------------------------------------------------
// Monotone cubic

Status MonotoneCubic::build(const double* x, std::size_t nx, const double* y, std::size_t ny) {
  if (Status s = check_knots(x, nx, y, ny); s != Status::ok) return s;
  const std::size_t n = nx;
  n_ = n;
  data_.resize(4 * n - 2);
  x_ = data_.data();
  y_ = x_ + n;
  h_ = y_ + n;
  m_ = h_ + (n - 1);
  std::copy(x, x + n, x_);
  std::copy(y, y + n, y_);
  spacings_and_slopes(x, y, n, h_, m_);
  d_.clear();
  if (!derivatives_surely_finite(h_, m_, n)) {
    d_.resize(n);
    pchip_derivatives(h_, m_, n, d_.data());
    if (!all_finite(d_.data(), n)) return Status::dydx_not_finite;
  }
  return Status::ok;
}

double MonotoneCubic::derivative(std::size_t k) const {
  if (!d_.empty()) return d_[k];
  const std::size_t n = n_;
  const double* h = h_;
  const double* m = m_;
  if (n == 2) return m[0];
  if (k == 0) return pchip_edge(h[0], h[1], m[0], m[1]);
  if (k == n - 1) return pchip_edge(h[n - 2], h[n - 3], m[n - 2], m[n - 3]);
  return pchip_interior(h[k - 1], h[k], m[k - 1], m[k]);
}

void MonotoneCubic::coefficients(std::size_t k, double* c) const {
  hermite_interval(h_[k], m_[k], derivative(k), derivative(k + 1), y_[k], c);
}

PiecewiseCubic MonotoneCubic::hermite() const {
  PiecewiseCubic p;
  const std::size_t n = n_;
  if (n < 2) return p;
  if (d_.empty()) {
    Scratch<> d(n);
    pchip_derivatives(h_, m_, n, d.get());
    p.assign_hermite(x_, y_, h_, m_, d.get(), n);
  } else {
    p.assign_hermite(x_, y_, h_, m_, d_.data(), n);
  }
  return p;
}

double MonotoneCubic::operator()(double v) const {
  const std::size_t n = n_;
  if (n < 2 || !(x_[0] <= v && v <= x_[n - 1])) return kNaN;  // outside, or NaN (or nothing built)
  const std::size_t i = interval_of(x_, n, v);
  double c[4];
  coefficients(i, c);
  return cubic_at(c, v - x_[i]);
}

void MonotoneCubic::eval(const double* v, std::size_t n, double* out, const EvenGrid* grid) const {
  const std::size_t nk = n_;
  if (nk < 2) {
    std::fill(out, out + n, kNaN);
    return;
  }
  if (4 * n >= nk) {  // many points: all coefficients first
    hermite().eval(v, n, out, grid);
    return;
  }
  const double* x = x_;
  std::size_t have = nk;  // the interval whose coefficients c holds
  double c[4] = {0.0, 0.0, 0.0, 0.0};
  locate(x, nk, v, n, out, [&](std::size_t j, std::size_t i) {
    if (i != have) {
      coefficients(i, c);
      have = i;
    }
    out[j] = cubic_at(c, v[j] - x[i]);
  });
}

// ---------------------------------------------------------------------------------------------------
// Interpolant

Interpolant Interpolant::linear(const double* x, const double* y, std::size_t n) {
  Interpolant r;
  r.kind_ = Kind::linear;
  r.xp_.assign(x, x + n);
  r.fp_.assign(y, y + n);
  return r;
}

double Interpolant::operator()(double v) const {
  if (kind_ == Kind::spline) return spline_(v);
  if (kind_ == Kind::monotone) return monotone_(v);
  if (xp_.empty()) return kNaN;  // nothing built
  std::ptrdiff_t guess = 0;
  return np_interp_one(v, xp_.data(), fp_.data(), xp_.size(), kNaN, kNaN, guess);
}

void Interpolant::eval(const double* v, std::size_t n, double* out, const EvenGrid* grid) const {
  if (kind_ == Kind::spline) {
    spline_.eval(v, n, out, grid);
  } else if (kind_ == Kind::monotone) {
    monotone_.eval(v, n, out, grid);
  } else if (!np_interp(v, n, xp_.data(), fp_.data(), xp_.size(), kNaN, kNaN, out)) {
    std::fill(out, out + n, kNaN);  // nothing built
  }
}

namespace {
Status make_linear(const double* x, std::size_t nx, const double* y, std::size_t ny, Interpolant& out) {
  if (nx == 0) return Status::interp_empty;
  if (nx != ny) return Status::interp_length;
  out = Interpolant::linear(x, y, nx);
  return Status::ok;
}
}  // namespace

Status make_pchip(Backend b, const double* x, std::size_t nx, const double* y, std::size_t ny, Interpolant& out) {
  if (b == Backend::fallback) return make_linear(x, nx, y, ny, out);
  MonotoneCubic c;
  if (Status s = c.build(x, nx, y, ny); s != Status::ok) return s;
  out = Interpolant(std::move(c));
  return Status::ok;
}

Status make_cubic(Backend b, const double* x, std::size_t nx, const double* y, std::size_t ny, Interpolant& out) {
  if (b == Backend::fallback) return make_linear(x, nx, y, ny, out);
  PiecewiseCubic c;
  if (Status s = build_not_a_knot(x, nx, y, ny, c); s != Status::ok) return s;
  out = Interpolant(std::move(c));
  return Status::ok;
}

}  // namespace vexil::core
