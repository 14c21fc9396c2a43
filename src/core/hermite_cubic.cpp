#include "core/hermite_cubic.hpp"

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/array_pool.hpp"
#include "core/gather.hpp"
#include "core/interval_search.hpp"
#include "core/simd.hpp"


namespace vexil::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

namespace {

using namespace gather;

// Below this many points, or with more knots than 32-bit indices reach, points are evaluated one by one.
constexpr std::size_t kGatherMin = 16;

bool gather_ok(std::size_t knots, std::size_t points) {
  return points >= kGatherMin && knots < (std::size_t{1} << 30);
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
  int unsorted = 0;  // folded into an integer, so that the scan vectorises
  for (std::size_t j = 0; j + 1 < m; ++j) unsorted |= !(v[j] <= v[j + 1]);
  if (unsorted != 0 || !(g.step > 0.0) || !(g.step <= DBL_MAX)) return false;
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

// For an ascending even grid: s[k] = the first grid point at or above knot k (m when none), k < n.
void grid_starts(const double* x, std::size_t n, const EvenGrid& g, const double* v, std::size_t m, std::size_t* s) {
  const double inv = 1.0 / g.step;  // an estimate only, as in grid_intervals
  const double top = static_cast<double>(m);
  for (std::size_t k = 0; k < n; ++k) {
    const double e = (x[k] - g.start) * inv + 1.0;
    std::size_t j = e > 0.0 ? (e < top ? static_cast<std::size_t>(e) : m) : 0;
    while (j > 0 && v[j - 1] >= x[k]) --j;
    while (j < m && v[j] < x[k]) ++j;
    s[k] = j;
  }
}

// A coefficient table on an ascending even grid with many points an interval: interval by interval, each
// interval's points a contiguous run evaluated with its coefficients held in registers (no gathers).
VEXIL_VECTOR_CLONES
void table_runs(const double* x, std::size_t n, const double* c, const std::size_t* s, const double* v,
                std::size_t m, double* out) {
  for (std::size_t j = 0; j < s[0]; ++j) out[j] = kNaN;  // below the first knot
  // Grid points at the last knot belong to the last interval; those above it are outside.
  std::size_t end = s[n - 1];
  while (end < m && v[end] <= x[n - 1]) ++end;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double c0 = c[4 * k], c1 = c[4 * k + 1], c2 = c[4 * k + 2], c3 = c[4 * k + 3], xk = x[k];
    const std::size_t stop = k + 2 < n ? s[k + 1] : end;
    // Each point is read before its own value is written, and by no later step: out may be v.
#pragma GCC ivdep
    for (std::size_t j = s[k]; j < stop; ++j) {
      const double t = v[j] - xk;
      double res = 0.0;
      double z = 1.0;
      res = res + c3 * z;
      z *= t;
      res = res + c2 * z;
      z *= t;
      res = res + c1 * z;
      z *= t;
      res = res + c0 * z;
      out[j] = res;
    }
  }
  for (std::size_t j = end; j < m; ++j) out[j] = kNaN;
}

// True when v[0] <= v[1] <= ... (no NaN).
VEXIL_VECTOR_CLONES
bool ascending(const double* v, std::size_t m) {
  int unsorted = 0;  // folded into an integer, so that the scan vectorises
  for (std::size_t j = 0; j + 1 < m; ++j) unsorted |= !(v[j] <= v[j + 1]);
  return unsorted == 0 && m > 0 && v[0] == v[0];
}

// For ascending points: s[k] = the first point at or above knot k (m when none), k < n, each found by a
// binary search of the points from the previous knot's.
void point_starts(const double* x, std::size_t n, const double* v, std::size_t m, std::size_t* s) {
  std::size_t lo = 0;
  for (std::size_t k = 0; k < n; ++k) {
    lo = static_cast<std::size_t>(std::lower_bound(v + lo, v + m, x[k]) - v);
    s[k] = lo;
  }
}

// As table_runs, with each interval's coefficients formed from the Hermite data first.
VEXIL_VECTOR_CLONES
void hermite_runs(const double* x, const double* y, const double* d, std::size_t n, bool reciprocal,
                  const std::size_t* s, const double* v, std::size_t m, double* out) {
  for (std::size_t j = 0; j < s[0]; ++j) out[j] = kNaN;
  std::size_t end = s[n - 1];
  while (end < m && v[end] <= x[n - 1]) ++end;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const std::size_t stop = k + 2 < n ? s[k + 1] : end;
    if (s[k] == stop) continue;
    double c[4];
    const double h = x[k + 1] - x[k];
    if (reciprocal) {
      hermite_interval_rh(1.0 / h, y[k + 1] - y[k], d[k], d[k + 1], y[k], c);
    } else {
      hermite_interval(h, (y[k + 1] - y[k]) / h, d[k], d[k + 1], y[k], c);
    }
    const double c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3], xk = x[k];
#pragma GCC ivdep
    for (std::size_t j = s[k]; j < stop; ++j) {
      const double t = v[j] - xk;
      double res = 0.0;
      double z = 1.0;
      res = res + c3 * z;
      z *= t;
      res = res + c2 * z;
      z *= t;
      res = res + c1 * z;
      z *= t;
      res = res + c0 * z;
      out[j] = res;
    }
  }
  for (std::size_t j = end; j < m; ++j) out[j] = kNaN;
}

