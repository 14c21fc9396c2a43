#include "core/hermite_cubic.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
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

bool gather_ok(std::size_t knots, std::size_t points) { return points >= kGatherMin && knots < (std::size_t{1} << 30); }

// The interval of every point, kOutside for points outside the knots or NaN. (The points are read before
// anything is written, so out may be v.)
constexpr std::uint32_t kOutside = 0xffffffffu;
// True when v[0] <= v[1] <= ... (no NaN); below.
VEXIL_VECTOR_CLONES
bool ascending(const double* v, std::size_t m);

void intervals(const double* x, std::size_t n, const double* v, std::size_t m, double* out, std::uint32_t* idx) {
  // Eight points or more are searched sixteen at a time (a few loads a point, where a walk's branches
  // would follow the irregular count of knots between points, and points in no order would send it to
  // an index of the knots built on the spot).
  // Ascending points at least as many as the knots walk instead, eight points counted at a time.
  if (m >= 8 && m >= n && ascending(v, m) && ascending_intervals(x, n, v, m, idx)) return;
  if (m >= 8 && search_intervals(x, n, v, m, idx)) return;
  for (std::size_t j = 0; j < m; ++j) idx[j] = kOutside;
  locate(x, n, v, m, out, [&](std::size_t j, std::size_t i) { idx[j] = static_cast<std::uint32_t>(i); });
}
// The same for points that are an even grid, v[j] = j * step + start (np.linspace, whose last point is set
// to its end): ascending, so the interval of v[j] is the largest k <= n - 2 with x[k] <= v[j]. Each knot's
// first grid point is computed and marked, and a running maximum spreads the marks: no search and no walk,
// whose branches would follow the irregular count of points per interval. Returns false (nothing written)
// for a grid that is not ascending.
//
// The first grid point at or above x[k] is estimated from the step and corrected against the grid's own
// doubles. When the grid's doubles are exactly j * step + start (checked first), they are recomputed
// instead of read, and the estimate, one correcting step and the check that it sufficed are vector
// arithmetic; otherwise (or where a knot needs more than one step, as on a grid whose points round onto
// each other) the knots are corrected one by one, as far as needed.

// s[k] for k0 <= k <= n - 2 on such a grid (stop: its last point, m < 2^31): the first grid point at or
// above x[k], m when none. False when some knot was not found with one correcting step.
bool formula_starts_scalar(const double* x, std::size_t k0, std::size_t n, const EvenGrid& g, double stop,
                           std::size_t m, std::int32_t* s) {
  const double inv = 1.0 / g.step;  // an estimate only: corrected below
  const double top = static_cast<double>(m);
  const auto m32 = static_cast<std::int32_t>(m);
  // The grid's double at j (clamped into the grid; the last point is stop).
  auto value = [&](std::int32_t j) {
    const std::int32_t c = j < 0 ? 0 : (j > m32 - 1 ? m32 - 1 : j);
    return c == m32 - 1 ? stop : static_cast<double>(c) * g.step + g.start;
  };
  bool bad = false;
  for (std::size_t k = k0; k + 1 < n; ++k) {
    const double xk = x[k];
    const double e = (xk - g.start) * inv + 1.0;
    std::int32_t j = e > 0.0 ? (e < top ? static_cast<std::int32_t>(e) : m32) : 0;
    if (j > 0 && value(j - 1) >= xk) {
      --j;
    } else if (j < m32 && value(j) < xk) {
      ++j;
    }
    bad = bad || (j > 0 && value(j - 1) >= xk) || (j < m32 && value(j) < xk);
    s[k] = j;
  }
  return !bad;
}

#ifdef VEXIL_GATHER_KERNELS
// The grid's doubles at indices j (held as doubles; any value outside [0, last] is not used): the last
// point is stop.
__attribute__((target("avx512f"))) inline __m512d grid_value8(__m512d j, __m512d last, __m512d step, __m512d start,
                                                              __m512d stop) {
  const __m512d f = _mm512_add_pd(_mm512_mul_pd(j, step), start);
  return _mm512_mask_mov_pd(f, _mm512_cmp_pd_mask(j, last, _CMP_EQ_OQ), stop);
}
__attribute__((target("avx2"))) inline __m256d grid_value4(__m256d j, __m256d last, __m256d step, __m256d start,
                                                           __m256d stop) {
  const __m256d c = _mm256_min_pd(_mm256_max_pd(j, _mm256_setzero_pd()), last);
  const __m256d f = _mm256_add_pd(_mm256_mul_pd(c, step), start);
  return _mm256_blendv_pd(f, stop, _mm256_cmp_pd(c, last, _CMP_EQ_OQ));
}

