#include "core/interp.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "core/gather.hpp"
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
void spacings_and_slopes(const double* __restrict x, const double* __restrict y, std::size_t n, double* __restrict h,
                         double* __restrict slope) {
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

namespace {

// True when every spacing lies in [2^-100, 2^100] and every difference of values is 0 or of size in
// [2^-99, 2^99]: then every slope is 0 or of size in [2^-199, 2^199] (rounding is monotone and the bounds
// are doubles), which derivatives_surely_finite accepts. No division.
VEXIL_VECTOR_CLONES
bool differences_surely_finite(const double* x, const double* y, std::size_t n) {
  const double lo = 0x1p-100, hi = 0x1p100, dlo = 0x1p-99, dhi = 0x1p99;
  int bad = 0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double h = x[k + 1] - x[k];
    const double a = std::fabs(y[k + 1] - y[k]);
    bad |= !((h >= lo) & (h <= hi) & ((a == 0.0) | ((a >= dlo) & (a <= dhi))));
  }
  return bad == 0;
}

// pchip_interior without a branch (the same double: the harmonic mean is replaced by 0 where the slopes
// differ in sign or either is 0 or NaN).
inline double pchip_interior_select(double h0, double h1, double m0, double m1) {
  const double w1 = 2.0 * h1 + h0;
  const double w2 = h1 + 2.0 * h0;
  const double d = 1.0 / ((w1 / m0 + w2 / m1) / (w1 + w2));
  const bool same_sign = ((m0 > 0.0) & (m1 > 0.0)) | ((m0 < 0.0) & (m1 < 0.0));
  return same_sign ? d : 0.0;
}

// The interpolant at points whose intervals are known (idx[j]; kOutsideKnots: NaN), each interval's
// polynomial formed at its point from the knots next to it, as coefficients() forms it. Every index read is
// clamped into the knots; lanes whose neighbours do not exist (the end intervals) take the end derivatives
// instead. Points j0 <= j < m.
void pchip_points_scalar(const double* x, const double* y, std::size_t n, double d_first, double d_last,
                         const std::uint32_t* idx, const double* v, std::size_t j0, std::size_t m, double* out) {
  for (std::size_t j = j0; j < m; ++j) {
    const std::uint32_t raw = idx[j];
    const std::size_t i = raw == kOutsideKnots ? 0 : raw;
    const std::size_t il = i > 0 ? i - 1 : 0;
    const std::size_t ir = i + 2 < n ? i + 2 : n - 1;
    const double x0 = x[i], x1 = x[i + 1], y0 = y[i], y1 = y[i + 1];
    const double h = x1 - x0, mk = (y1 - y0) / h;
    const double hl = x0 - x[il], ml = (y0 - y[il]) / hl;
    const double hr = x[ir] - x1, mr = (y[ir] - y1) / hr;
    const double d0 = i == 0 ? d_first : pchip_interior_select(hl, h, ml, mk);
    const double d1 = i + 2 == n ? d_last : pchip_interior_select(h, hr, mk, mr);
    double c[4];
    hermite_interval(h, mk, d0, d1, y0, c);
    const double r = cubic_at(c, v[j] - x0);
    out[j] = raw == kOutsideKnots ? kNaN : r;
  }
}

#ifdef VEXIL_GATHER_KERNELS
using gather::cubic4;
using gather::cubic8;
using gather::gather4;
using gather::gather8;

// The same, eight (four) points a step: each lane the scalar code's operations.
__attribute__((target("avx512f"))) inline __m512d interior8(__m512d h0, __m512d h1, __m512d m0, __m512d m1) {
  const __m512d two = _mm512_set1_pd(2.0), zero = _mm512_setzero_pd();
  const __m512d w1 = _mm512_add_pd(_mm512_mul_pd(two, h1), h0);
  const __m512d w2 = _mm512_add_pd(h1, _mm512_mul_pd(two, h0));
  const __m512d q = _mm512_add_pd(_mm512_div_pd(w1, m0), _mm512_div_pd(w2, m1));
  const __m512d d = _mm512_div_pd(_mm512_set1_pd(1.0), _mm512_div_pd(q, _mm512_add_pd(w1, w2)));
  const __mmask8 pos = _mm512_cmp_pd_mask(m0, zero, _CMP_GT_OQ) & _mm512_cmp_pd_mask(m1, zero, _CMP_GT_OQ);
  const __mmask8 neg = _mm512_cmp_pd_mask(m0, zero, _CMP_LT_OQ) & _mm512_cmp_pd_mask(m1, zero, _CMP_LT_OQ);
  return _mm512_maskz_mov_pd(static_cast<__mmask8>(pos | neg), d);
}
__attribute__((target("avx2"))) inline __m256d interior4(__m256d h0, __m256d h1, __m256d m0, __m256d m1) {
  const __m256d two = _mm256_set1_pd(2.0), zero = _mm256_setzero_pd();
  const __m256d w1 = _mm256_add_pd(_mm256_mul_pd(two, h1), h0);
  const __m256d w2 = _mm256_add_pd(h1, _mm256_mul_pd(two, h0));
  const __m256d q = _mm256_add_pd(_mm256_div_pd(w1, m0), _mm256_div_pd(w2, m1));
  const __m256d d = _mm256_div_pd(_mm256_set1_pd(1.0), _mm256_div_pd(q, _mm256_add_pd(w1, w2)));
  const __m256d pos = _mm256_and_pd(_mm256_cmp_pd(m0, zero, _CMP_GT_OQ), _mm256_cmp_pd(m1, zero, _CMP_GT_OQ));
  const __m256d neg = _mm256_and_pd(_mm256_cmp_pd(m0, zero, _CMP_LT_OQ), _mm256_cmp_pd(m1, zero, _CMP_LT_OQ));
  return _mm256_and_pd(_mm256_or_pd(pos, neg), d);
}

__attribute__((target("avx512f"))) void pchip_points_avx512(const double* x, const double* y, std::size_t n,
                                                            double d_first, double d_last, const std::uint32_t* idx,
                                                            const double* v, std::size_t m, double* out) {
  const __m256i none = _mm256_set1_epi32(-1), zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  const __m256i two = _mm256_set1_epi32(2), top = _mm256_set1_epi32(static_cast<int>(n - 1));
  const __m256i last = _mm256_set1_epi32(static_cast<int>(n - 2));
  const __m512d two_d = _mm512_set1_pd(2.0);
  std::size_t j = 0;
  for (; j + 8 <= m; j += 8) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + j));
    const __m256i out_lanes = _mm256_cmpeq_epi32(raw, none);
    const __m256i i = _mm256_andnot_si256(out_lanes, raw);
    const __m256i first_lanes = _mm256_cmpeq_epi32(i, zero);
    const __m256i il = _mm256_sub_epi32(i, _mm256_andnot_si256(first_lanes, one));
    const __m256i i1 = _mm256_add_epi32(i, one);
    const __m256i ir = _mm256_min_epi32(_mm256_add_epi32(i, two), top);
    const __mmask8 at_first = static_cast<__mmask8>(_mm256_movemask_ps(_mm256_castsi256_ps(first_lanes)));
    const __mmask8 at_last =
        static_cast<__mmask8>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(i, last))));
    const __mmask8 outside = static_cast<__mmask8>(_mm256_movemask_ps(_mm256_castsi256_ps(out_lanes)));
    const __m512d x0 = gather8(i, x), x1 = gather8(i1, x), y0 = gather8(i, y), y1 = gather8(i1, y);
    const __m512d h = _mm512_sub_pd(x1, x0), mk = _mm512_div_pd(_mm512_sub_pd(y1, y0), h);
    const __m512d hl = _mm512_sub_pd(x0, gather8(il, x)), ml = _mm512_div_pd(_mm512_sub_pd(y0, gather8(il, y)), hl);
    const __m512d hr = _mm512_sub_pd(gather8(ir, x), x1), mr = _mm512_div_pd(_mm512_sub_pd(gather8(ir, y), y1), hr);
    const __m512d d0 = _mm512_mask_mov_pd(interior8(hl, h, ml, mk), at_first, _mm512_set1_pd(d_first));
    const __m512d d1 = _mm512_mask_mov_pd(interior8(h, hr, mk, mr), at_last, _mm512_set1_pd(d_last));
    // hermite_interval: t = (d0 + d1 - 2 slope) / h; c0 = t / h; c1 = (slope - d0) / h - t
    const __m512d t = _mm512_div_pd(_mm512_sub_pd(_mm512_add_pd(d0, d1), _mm512_mul_pd(two_d, mk)), h);
    const __m512d c0 = _mm512_div_pd(t, h);
    const __m512d c1 = _mm512_sub_pd(_mm512_div_pd(_mm512_sub_pd(mk, d0), h), t);
    const __m512d r = cubic8(c0, c1, d0, y0, _mm512_sub_pd(_mm512_loadu_pd(v + j), x0));
    _mm512_storeu_pd(out + j, _mm512_mask_mov_pd(r, outside, _mm512_set1_pd(kNaN)));
  }
  pchip_points_scalar(x, y, n, d_first, d_last, idx, v, j, m, out);
}

