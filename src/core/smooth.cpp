#include "core/smooth.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "core/gather.hpp"
#include "core/numeric.hpp"
#include "core/simd.hpp"

namespace vexil::core {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

void drop_nan_density(const double* x, const double* y, std::size_t n, std::vector<double>& xo,
                      std::vector<double>& yo) {
  xo.clear();
  yo.clear();
  xo.reserve(n);
  yo.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(y[i])) continue;
    xo.push_back(x[i]);
    yo.push_back(y[i]);
  }
}

namespace {
// Ascending, NaN last.
bool nan_last_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }
}  // namespace

bool sort_is_unique(const double* x, std::size_t n) {
  // The common case: already strictly increasing (a single trailing NaN allowed).
  std::size_t m = n;
  if (m > 0 && std::isnan(x[m - 1])) --m;
  bool increasing = true;
  for (std::size_t i = 0; i < m; ++i) {
    if (std::isnan(x[i]) || (i + 1 < m && !(x[i] < x[i + 1]))) {
      increasing = false;
      break;
    }
  }
  if (increasing) return true;
  std::vector<double> s(x, x + n);
  std::sort(s.begin(), s.end(), nan_last_less);
  std::size_t nans = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(s[i])) {
      ++nans;
    } else if (i + 1 < n && s[i] == s[i + 1]) {
      return false;
    }
  }
  return nans <= 1;
}

void stable_argsort(const double* x, std::size_t n, std::vector<std::int64_t>& order) {
  order.resize(n);
  std::iota(order.begin(), order.end(), std::int64_t{0});
  std::size_t m = n;
  if (m > 0 && std::isnan(x[m - 1])) --m;
  bool increasing = true;
  for (std::size_t i = 0; i + 1 < m; ++i) {
    if (!(x[i] < x[i + 1])) {
      increasing = false;
      break;
    }
  }
  if (increasing && (m == 0 || !std::isnan(x[0]))) return;
  std::stable_sort(order.begin(), order.end(),
                   [x](std::int64_t a, std::int64_t b) { return nan_last_less(x[a], x[b]); });
}

namespace {

// keep[i] = 1.0 where y[i] > 0.0 and |y[i] / ymax| > eps (NaN fails), else 0.0; returns how many are kept.
// The quotient decides only near the threshold: a density above eps * ymax * (1 + 2^-40) has a quotient
// above eps even once rounded (the three roundings involved move it by less than 2^-51 relatively), and one
// below eps * ymax * (1 - 2^-40) a quotient below; the few in between are divided as written. (For an eps
// or eps * ymax outside the normal range, every density is divided.)
VEXIL_VECTOR_CLONES
std::size_t density_keep(const double* __restrict y, std::size_t m, double ymax, double eps, double* __restrict keep) {
  const double t = ymax * eps;
  std::size_t kept = 0;
  if (!(eps >= DBL_MIN && t >= 0x1p-900 && t <= 0x1p900)) {
    for (std::size_t i = 0; i < m; ++i) {
      keep[i] = (y[i] > 0.0) & (std::fabs(y[i] / ymax) > eps) ? 1.0 : 0.0;
      kept += keep[i] != 0.0;
    }
    return kept;
  }
  const double hi = t * (1.0 + 0x1p-40), lo = t * (1.0 - 0x1p-40);
  std::size_t near = 0;
  for (std::size_t i = 0; i < m; ++i) {
    keep[i] = y[i] > hi ? 1.0 : 0.0;
    near += (y[i] >= lo) & !(y[i] > hi);
  }
  if (near != 0) {
    for (std::size_t i = 0; i < m; ++i)
      if ((y[i] >= lo) & !(y[i] > hi)) keep[i] = (y[i] > 0.0) & (std::fabs(y[i] / ymax) > eps) ? 1.0 : 0.0;
  }
  for (std::size_t i = 0; i < m; ++i) kept += keep[i] != 0.0;
  return kept;
}

// The density filter of the cleaning: the points with y > 0.0 and |y / ymax| > eps, in order, into ox, oy
// (which may be x, y themselves: each kept point is written at or before the place it is read from).
// Returns how many. In blocks: the tests first, then a block whose points are all kept is moved whole (or
// left where it is), and a mixed one copied point by point without a branch.
std::size_t filter_points(const double* x, const double* y, std::size_t n, double ymax, double eps, double* ox,
                          double* oy) {
  std::size_t k = 0;
  constexpr std::size_t kBlock = 256;
  double keep[kBlock];
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t m = std::min(kBlock, n - b);
    const std::size_t kept = density_keep(y + b, m, ymax, eps, keep);
    if (kept == m) {
      if (ox + k != x + b) {
        std::memmove(ox + k, x + b, m * sizeof(double));
        std::memmove(oy + k, y + b, m * sizeof(double));
      }
      k += m;
      continue;
    }
    for (std::size_t i = 0; i < m; ++i) {
      const double xv = x[b + i], yv = y[b + i];
      ox[k] = xv;
      oy[k] = yv;
      k += keep[i] != 0.0;
    }
  }
  return k;
}