// The same, eight (four) knots a step, the grid indices held as doubles (exact below 2^31). With j0 the
// estimate: no correction means the two values read already bracket the knot; a step down (up) leaves
// one bound to check, the value two below (one above) j0.
__attribute__((target("avx512f"))) bool formula_starts_avx512(const double* x, std::size_t n, const EvenGrid& g,
                                                              double stop, std::size_t m, std::int32_t* s) {
  const __m512d inv = _mm512_set1_pd(1.0 / g.step), start = _mm512_set1_pd(g.start), step = _mm512_set1_pd(g.step);
  const __m512d one = _mm512_set1_pd(1.0), two = _mm512_set1_pd(2.0), zero = _mm512_setzero_pd();
  const __m512d top = _mm512_set1_pd(static_cast<double>(m));
  const __m512d last = _mm512_set1_pd(static_cast<double>(m - 1)), vstop = _mm512_set1_pd(stop);
  __mmask8 bad = 0;
  std::size_t k = 1;
  for (; k + 8 < n; k += 8) {
    const __m512d xk = _mm512_loadu_pd(x + k);
    const __m512d e = _mm512_add_pd(_mm512_mul_pd(_mm512_sub_pd(xk, start), inv), one);
    const __mmask8 positive = _mm512_cmp_pd_mask(e, zero, _CMP_GT_OQ), below = _mm512_cmp_pd_mask(e, top, _CMP_LT_OQ);
    const __m512d ec = _mm512_maskz_mov_pd(positive, _mm512_mask_mov_pd(top, below, e));
    const __m512d j0 = _mm512_roundscale_pd(ec, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __mmask8 above_first = _mm512_cmp_pd_mask(j0, zero, _CMP_GT_OQ);
    const __mmask8 below_top = _mm512_cmp_pd_mask(j0, top, _CMP_LT_OQ);
    const __m512d va = grid_value8(_mm512_sub_pd(j0, one), last, step, start, vstop);
    const __m512d vb = grid_value8(j0, last, step, start, vstop);
    const __mmask8 down = above_first & _mm512_cmp_pd_mask(va, xk, _CMP_GE_OQ);
    const __mmask8 up = static_cast<__mmask8>(~down) & below_top & _mm512_cmp_pd_mask(vb, xk, _CMP_LT_OQ);
    const __m512d j = _mm512_mask_add_pd(_mm512_mask_sub_pd(j0, down, j0, one), up, j0, one);
    // The bound left to check: v[j0 - 2] < x after a step down (when j0 - 1 > 0), v[j0 + 1] >= x after a
    // step up (when j0 + 1 < m).
    const __m512d vc = grid_value8(_mm512_mask_sub_pd(_mm512_add_pd(j0, one), down, j0, two), last, step, start, vstop);
    bad |= (down & _mm512_cmp_pd_mask(j, zero, _CMP_GT_OQ) & _mm512_cmp_pd_mask(vc, xk, _CMP_GE_OQ)) |
           (up & _mm512_cmp_pd_mask(j, top, _CMP_LT_OQ) & _mm512_cmp_pd_mask(vc, xk, _CMP_LT_OQ));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(s + k), _mm512_cvttpd_epi32(j));
  }
  return formula_starts_scalar(x, k, n, g, stop, m, s) && bad == 0;
}
__attribute__((target("avx2"))) bool formula_starts_avx2(const double* x, std::size_t n, const EvenGrid& g, double stop,
                                                         std::size_t m, std::int32_t* s) {
  const __m256d inv = _mm256_set1_pd(1.0 / g.step), start = _mm256_set1_pd(g.start), step = _mm256_set1_pd(g.step);
  const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd(), top = _mm256_set1_pd(static_cast<double>(m));
  const __m256d last = _mm256_set1_pd(static_cast<double>(m - 1)), vstop = _mm256_set1_pd(stop);
#define value(j) grid_value4(j, last, step, start, vstop)
  __m256d bad = _mm256_setzero_pd();
  std::size_t k = 1;
  for (; k + 4 < n; k += 4) {
    const __m256d xk = _mm256_loadu_pd(x + k);
    const __m256d e = _mm256_add_pd(_mm256_mul_pd(_mm256_sub_pd(xk, start), inv), one);
    const __m256d ec =
        _mm256_and_pd(_mm256_cmp_pd(e, zero, _CMP_GT_OQ), _mm256_blendv_pd(top, e, _mm256_cmp_pd(e, top, _CMP_LT_OQ)));
    __m256d j = _mm256_round_pd(ec, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d down =
        _mm256_and_pd(_mm256_cmp_pd(j, zero, _CMP_GT_OQ), _mm256_cmp_pd(value(_mm256_sub_pd(j, one)), xk, _CMP_GE_OQ));
    const __m256d up = _mm256_andnot_pd(
        down, _mm256_and_pd(_mm256_cmp_pd(j, top, _CMP_LT_OQ), _mm256_cmp_pd(value(j), xk, _CMP_LT_OQ)));
    j = _mm256_sub_pd(j, _mm256_and_pd(down, one));
    j = _mm256_add_pd(j, _mm256_and_pd(up, one));
    bad = _mm256_or_pd(bad, _mm256_and_pd(_mm256_cmp_pd(j, zero, _CMP_GT_OQ),
                                          _mm256_cmp_pd(value(_mm256_sub_pd(j, one)), xk, _CMP_GE_OQ)));
    bad = _mm256_or_pd(bad, _mm256_and_pd(_mm256_cmp_pd(j, top, _CMP_LT_OQ), _mm256_cmp_pd(value(j), xk, _CMP_LT_OQ)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + k), _mm256_cvttpd_epi32(j));
  }
#undef value
  return formula_starts_scalar(x, k, n, g, stop, m, s) && _mm256_movemask_pd(bad) == 0;
}
#endif

bool formula_starts(const double* x, std::size_t n, const EvenGrid& g, double stop, std::size_t m, std::int32_t* s) {
#ifdef VEXIL_GATHER_KERNELS
  if (isa() == Isa::avx512) return formula_starts_avx512(x, n, g, stop, m, s);
  if (isa() == Isa::avx2) return formula_starts_avx2(x, n, g, stop, m, s);
#endif
  return formula_starts_scalar(x, 1, n, g, stop, m, s);
}

// a[j] = max(a[0..j]).
void running_max_scalar(std::uint32_t* a, std::size_t j, std::size_t m, std::uint32_t run) {
  for (; j < m; ++j) {
    run = a[j] > run ? a[j] : run;
    a[j] = run;
  }
}
#ifdef VEXIL_GATHER_KERNELS
// Sixteen at a time: the maximum of each lane's predecessors by four shifted maxima, then the carry.
__attribute__((target("avx512f"))) void running_max_avx512(std::uint32_t* a, std::size_t m) {
  const __m512i zero = _mm512_setzero_si512(), last = _mm512_set1_epi32(15);
  __m512i carry = zero;
  std::size_t j = 0;
  for (; j + 16 <= m; j += 16) {
    __m512i v = _mm512_loadu_si512(a + j);
    v = _mm512_max_epu32(v, _mm512_alignr_epi32(v, zero, 15));
    v = _mm512_max_epu32(v, _mm512_alignr_epi32(v, zero, 14));
    v = _mm512_max_epu32(v, _mm512_alignr_epi32(v, zero, 12));
    v = _mm512_max_epu32(v, _mm512_alignr_epi32(v, zero, 8));
    v = _mm512_max_epu32(v, carry);
    _mm512_storeu_si512(a + j, v);
    carry = _mm512_permutexvar_epi32(last, v);
  }
  running_max_scalar(a, j, m, j > 0 ? a[j - 1] : 0u);
}
#endif
void running_max(std::uint32_t* a, std::size_t m) {
#ifdef VEXIL_GATHER_KERNELS
  if (isa() == Isa::avx512) return running_max_avx512(a, m);
#endif
  running_max_scalar(a, 0, m, 0u);
}

// Outside the closed range of the knots (or NaN): kOutside.
VEXIL_VECTOR_CLONES
void mark_outside(const double* v, std::size_t m, double lo, double hi, std::uint32_t* idx) {
  for (std::size_t j = 0; j < m; ++j) idx[j] = (lo <= v[j] && v[j] <= hi) ? idx[j] : kOutside;
}

// A grid as EvenGrid describes it ascends when its step is positive and finite and its last two points
// ascend: j * step + start does not decrease with j (rounding is monotone), and the last point is stop.
bool even_grid_ascends(const EvenGrid& g, const double* v, std::size_t m) {
  return g.step > 0.0 && g.step <= DBL_MAX && (m < 2 || v[m - 2] <= v[m - 1]);
}

bool grid_intervals(const double* x, std::size_t n, const EvenGrid& g, const double* v, std::size_t m,
                    std::uint32_t* idx) {
  if (!even_grid_ascends(g, v, m)) return false;
  for (std::size_t j = 0; j < m; ++j) idx[j] = 0;
  bool marked = false;
  if (m >= 2 && m <= 0x7fffffff && n >= 3) {
    Scratch<std::int32_t> starts(n);
    std::int32_t* s = starts.get();
    if (formula_starts(x, n, g, v[m - 1], m, s)) {
      for (std::size_t k = 1; k + 1 < n; ++k)
        if (static_cast<std::size_t>(s[k]) < m) idx[s[k]] = static_cast<std::uint32_t>(k);
      marked = true;
    }
  }
  if (!marked) {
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
  }
  running_max(idx, m);
  mark_outside(v, m, x[0], x[n - 1], idx);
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
void table_runs_clones(const double* x, std::size_t n, const double* c, const std::size_t* s, const double* v,
                       std::size_t m, double* out) {
  for (std::size_t j = 0; j < s[0]; ++j) out[j] = kNaN;  // below the first knot
  // Grid points at the last knot belong to the last interval; those above it are outside.
  std::size_t end = s[n - 1];
  while (end < m && v[end] <= x[n - 1]) ++end;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double ck[4] = {c[4 * k], c[4 * k + 1], c[4 * k + 2], c[4 * k + 3]};
    const double xk = x[k];
    const std::size_t stop = k + 2 < n ? s[k + 1] : end;
    // Each point is read before its own value is written, and by no later step: out may be v.
#pragma GCC ivdep
    for (std::size_t j = s[k]; j < stop; ++j) {
      out[j] = cubic_at(ck, v[j] - xk);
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

// For ascending points: s[k] = the first point at or above knot k (m when none), k < n, each found from the
// previous knot's by a galloping search: steps of 1, 2, 4, ... points until one is at or above the knot,
// then a binary search of the last step. A knot usually lies a few points on (the points are the denser), so
// this takes a few comparisons where a binary search of all the remaining points would take a dozen.
void point_starts(const double* x, std::size_t n, const double* v, std::size_t m, std::size_t* s) {
  std::size_t lo = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double xk = x[k];
    std::size_t a = lo, b = lo, step = 1;
    while (b < m && v[b] < xk) {
      a = b + 1;
      b += step;
      step *= 2;
    }
    lo = static_cast<std::size_t>(std::lower_bound(v + a, v + std::min(b, m), xk) - v);
    s[k] = lo;
  }
}

// The coefficients of interval k's cubic from the Hermite data (with the interval's reciprocal width when
// `reciprocal`, as the caller's evaluator forms them).
inline void run_coefficients(const double* x, const double* y, const double* d, std::size_t k, bool reciprocal,
                             double* c) {
  const double h = x[k + 1] - x[k];
  if (reciprocal) {
    hermite_interval_rh(1.0 / h, y[k + 1] - y[k], d[k], d[k + 1], y[k], c);
  } else {
    hermite_interval(h, (y[k + 1] - y[k]) / h, d[k], d[k + 1], y[k], c);
  }
}

// As table_runs, with each interval's coefficients formed from the Hermite data first.
VEXIL_VECTOR_CLONES
void hermite_runs_clones(const double* x, const double* y, const double* d, std::size_t n, bool reciprocal,
                         const std::size_t* s, const double* v, std::size_t m, double* out) {
  for (std::size_t j = 0; j < s[0]; ++j) out[j] = kNaN;
  std::size_t end = s[n - 1];
  while (end < m && v[end] <= x[n - 1]) ++end;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const std::size_t stop = k + 2 < n ? s[k + 1] : end;
    if (s[k] == stop) continue;
    double c[4];
    run_coefficients(x, y, d, k, reciprocal, c);
    const double xk = x[k];
#pragma GCC ivdep
    for (std::size_t j = s[k]; j < stop; ++j) {
      out[j] = cubic_at(c, v[j] - xk);
    }
  }
  for (std::size_t j = end; j < m; ++j) out[j] = kNaN;
}

#ifdef VEXIL_GATHER_KERNELS
// The runs in AVX-512: each run eight points a step, its last points under a mask (the compiler's loops
// would finish every run one point at a time, and a run is often shorter than a vector). A lane computes
// what the scalar loop computes, and each point is read before its own value is written: out may be v.
__attribute__((target("avx512f"))) inline void run8(double c0, double c1, double c2, double c3, double xk,
                                                    std::size_t j, std::size_t stop, const double* v, double* out) {
  const __m512d C0 = _mm512_set1_pd(c0), C1 = _mm512_set1_pd(c1), C2 = _mm512_set1_pd(c2), C3 = _mm512_set1_pd(c3);
  const __m512d X = _mm512_set1_pd(xk);
  for (; j + 8 <= stop; j += 8)
    _mm512_storeu_pd(out + j, cubic8(C0, C1, C2, C3, _mm512_sub_pd(_mm512_loadu_pd(v + j), X)));
  if (j < stop) {
    const auto mask = static_cast<__mmask8>((1u << (stop - j)) - 1u);
    const __m512d t = _mm512_sub_pd(_mm512_maskz_loadu_pd(mask, v + j), X);
    _mm512_mask_storeu_pd(out + j, mask, cubic8(C0, C1, C2, C3, t));
  }
}
__attribute__((target("avx512f"))) void table_runs_avx512(const double* x, std::size_t n, const double* c,
                                                          const std::size_t* s, const double* v, std::size_t m,
                                                          double* out) {
  for (std::size_t j = 0; j < s[0]; ++j) out[j] = kNaN;
  std::size_t end = s[n - 1];
  while (end < m && v[end] <= x[n - 1]) ++end;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const std::size_t stop = k + 2 < n ? s[k + 1] : end;
    if (s[k] < stop) run8(c[4 * k], c[4 * k + 1], c[4 * k + 2], c[4 * k + 3], x[k], s[k], stop, v, out);
  }
  for (std::size_t j = end; j < m; ++j) out[j] = kNaN;
}
__attribute__((target("avx512f"))) void hermite_runs_avx512(const double* x, const double* y, const double* d,
                                                            std::size_t n, bool reciprocal, const std::size_t* s,
                                                            const double* v, std::size_t m, double* out) {
  for (std::size_t j = 0; j < s[0]; ++j) out[j] = kNaN;
  std::size_t end = s[n - 1];
  while (end < m && v[end] <= x[n - 1]) ++end;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const std::size_t stop = k + 2 < n ? s[k + 1] : end;
    if (s[k] == stop) continue;
    double c[4];
    run_coefficients(x, y, d, k, reciprocal, c);
    run8(c[0], c[1], c[2], c[3], x[k], s[k], stop, v, out);
  }
  for (std::size_t j = end; j < m; ++j) out[j] = kNaN;
}
#endif