__attribute__((target("avx2"))) void pchip_points_avx2(const double* x, const double* y, std::size_t n, double d_first,
                                                       double d_last, const std::uint32_t* idx, const double* v,
                                                       std::size_t m, double* out) {
  const __m128i none = _mm_set1_epi32(-1), zero = _mm_setzero_si128(), one = _mm_set1_epi32(1);
  const __m128i two = _mm_set1_epi32(2), top = _mm_set1_epi32(static_cast<int>(n - 1));
  const __m128i last = _mm_set1_epi32(static_cast<int>(n - 2));
  const __m256d two_d = _mm256_set1_pd(2.0);
  std::size_t j = 0;
  for (; j + 4 <= m; j += 4) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + j));
    const __m128i out_lanes = _mm_cmpeq_epi32(raw, none);
    const __m128i i = _mm_andnot_si128(out_lanes, raw);
    const __m128i first_lanes = _mm_cmpeq_epi32(i, zero);
    const __m128i il = _mm_sub_epi32(i, _mm_andnot_si128(first_lanes, one));
    const __m128i i1 = _mm_add_epi32(i, one);
    const __m128i ir = _mm_min_epi32(_mm_add_epi32(i, two), top);
    const __m256d at_first = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(first_lanes));
    const __m256d at_last = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(i, last)));
    const __m256d outside = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(out_lanes));
    const __m256d x0 = gather4(i, x), x1 = gather4(i1, x), y0 = gather4(i, y), y1 = gather4(i1, y);
    const __m256d h = _mm256_sub_pd(x1, x0), mk = _mm256_div_pd(_mm256_sub_pd(y1, y0), h);
    const __m256d hl = _mm256_sub_pd(x0, gather4(il, x)), ml = _mm256_div_pd(_mm256_sub_pd(y0, gather4(il, y)), hl);
    const __m256d hr = _mm256_sub_pd(gather4(ir, x), x1), mr = _mm256_div_pd(_mm256_sub_pd(gather4(ir, y), y1), hr);
    const __m256d d0 = _mm256_blendv_pd(interior4(hl, h, ml, mk), _mm256_set1_pd(d_first), at_first);
    const __m256d d1 = _mm256_blendv_pd(interior4(h, hr, mk, mr), _mm256_set1_pd(d_last), at_last);
    const __m256d t = _mm256_div_pd(_mm256_sub_pd(_mm256_add_pd(d0, d1), _mm256_mul_pd(two_d, mk)), h);
    const __m256d c0 = _mm256_div_pd(t, h);
    const __m256d c1 = _mm256_sub_pd(_mm256_div_pd(_mm256_sub_pd(mk, d0), h), t);
    const __m256d r = cubic4(c0, c1, d0, y0, _mm256_sub_pd(_mm256_loadu_pd(v + j), x0));
    _mm256_storeu_pd(out + j, _mm256_blendv_pd(r, _mm256_set1_pd(kNaN), outside));
  }
  pchip_points_scalar(x, y, n, d_first, d_last, idx, v, j, m, out);
}
#endif