Status filter_density(const double* x, const double* y, std::size_t n, double ymax, double eps, Marginal& out) {
  out.x.resize(n);
  out.y.resize(n);
  const std::size_t k = filter_points(x, y, n, ymax, eps, out.x.data(), out.y.data());
  out.x.resize(k);
  out.y.resize(k);
  return k < 3 ? Status::too_small : Status::ok;
}

// The largest density, NaN left out (-inf when all are NaN). Several running maxima, for speed; the value
// does not depend on the order of comparison (nor does the filter depend on the sign of a zero maximum: it
// then keeps nothing).
double max_density_scalar(const double* y, std::size_t i, std::size_t n, double m0) {
  double m[4] = {m0, -kInf, -kInf, -kInf};
  for (; i + 4 <= n; i += 4)
    for (int j = 0; j < 4; ++j) m[j] = y[i + j] > m[j] ? y[i + j] : m[j];  // NaN compares false
  for (; i < n; ++i) m[0] = y[i] > m[0] ? y[i] : m[0];
  return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}
#ifdef VEXIL_GATHER_KERNELS
// Eight lanes of four vectors: maxpd(y, m) is y > m ? y : m, lane by lane (m when either is NaN).
__attribute__((target("avx512f"))) double max_density_avx512(const double* y, std::size_t n) {
  __m512d m[4];
  for (auto& v : m) v = _mm512_set1_pd(-kInf);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int j = 0; j < 4; ++j) m[j] = _mm512_max_pd(_mm512_loadu_pd(y + i + 8 * j), m[j]);
  const __m512d v = _mm512_max_pd(_mm512_max_pd(m[0], m[1]), _mm512_max_pd(m[2], m[3]));
  double lanes[8];
  _mm512_storeu_pd(lanes, v);
  double r = -kInf;
  for (double l : lanes) r = l > r ? l : r;
  return max_density_scalar(y, i, n, r);
}
#endif
double max_density(const double* y, std::size_t n) {
#ifdef VEXIL_GATHER_KERNELS
  if (gather::isa() == gather::Isa::avx512) return max_density_avx512(y, n);
#endif
  return max_density_scalar(y, 0, n, -kInf);
}
}  // namespace

bool clean_sorted_marginal(const double* x, const double* y, std::size_t n, double eps, Marginal& out, Status& status) {
  if (n == 0 || !strictly_increasing(x, n)) return false;
  // Dropping NaN densities keeps x sorted, so the cleaning is the density filter, with the largest of the
  // other densities.
  const double ymax = max_density(y, n);
  const bool all_nan = ymax == -kInf && std::all_of(y, y + n, [](double v) { return std::isnan(v); });
  status = all_nan ? Status::no_finite_points : filter_density(x, y, n, ymax, eps, out);
  return true;
}

bool clean_sorted_in_place(double* x, double* y, std::size_t n, double eps, std::size_t& kept, Status& status) {
  if (n == 0 || !strictly_increasing(x, n)) return false;
  const double ymax = max_density(y, n);
  if (ymax == -kInf && std::all_of(y, y + n, [](double v) { return std::isnan(v); })) {
    status = Status::no_finite_points;
    kept = 0;
    return true;
  }
  kept = filter_points(x, y, n, ymax, eps, x, y);
  status = kept < 3 ? Status::too_small : Status::ok;
  return true;
}

Status sort_and_filter(const double* x, const double* y, std::size_t n, const std::int64_t* order, double eps,
                       Marginal& out) {
  if (n == 0) return Status::no_finite_points;
  std::vector<double> xs(n), ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t j = order[i];
    if (j < 0 || static_cast<std::size_t>(j) >= n) throw std::invalid_argument("sort permutation index out of range");
    xs[i] = x[j];
    ys[i] = y[j];
  }
  return filter_density(xs.data(), ys.data(), n, np_max(ys.data(), n), eps, out);
}