// Where each knot's run of points starts, for ascending points (an even grid's or any); false otherwise.
bool run_starts(const double* x, std::size_t n, const double* v, std::size_t m, const EvenGrid* grid, std::size_t* s) {
  if (!ascending(v, m)) return false;
  if (grid && grid->step > 0.0 && grid->step <= DBL_MAX) {
    grid_starts(x, n, *grid, v, m, s);
  } else {
    point_starts(x, n, v, m, s);
  }
  return true;
}


// The intervals of the points (kOutside outside), for an even grid when one is given.
void find_intervals(const double* x, std::size_t n, const double* v, std::size_t m, double* out, const EvenGrid* grid,
                    std::uint32_t* idx) {
  if (!grid || !grid_intervals(x, n, *grid, v, m, idx)) intervals(x, n, v, m, out, idx);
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

// Hermite data: the interval's polynomial formed at each point (four divisions a point, or one).
template <bool Reciprocal>
inline double hermite_at(const double* __restrict x, const double* __restrict y, const double* __restrict d,
                         std::uint32_t i, double v) {
  const double x0 = x[i], h = x[i + 1] - x0;
  const double d0 = d[i], d1 = d[i + 1];
  double c0, c1;
  if (Reciprocal) {
    const double rh = 1.0 / h;
    const double slope = (y[i + 1] - y[i]) * rh;
    const double t = (d0 + d1 - 2.0 * slope) * rh;
    c0 = t * rh;
    c1 = (slope - d0) * rh - t;
  } else {
    const double slope = (y[i + 1] - y[i]) / h;
    const double t = (d0 + d1 - 2.0 * slope) / h;
    c0 = t / h;
    c1 = (slope - d0) / h - t;
  }
  const double s = v - x0;
  double res = 0.0;
  double z = 1.0;
  res = res + y[i] * z;
  z *= s;
  res = res + d0 * z;
  z *= s;
  res = res + c1 * z;
  z *= s;
  res = res + c0 * z;
  return res;
}

VEXIL_VECTOR_CLONES
void hermite_gather(const double* __restrict x, const double* __restrict y, const double* __restrict d,
                    const std::uint32_t* __restrict idx, const double* __restrict v, std::size_t m,
                    double* __restrict out) {
  for (std::size_t j = 0; j < m; ++j) out[j] = hermite_at<false>(x, y, d, inside(idx[j]), v[j]);
}
VEXIL_VECTOR_CLONES
void hermite_gather_rh(const double* __restrict x, const double* __restrict y, const double* __restrict d,
                       const std::uint32_t* __restrict idx, const double* __restrict v, std::size_t m,
                       double* __restrict out) {
  for (std::size_t j = 0; j < m; ++j) out[j] = hermite_at<true>(x, y, d, inside(idx[j]), v[j]);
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
void hermite_leading_rh(const double* __restrict x, const double* __restrict y, const double* __restrict d,
                        std::size_t intervals, double* __restrict c0, double* __restrict c1) {
  for (std::size_t i = 0; i < intervals; ++i) {
    const double rh = 1.0 / (x[i + 1] - x[i]);
    const double slope = (y[i + 1] - y[i]) * rh;
    const double t = (d[i] + d[i + 1] - 2.0 * slope) * rh;
    c0[i] = t * rh;
    c1[i] = (slope - d[i]) * rh - t;
  }
}

// Scalar loops, for the last points of a vector loop and for processors without AVX2.
void leading_scalar(const double* x, const double* y, const double* d, const double* c0, const double* c1,
                    const std::uint32_t* idx, const double* v, std::size_t j, std::size_t m, double* out) {
  for (; j < m; ++j) {
    const std::uint32_t i = inside(idx[j]);
    const double c[4] = {c0[i], c1[i], d[i], y[i]};
    out[j] = cubic_at(c, v[j] - x[i]);
  }
}
void table_scalar(const double* x, const double* c, const std::uint32_t* idx, const double* v, std::size_t j,
                  std::size_t m, double* out) {
  for (; j < m; ++j) {
    const std::uint32_t i = inside(idx[j]);
    out[j] = cubic_at(c + 4 * static_cast<std::size_t>(i), v[j] - x[i]);
  }
}

#ifdef VEXIL_GATHER_KERNELS
__attribute__((target("avx512f"))) void leading_avx512(const double* x, const double* y, const double* d,
                                                       const double* c0, const double* c1, const std::uint32_t* idx,
                                                       const double* v, std::size_t m, double* out) {
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    const __m256i i = indices8(idx + j);
    const __m512d s = _mm512_sub_pd(_mm512_loadu_pd(v + j), gather8(i, x));
    _mm512_storeu_pd(out + j, cubic8(gather8(i, c0), gather8(i, c1),
                                     gather8(i, d), gather8(i, y), s));
  }
  leading_scalar(x, y, d, c0, c1, idx, v, j, m, out);
}
__attribute__((target("avx2"))) void leading_avx2(const double* x, const double* y, const double* d, const double* c0,
                                                  const double* c1, const std::uint32_t* idx, const double* v,
                                                  std::size_t m, double* out) {
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    const __m128i i = indices4(idx + j);
    const __m256d s = _mm256_sub_pd(_mm256_loadu_pd(v + j), gather4(i, x));
    _mm256_storeu_pd(out + j, cubic4(gather4(i, c0), gather4(i, c1),
                                     gather4(i, d), gather4(i, y), s));
  }
  leading_scalar(x, y, d, c0, c1, idx, v, j, m, out);
}
__attribute__((target("avx512f"))) void table_avx512(const double* x, const double* c, const std::uint32_t* idx,
                                                     const double* v, std::size_t m, double* out) {
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    const __m256i i = indices8(idx + j);
    const __m256i i4 = _mm256_slli_epi32(i, 2);  // 4 i: the interval's row of the table
    const __m512d s = _mm512_sub_pd(_mm512_loadu_pd(v + j), gather8(i, x));
    _mm512_storeu_pd(out + j, cubic8(gather8(i4, c), gather8(i4, c + 1),
                                     gather8(i4, c + 2), gather8(i4, c + 3), s));
  }
  table_scalar(x, c, idx, v, j, m, out);
}
__attribute__((target("avx2"))) void table_avx2(const double* x, const double* c, const std::uint32_t* idx,
                                                const double* v, std::size_t m, double* out) {
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    const __m128i i = indices4(idx + j);
    const __m128i i4 = _mm_slli_epi32(i, 2);
    const __m256d s = _mm256_sub_pd(_mm256_loadu_pd(v + j), gather4(i, x));
    _mm256_storeu_pd(out + j, cubic4(gather4(i4, c), gather4(i4, c + 1),
                                     gather4(i4, c + 2), gather4(i4, c + 3), s));
  }
  table_scalar(x, c, idx, v, j, m, out);
}
#endif

