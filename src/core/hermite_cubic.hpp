// Piecewise cubics in Hermite form: knots, values and derivatives at the knots, with each interval's
// polynomial formed when it is needed, exactly as scipy's CubicHermiteSpline forms and evaluates it.
//
// Keeping the Hermite data (3 doubles per knot, of which the knots are usually someone else's array)
// instead of scipy's coefficient table (4 per interval plus the knots) is what lets a model of a long
// smoothed marginal hold its log-density in little memory. The polynomial of an interval depends only on
// the data at its two ends, so forming it on the fly gives the same coefficients, bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vexil::core {

// The coefficients (of s^3, s^2, s, 1 with s = v - x[k]) of CubicHermiteSpline on one interval, from its
// spacing h, slope (y[k+1] - y[k]) / h, end derivatives d0 and d1, and left value y0.
inline void hermite_interval(double h, double slope, double d0, double d1, double y0, double* c) {
  const double t = (d0 + d1 - 2.0 * slope) / h;
  c[0] = t / h;
  c[1] = (slope - d0) / h - t;
  c[2] = d0;
  c[3] = y0;
}

// The same from the reciprocal of the spacing, rh = 1 / h: one division an interval instead of four. Not
// scipy's doubles (each coefficient may differ in its last bit or two), so only for tables whose Hermite
// data already agree with scipy's only to rounding (the long splines of not_a_knot.hpp).
inline void hermite_interval_rh(double rh, double dy, double d0, double d1, double y0, double* c) {
  const double slope = dy * rh;
  const double t = (d0 + d1 - 2.0 * slope) * rh;
  c[0] = t * rh;
  c[1] = (slope - d0) * rh - t;
  c[2] = d0;
  c[3] = y0;
}

// The cubic of one interval at s = v - (its left knot), summed as scipy's evaluator sums it: powers,
// lowest first (not Horner's scheme, which rounds differently).
inline double cubic_at(const double* c, double s) {
  double res = 0.0;
  double z = 1.0;
  res = res + c[3] * z;
  z *= s;
  res = res + c[2] * z;
  z *= s;
  res = res + c[1] * z;
  z *= s;
  res = res + c[0] * z;
  return res;
}

// The roots of the derivative 3 c0 s^2 + 2 c1 s + c2 of an interval's cubic strictly inside (0, h), in
// increasing order; returns their number (0, 1 or 2). The quadratic is solved in the form that avoids
// cancellation.
inline int stationary_points(const double* c, double h, double* r) {
  const double a = 3.0 * c[0], b = 2.0 * c[1], cc = c[2];
  double roots[2];
  int m = 0;
  if (a == 0.0) {
    if (b != 0.0) roots[m++] = -cc / b;
  } else {
    const double disc = b * b - 4.0 * a * cc;
    if (disc >= 0.0) {
      const double q = -0.5 * (b + std::copysign(std::sqrt(disc), b));
      roots[m++] = q / a;
      if (q != 0.0) roots[m++] = cc / q;
    }
  }
  int out = 0;
  for (int i = 0; i < m; ++i)
    if (roots[i] > 0.0 && roots[i] < h && std::isfinite(roots[i])) r[out++] = roots[i];
  if (out == 2 && r[1] < r[0]) std::swap(r[0], r[1]);
  if (out == 2 && r[1] == r[0]) out = 1;
  return out;
}

// Points that form an even grid: exactly np.linspace's doubles, v[j] = j * step + start with
// step = (stop - start) / (m - 1), the last point set to its end (np_linspace makes them so). Knowing it,
// an evaluation finds every point's interval without searching, and without reading the points to check
// their order: pass one only for points made that way.
struct EvenGrid {
  double start = 0.0, step = 0.0;
};

// A piecewise cubic given by its Hermite data, none of it owned: knots x[0] < ... < x[n-1] (n >= 2), values
// y and derivatives d. Values are NaN outside [x[0], x[n-1]] and for NaN, as for scipy's extrapolate=False.
struct HermiteTable {
  const double* x = nullptr;
  const double* y = nullptr;
  const double* d = nullptr;
  std::size_t n = 0;
  // Form the coefficients with hermite_interval_rh (every evaluation path alike, so that a point's value
  // does not depend on how it was asked for).
  bool reciprocal = false;

  void coefficients(std::size_t k, double* c) const {
    const double h = x[k + 1] - x[k];
    if (reciprocal) {
      hermite_interval_rh(1.0 / h, y[k + 1] - y[k], d[k], d[k + 1], y[k], c);
    } else {
      hermite_interval(h, (y[k + 1] - y[k]) / h, d[k], d[k + 1], y[k], c);
    }
  }
  double operator()(double v) const;
  // Any points, in any order (sorted ones cost no search), out may be v. Many points are evaluated one a
  // lane in vector registers; when there are at least half as many points as knots, the coefficients that
  // take divisions are formed for every interval first (scratch of 16 bytes an interval).
  void eval(const double* v, std::size_t m, double* out, const EvenGrid* grid = nullptr) const;
};

// The interval of each point among the knots x (n >= 2) as the evaluators find it (the last knot at or below
// the point, at most n - 2), kOutsideKnots for a point outside [x[0], x[n-1]] or NaN; out receives NaN
// for some of those (and nothing else).
constexpr std::uint32_t kOutsideKnots = 0xffffffffu;
void point_intervals(const double* x, std::size_t n, const double* v, std::size_t m, double* out, const EvenGrid* grid,
                     std::uint32_t* idx);

// A piecewise cubic given by scipy's coefficient table c[4k + j] (coefficient j of interval k) over the
// knots x (n >= 2), at any points (as eval above). out may be v.
void eval_coefficient_table(const double* x, std::size_t n, const double* c, const double* v, std::size_t m,
                            double* out, const EvenGrid* grid = nullptr);

}  // namespace vexil::core
