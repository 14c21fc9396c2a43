#include "core/not_a_knot.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include <utility>
#include "core/array_pool.hpp"
#include "core/simd.hpp"

namespace vexil::core {

namespace {

// LAPACK's tridiagonal solver with partial pivoting (one right-hand side): dl, d, du are the sub-, main
// and super-diagonal, b the right-hand side, overwritten by the solution. Returns false on a zero pivot.
bool tridiagonal_solve(double* dl, double* d, double* du, double* b, std::size_t n) {
  for (std::size_t i = 0; i + 2 < n; ++i) {
    if (std::fabs(d[i]) >= std::fabs(dl[i])) {
      if (d[i] == 0.0) return false;
      const double fact = dl[i] / d[i];
      d[i + 1] = d[i + 1] - fact * du[i];
      b[i + 1] = b[i + 1] - fact * b[i];
      dl[i] = 0.0;
    } else {
      const double fact = d[i] / dl[i];
      d[i] = dl[i];
      const double temp = d[i + 1];
      d[i + 1] = du[i] - fact * temp;
      dl[i] = du[i + 1];
      du[i + 1] = -fact * dl[i];
      du[i] = temp;
      const double tb = b[i];
      b[i] = b[i + 1];
      b[i + 1] = tb - fact * b[i + 1];
    }
  }
  if (n > 1) {
    const std::size_t i = n - 2;
    if (std::fabs(d[i]) >= std::fabs(dl[i])) {
      if (d[i] == 0.0) return false;
      const double fact = dl[i] / d[i];
      d[i + 1] = d[i + 1] - fact * du[i];
      b[i + 1] = b[i + 1] - fact * b[i];
    } else {
      const double fact = d[i] / dl[i];
      d[i] = dl[i];
      const double temp = d[i + 1];
      d[i + 1] = du[i] - fact * temp;
      du[i] = temp;
      const double tb = b[i];
      b[i] = b[i + 1];
      b[i + 1] = tb - fact * b[i + 1];
    }
  }
  if (d[n - 1] == 0.0) return false;
  b[n - 1] = b[n - 1] / d[n - 1];
  if (n > 1) b[n - 2] = (b[n - 2] - du[n - 2] * b[n - 1]) / d[n - 2];
  for (std::size_t i = n - 2; i-- > 0;) b[i] = (b[i] - du[i] * b[i + 1] - dl[i] * b[i + 2]) / d[i];
  return true;
}

// The 3x3 dense solve: LU with partial pivoting, left-looking, then the two triangular solves, with the
// operation order (and the fused multiply-adds) of the optimised BLAS kernels that scipy's solver runs
// on FMA-capable x86-64 machines. a is row-major.
bool dense3_solve(double a[3][3], double b[3]) {
  int piv[3] = {0, 1, 2};
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < j; ++i)
      if (piv[i] != i) std::swap(a[i][j], a[piv[i]][j]);
    for (int i = 1; i < j; ++i) {
      double dot = 0.0;
      for (int k = 0; k < i; ++k) dot = std::fma(a[i][k], a[k][j], dot);
      a[i][j] -= dot;
    }
    if (j > 0) {
      for (int i = j; i < 3; ++i) {
        double t = 0.0;
        for (int k = 0; k < j; ++k) t = std::fma(a[i][k], a[k][j], t);
        a[i][j] = std::fma(-1.0, t, a[i][j]);
      }
    }
    int jp = j;
    for (int i = j + 1; i < 3; ++i)
      if (std::fabs(a[i][j]) > std::fabs(a[jp][j])) jp = i;
    piv[j] = jp;
    const double p = a[jp][j];
    if (p == 0.0) return false;
    if (jp != j)
      for (int k = 0; k <= j; ++k) std::swap(a[j][k], a[jp][k]);
    if (std::fabs(p) >= DBL_MIN) {
      const double r = 1.0 / p;
      for (int i = j + 1; i < 3; ++i) a[i][j] *= r;
    } else {
      for (int i = j + 1; i < 3; ++i) a[i][j] /= p;
    }
  }
  for (int i = 0; i < 3; ++i)
    if (piv[i] != i) std::swap(b[i], b[piv[i]]);
  for (int i = 0; i < 3; ++i) {
    const double t = -b[i];
    for (int k = i + 1; k < 3; ++k) b[k] = std::fma(t, a[k][i], b[k]);
  }
  for (int i = 2; i >= 0; --i) {
    b[i] /= a[i][i];
    const double t = -b[i];
    for (int k = 0; k < i; ++k) b[k] = std::fma(t, a[k][i], b[k]);
  }
  return true;
}

