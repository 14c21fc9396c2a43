/*
 * Evaluates a smoothed marginal's density and builds the arrays its queries interpolate and sum
 * over. density_eval gathers the in-range points, runs the interpolant once on them and scatters
 * the results back. The distribution builders form running sums normalised by their last value;
 * thin_plateaus then compacts value/abscissa pairs in lockstep. An expectation is the Simpson sum
 * of fun values times the grid weights, divided by the Simpson sum of the weights alone. The mode
 * and transformation helpers supply probability levels, a bracket around the argmax, a five-point
 * derivative and a floored Jacobian.
 */
#include "core/queries.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/numeric.hpp"
#include "core/simd.hpp"

namespace vexil::core {

namespace {
// Serves as the -inf log-density outside the range and as the open upper bound of the Jacobian
// clip.
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// ---------------------------------------------------------------------------------------------------
// Density

void std_exp(const double* in, double* out, std::size_t n) noexcept {
  // Each element is read before its slot is written, so in == out works, as VectorExp allows.
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

void std_log(const double* in, double* out, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log(in[i]);
}

// Compacting the in-range points lets the interpolant be called once on a contiguous array;
// `where` remembers each point's output slot for the scatter at the end.
void density_eval(const LogDensity& f, const double* x, std::size_t n, bool log, double* out, VectorExp exp) {
  std::vector<double> inside;
  std::vector<std::size_t> where;
  inside.reserve(n);
  where.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] >= f.lo && x[i] <= f.hi) {
      inside.push_back(x[i]);
      where.push_back(i);
    } else {
      // A NaN x fails both range comparisons and lands here too.
      out[i] = log ? -kInf : 0.0;
    }
  }
  std::vector<double> lv(inside.size());
  f.fn.eval(inside.data(), inside.size(), lv.data());
  // Runs in place on lv, so a supplied exp must accept in == out.
  if (!log) exp(lv.data(), lv.data(), lv.size());
  for (std::size_t j = 0; j < where.size(); ++j) out[where[j]] = lv[j];
}

// ---------------------------------------------------------------------------------------------------
// Distribution and quantile functions

namespace {
// a[i] / last in place.
VEXIL_VECTOR_CLONES
void divide_by(double* a, std::size_t n, double last) {
  for (std::size_t i = 0; i < n; ++i) a[i] = a[i] / last;
}
}  // namespace

// Only the first spacing is used as dx, so the grid must be even. For ef = [1, 1, 1] and dx = 1
// the sums 0, 1, 2 become 0, 0.5, 1.
void trapezoid_cdf(const double* xx, const double* ef, std::size_t n, double* cdf) {
  const double dx = xx[1] - xx[0];
  cdf[0] = 0.0;
  // np.cumsum starts from its first term: the running sum is t[1], t[1] + t[2], ... with the terms
  // t[i] = 0.5 * (ef[i-1] + ef[i]) * dx formed beside the sum's chain of additions (one pass).
  double s = 0.5 * (ef[0] + ef[1]) * dx;
  cdf[1] = s;
  for (std::size_t i = 2; i < n; ++i) {
    s = s + 0.5 * (ef[i - 1] + ef[i]) * dx;
    cdf[i] = s;
  }
  divide_by(cdf, n, cdf[n - 1]);
}

namespace {
template <class Vector>
void hpd_cdf_into(const double* xx, const double* ef, std::size_t n, Vector& abscissae, Vector& values) {
  const double dx = xx[1] - xx[0];
  abscissae.resize(n + 2);
  // The padding points lie one step beyond the smallest and largest abscissa.
  abscissae[0] = np_min(xx, n) - dx;
  std::copy(xx, xx + n, abscissae.begin() + 1);
  abscissae[n + 1] = np_max(xx, n) + dx;
  values.resize(n + 2);
  double s = 0.0;
  values[0] = s;
  for (std::size_t i = 0; i < n; ++i) {
    s = s + ef[i];
    values[i + 1] = s;
  }
  // Adds cumsum's trailing 0.0 term, which turns a -0.0 total into +0.0 and leaves any other value
  // unchanged.
  s = s + 0.0;
  values[n + 1] = s;
  const double last = values[n + 1];
  // For ef = [1, 2, 1] the sums 0, 1, 3, 4, 4 become 0, 0.25, 0.75, 1, 1.
  for (double& v : values) v = v / last;
}
}  // namespace

