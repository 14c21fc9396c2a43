// Vector kernels that load by index (gathers): the pieces the interpolants' evaluation loops share, and the
// choice of the widest instruction set the processor has. Every lane does the scalar code's operations in
// its order, without fused multiply-adds, so the results are the scalar code's doubles.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/interval_search.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

namespace vexil::core::gather {

// The cubic at s from its four coefficients, one point a lane, in the scalar code's order (res from 0.0,
// powers of s from 1.0): the same doubles as cubic_at. Written with intrinsics, as the compiler's generic
// tuning would emulate the indexed loads with scalar ones.
// (Not under AddressSanitizer, whose checks do not see a masked load's or store's mask, nor with
// VEXIL_NO_GATHER_KERNELS: both builds run the scalar loops, the same doubles.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(VEXIL_NO_GATHER_KERNELS)
#define VEXIL_GATHER_KERNELS 1
__attribute__((target("avx512f"))) inline __m512d cubic8(__m512d c0, __m512d c1, __m512d c2, __m512d c3, __m512d s) {
  __m512d z = _mm512_set1_pd(1.0);
  __m512d res = _mm512_add_pd(_mm512_setzero_pd(), _mm512_mul_pd(c3, z));
  z = _mm512_mul_pd(z, s);
  res = _mm512_add_pd(res, _mm512_mul_pd(c2, z));
  z = _mm512_mul_pd(z, s);
  res = _mm512_add_pd(res, _mm512_mul_pd(c1, z));
  z = _mm512_mul_pd(z, s);
  return _mm512_add_pd(res, _mm512_mul_pd(c0, z));
}
__attribute__((target("avx2"))) inline __m256d cubic4(__m256d c0, __m256d c1, __m256d c2, __m256d c3, __m256d s) {
  __m256d z = _mm256_set1_pd(1.0);
  __m256d res = _mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(c3, z));
  z = _mm256_mul_pd(z, s);
  res = _mm256_add_pd(res, _mm256_mul_pd(c2, z));
  z = _mm256_mul_pd(z, s);
  res = _mm256_add_pd(res, _mm256_mul_pd(c1, z));
  z = _mm256_mul_pd(z, s);
  return _mm256_add_pd(res, _mm256_mul_pd(c0, z));
}
// Gathers from base at eight (four) 32-bit indices. (The masked forms, with every lane on, start from a
// defined vector; the plain ones start from an undefined one, which GCC 12 warns about.)
__attribute__((target("avx512f"))) inline __m512d gather8(__m256i i, const double* base) {
  return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), static_cast<__mmask8>(0xff), i, base, 8);
}
__attribute__((target("avx2"))) inline __m256d gather4(__m128i i, const double* base) {
  return _mm256_mask_i32gather_pd(_mm256_setzero_pd(), base, i, _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
}
// Eight (four) interval indices, kOutside read as 0.
__attribute__((target("avx512f"))) inline __m256i indices8(const std::uint32_t* idx) {
  const __m256i i = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx));
  return _mm256_andnot_si256(_mm256_cmpeq_epi32(i, _mm256_set1_epi32(-1)), i);
}
__attribute__((target("avx2"))) inline __m128i indices4(const std::uint32_t* idx) {
  const __m128i i = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx));
  return _mm_andnot_si128(_mm_cmpeq_epi32(i, _mm_set1_epi32(-1)), i);
}
#endif

enum class Isa { scalar, avx2, avx512 };
inline Isa isa() {
#ifdef VEXIL_GATHER_KERNELS
  static const Isa best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Isa::avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::avx2;
    return Isa::scalar;
  }();
  return best;
#else
  return Isa::scalar;
#endif
}