// Systems of at least this many rows are solved from both ends at once.
constexpr std::size_t kTwoSidedMin = 64;

// The rows of the system, from the knots: spacings dx[i] = x[i+1] - x[i], slopes (y[i+1] - y[i]) / dx[i].
// Row 0 and row n-1 carry the end conditions (for n == 2: both derivatives equal to the one slope).
// sub(i), diag(i) and super(i) are the entries of the sub-, main and super-diagonal (sub(i) lies in row
// i + 1), rhs(i) the right-hand side. They are formed from the knots whenever needed (always the same
// doubles), so a long system needs no stored bands.
class NotAKnotRows {
 public:
  NotAKnotRows(const double* x, const double* y, std::size_t n) : x_(x), y_(y), n_(n) {}

  double dx(std::size_t i) const { return x_[i + 1] - x_[i]; }
  double slope(std::size_t i) const { return (y_[i + 1] - y_[i]) / dx(i); }

  double sub(std::size_t i) const {
    if (n_ == 2) return 0.0;
    return i + 2 < n_ ? dx(i + 1) : x_[n_ - 1] - x_[n_ - 3];
  }
  double super(std::size_t i) const {
    if (n_ == 2) return 0.0;
    return i == 0 ? x_[2] - x_[0] : dx(i - 1);
  }
  double diag(std::size_t i) const {
    if (n_ == 2) return 1.0;
    if (i == 0) return dx(1);
    if (i + 1 == n_) return dx(n_ - 3);
    return 2.0 * (dx(i - 1) + dx(i));
  }
  double rhs(std::size_t i) const {
    const std::size_t n = n_;
    if (n == 2) return slope(0);
    if (i == 0) {
      const double d0 = x_[2] - x_[0];
      return ((dx(0) + 2.0 * d0) * dx(1) * slope(0) + (dx(0) * dx(0)) * slope(1)) / d0;
    }
    if (i + 1 == n) {
      const double d1 = x_[n - 1] - x_[n - 3];
      return ((dx(n - 2) * dx(n - 2)) * slope(n - 3) + (2.0 * d1 + dx(n - 2)) * dx(n - 3) * slope(n - 2)) / d1;
    }
    return 3.0 * (dx(i) * slope(i - 1) + dx(i - 1) * slope(i));
  }

  // The whole banded system into arrays (dl, du: n - 1 entries; dd, b: n).
  void fill(double* dl, double* dd, double* du, double* b) const {
    for (std::size_t i = 0; i < n_; ++i) {
      dd[i] = diag(i);
      b[i] = rhs(i);
      if (i + 1 < n_) {
        dl[i] = sub(i);
        du[i] = super(i);
      }
    }
  }

 private:
  const double* x_;
  const double* y_;
  std::size_t n_;
};

// Long systems. A long system's time is the latency of its dependent chains (each step of an elimination
// needs the pivot the step before produced) and its divisions, so the solve is arranged for short chains
// and few divisions:
//  * the inner rows are multiplied through by g_i = h[i-1] h[i] sc (sc a power of 2 that brings the
//    spacings' products near 1, exactly): their right-hand sides 3 (h[i] s[i-1] + h[i-1] s[i]) then take
//    no slope, hence no division: g_i times them is 3 sc (h[i]^2 dy[i-1] + h[i-1]^2 dy[i]);
//  * one step of odd-even (cyclic) reduction: each even row takes in its odd neighbours' equations, which
//    eliminates the odd unknowns. Those rows are independent of one another (vector registers), and the
//    reduced system, whose inner rows are again strictly diagonally dominant, has half as many rows;
//  * the reduced system is eliminated from both ends at once (a twisted factorization: rows 1..m-1
//    downwards and the last rows upwards in one loop, row m takes both), so its two chains overlap. No rows
//    are swapped: the spline's inner rows are strictly diagonally dominant (2 (h[i-1] + h[i]) against
//    h[i-1] + h[i], whatever their factor) and its end rows lean on them;
//  * the substitution outwards from row m is a multiplication and a subtraction a row;
//  * the odd unknowns then follow from their own rows, independently again.
// The derivatives agree with LAPACK's order of operations to rounding (a few units in the last place), not
// bit for bit. Scratch: 1.5 n doubles. Returns false for a zero pivot, and for spacings so unequal that the
// factors could leave the range of doubles (LAPACK's order then takes the system).