void table_runs(const double* x, std::size_t n, const double* c, const std::size_t* s, const double* v, std::size_t m,
                double* out) {
#ifdef VEXIL_GATHER_KERNELS
  if (isa() == Isa::avx512) {
    if (v != out) return table_runs_avx512(x, n, c, s, v, m, out);
    // In place, a run's first load would overlap the masked store that ended the run before it, which the
    // processor cannot forward: the points are read from a copy.
    Scratch<> copy(m);
    std::copy(v, v + m, copy.get());
    return table_runs_avx512(x, n, c, s, copy.get(), m, out);
  }
#endif
  table_runs_clones(x, n, c, s, v, m, out);
}
void hermite_runs(const double* x, const double* y, const double* d, std::size_t n, bool reciprocal,
                  const std::size_t* s, const double* v, std::size_t m, double* out) {
#ifdef VEXIL_GATHER_KERNELS
  if (isa() == Isa::avx512) {
    if (v != out) return hermite_runs_avx512(x, y, d, n, reciprocal, s, v, m, out);
    Scratch<> copy(m);  // as in table_runs
    std::copy(v, v + m, copy.get());
    return hermite_runs_avx512(x, y, d, n, reciprocal, s, copy.get(), m, out);
  }
#endif
  hermite_runs_clones(x, y, d, n, reciprocal, s, v, m, out);
}