// The interpolant at points whose intervals are known, each polynomial formed at its point from the
// interval's spacing h, slope m and end derivatives d (computed for every knot beforehand), as
// hermite_interval forms it: three divisions a point, where a coefficient table takes three an interval.
void slope_points_scalar(const double* x, const double* y, const double* h, const double* m, const double* d,
                         const std::uint32_t* idx, const double* v, std::size_t j, std::size_t n, double* out) {
  for (; j < n; ++j) {
    const std::uint32_t raw = idx[j];
    const std::size_t i = raw == kOutsideKnots ? 0 : raw;
    double c[4];
    hermite_interval(h[i], m[i], d[i], d[i + 1], y[i], c);
    const double r = cubic_at(c, v[j] - x[i]);
    out[j] = raw == kOutsideKnots ? kNaN : r;
  }
}
#ifdef VEXIL_GATHER_KERNELS
__attribute__((target("avx512f"))) void slope_points_avx512(const double* x, const double* y, const double* h,
                                                            const double* m, const double* d, const std::uint32_t* idx,
                                                            const double* v, std::size_t n, double* out) {
  const __m256i none = _mm256_set1_epi32(-1), one = _mm256_set1_epi32(1);
  const __m512d two = _mm512_set1_pd(2.0);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + j));
    const __m256i out_lanes = _mm256_cmpeq_epi32(raw, none);
    const __m256i i = _mm256_andnot_si256(out_lanes, raw), i1 = _mm256_add_epi32(i, one);
    const __mmask8 outside = static_cast<__mmask8>(_mm256_movemask_ps(_mm256_castsi256_ps(out_lanes)));
    const __m512d hh = gather8(i, h), mm = gather8(i, m), d0 = gather8(i, d), d1 = gather8(i1, d);
    // hermite_interval: t = (d0 + d1 - 2 slope) / h; c0 = t / h; c1 = (slope - d0) / h - t
    const __m512d t = _mm512_div_pd(_mm512_sub_pd(_mm512_add_pd(d0, d1), _mm512_mul_pd(two, mm)), hh);
    const __m512d c0 = _mm512_div_pd(t, hh);
    const __m512d c1 = _mm512_sub_pd(_mm512_div_pd(_mm512_sub_pd(mm, d0), hh), t);
    const __m512d r = cubic8(c0, c1, d0, gather8(i, y), _mm512_sub_pd(_mm512_loadu_pd(v + j), gather8(i, x)));
    _mm512_storeu_pd(out + j, _mm512_mask_mov_pd(r, outside, _mm512_set1_pd(kNaN)));
  }
  slope_points_scalar(x, y, h, m, d, idx, v, j, n, out);
}
#endif
void slope_points(const double* x, const double* y, const double* h, const double* m, const double* d, std::size_t nk,
                  const std::uint32_t* idx, const double* v, std::size_t n, double* out) {
#ifdef VEXIL_GATHER_KERNELS
  if (nk < (std::size_t{1} << 30) && gather::isa() == gather::Isa::avx512)
    return slope_points_avx512(x, y, h, m, d, idx, v, n, out);
#endif
  slope_points_scalar(x, y, h, m, d, idx, v, 0, n, out);
}