// An inner row's entries, multiplied by its factor g = h[i-1] h[i] sc.
struct ScaledRows {
  const double* x;
  const double* y;
  double sc;
  double h(std::size_t i) const { return x[i + 1] - x[i]; }
  double g(std::size_t i) const { return (h(i - 1) * h(i)) * sc; }
  double a(std::size_t i) const { return h(i) * g(i); }      // of d[i-1]
  double c(std::size_t i) const { return h(i - 1) * g(i); }  // of d[i+1]
  double b(std::size_t i) const { return (2.0 * (h(i - 1) + h(i))) * g(i); }
  double f(std::size_t i) const {
    const double hl = h(i - 1), hr = h(i);
    return (3.0 * ((hr * hr) * (y[i] - y[i - 1]) + (hl * hl) * (y[i + 1] - y[i]))) * sc;
  }
};

// The inner rows' right-hand sides, 1 <= i <= n - 2; false when a spacing lies outside [lo, hi].
VEXIL_VECTOR_CLONES
bool scaled_rhs(const double* __restrict x, const double* __restrict y, std::size_t n, double sc, double lo, double hi,
                double* __restrict F) {
  const ScaledRows rows{x, y, sc};
  int bad = 0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double hl = rows.h(i - 1);
    bad |= !((hl >= lo) & (hl <= hi));
    F[i] = rows.f(i);
  }
  const double last = rows.h(n - 2);
  return bad == 0 && last >= lo && last <= hi;
}

// R[j] = 1 / b for the inner odd rows i = 2j + 1 <= n - 2; false when one is zero.
VEXIL_VECTOR_CLONES
bool odd_reciprocals(const double* __restrict x, std::size_t n, double sc, double* __restrict R) {
  const ScaledRows rows{x, nullptr, sc};
  int zero = 0;
  for (std::size_t j = 0; 2 * j + 2 < n; ++j) {
    const double b = rows.b(2 * j + 1);
    zero |= b == 0.0;
    R[j] = 1.0 / b;
  }
  return zero == 0;
}

// The reduced rows k0 <= k < k1 of inner even rows i = 2k, 2 <= i <= n - 3, whose neighbours are inner
// rows too: main diagonal and right-hand side.
VEXIL_VECTOR_CLONES
void reduce_inner(const double* __restrict x, double sc, const double* __restrict R, const double* __restrict F,
                  std::size_t k0, std::size_t k1, double* __restrict B2, double* __restrict F2) {
  const ScaledRows rows{x, nullptr, sc};
  for (std::size_t k = k0; k < k1; ++k) {
    const std::size_t i = 2 * k;
    const double al = rows.a(i) * R[k - 1];  // a_i / b_{i-1}
    const double ga = rows.c(i) * R[k];      // c_i / b_{i+1}
    B2[k] = (rows.b(i) - al * rows.c(i - 1)) - ga * rows.a(i + 1);
    F2[k] = (F[i] - al * F[i - 1]) - ga * F[i + 1];
  }
}

// The reduced system's off-diagonal entries of rows k0 <= k < k1 (1 <= k, 2k + 2 < n: every entry they
// take in is an inner row's): a2 = -(a_i R[k-1]) a_{i-1} and c2 = -(c_i R[k]) c_{i+1} (reduce_inner's al
// and ga times the neighbours' own entries), into a[k - k0], c[k - k0].
VEXIL_VECTOR_CLONES
void reduced_entries(const double* __restrict x, double sc, const double* __restrict R, std::size_t k0, std::size_t k1,
                     double* __restrict a, double* __restrict c) {
  const ScaledRows rows{x, nullptr, sc};
  for (std::size_t k = k0; k < k1; ++k) {
    const std::size_t i = 2 * k;
    a[k - k0] = -(rows.a(i) * R[k - 1]) * rows.a(i - 1);
    c[k - k0] = -(rows.c(i) * R[k]) * rows.c(i + 1);
  }
}

// Odd rows i, i0 <= i < i1 (inner, i <= n - 2): d[i] = (F[i] - a_i d[i-1] - c_i d[i+1]) / b_i, F[i] still
// in d[i].
VEXIL_VECTOR_CLONES
void recover_odd(const double* __restrict x, double sc, const double* __restrict R, std::size_t i0, std::size_t i1,
                 double* d) {
  const ScaledRows rows{x, nullptr, sc};
  for (std::size_t i = i0; i < i1; i += 2) d[i] = ((d[i] - rows.a(i) * d[i - 1]) - rows.c(i) * d[i + 1]) * R[i / 2];
}