// Where each knot's run of points starts, for ascending points (an even grid's or any); false otherwise.
bool run_starts(const double* x, std::size_t n, const double* v, std::size_t m, const EvenGrid* grid, std::size_t* s) {
  if (grid && even_grid_ascends(*grid, v, m)) {
    if (m >= 2 && m <= 0x7fffffff && n >= 3) {  // the inner knots in vector arithmetic, the ends here
      Scratch<std::int32_t> starts(n);
      std::int32_t* f = starts.get();
      if (formula_starts(x, n, *grid, v[m - 1], m, f)) {
        for (std::size_t k = 1; k + 1 < n; ++k) s[k] = static_cast<std::size_t>(f[k]);
        grid_starts(x, 1, *grid, v, m, s);
        grid_starts(x + (n - 1), 1, *grid, v, m, s + (n - 1));
        return true;
      }
    }
    grid_starts(x, n, *grid, v, m, s);
    return true;
  }
  if (!ascending(v, m)) return false;
  point_starts(x, n, v, m, s);
  return true;
}

// The intervals of the points (kOutside outside), for an even grid when one is given.
void find_intervals(const double* x, std::size_t n, const double* v, std::size_t m, double* out, const EvenGrid* grid,
                    std::uint32_t* idx) {
  // On an even grid with fewer knots than points, each knot's first grid point is computed (a few vector
  // operations a knot); with more knots than points, searching for each point costs less.
  if (grid && n <= m && grid_intervals(x, n, *grid, v, m, idx)) return;
  intervals(x, n, v, m, out, idx);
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

#ifdef VEXIL_GATHER_KERNELS
// hermite_at eight points a step, each lane the scalar code's operations in its order (gathers: the
// compiler's loop loads lane by lane). Each point is read before its value is written: out may be v.
template <bool Reciprocal>
__attribute__((target("avx512f"))) void hermite_points_avx512(const double* x, const double* y, const double* d,
                                                              const std::uint32_t* idx, const double* v, std::size_t m,
                                                              double* out) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m512d two = _mm512_set1_pd(2.0), unit = _mm512_set1_pd(1.0);
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    const __m256i i = indices8(idx + j), i1 = _mm256_add_epi32(i, one);
    const __m512d x0 = gather8(i, x), h = _mm512_sub_pd(gather8(i1, x), x0);
    const __m512d y0 = gather8(i, y), dy = _mm512_sub_pd(gather8(i1, y), y0);
    const __m512d d0 = gather8(i, d), d1 = gather8(i1, d);
    __m512d c0, c1;
    if (Reciprocal) {
      const __m512d rh = _mm512_div_pd(unit, h);
      const __m512d slope = _mm512_mul_pd(dy, rh);
      const __m512d t = _mm512_mul_pd(_mm512_sub_pd(_mm512_add_pd(d0, d1), _mm512_mul_pd(two, slope)), rh);
      c0 = _mm512_mul_pd(t, rh);
      c1 = _mm512_sub_pd(_mm512_mul_pd(_mm512_sub_pd(slope, d0), rh), t);
    } else {
      const __m512d slope = _mm512_div_pd(dy, h);
      const __m512d t = _mm512_div_pd(_mm512_sub_pd(_mm512_add_pd(d0, d1), _mm512_mul_pd(two, slope)), h);
      c0 = _mm512_div_pd(t, h);
      c1 = _mm512_sub_pd(_mm512_div_pd(_mm512_sub_pd(slope, d0), h), t);
    }
    _mm512_storeu_pd(out + j, cubic8(c0, c1, d0, y0, _mm512_sub_pd(_mm512_loadu_pd(v + j), x0)));
  }
  for (; j < m; ++j) out[j] = hermite_at<Reciprocal>(x, y, d, inside(idx[j]), v[j]);
}
#endif