bool smoothing_size(std::size_t k, double extrapolate, long long factor, std::size_t& n) {
  const std::size_t nx = (extrapolate == 0.0) ? k : k + 2;
  long long fk = 0;
  if (__builtin_mul_overflow(factor, static_cast<long long>(k), &fk)) return false;
  n = (static_cast<long long>(nx) > fk) ? nx : static_cast<std::size_t>(fk);
  return true;
}

void tmap_coordinate(const double* x, std::size_t k, double extrapolate, std::vector<double>& xk,
                     std::vector<double>& t) {
  xk.clear();
  t.clear();
  if (k == 0) return;
  const double r = np_ptp(x, k);
  const double xmin = np_min(x, k) - extrapolate * r;
  const double xmax = np_max(x, k) + extrapolate * r;
  if (extrapolate != 0.0) {
    xk.reserve(k + 2);
    xk.push_back(xmin);
    xk.insert(xk.end(), x, x + k);
    xk.push_back(xmax);
  } else {
    xk.assign(x, x + k);
  }
  const std::size_t nx = xk.size();

  // raw = np.concatenate(([0.0], np.cumsum(np.sqrt(nx * dx / dx.mean())))) with dx = np.diff(xk)
  std::vector<double> root = np_diff(xk.data(), nx);
  const double mean_dx = np_mean(root.data(), root.size());
  const double nxd = static_cast<double>(nx);
  for (double& v : root) v = std::sqrt(nxd * v / mean_dx);
  std::vector<double> raw(nx);
  raw[0] = 0.0;
  np_cumsum(root.data(), root.size(), raw.data() + 1);

  // t = xmin + (xmax - xmin) * (raw - raw.min()) / (raw.max() - raw.min())
  const double rmin = np_min(raw.data(), nx);
  const double rmax = np_max(raw.data(), nx);
  const double span = xmax - xmin;
  const double rspan = rmax - rmin;
  t.resize(nx);
  for (std::size_t i = 0; i < nx; ++i) t[i] = xmin + span * (raw[i] - rmin) / rspan;
}

Status smooth_tmap(Backend backend, VectorLog log, VectorExp exp, const double* x, const double* y, std::size_t k,
                   bool log_mode, double extrapolate, std::size_t n, PooledVector& xs, PooledVector& ly) {
  std::vector<double> xk, t;
  tmap_coordinate(x, k, extrapolate, xk, t);
  const std::size_t nx = xk.size();
  Interpolant t2x, logd;
  if (Status s = make_pchip(backend, t.data(), nx, xk.data(), nx, t2x); s != Status::ok) return s;
  std::vector<double> ti(k), logy(k);
  if (backend == Backend::scipy) {
    // x2t at the table's own abscissae, which are its knots: at a knot that is not the last, the interval's
    // cubic at s = 0 sums to 0.0 + t (its value) plus terms of 0.0, when its coefficients are finite,
    // which the build's bound on the spacings and differences guarantees; the last knot is evaluated.
    MonotoneCubic x2t;
    if (Status s = x2t.build_view(xk.data(), nx, t.data(), nx); s != Status::ok) return s;
    const std::size_t off = extrapolate != 0.0 ? 1 : 0;  // x[j] is xk[j + off]
    if (x2t.coefficients_finite()) {
      for (std::size_t j = 0; j < k; ++j) ti[j] = 0.0 + t[j + off];
      if (off == 0) ti[k - 1] = x2t(x[k - 1]);
    } else {
      x2t.eval(x, k, ti.data());
    }
  } else {
    Interpolant x2t;
    if (Status s = make_pchip(backend, xk.data(), nx, t.data(), nx, x2t); s != Status::ok) return s;
    x2t.eval(x, k, ti.data());
  }
  log(y, logy.data(), k);
  if (Status s = make_pchip(backend, ti.data(), k, logy.data(), k, logd); s != Status::ok) return s;
  // The grid over t goes into xs; the log-densities are read from it, and then the map overwrites it with
  // the grid's abscissae (evaluation in place: every point is read before its result is written).
  xs.resize(n);
  ly.resize(n);
  const double t0 = np_min(t.data(), nx), t1 = np_max(t.data(), nx);
  np_linspace(t0, t1, n, xs.data());
  const EvenGrid grid{t0, n > 1 ? (t1 - t0) / static_cast<double>(n - 1) : 0.0};
  logd.eval(xs.data(), n, ly.data(), &grid);
  {
    PooledVector mapped(n);  // (an evaluation in place would read each run from a copy)
    t2x.eval(xs.data(), n, mapped.data(), &grid);
    xs.swap(mapped);
  }
  if (!log_mode) exp(ly.data(), ly.data(), n);
  return Status::ok;
}

}  // namespace vexil::core