// 2^-e for the binary exponent e of v, exactly (1.0 for zero, subnormal, infinite or NaN v, and for the
// largest exponents, whose reciprocal power is not a normal double).
inline double inverse_power(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  const std::uint64_t e = (b >> 52) & 0x7ff;
  if (e == 0 || e >= 2046) return 1.0;
  const std::uint64_t r = (2046 - e) << 52;
  double s;
  std::memcpy(&s, &r, sizeof s);
  return s;
}

// True when every value is finite and nonzero.
VEXIL_VECTOR_CLONES
bool finite_nonzero(const double* a, std::size_t n) {
  int bad = 0;
  for (std::size_t i = 0; i < n; ++i) bad |= !(std::fabs(a[i]) <= DBL_MAX) | (a[i] == 0.0);
  return bad == 0;
}

bool solve_by_reduction(const NotAKnotRows& r, const double* x, const double* y, double* d, std::size_t n) {
  const std::size_t ne = (n + 1) / 2;  // even rows 0, 2, ..., 2 (ne - 1)
  const std::size_t no = n / 2;        // odd rows 1, 3, ..., 2 no - 1
  // The inner rows' factor: sc = 2^-2e for the mean spacing's exponent e, so that g = h[i-1] h[i] sc is near
  // 1 for spacings near the mean; spacings within 2^100 of it keep every entry far inside the range of
  // doubles.
  const double mean = (x[n - 1] - x[0]) / static_cast<double>(n - 1);
  const double unit = inverse_power(mean);
  if (!(std::fabs(mean) <= 0x1p900) || !(mean >= 0x1p-900)) return false;
  const double sc = unit * unit;
  const ScaledRows rows{x, y, sc};
  Scratch<> work(no + 2 * ne);
  double* R = work.get();  // R[j]: 1 / (main diagonal) of odd row 2j + 1
  double* B2 = R + no;     // the reduced system's main diagonal and right-hand side (its off-diagonal
  double* F2 = B2 + ne;    // entries are formed from the knots when needed, by a2 and c2 below)
  double* F = d;           // the right-hand sides, then the solution
  // Row i's entries: a_i = sub(i - 1), b_i = diag(i), c_i = super(i) (the end rows' own from r).
  auto sub = [&](std::size_t i) { return i + 2 < n ? rows.a(i + 1) : r.sub(i); };
  auto super = [&](std::size_t i) { return i > 0 ? rows.c(i) : r.super(i); };
  auto diag = [&](std::size_t i) { return (i > 0 && i + 1 < n) ? rows.b(i) : r.diag(i); };

  F[0] = r.rhs(0);
  if (!scaled_rhs(x, y, n, sc, mean * 0x1p-100, mean * 0x1p100, F)) return false;
  F[n - 1] = r.rhs(n - 1);
  if (!odd_reciprocals(x, n, sc, R)) return false;
  if (n % 2 == 0) {  // the last row is odd: an end row
    const double b = r.diag(n - 1);
    if (b == 0.0) return false;
    R[no - 1] = 1.0 / b;
  }

  // Each even row takes in its odd neighbours' equations. The multipliers al (of row i - 1) and ga (of row
  // i + 1) also give the reduced row's off-diagonal entries a2 = -al a_{i-1} and c2 = -ga c_{i+1}.
  auto al = [&](std::size_t k) { return sub(2 * k - 1) * R[k - 1]; };  // k >= 1
  auto ga = [&](std::size_t k) { return super(2 * k) * R[k]; };        // 2k + 1 < n
  auto a2 = [&](std::size_t k) { return k >= 1 ? -al(k) * sub(2 * k - 2) : 0.0; };
  auto c2 = [&](std::size_t k) { return 2 * k + 2 < n ? -ga(k) * super(2 * k + 1) : 0.0; };
  auto reduce_row = [&](std::size_t k) {  // any even row, ends included
    const std::size_t i = 2 * k;
    double b2 = diag(i), f2 = F[i];
    if (i >= 1) {
      b2 = b2 - al(k) * super(i - 1);
      f2 = f2 - al(k) * F[i - 1];
    }
    if (i + 1 < n) {
      b2 = b2 - ga(k) * sub(i);
      f2 = f2 - ga(k) * F[i + 1];
    }
    B2[k] = b2;
    F2[k] = f2;
  };
  const std::size_t k1 = (n - 3) / 2 + 1;  // inner even rows: 2 <= 2k <= n - 3
  reduce_row(0);
  reduce_inner(x, sc, R, F, 1, k1, B2, F2);
  for (std::size_t k = k1; k < ne; ++k) reduce_row(k);

  // The reduced system, from both ends at once. Each sweep's pivots follow p_k = b_k - q_k / p_{k-1}; a
  // division on that chain would set its pace, so the sweep carries the pivots' running products
  // N_k = b_k N_{k-1} - q_k N_{k-2} (p_k = N_k / N_{k-1}), whose step is a multiplication and a
  // subtraction, and forms each pivot's reciprocal N_{k-2} / N_{k-1} off the chain. Every eighth step
  // both products are scaled by a power of 2 (exactly), so that they stay in range; a pivot that comes out
  // zero or not finite all the same sends the system to the elimination in LAPACK's order.
  //
  // The reduced rows' off-diagonal entries are formed in blocks ahead of the sweeps (vector loops), and each
  // step leaves the product its back-substitution needs (off-diagonal entry times pivot reciprocal) in the
  // even slots of d, free since the reduction (their right-hand sides went into F2).
  const std::size_t m = (ne - 1) / 2;  // ne >= 32: 1 <= m <= ne - 2
  const std::size_t k_inner = (n - 1) / 2;  // rows 1 <= k < k_inner have both entries from inner rows
  // a2 and c2 of rows k0 <= k < k1 into ea[k - k0], ec[k - k0].
  auto entries = [&](std::size_t k0, std::size_t k1, double* ea, double* ec) {
    const std::size_t i0 = std::max<std::size_t>(k0, 1), i1 = std::max(i0, std::min(k1, k_inner));
    for (std::size_t k = k0; k < i0; ++k) {
      ea[k - k0] = a2(k);
      ec[k - k0] = c2(k);
    }
    reduced_entries(x, sc, R, i0, i1, ea + (i0 - k0), ec + (i0 - k0));
    for (std::size_t k = i1; k < k1; ++k) {
      ea[k - k0] = a2(k);
      ec[k - k0] = c2(k);
    }
  };
  constexpr std::size_t kBlock = 128;
  double da[kBlock + 1], dc[kBlock + 1], ua[kBlock + 2], uc[kBlock + 2];
  double dn2 = 1.0, dn1 = B2[0];       // the downward sweep's N_{k-2}, N_{k-1}
  double un2 = 1.0, un1 = B2[ne - 1];  // the upward sweep's, from the last row
  // The right-hand side each sweep last wrote, kept in a register (a chain through memory would add a
  // store-to-load delay to every step).
  double fd = F2[0], fu = F2[ne - 1];
  // Row k with row k - 1: a = a2(k), c = c2(k - 1).
  auto down = [&](std::size_t k, double a, double c) {
    const double nk = B2[k] * dn1 - (a * c) * dn2;
    const double rec = dn2 / dn1;
    fd = F2[k] - (a * rec) * fd;
    F2[k] = fd;
    B2[k - 1] = rec;
    d[2 * (k - 1)] = c * rec;
    dn2 = dn1;
    dn1 = nk;
    if ((k & 7) == 0) {
      const double sc = inverse_power(dn1);
      dn1 *= sc;
      dn2 *= sc;
    }
  };
  // Row k with row k + 1: c = c2(k), a = a2(k + 1).
  auto upward = [&](std::size_t k, double c, double a) {
    const double nk = B2[k] * un1 - (c * a) * un2;
    const double rec = un2 / un1;
    fu = F2[k] - (c * rec) * fu;
    F2[k] = fu;
    B2[k + 1] = rec;
    d[2 * (k + 1)] = a * rec;
    un2 = un1;
    un1 = nk;
    if ((k & 7) == 0) {
      const double sc = inverse_power(un1);
      un1 *= sc;
      un2 *= sc;
    }
  };
  // Blocks of rows i <= k < i + len downwards (entries of rows i - 1 ... i + len - 1) and
  // j >= k > j - len upwards (entries of rows j - len + 1 ... j + 1).
  auto down_block = [&](std::size_t i, std::size_t len) {
    entries(i - 1, i + len, da, dc);
    return [&, i](std::size_t t) { down(i + t, da[t + 1], dc[t]); };
  };
  auto up_block = [&](std::size_t j, std::size_t len) {
    entries(j + 1 - len, j + 2, ua, uc);
    return [&, j, len](std::size_t t) { upward(j - t, uc[len - 1 - t], ua[len - t]); };
  };
  std::size_t i = 1, j = ne - 2;
  while (i < m && j > m) {
    const std::size_t len = std::min({kBlock, m - i, j - m});
    auto step_down = down_block(i, len);
    auto step_up = up_block(j, len);
    for (std::size_t t = 0; t < len; ++t) {
      step_down(t);
      step_up(t);
    }
    i += len;
    j -= len;
  }
  while (i < m) {
    const std::size_t len = std::min(kBlock, m - i);
    auto step_down = down_block(i, len);
    for (std::size_t t = 0; t < len; ++t) step_down(t);
    i += len;
  }
  while (j > m) {
    const std::size_t len = std::min(kBlock, j - m);
    auto step_up = up_block(j, len);
    for (std::size_t t = 0; t < len; ++t) step_up(t);
    j -= len;
  }
  B2[m - 1] = dn1 / dn2;  // the last pivot of each sweep
  B2[m + 1] = un1 / un2;
  if (!finite_nonzero(B2, ne)) return false;
  const double w = a2(m) / B2[m - 1], v = c2(m) / B2[m + 1];
  const double dm = (B2[m] - w * c2(m - 1)) - v * a2(m + 1);
  if (dm == 0.0) return false;
  F2[m] = ((F2[m] - w * F2[m - 1]) - v * F2[m + 1]) / dm;
  B2[m - 1] = 1.0 / B2[m - 1];
  B2[m + 1] = 1.0 / B2[m + 1];
  d[2 * (m - 1)] = c2(m - 1) * B2[m - 1];
  d[2 * (m + 1)] = a2(m + 1) * B2[m + 1];
  std::size_t lo = m, hi = m;
  double xl = F2[m], xh = F2[m];  // the unknowns just found, either side
  for (; lo > 0 && hi + 1 < ne; --lo, ++hi) {
    xl = F2[lo - 1] * B2[lo - 1] - d[2 * (lo - 1)] * xl;
    xh = F2[hi + 1] * B2[hi + 1] - d[2 * (hi + 1)] * xh;
    F2[lo - 1] = xl;
    F2[hi + 1] = xh;
  }
  for (; lo > 0; --lo) F2[lo - 1] = xl = F2[lo - 1] * B2[lo - 1] - d[2 * (lo - 1)] * xl;
  for (; hi + 1 < ne; ++hi) F2[hi + 1] = xh = F2[hi + 1] * B2[hi + 1] - d[2 * (hi + 1)] * xh;

  // The even unknowns into place, then the odd ones from their rows.
  for (std::size_t k = 0; k < ne; ++k) d[2 * k] = F2[k];
  recover_odd(x, sc, R, 1, n % 2 == 0 ? n - 1 : n, d);
  if (n % 2 == 0) d[n - 1] = (d[n - 1] - sub(n - 2) * d[n - 2]) * R[no - 1];
  return true;
}

}  // namespace