void hpd_cdf(const double* xx, const double* ef, std::size_t n, std::vector<double>& abscissae,
             std::vector<double>& values) {
  hpd_cdf_into(xx, ef, n, abscissae, values);
}
void hpd_cdf(const double* xx, const double* ef, std::size_t n, PooledVector& abscissae, PooledVector& values) {
  hpd_cdf_into(xx, ef, n, abscissae, values);
}

namespace {
// How many values lie within eps of target.
VEXIL_VECTOR_CLONES
std::size_t count_near(const double* v, std::size_t n, double target, double eps) {
  std::size_t hits = 0;
  for (std::size_t i = 0; i < n; ++i) hits += std::fabs(v[i] - target) <= eps;
  return hits;
}
}  // namespace

namespace {
template <class Vector>
void thin_into(Vector& values, Vector& abscissae, double eps) {
  if (values.size() != abscissae.size()) throw std::invalid_argument("thin_plateaus: arrays of unequal length");
  // The 0.0 pass runs first and shrinks both arrays before the 1.0 pass. For values [0, 0, 0.5, 1,
  // 1] and a small eps the result is [0, 0.5, 1], each abscissa staying with its value.
  for (const double target : {0.0, 1.0}) {
    const std::size_t hits = count_near(values.data(), values.size(), target, eps);
    // With one hit or none there is nothing to remove, so the compaction is skipped.
    if (hits <= 1) continue;
    std::size_t out = 0;
    bool first = true;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const bool hit = std::fabs(values[i] - target) <= eps;
      if (hit && !first) continue;
      if (hit) first = false;
      values[out] = values[i];
      abscissae[out] = abscissae[i];
      ++out;
    }
    values.resize(out);
    abscissae.resize(out);
  }
}
}  // namespace

void thin_plateaus(std::vector<double>& values, std::vector<double>& abscissae, double eps) {
  thin_into(values, abscissae, eps);
}
void thin_plateaus(PooledVector& values, PooledVector& abscissae, double eps) { thin_into(values, abscissae, eps); }

// Entries whose probability is below p keep what the interpolant wrote.
void QuantileTop::mend(const double* probs, std::size_t n, double* out) const {
  for (std::size_t i = 0; i < n; ++i)
    if (applies(probs[i])) out[i] = x;
}

// ---------------------------------------------------------------------------------------------------
// Expectation

std::vector<double> simpson_odd_grid(const double* x, std::size_t n) {
  // For x = [0, 1, 3] the weights are 0.5, 1.5, 1.0.
  if (n == 0) return {0.5 * (0.0 + 0.0)};
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double right = (i + 1 < n) ? x[i + 1] - x[i] : 0.0;
    const double left = (i > 0) ? x[i] - x[i - 1] : 0.0;
    w[i] = 0.5 * (right + left);
  }
  return w;
}

void make_expectation_grid(const double* x, const double* y, std::size_t n, ExpectationGrid& out) {
  // Makes the count odd, as Simpson's rule needs; an empty grid stays empty.
  if (n % 2 == 0 && n > 0) --n;
  out.x.assign(x, x + n);
  const std::vector<double> dxw = simpson_odd_grid(x, n);
  out.w.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.w[i] = y[i] * dxw[i];
}

