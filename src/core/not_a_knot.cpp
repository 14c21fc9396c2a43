#include "core/not_a_knot.hpp"

#include <cfloat>
#include <cmath>
#include <memory>

#include "core/array_pool.hpp"
#include "core/simd.hpp"
#include <utility>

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
// needs the pivot the step before produced), so the solve is arranged for short chains:
//  * one step of odd-even (cyclic) reduction: each even row takes in its odd neighbours' equations, which
//    eliminates the odd unknowns. Those rows are independent of one another (vector registers), and the
//    reduced system, whose inner rows are again strictly diagonally dominant, has half as many rows;
//  * the reduced system is eliminated from both ends at once (a twisted factorization: rows 1..m-1
//    downwards and the last rows upwards in one loop, row m takes both), so its two chains overlap. No rows
//    are swapped: the spline's inner rows are strictly diagonally dominant (2 (h[i-1] + h[i]) against
//    h[i-1] + h[i]) and its end rows lean on them;
//  * in that elimination each step is one division and one subtraction (the product of the off-diagonal
//    entries formed off the chain), each pivot's reciprocal is formed off the chain, and the substitution
//    outwards from row m is a multiplication and a subtraction a row;
//  * the odd unknowns then follow from their own rows, independently again.
// The derivatives agree with LAPACK's order of operations to rounding (a few units in the last place), not
// bit for bit. Scratch: 1.5 n doubles. Returns false for a zero pivot.
// The slopes (y[i+1] - y[i]) / (x[i+1] - x[i]), i < n - 1.
VEXIL_VECTOR_CLONES
void slopes(const double* __restrict x, const double* __restrict y, std::size_t n, double* __restrict s) {
  for (std::size_t i = 0; i + 1 < n; ++i) s[i] = (y[i + 1] - y[i]) / (x[i + 1] - x[i]);
}

// The inner rows' right-hand sides, 1 <= i <= n - 2, from the knots and the slopes.
VEXIL_VECTOR_CLONES
void inner_rhs(const double* __restrict x, const double* __restrict s, std::size_t n, double* __restrict F) {
  for (std::size_t i = 1; i + 1 < n; ++i) F[i] = 3.0 * ((x[i + 1] - x[i]) * s[i - 1] + (x[i] - x[i - 1]) * s[i]);
}

// R[j] = 1 / b for the inner odd rows i = 2j + 1 <= n - 2 (b = 2 (h[i-1] + h[i])); false when one is zero.
VEXIL_VECTOR_CLONES
bool odd_reciprocals(const double* __restrict x, std::size_t n, double* __restrict R) {
  int zero = 0;
  for (std::size_t j = 0; 2 * j + 2 < n; ++j) {
    const std::size_t i = 2 * j + 1;
    const double b = 2.0 * ((x[i] - x[i - 1]) + (x[i + 1] - x[i]));
    zero |= b == 0.0;
    R[j] = 1.0 / b;
  }
  return zero == 0;
}

// The reduced rows k0 <= k < k1 of inner even rows i = 2k, 2 <= i <= n - 3, whose neighbours' entries are
// all spacings of the knots: main diagonal and right-hand side.
VEXIL_VECTOR_CLONES
void reduce_inner(const double* __restrict x, const double* __restrict R, const double* __restrict F, std::size_t k0,
                  std::size_t k1, double* __restrict B2, double* __restrict F2) {
  for (std::size_t k = k0; k < k1; ++k) {
    const std::size_t i = 2 * k;
    const double h_m2 = x[i - 1] - x[i - 2], h_m1 = x[i] - x[i - 1], h_0 = x[i + 1] - x[i], h_1 = x[i + 2] - x[i + 1];
    const double al = h_0 * R[k - 1];   // a_i / b_{i-1}: a_i = sub(i-1) = h_0, row i-1 = 2(k-1) + 1
    const double ga = h_m1 * R[k];      // c_i / b_{i+1}: c_i = super(i) = h_m1, row i+1 = 2k + 1
    B2[k] = (2.0 * (h_m1 + h_0) - al * h_m2) - ga * h_1;  // c_{i-1} = h_m2, a_{i+1} = h_1
    F2[k] = (F[i] - al * F[i - 1]) - ga * F[i + 1];
  }
}

// Odd rows i, i0 <= i < i1 (inner, i <= n - 2): d[i] = (F[i] - a_i d[i-1] - c_i d[i+1]) / b_i, F[i] still
// in d[i].
VEXIL_VECTOR_CLONES
void recover_odd(const double* __restrict x, const double* __restrict R, std::size_t i0, std::size_t i1, double* d) {
  for (std::size_t i = i0; i < i1; i += 2)
    d[i] = ((d[i] - (x[i + 1] - x[i]) * d[i - 1]) - (x[i] - x[i - 1]) * d[i + 1]) * R[i / 2];
}