Status not_a_knot_derivatives(const double* x, const double* y, std::size_t n, double* d) {
  const NotAKnotRows rows(x, y, n);
  if (n == 3) {
    const double dx0 = rows.dx(0), dx1 = rows.dx(1), s0 = rows.slope(0), s1 = rows.slope(1);
    double a[3][3] = {{1.0, 1.0, 0.0}, {dx1, 2.0 * (dx0 + dx1), dx0}, {0.0, 1.0, 1.0}};
    double b[3] = {2.0 * s0, 3.0 * (dx0 * s1 + dx1 * s0), 2.0 * s1};
    if (!dense3_solve(a, b)) return Status::singular_dense;
    d[0] = b[0];
    d[1] = b[1];
    d[2] = b[2];
    return Status::ok;
  }
  if (n >= kTwoSidedMin) {
    if (solve_by_reduction(rows, x, y, d, n)) return Status::ok;
    // A zero pivot: the system, set up afresh, goes to LAPACK's order (which may swap rows).
  }
  Scratch<> bands(3 * n);
  double* dl = bands.get();
  double* dd = dl + n;
  double* du = dd + n;
  rows.fill(dl, dd, du, d);
  return tridiagonal_solve(dl, dd, du, d, n) ? Status::ok : Status::singular_banded;
}

}  // namespace vexil::core
