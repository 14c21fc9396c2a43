#include "core/hermite_cubic.hpp"

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/interval_search.hpp"
#include "core/simd.hpp"

namespace vexil::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

namespace {

// Below this many points, or with more knots than 32-bit indices reach, points are evaluated one by one.
constexpr std::size_t kGatherMin = 16;

bool gather_ok(std::size_t knots, std::size_t points) {
  return points >= kGatherMin && knots < (std::size_t{1} << 32);
}

// The interval of every point, kOutside for points outside the knots or NaN. (The points are read before
// anything is written, so out may be v.)
constexpr std::uint32_t kOutside = 0xffffffffu;
void intervals(const double* x, std::size_t n, const double* v, std::size_t m, double* out, std::uint32_t* idx) {
  for (std::size_t j = 0; j < m; ++j) idx[j] = kOutside;
  locate(x, n, v, m, out, [&](std::size_t j, std::size_t i) { idx[j] = static_cast<std::uint32_t>(i); });
}
// The same for points that are an even grid, v[j] = j * step + start (np.linspace, whose last point is set
// to its end): ascending, so the interval of v[j] is the largest k <= n - 2 with x[k] <= v[j]. Each knot's
// first grid point is computed (an estimate from the step, then corrected against the grid's own doubles)
// and marked, and a running maximum spreads the marks: no search and no walk, whose branches would follow
// the irregular count of points per interval. Returns false (nothing written) for a grid that is not
// ascending.
VEXIL_VECTOR_CLONES
bool grid_intervals(const double* x, std::size_t n, const EvenGrid& g, const double* v, std::size_t m,
                    std::uint32_t* idx) {
  double unsorted = 0.0;  // a flag in a double, so that the scan vectorises
  for (std::size_t j = 0; j + 1 < m; ++j) unsorted = v[j] <= v[j + 1] ? unsorted : 1.0;
  if (unsorted != 0.0 || !(g.step > 0.0) || !(g.step <= DBL_MAX)) return false;
  for (std::size_t j = 0; j < m; ++j) idx[j] = 0;
  const double inv = 1.0 / g.step;  // an estimate only: corrected below
  const double top = static_cast<double>(m);
  for (std::size_t k = 1; k + 1 < n; ++k) {
    // The first grid point above x[k] is usually the one after e's integer part; rounding may put it one
    // away, which the corrections find (with branches that are then rarely taken).
    const double e = (x[k] - g.start) * inv + 1.0;
    std::size_t j = e > 0.0 ? (e < top ? static_cast<std::size_t>(e) : m) : 0;
    while (j > 0 && v[j - 1] >= x[k]) --j;
    while (j < m && v[j] < x[k]) ++j;
    if (j < m) idx[j] = static_cast<std::uint32_t>(k);
  }
  std::uint32_t run = 0;
  for (std::size_t j = 0; j < m; ++j) {
    run = idx[j] > run ? idx[j] : run;
    idx[j] = run;
  }
  const double lo = x[0], hi = x[n - 1];
  for (std::size_t j = 0; j < m; ++j) idx[j] = (lo <= v[j] && v[j] <= hi) ? idx[j] : kOutside;
  return true;
}

// The intervals of the points (kOutside outside), for an even grid when one is given.
std::unique_ptr<std::uint32_t[]> find_intervals(const double* x, std::size_t n, const double* v, std::size_t m,
                                                double* out, const EvenGrid* grid) {
  std::unique_ptr<std::uint32_t[]> idx(new std::uint32_t[m]);
  if (!grid || !grid_intervals(x, n, *grid, v, m, idx.get())) intervals(x, n, v, m, out, idx.get());
  return idx;
}

// The interval the loops below use for a point outside (its value is then replaced by NaN).
inline std::uint32_t inside(std::uint32_t i) { return i == kOutside ? 0u : i; }

// NaN for the points outside, after a pass that evaluated every point in some interval.
void outside_nan(const std::uint32_t* idx, std::size_t m, double* out) {
  for (std::size_t j = 0; j < m; ++j) out[j] = idx[j] == kOutside ? kNaN : out[j];
}

// The loops below evaluate one point per lane, each interval's data loaded by index (gathered). They work
// on blocks of points copied to the stack first, so that the compiler may assume that what they write
// overlaps nothing they read (the caller's points may be its output).
constexpr std::size_t kBlock = 256;

template <class Kernel>
void by_blocks(const std::uint32_t* idx, const double* v, std::size_t m, double* out, Kernel&& kernel) {
  double block[kBlock];
  for (std::size_t j0 = 0; j0 < m; j0 += kBlock) {
    const std::size_t len = std::min(kBlock, m - j0);
    std::copy(v + j0, v + j0 + len, block);
    kernel(idx + j0, block, len, out + j0);
  }
}

// Hermite data: the interval's polynomial formed at each point (four divisions a point).
VEXIL_VECTOR_CLONES
void hermite_gather(const double* __restrict x, const double* __restrict y, const double* __restrict d,
                    const std::uint32_t* __restrict idx, const double* __restrict v, std::size_t m,
                    double* __restrict out) {
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint32_t i = inside(idx[j]);
    const double x0 = x[i], h = x[i + 1] - x0;
    const double slope = (y[i + 1] - y[i]) / h;
    const double d0 = d[i], d1 = d[i + 1];
    const double t = (d0 + d1 - 2.0 * slope) / h;
    const double c0 = t / h;
    const double c1 = (slope - d0) / h - t;
    const double s = v[j] - x0;
    double res = 0.0;
    double z = 1.0;
    res = res + y[i] * z;
    z *= s;
    res = res + d0 * z;
    z *= s;
    res = res + c1 * z;
    z *= s;
    res = res + c0 * z;
    out[j] = res;
  }
}

