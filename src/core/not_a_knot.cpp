#include "core/not_a_knot.hpp"

#include <cfloat>
#include <cmath>
#include <memory>

#include "core/array_pool.hpp"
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

// The system solved from both ends at once (a twisted factorization): rows 1..m-1 are eliminated downwards
// and rows n-2..m+1 upwards in one loop, row m takes both, and the substitution runs outwards from it, again
// in one loop. No rows are swapped: meant for the spline's systems, whose inner rows are strictly diagonally
// dominant (2 (h[i-1] + h[i]) against h[i-1] + h[i]) and whose end rows lean on them.
//
// Arranged for the shortest dependent chains, since a long system's time is the latency of its chains:
//  * elimination: d[i] = d[i] - (sub * super) / d[i-1], one division and one subtraction a row (the
//    product is formed off the chain); the right-hand side's chain is a multiplication and a subtraction;
//  * each pivot's reciprocal r = 1 / d is formed off the chain (and kept in d's place), so that the
//    substitution x[i] = b[i] r[i] - (super r[i]) x[i+1] is a multiplication and a subtraction a row.
// The two halves' chains run side by side. The values agree with LAPACK's order of operations to rounding
// (a few units in the last place of each derivative), not bit for bit. The bands are read from the knots on
// the fly; only the main diagonal (d, n doubles of scratch) and the right-hand side (b, which becomes the
// solution) are stored. Returns false for a zero pivot (b and d then spoilt).
bool solve_two_sided(const NotAKnotRows& r, const double* x, const double* y, double* d, double* b, std::size_t n) {
  // The inner rows (1 .. n-2) directly from the knots, in a loop without branches; the end rows from r.
  d[0] = r.diag(0);
  b[0] = r.rhs(0);
  double h_prev = x[1] - x[0];
  double s_prev = (y[1] - y[0]) / h_prev;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double h = x[i + 1] - x[i];
    const double s = (y[i + 1] - y[i]) / h;
    d[i] = 2.0 * (h_prev + h);
    b[i] = 3.0 * (h * s_prev + h_prev * s);
    h_prev = h;
    s_prev = s;
  }
  d[n - 1] = r.diag(n - 1);
  b[n - 1] = r.rhs(n - 1);
  // sub(i) = x[i+2] - x[i+1] for i <= n-3, super(i) = x[i] - x[i-1] for i >= 1; the two end entries
  // (super(0), sub(n-2)) come from r.
  const std::size_t m = (n - 1) / 2;  // n >= 3: 1 <= m <= n - 2
  auto sub = [&](std::size_t i) { return i + 2 < n ? x[i + 2] - x[i + 1] : r.sub(i); };
  auto super = [&](std::size_t i) { return i > 0 ? x[i] - x[i - 1] : r.super(i); };
  bool zero = false;
  // Row i eliminated with row i - 1 (whose sub-diagonal entry lo, super-diagonal entry up), and row j with
  // row j + 1; each leaves the reciprocal of the pivot it used in the pivot's place.
  auto down = [&](std::size_t i, double lo, double up) {
    const double piv = d[i - 1];
    zero = zero || piv == 0.0;
    const double rec = 1.0 / piv;
    d[i] = d[i] - (lo * up) / piv;
    b[i] = b[i] - (lo * rec) * b[i - 1];
    d[i - 1] = rec;
  };
  auto upward = [&](std::size_t j, double up, double lo) {
    const double piv = d[j + 1];
    zero = zero || piv == 0.0;
    const double rec = 1.0 / piv;
    d[j] = d[j] - (up * lo) / piv;
    b[j] = b[j] - (up * rec) * b[j + 1];
    d[j + 1] = rec;
  };
  std::size_t i = 1, j = n - 2;
  // The first step of each chain touches an end row's entry.
  if (i < m) down(i++, x[2] - x[1], r.super(0));
  if (j > m) {
    upward(j, x[n - 2] - x[n - 3], r.sub(n - 2));
    --j;
  }
  // Both chains side by side (independent, so their latencies overlap), then whichever is longer alone.
  for (; i < m && j > m; ++i, --j) {
    down(i, x[i + 1] - x[i], x[i - 1] - x[i - 2]);
    upward(j, x[j] - x[j - 1], x[j + 2] - x[j + 1]);
  }
  for (; i < m; ++i) down(i, x[i + 1] - x[i], x[i - 1] - x[i - 2]);
  for (; j > m; --j) upward(j, x[j] - x[j - 1], x[j + 2] - x[j + 1]);
  if (zero || d[m - 1] == 0.0 || d[m + 1] == 0.0) return false;
  const double w = sub(m - 1) / d[m - 1], v = super(m) / d[m + 1];
  const double dm = (d[m] - w * super(m - 1)) - v * sub(m);
  if (dm == 0.0) return false;
  b[m] = ((b[m] - w * b[m - 1]) - v * b[m + 1]) / dm;
  d[m - 1] = 1.0 / d[m - 1];
  d[m + 1] = 1.0 / d[m + 1];
  // Substitution outwards from row m, with the reciprocals.
  std::size_t lo = m, hi = m;
  for (; lo > 0 && hi + 1 < n; --lo, ++hi) {
    b[lo - 1] = b[lo - 1] * d[lo - 1] - (super(lo - 1) * d[lo - 1]) * b[lo];
    b[hi + 1] = b[hi + 1] * d[hi + 1] - (sub(hi) * d[hi + 1]) * b[hi];
  }
  for (; lo > 0; --lo) b[lo - 1] = b[lo - 1] * d[lo - 1] - (super(lo - 1) * d[lo - 1]) * b[lo];
  for (; hi + 1 < n; ++hi) b[hi + 1] = b[hi + 1] * d[hi + 1] - (sub(hi) * d[hi + 1]) * b[hi];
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
    Scratch<> diag(n);
    if (solve_two_sided(rows, x, y, diag.get(), d, n)) return Status::ok;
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