// The interval of each of m points among knots x[0] < ... < x[nk-1] (2 <= nk < 2^31), as interval_of
// finds it (the last knot at or below the point, at most nk - 2), or 0xffffffff for a point outside
// [x[0], x[nk-1]] or NaN: the same branch-free binary search, eight points a vector and up to eight vectors
// step by step together (each step's gathers wait for the step before; other vectors' fill the wait).
// False (nothing written) without AVX-512.
#ifdef VEXIL_GATHER_KERNELS
__attribute__((target("avx512f"))) inline void search_block(const double* x, std::size_t nk, const double* v,
                                                            std::uint32_t* idx, std::size_t m) {
  constexpr std::size_t kVectors = 8;
  const std::size_t vectors = (m + 7) / 8;  // 1 ... kVectors
  __m512d p[kVectors];
  __m512i base[kVectors];
  __mmask8 lanes[kVectors];
  for (std::size_t b = 0; b < vectors; ++b) {
    const std::size_t left = m - 8 * b;
    lanes[b] = static_cast<__mmask8>(left >= 8 ? 0xffu : (1u << left) - 1u);
    p[b] = _mm512_maskz_loadu_pd(lanes[b], v + 8 * b);
    base[b] = _mm512_setzero_si512();
  }
  std::size_t len = nk;
  while (len > 1) {
    const std::size_t half = len / 2;
    const __m512i h = _mm512_set1_epi64(static_cast<long long>(half));
    for (std::size_t b = 0; b < vectors; ++b) {
      const __m512i probe = _mm512_add_epi64(base[b], h);
      const __m512d xp = _mm512_i64gather_pd(probe, x, 8);
      base[b] = _mm512_mask_mov_epi64(base[b], _mm512_cmp_pd_mask(xp, p[b], _CMP_LE_OQ), probe);
    }
    len -= half;
  }
  const __m512i last = _mm512_set1_epi64(static_cast<long long>(nk - 2)), none = _mm512_set1_epi64(0xffffffffLL);
  const __m512d lo = _mm512_set1_pd(x[0]), hi = _mm512_set1_pd(x[nk - 1]);
  for (std::size_t b = 0; b < vectors; ++b) {
    const __mmask8 inside = _mm512_cmp_pd_mask(lo, p[b], _CMP_LE_OQ) & _mm512_cmp_pd_mask(p[b], hi, _CMP_LE_OQ);
    const __m512i r = _mm512_mask_mov_epi64(none, inside, _mm512_min_epi64(base[b], last));
    _mm512_mask_cvtepi64_storeu_epi32(idx + 8 * b, lanes[b], r);
  }
}
#endif
// The same for ascending points (no NaN) a few knots apart or closer: a walk from point to point whose
// steps are counted eight points at a time. For each eight points, the knots after the first one's
// interval up to the eighth point (at most 64 of them) are compared with all eight at once, each lane
// counting those at or below its point; the eight points of a longer span are searched. The same
// intervals as interval_of.
#ifdef VEXIL_GATHER_KERNELS
__attribute__((target("avx512f"))) inline void sorted_intervals(const double* x, std::size_t nk, const double* v,
                                                                std::size_t m, std::uint32_t* idx) {
  const double lo = x[0], hi = x[nk - 1];
  const std::size_t last = nk - 2;
  std::size_t j = 0;
  for (; j < m && !(v[j] >= lo); ++j) idx[j] = 0xffffffffu;  // below the knots (ascending: a prefix)
  std::size_t end = m;
  while (end > j && v[end - 1] > hi) idx[--end] = 0xffffffffu;  // above them: a suffix
  const __m512i one = _mm512_set1_epi64(1);
  std::size_t i = 0;  // the interval of the point before
  while (j < end) {
    // The first point's interval, by a short walk or a search.
    const double u = v[j];
    if (i + 16 <= last && x[i + 16] <= u) {
      i = interval_of(x, nk, u);
    } else {
      while (i < last && x[i + 1] <= u) ++i;
    }
    if (j + 8 > end) {
      idx[j++] = static_cast<std::uint32_t>(i);
      continue;
    }
    const __m512d p = _mm512_loadu_pd(v + j);
    const double top = v[j + 7];
    __m512i count = _mm512_set1_epi64(static_cast<long long>(i));
    std::size_t t = 1;
    for (; t <= 64 && i + t < nk && x[i + t] <= top; ++t) {
      const __mmask8 le = _mm512_cmp_pd_mask(_mm512_set1_pd(x[i + t]), p, _CMP_LE_OQ);
      count = _mm512_mask_add_epi64(count, le, count, one);
    }
    if (t > 64) {  // a span too long to count: these eight points searched
      for (std::size_t q = 0; q < 8; ++q) idx[j + q] = static_cast<std::uint32_t>(interval_of(x, nk, v[j + q]));
    } else {
      count = _mm512_min_epi64(count, _mm512_set1_epi64(static_cast<long long>(last)));
      _mm512_mask_cvtepi64_storeu_epi32(idx + j, static_cast<__mmask8>(0xff), count);
    }
    j += 8;
  }
}
#endif
inline bool ascending_intervals(const double* x, std::size_t nk, const double* v, std::size_t m, std::uint32_t* idx) {
#ifdef VEXIL_GATHER_KERNELS
  if (isa() != Isa::avx512 || nk < 2 || nk >= (std::size_t{1} << 31)) return false;
  sorted_intervals(x, nk, v, m, idx);
  return true;
#else
  (void)x, (void)nk, (void)v, (void)m, (void)idx;
  return false;
#endif
}

inline bool search_intervals(const double* x, std::size_t nk, const double* v, std::size_t m, std::uint32_t* idx) {
#ifdef VEXIL_GATHER_KERNELS
  if (isa() != Isa::avx512 || nk < 2 || nk >= (std::size_t{1} << 31)) return false;
  for (std::size_t j = 0; j < m; j += 64) search_block(x, nk, v + j, idx + j, std::min<std::size_t>(64, m - j));
  return true;
#else
  (void)x, (void)nk, (void)v, (void)m, (void)idx;
  return false;
#endif
}

}  // namespace vexil::core::gather