// The two coefficients that take divisions (of s^3 and s^2), for every interval, in vector registers.
VEXIL_VECTOR_CLONES
void hermite_leading(const double* __restrict x, const double* __restrict y, const double* __restrict d,
                     std::size_t intervals, double* __restrict c0, double* __restrict c1) {
  for (std::size_t i = 0; i < intervals; ++i) {
    const double h = x[i + 1] - x[i];
    const double slope = (y[i + 1] - y[i]) / h;
    const double t = (d[i] + d[i + 1] - 2.0 * slope) / h;
    c0[i] = t / h;
    c1[i] = (slope - d[i]) / h - t;
  }
}

VEXIL_VECTOR_CLONES
void leading_gather(const double* __restrict x, const double* __restrict y, const double* __restrict d,
                    const double* __restrict c0, const double* __restrict c1, const std::uint32_t* __restrict idx,
                    const double* __restrict v, std::size_t m, double* __restrict out) {
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint32_t i = inside(idx[j]);
    const double s = v[j] - x[i];
    double res = 0.0;
    double z = 1.0;
    res = res + y[i] * z;
    z *= s;
    res = res + d[i] * z;
    z *= s;
    res = res + c1[i] * z;
    z *= s;
    res = res + c0[i] * z;
    out[j] = res;
  }
}

// scipy's coefficient table c[4i + j].
VEXIL_VECTOR_CLONES
void table_gather(const double* __restrict x, const double* __restrict c, const std::uint32_t* __restrict idx,
                  const double* __restrict v, std::size_t m, double* __restrict out) {
  for (std::size_t j = 0; j < m; ++j) {
    const std::uint32_t i = inside(idx[j]);
    const std::size_t at = 4 * static_cast<std::size_t>(i);
    const double s = v[j] - x[i];
    double res = 0.0;
    double z = 1.0;
    res = res + c[at + 3] * z;
    z *= s;
    res = res + c[at + 2] * z;
    z *= s;
    res = res + c[at + 1] * z;
    z *= s;
    res = res + c[at] * z;
    out[j] = res;
  }
}

}  // namespace

double HermiteTable::operator()(double v) const {
  if (!(x[0] <= v && v <= x[n - 1])) return kNaN;
  const std::size_t i = interval_of(x, n, v);
  double c[4];
  coefficients(i, c);
  return cubic_at(c, v - x[i]);
}

void HermiteTable::eval(const double* v, std::size_t m, double* out, const EvenGrid* grid) const {
  if (!gather_ok(n, m)) {
    std::size_t have = n;  // the interval whose coefficients c holds
    double c[4] = {0.0, 0.0, 0.0, 0.0};
    locate(x, n, v, m, out, [&](std::size_t j, std::size_t i) {
      if (i != have) {
        coefficients(i, c);
        have = i;
      }
      out[j] = cubic_at(c, v[j] - x[i]);
    });
    return;
  }
  const auto idx = find_intervals(x, n, v, m, out, grid);
  if (2 * m >= n) {
    // Many points: the leading coefficients of every interval once (no more divisions than points).
    std::unique_ptr<double[]> lead(new double[2 * (n - 1)]);
    hermite_leading(x, y, d, n - 1, lead.get(), lead.get() + (n - 1));
    const double* c0 = lead.get();
    const double* c1 = c0 + (n - 1);
    by_blocks(idx.get(), v, m, out, [&](const std::uint32_t* ib, const double* vb, std::size_t len, double* ob) {
      leading_gather(x, y, d, c0, c1, ib, vb, len, ob);
    });
  } else {
    by_blocks(idx.get(), v, m, out, [&](const std::uint32_t* ib, const double* vb, std::size_t len, double* ob) {
      hermite_gather(x, y, d, ib, vb, len, ob);
    });
  }
  outside_nan(idx.get(), m, out);
}

void eval_coefficient_table(const double* x, std::size_t n, const double* c, const double* v, std::size_t m,
                            double* out, const EvenGrid* grid) {
  if (!gather_ok(n, m)) {
    locate(x, n, v, m, out, [&](std::size_t j, std::size_t i) { out[j] = cubic_at(c + 4 * i, v[j] - x[i]); });
    return;
  }
  const auto idx = find_intervals(x, n, v, m, out, grid);
  by_blocks(idx.get(), v, m, out, [&](const std::uint32_t* ib, const double* vb, std::size_t len, double* ob) {
    table_gather(x, c, ib, vb, len, ob);
  });
  outside_nan(idx.get(), m, out);
}

}  // namespace vexil::core