// Fewer than 2^31 knots (the indices are 32-bit lanes).
void pchip_points(const double* x, const double* y, std::size_t n, double d_first, double d_last,
                  const std::uint32_t* idx, const double* v, std::size_t m, double* out) {
#ifdef VEXIL_GATHER_KERNELS
  if (n < (std::size_t{1} << 30)) {
    if (gather::isa() == gather::Isa::avx512) return pchip_points_avx512(x, y, n, d_first, d_last, idx, v, m, out);
    if (gather::isa() == gather::Isa::avx2) return pchip_points_avx2(x, y, n, d_first, d_last, idx, v, m, out);
  }
#endif
  pchip_points_scalar(x, y, n, d_first, d_last, idx, v, 0, m, out);
}

}  // namespace

Status MonotoneCubic::build(const double* x, std::size_t nx, const double* y, std::size_t ny) {
  if (Status s = check_knots(x, nx, y, ny); s != Status::ok) return s;
  own_.resize(2 * nx);
  std::copy(x, x + nx, own_.data());
  std::copy(y, y + nx, own_.data() + nx);
  x_ = own_.data();
  y_ = x_ + nx;
  n_ = nx;
  return finish();
}

Status MonotoneCubic::build_view(const double* x, std::size_t nx, const double* y, std::size_t ny) {
  if (Status s = check_knots(x, nx, y, ny); s != Status::ok) return s;
  own_.clear();
  x_ = x;
  y_ = y;
  n_ = nx;
  return finish();
}