// Hermite data at points of known intervals (kOutside: evaluated in interval 0, replaced after).
void hermite_points(const double* x, const double* y, const double* d, bool reciprocal, std::size_t n,
                    const std::uint32_t* idx, const double* v, std::size_t m, double* out) {
#ifdef VEXIL_GATHER_KERNELS
  if (isa() == Isa::avx512 && n < (std::size_t{1} << 30)) {
    if (reciprocal) return hermite_points_avx512<true>(x, y, d, idx, v, m, out);
    return hermite_points_avx512<false>(x, y, d, idx, v, m, out);
  }
#endif
  by_blocks(idx, v, m, out, [&](const std::uint32_t* ib, const double* vb, std::size_t len, double* ob) {
    (reciprocal ? hermite_gather_rh : hermite_gather)(x, y, d, ib, vb, len, ob);
  });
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
// Eight points whose intervals all lie within sixteen of the first one's (ascending points, two or so an
// interval) take their data from two contiguous loads and a permutation instead of gathers; others gather.
// The lanes compute the same doubles either way. `intervals`: the length of c0 and c1 (n - 1).
__attribute__((target("avx512f"))) void leading_avx512(const double* x, const double* y, const double* d,
                                                       const double* c0, const double* c1, std::size_t intervals,
                                                       const std::uint32_t* idx, const double* v, std::size_t m,
                                                       double* out) {
  const __m256i fifteen = _mm256_set1_epi32(15);
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    const std::uint32_t i0 = idx[j];
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + j));
    const __m256i rel = _mm256_sub_epi32(raw, _mm256_set1_epi32(static_cast<int>(i0)));
    // Every lane's interval in [i0, i0 + 16), and sixteen entries from i0 inside the arrays (none kOutside).
    const bool window = i0 != kOutside && i0 + 16 <= intervals &&
                        _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(rel, fifteen), fifteen)) == -1;
    __m512d xg, yg, dg, g0, g1;
    if (window) {
      const __m512i r = _mm512_cvtepu32_epi64(rel);
      xg = _mm512_permutex2var_pd(_mm512_loadu_pd(x + i0), r, _mm512_loadu_pd(x + i0 + 8));
      yg = _mm512_permutex2var_pd(_mm512_loadu_pd(y + i0), r, _mm512_loadu_pd(y + i0 + 8));
      dg = _mm512_permutex2var_pd(_mm512_loadu_pd(d + i0), r, _mm512_loadu_pd(d + i0 + 8));
      g0 = _mm512_permutex2var_pd(_mm512_loadu_pd(c0 + i0), r, _mm512_loadu_pd(c0 + i0 + 8));
      g1 = _mm512_permutex2var_pd(_mm512_loadu_pd(c1 + i0), r, _mm512_loadu_pd(c1 + i0 + 8));
    } else {
      const __m256i i = indices8(idx + j);
      xg = gather8(i, x);
      yg = gather8(i, y);
      dg = gather8(i, d);
      g0 = gather8(i, c0);
      g1 = gather8(i, c1);
    }
    const __m512d s = _mm512_sub_pd(_mm512_loadu_pd(v + j), xg);
    _mm512_storeu_pd(out + j, cubic8(g0, g1, dg, yg, s));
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
    _mm256_storeu_pd(out + j, cubic4(gather4(i, c0), gather4(i, c1), gather4(i, d), gather4(i, y), s));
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
    _mm512_storeu_pd(out + j, cubic8(gather8(i4, c), gather8(i4, c + 1), gather8(i4, c + 2), gather8(i4, c + 3), s));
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
    _mm256_storeu_pd(out + j, cubic4(gather4(i4, c), gather4(i4, c + 1), gather4(i4, c + 2), gather4(i4, c + 3), s));
  }
  table_scalar(x, c, idx, v, j, m, out);
}
#endif

void leading_gather(const double* x, const double* y, const double* d, const double* c0, const double* c1,
                    std::size_t intervals, const std::uint32_t* idx, const double* v, std::size_t m, double* out) {
#ifdef VEXIL_GATHER_KERNELS
  if (isa() == Isa::avx512) return leading_avx512(x, y, d, c0, c1, intervals, idx, v, m, out);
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
    leading_gather(x, y, d, c0, c1, n - 1, idx.get(), v, m, out);
  } else {
    hermite_points(x, y, d, reciprocal, n, idx.get(), v, m, out);
  }
  outside_nan(idx.get(), m, out);
}

void point_intervals(const double* x, std::size_t n, const double* v, std::size_t m, double* out, const EvenGrid* grid,
                     std::uint32_t* idx) {
  find_intervals(x, n, v, m, out, grid, idx);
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