void leading_gather(const double* x, const double* y, const double* d, const double* c0, const double* c1,
                    const std::uint32_t* idx, const double* v, std::size_t m, double* out) {
#ifdef VEXIL_GATHER_KERNELS
  if (isa() == Isa::avx512) return leading_avx512(x, y, d, c0, c1, idx, v, m, out);
  if (isa() == Isa::avx2) return leading_avx2(x, y, d, c0, c1, idx, v, m, out);
#endif
  leading_scalar(x, y, d, c0, c1, idx, v, 0, m, out);
}

// scipy's coefficient table c[4i + j] (fewer than 2^30 intervals: the scaled indices stay in 32 bits).
void table_gather(const double* x, const double* c, const std::uint32_t* idx, const double* v, std::size_t m,
                  double* out) {
#ifdef VEXIL_GATHER_KERNELS
  if (isa() == Isa::avx512) return table_avx512(x, c, idx, v, m, out);
  if (isa() == Isa::avx2) return table_avx2(x, c, idx, v, m, out);
#endif
  table_scalar(x, c, idx, v, 0, m, out);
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
  if (m >= 4 * (n - 1)) {
    // Many points an interval: in ascending order, interval by interval with its polynomial formed once.
    Scratch<std::size_t> starts(n);
    if (run_starts(x, n, v, m, grid, starts.get())) {
      hermite_runs(x, y, d, n, reciprocal, starts.get(), v, m, out);
      return;
    }
  }
  Scratch<std::uint32_t> idx(m);
  find_intervals(x, n, v, m, out, grid, idx.get());
  if (2 * m >= n) {
    // Many points: the leading coefficients of every interval once (no more divisions than points).
    Scratch<> lead(2 * (n - 1));
    (reciprocal ? hermite_leading_rh : hermite_leading)(x, y, d, n - 1, lead.get(), lead.get() + (n - 1));
    const double* c0 = lead.get();
    const double* c1 = c0 + (n - 1);
    leading_gather(x, y, d, c0, c1, idx.get(), v, m, out);
  } else {
    by_blocks(idx.get(), v, m, out, [&](const std::uint32_t* ib, const double* vb, std::size_t len, double* ob) {
      (reciprocal ? hermite_gather_rh : hermite_gather)(x, y, d, ib, vb, len, ob);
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
  if (m >= 4 * (n - 1)) {
    Scratch<std::size_t> starts(n);
    if (run_starts(x, n, v, m, grid, starts.get())) {
      table_runs(x, n, c, starts.get(), v, m, out);
      return;
    }
  }
  Scratch<std::uint32_t> idx(m);
  find_intervals(x, n, v, m, out, grid, idx.get());
  table_gather(x, c, idx.get(), v, m, out);
  outside_nan(idx.get(), m, out);
}

}  // namespace vexil::core