Status MonotoneCubic::finish() {
  const std::size_t n = n_;
  d_.clear();
  if (!differences_surely_finite(x_, y_, n)) {
    Scratch<> hm(2 * n);
    double* h = hm.get();
    double* m = h + n;
    spacings_and_slopes(x_, y_, n, h, m);
    if (!derivatives_surely_finite(h, m, n)) {
      d_.resize(n);
      pchip_derivatives(h, m, n, d_.data());
      if (!all_finite(d_.data(), n)) return Status::dydx_not_finite;
    }
  }
  // The end derivatives, as pchip_derivatives forms them.
  const double* x = x_;
  const double* y = y_;
  const double h0 = x[1] - x[0], m0 = (y[1] - y[0]) / h0;
  if (n == 2) {
    d_first_ = d_last_ = m0;
    return Status::ok;
  }
  const double h1 = x[2] - x[1], m1 = (y[2] - y[1]) / h1;
  const double ha = x[n - 1] - x[n - 2], ma = (y[n - 1] - y[n - 2]) / ha;
  const double hb = x[n - 2] - x[n - 3], mb = (y[n - 2] - y[n - 3]) / hb;
  d_first_ = pchip_edge(h0, h1, m0, m1);
  d_last_ = pchip_edge(ha, hb, ma, mb);
  return Status::ok;
}

double MonotoneCubic::derivative(std::size_t k) const {
  if (!d_.empty()) return d_[k];
  const std::size_t n = n_;
  if (k == 0) return d_first_;
  if (k == n - 1) return d_last_;
  const double* x = x_;
  const double* y = y_;
  const double h0 = x[k] - x[k - 1], h1 = x[k + 1] - x[k];
  return pchip_interior(h0, h1, (y[k] - y[k - 1]) / h0, (y[k + 1] - y[k]) / h1);
}

void MonotoneCubic::coefficients(std::size_t k, double* c) const {
  const double h = x_[k + 1] - x_[k];
  hermite_interval(h, (y_[k + 1] - y_[k]) / h, derivative(k), derivative(k + 1), y_[k], c);
}

void MonotoneCubic::all_derivatives(double* h, double* m, double* d) const {
  spacings_and_slopes(x_, y_, n_, h, m);
  if (!d_.empty()) {
    std::copy(d_.begin(), d_.end(), d);
  } else {
    pchip_derivatives(h, m, n_, d);
  }
}

PiecewiseCubic MonotoneCubic::hermite() const {
  PiecewiseCubic p;
  const std::size_t n = n_;
  if (n < 2) return p;
  Scratch<> hmd(3 * n);
  double* h = hmd.get();
  all_derivatives(h, h + n, h + 2 * n);
  p.assign_hermite(x_, y_, h, h + n, h + 2 * n, n);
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
  const double* x = x_;
  if (4 * n >= nk) {  // many points: every knot's derivative first
    Scratch<> work(3 * nk + 4 * (nk - 1));
    double* h = work.get();
    double* m = h + nk;
    double* d = m + nk;
    all_derivatives(h, m, d);
    if (n < 16 || n >= 4 * (nk - 1)) {  // the coefficient table (hermite().eval without the copies)
      double* c = d + nk;
      hermite_table(y_, h, m, d, nk - 1, c);
      eval_coefficient_table(x, nk, c, v, n, out, grid);
      return;
    }
    // A few points an interval or fewer: each point's polynomial formed where it is needed.
    Scratch<std::uint32_t> idx(n);
    point_intervals(x, nk, v, n, out, grid, idx.get());
    slope_points(x, y_, h, m, d, nk, idx.get(), v, n, out);
    return;
  }
  if (d_.empty()) {  // few points: the intervals first, then every point's polynomial in vector lanes
    Scratch<std::uint32_t> idx(n);
    std::uint32_t* ix = idx.get();
    if (!(n >= 8 && gather::search_intervals(x, nk, v, n, ix))) {  // as HermiteTable::eval
      for (std::size_t j = 0; j < n; ++j) ix[j] = kOutsideKnots;
      locate(x, nk, v, n, out, [&](std::size_t j, std::size_t i) { ix[j] = static_cast<std::uint32_t>(i); });
    }
    pchip_points(x, y_, nk, d_first_, d_last_, ix, v, n, out);
    return;
  }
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

Status make_pchip_view(Backend b, const double* x, std::size_t nx, const double* y, std::size_t ny, Interpolant& out) {
  if (b == Backend::fallback) return make_linear(x, nx, y, ny, out);
  MonotoneCubic c;
  if (Status s = c.build_view(x, nx, y, ny); s != Status::ok) return s;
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