bool solve_by_reduction(const NotAKnotRows& r, const double* x, const double* y, double* d, std::size_t n) {
  const std::size_t ne = (n + 1) / 2;  // even rows 0, 2, ..., 2 (ne - 1)
  const std::size_t no = n / 2;        // odd rows 1, 3, ..., 2 no - 1
  Scratch<> work(no + 2 * ne);
  double* R = work.get();  // R[j]: 1 / (main diagonal) of odd row 2j + 1
  double* B2 = R + no;     // the reduced system's main diagonal and right-hand side (its off-diagonal
  double* F2 = B2 + ne;    // entries are formed from the knots when needed, by a2 and c2 below)
  double* F = d;           // the right-hand sides, then the solution
  // Row i's entries: a_i = sub(i - 1), b_i = diag(i), c_i = super(i) (the end rows' own from r).
  auto sub = [&](std::size_t i) { return i + 2 < n ? x[i + 2] - x[i + 1] : r.sub(i); };
  auto super = [&](std::size_t i) { return i > 0 ? x[i] - x[i - 1] : r.super(i); };
  auto diag = [&](std::size_t i) { return (i > 0 && i + 1 < n) ? 2.0 * ((x[i] - x[i - 1]) + (x[i + 1] - x[i])) : r.diag(i); };

  F[0] = r.rhs(0);
  slopes(x, y, n, B2);  // B2 and F2 (2 ne >= n doubles) are free until the reduction
  inner_rhs(x, B2, n, F);
  F[n - 1] = r.rhs(n - 1);
  if (!odd_reciprocals(x, n, R)) return false;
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
  reduce_inner(x, R, F, 1, k1, B2, F2);
  for (std::size_t k = k1; k < ne; ++k) reduce_row(k);

  // The reduced system, from both ends at once.
  const std::size_t m = (ne - 1) / 2;  // ne >= 32: 1 <= m <= ne - 2
  bool zero = false;
  auto down = [&](std::size_t k) {  // row k with row k - 1
    const double piv = B2[k - 1];
    zero = zero || piv == 0.0;
    const double rec = 1.0 / piv, a = a2(k);
    B2[k] = B2[k] - (a * c2(k - 1)) / piv;
    F2[k] = F2[k] - (a * rec) * F2[k - 1];
    B2[k - 1] = rec;
  };
  auto upward = [&](std::size_t k) {  // row k with row k + 1
    const double piv = B2[k + 1];
    zero = zero || piv == 0.0;
    const double rec = 1.0 / piv, c = c2(k);
    B2[k] = B2[k] - (c * a2(k + 1)) / piv;
    F2[k] = F2[k] - (c * rec) * F2[k + 1];
    B2[k + 1] = rec;
  };
  std::size_t i = 1, j = ne - 2;
  for (; i < m && j > m; ++i, --j) {
    down(i);
    upward(j);
  }
  for (; i < m; ++i) down(i);
  for (; j > m; --j) upward(j);
  if (zero || B2[m - 1] == 0.0 || B2[m + 1] == 0.0) return false;
  const double w = a2(m) / B2[m - 1], v = c2(m) / B2[m + 1];
  const double dm = (B2[m] - w * c2(m - 1)) - v * a2(m + 1);
  if (dm == 0.0) return false;
  F2[m] = ((F2[m] - w * F2[m - 1]) - v * F2[m + 1]) / dm;
  B2[m - 1] = 1.0 / B2[m - 1];
  B2[m + 1] = 1.0 / B2[m + 1];
  std::size_t lo = m, hi = m;
  for (; lo > 0 && hi + 1 < ne; --lo, ++hi) {
    F2[lo - 1] = F2[lo - 1] * B2[lo - 1] - (c2(lo - 1) * B2[lo - 1]) * F2[lo];
    F2[hi + 1] = F2[hi + 1] * B2[hi + 1] - (a2(hi + 1) * B2[hi + 1]) * F2[hi];
  }
  for (; lo > 0; --lo) F2[lo - 1] = F2[lo - 1] * B2[lo - 1] - (c2(lo - 1) * B2[lo - 1]) * F2[lo];
  for (; hi + 1 < ne; ++hi) F2[hi + 1] = F2[hi + 1] * B2[hi + 1] - (a2(hi + 1) * B2[hi + 1]) * F2[hi];

  // The even unknowns into place, then the odd ones from their rows.
  for (std::size_t k = 0; k < ne; ++k) d[2 * k] = F2[k];
  recover_odd(x, R, 1, n % 2 == 0 ? n - 1 : n, d);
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