// With n == 1, a[0] is counted twice, since a[n - 1] is a[0]. With n == 5 the result is a0 + a4 +
// 4(a1 + a3) + 2 a2.
void simpson_sum(const double* a, std::size_t n, std::size_t k, double* out) {
  if (n == 0) throw std::invalid_argument("simpson_sum of an empty array");
  if (k == 1) {
    std::vector<double> g4, g2;
    g4.reserve(n / 2);
    g2.reserve(n / 2);
    // The odd and even interior positions are copied into contiguous arrays so that pairwise_sum
    // sees what numpy sums.
    for (std::size_t i = 1; i + 1 < n; i += 2) g4.push_back(a[i]);
    for (std::size_t i = 2; i + 1 < n; i += 2) g2.push_back(a[i]);
    const double s4 = 0.0 + pairwise_sum(g4.data(), g4.size());
    const double s2 = 0.0 + pairwise_sum(g2.data(), g2.size());
    out[0] = a[0] + a[n - 1] + 4.0 * s4 + 2.0 * s2;
    return;
  }
  for (std::size_t j = 0; j < k; ++j) {
    double s4 = 0.0, s2 = 0.0;
    for (std::size_t i = 1; i + 1 < n; i += 2) s4 += a[i * k + j];
    for (std::size_t i = 2; i + 1 < n; i += 2) s2 += a[i * k + j];
    out[j] = a[j] + a[(n - 1) * k + j] + 4.0 * s4 + 2.0 * s2;
  }
}

Status expectation(const ExpectationGrid& g, const double* fvals, std::size_t rows, std::size_t k, bool one_dim,
                   double* out) {
  const std::size_t n = g.x.size();
  if (one_dim) {
    // A 1-D shape mismatch throws, while a 2-D mismatch is reported through the returned status.
    if (k != 1 || (rows != n && rows != 1)) throw std::invalid_argument("expectation: 1-D values must broadcast");
  } else if (rows != n) {
    return Status::fun_shape;
  }
  // With no columns nothing is written to out.
  if (k == 0) return Status::ok;
  std::vector<double> integrand(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    // A single row is broadcast: row 0 is used at every grid point.
    const std::size_t r = (rows == 1) ? 0 : i;
    for (std::size_t j = 0; j < k; ++j) integrand[i * k + j] = fvals[r * k + j] * g.w[i];
  }
  std::vector<double> numer(k);
  simpson_sum(integrand.data(), n, k, numer.data());
  double denom = 0.0;
  simpson_sum(g.w.data(), n, 1, &denom);
  for (std::size_t j = 0; j < k; ++j) out[j] = numer[j] / denom;
  return Status::ok;
}

// ---------------------------------------------------------------------------------------------------
// Mode

std::vector<double> mode_levels() { return np_arange(0.01, 1.0, 0.01); }

void mode_bracket(const double* x, const double* logd, std::size_t n, double& a, double& b) {
  if (n == 0) throw std::invalid_argument("mode_bracket of no points");
  // The neighbours are clamped, so an argmax at 0 gives a = x[0] and one at n - 1 gives b = x[n -
  // 1].
  const std::size_t i = np_argmax(logd, n);
  a = x[i > 0 ? i - 1 : 0];
  b = x[std::min(n - 1, i + 1)];
}

// ---------------------------------------------------------------------------------------------------
// Transformations

void five_point_combine(const double* f1, const double* f2, const double* f3, const double* f4, std::size_t n, double h,
                        double* out) {
  const double h12 = h * 12;
  for (std::size_t i = 0; i < n; ++i) out[i] = ((-f1[i] + 8.0 * f2[i]) - 8.0 * f3[i] + f4[i]) / h12;
}

void jacobian_floor(const double* d, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = std::fabs(d[i]);
  // Both bounds are numbers, so np_clip takes its branch-free path in place; a NaN |d| stays NaN.
  np_clip(out, n, 1e-12, kInf, out);
}

std::vector<double> transform_levels(std::size_t n) {
  std::vector<double> p(n);
  const double denom = static_cast<double>(n) + 1.0;
  // For n = 3 the levels are 0.25, 0.5 and 0.75.
  for (std::size_t k = 0; k < n; ++k) p[k] = static_cast<double>(k + 1) / denom;
  return p;
}

}  // namespace vexil::core
