#include "core/highest_density_region.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/hermite_cubic.hpp"

namespace vexil::core {

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Brent's root finder on [a, b] with f(a) >= 0 >= f(b) (or the reverse), to an absolute tolerance.
template <class F>
double brent_root(F&& f, double a, double b, double fa, double fb, double tol) {
  if (fa == 0.0) return a;
  if (fb == 0.0) return b;
  double c = a, fc = fa, d = b - a, e = d;
  for (int it = 0; it < 200; ++it) {
    if ((fb > 0.0) == (fc > 0.0)) {
      c = a;
      fc = fa;
      d = e = b - a;
    }
    if (std::fabs(fc) < std::fabs(fb)) {
      a = b;
      b = c;
      c = a;
      fa = fb;
      fb = fc;
      fc = fa;
    }
    const double t = 2.0 * kEps * std::fabs(b) + 0.5 * tol;
    const double m = 0.5 * (c - b);
    if (std::fabs(m) <= t || fb == 0.0) return b;
    if (std::fabs(e) >= t && std::fabs(fa) > std::fabs(fb)) {
      double p, q, r;
      const double s = fb / fa;
      if (a == c) {
        p = 2.0 * m * s;
        q = 1.0 - s;
      } else {
        q = fa / fc;
        r = fb / fc;
        p = s * (2.0 * m * q * (q - r) - (b - a) * (r - 1.0));
        q = (q - 1.0) * (r - 1.0) * (s - 1.0);
      }
      if (p > 0.0) q = -q;
      else p = -p;
      if (2.0 * p < std::min(3.0 * m * q - std::fabs(t * q), std::fabs(e * q))) {
        e = d;
        d = p / q;
      } else {
        d = m;
        e = m;
      }
    } else {
      d = m;
      e = m;
    }
    a = b;
    fa = fb;
    b += (std::fabs(d) > t) ? d : (m > 0.0 ? t : -t);
    fb = f(b);
  }
  return b;
}

}  // namespace

HighestDensity::HighestDensity(const DensityIntegral& F) : F_(F) {
  const HermiteTable& S = F.log_density();
  const std::size_t n = S.n;
  // Walk the pieces of every interval (split at its interior stationary points) and join consecutive
  // pieces that go the same way; a flat piece joins whatever run it meets.
  Run cur{Point{0, 0.0, S.y[0]}, Point{0, 0.0, S.y[0]}, true};
  int dir_now = 0;  // the current run's direction once known
  top_ = cur.a;
  auto add_piece = [&](const Point& p, const Point& q) {
    const int dir = q.v > p.v ? 1 : (q.v < p.v ? -1 : 0);
    if (q.v > top_.v) top_ = q;
    if (dir != 0 && dir_now != 0 && dir != dir_now) {
      runs_.push_back(cur);
      cur = Run{p, q, dir > 0};
      dir_now = dir;
      return;
    }
    if (dir != 0 && dir_now == 0) {
      cur.rising = dir > 0;
      dir_now = dir;
    }
    cur.b = q;
  };
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double h = S.x[k + 1] - S.x[k];
    const double dy = S.y[k + 1] - S.y[k];
    const double d0 = S.d[k], d1 = S.d[k + 1];
    // Most intervals are monotone, which the knot data alone tell: the end derivatives agree in sign
    // with the secant and (d0^2 + d1^2) h^2 <= 9 dy^2 (the condition of Fritsch and Carlson), so no
    // coefficient needs computing. Such an interval going the current run's way only extends it.
    const int dir = dy > 0.0 ? 1 : (dy < 0.0 ? -1 : 0);
    const bool monotone =
        dir != 0 && (d0 * dir >= 0.0) && (d1 * dir >= 0.0) && (d0 * d0 + d1 * d1) * (h * h) <= 9.0 * dy * dy;
    if (monotone && dir == dir_now) {
      if (S.y[k + 1] > top_.v) top_ = Point{k, h, S.y[k + 1]};
      cur.b = Point{k, h, S.y[k + 1]};
      continue;
    }
    Point p{k, 0.0, S.y[k]};
    if (!monotone) {
      double c[4];
      S.coefficients(k, c);
      double r[2];
      const int m = stationary_points(c, h, r);
      for (int i = 0; i < m; ++i) {
        Point q{k, r[i], cubic_at(c, r[i])};
        add_piece(p, q);
        p = q;
      }
    }
    // The right knot, as the end of this interval.
    add_piece(p, Point{k, h, S.y[k + 1]});
  }
  runs_.push_back(cur);
  vmin_ = vmax_ = runs_.front().a.v;
  for (const Run& run : runs_) {
    vmin_ = std::min({vmin_, run.a.v, run.b.v});
    vmax_ = std::max({vmax_, run.a.v, run.b.v});
  }
}

double HighestDensity::x_of(const Point& p) const { return F_.log_density().x[p.k] + p.s; }
double HighestDensity::mass_of(const Point& p) const { return F_.mass_below(p.k, p.s); }
double HighestDensity::highest_point() const { return x_of(top_); }

double HighestDensity::crossing(std::size_t k, double s0, double s1, double t) const {
  // S is monotone on [s0, s1] with t between its end values: bisection-safeguarded Newton steps.
  const HermiteTable& S = F_.log_density();
  double c[4];
  S.coefficients(k, c);
  const double f0 = cubic_at(c, s0) - t;
  double a = s0, b = s1;  // f(a) has the sign of f0, f(b) the other one
  double s = 0.5 * (a + b);
  const double tol = 4.0 * kEps * std::max(std::fabs(S.x[k]), S.x[k + 1] - S.x[k]);
  for (int it = 0; it < 200 && b - a > tol; ++it) {
    const double f = cubic_at(c, s) - t;
    if (f == 0.0) return s;
    if ((f > 0.0) == (f0 > 0.0)) a = s;
    else b = s;
    const double d = (3.0 * c[0] * s + 2.0 * c[1]) * s + c[2];
    double next = d != 0.0 ? s - f / d : 0.5 * (a + b);
    const double lo = std::min(a, b), hi = std::max(a, b);
    if (!(next > lo && next < hi)) next = 0.5 * (a + b);
    if (next == s) break;
    s = next;
  }
  return s;
}

bool HighestDensity::above(const Run& r, double t, double& l, double& rr, double& mass) const {
  const HermiteTable& S = F_.log_density();
  const Point& hi_end = r.rising ? r.b : r.a;
  const Point& lo_end = r.rising ? r.a : r.b;
  if (!(hi_end.v > t)) return false;
  if (lo_end.v > t) {
    l = x_of(r.a);
    rr = x_of(r.b);
    mass = mass_of(r.b) - mass_of(r.a);
    return true;
  }
  // Knots inside the run: j in [j0, j1). (A run that starts at the end of an interval, at offset h_k, has
  // its first "inner" knot at its start; its value is then on the near side of t and the search skips it.)
  const std::size_t j0 = r.a.k + 1;
  const std::size_t j1 = r.b.s > 0.0 ? r.b.k + 1 : r.b.k;
  // The first inner knot beyond the crossing: its value is above t on a rising run, at or below on a falling one.
  std::size_t lo = j0, hi = std::max(j0, j1);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const bool beyond = r.rising ? (S.y[mid] > t) : !(S.y[mid] > t);
    if (beyond) hi = mid;
    else lo = mid + 1;
  }
  // The crossing lies between the point before knot `lo` (r.a or knot lo - 1) and knot lo (or r.b).
  std::size_t k;
  double s0, s1;
  if (lo < j1) {
    k = lo - 1;
    s0 = (lo == j0) ? r.a.s : 0.0;
    s1 = S.x[lo] - S.x[k];
  } else {
    k = r.b.k;
    s0 = (j1 == j0 && r.a.k == r.b.k) ? r.a.s : 0.0;
    s1 = r.b.s;
  }
  const double s = crossing(k, s0, s1, t);
  const Point c{k, s, t};
  if (r.rising) {
    l = x_of(c);
    rr = x_of(r.b);
    mass = mass_of(r.b) - mass_of(c);
  } else {
    l = x_of(r.a);
    rr = x_of(c);
    mass = mass_of(c) - mass_of(r.a);
  }
  return true;
}

double HighestDensity::mass_above(double t) const {
  double total = 0.0;
  for (const Run& r : runs_) {
    double l, rr, m;
    if (above(r, t, l, rr, m)) total += m;
  }
  return total;
}

double HighestDensity::region_at(double t, std::vector<Interval>& out) const {
  out.clear();
  double total = 0.0;
  for (const Run& r : runs_) {
    double l, rr, m;
    if (!above(r, t, l, rr, m)) continue;
    total += m;
    if (!out.empty() && out.back().second == l) out.back().second = rr;
    else out.emplace_back(l, rr);
  }
  return total;
}

double HighestDensity::region(double level, std::vector<Interval>& out) const {
  out.clear();
  if (!(level < 1.0)) {
    out.emplace_back(F_.lo(), F_.hi());
    return F_.total();
  }
  if (!(level > 0.0)) {
    const double x = highest_point();
    out.emplace_back(x, x);
    return 0.0;
  }
  const double target = level * F_.total();
  auto f = [&](double t) { return mass_above(t) - target; };
  // The mass above the smallest value is (all but a null set of) the whole mass; above the largest, none.
  const double tol = 1e-13 * std::max(1.0, std::max(std::fabs(vmin_), std::fabs(vmax_)));
  const double t = brent_root(f, vmin_, vmax_, f(vmin_), -target, tol);
  double mass = region_at(t, out);
  // Where S is flat at the threshold the mass jumps there: take the region just below it.
  if (mass < target) mass = region_at(t - 2.0 * tol, out);
  if (out.empty()) {
    const double x = highest_point();
    out.emplace_back(x, x);
  }
  return mass;
}

std::vector<Interval> HighestDensity::region(double level) const {
  std::vector<Interval> out;
  region(level, out);
  return out;
}

Interval HighestDensity::shortest(double level) const {
  std::vector<Interval> r;
  const double mass = region(level, r);
  // One interval holding the level: the shortest. (Several, or a flat density whose region at the
  // threshold holds more: searched below.)
  if (r.size() == 1 && !(std::fabs(mass - level * F_.total()) > 1e-9 * F_.total())) return r.front();
  // Several intervals: the shortest single interval [Q(u), Q(u + level)] over the lower tail u.
  const double span = 1.0 - level;
  auto width = [&](double u) { return F_.quantile(std::min(1.0, u + level)) - F_.quantile(u); };
  constexpr int kGrid = 256;
  int best = 0;
  double best_w = width(0.0);
  for (int i = 1; i <= kGrid; ++i) {
    const double w = width(span * i / kGrid);
    if (w < best_w) {
      best_w = w;
      best = i;
    }
  }
  double a = span * std::max(0, best - 1) / kGrid, b = span * std::min(kGrid, best + 1) / kGrid;
  // At an interior minimum the density is the same at both ends: g(u) = S(Q(u)) - S(Q(u + level)) turns
  // from negative (the width falls) to positive. Solved by Brent's method, which finds the tail to
  // rounding where a minimiser of the (flat-bottomed) width would stop at the square root of it.
  const HermiteTable& S = F_.log_density();
  auto g = [&](double u) { return S(F_.quantile(u)) - S(F_.quantile(std::min(1.0, u + level))); };
  const double ga = g(a), gb = g(b);
  double u;
  if (ga <= 0.0 && gb >= 0.0) {
    u = brent_root(g, a, b, ga, gb, 1e-16);
  } else {
    // No sign change (an end of the support is part of the interval): the best of the bracket's ends and
    // a golden-section search of the width between them.
    const double phi = 0.5 * (std::sqrt(5.0) - 1.0);
    double lo = a, hi = b;
    double u1 = hi - phi * (hi - lo), u2 = lo + phi * (hi - lo);
    double w1 = width(u1), w2 = width(u2);
    for (int it = 0; it < 200 && hi - lo > 1e-15; ++it) {
      if (w1 <= w2) {
        hi = u2;
        u2 = u1;
        w2 = w1;
        u1 = hi - phi * (hi - lo);
        w1 = width(u1);
      } else {
        lo = u1;
        u1 = u2;
        w1 = w2;
        u2 = lo + phi * (hi - lo);
        w2 = width(u2);
      }
    }
    u = w1 <= w2 ? u1 : u2;
    for (double cand : {a, b})
      if (width(cand) < width(u)) u = cand;
  }
  return {F_.quantile(u), F_.quantile(std::min(1.0, u + level))};
}

}  // namespace vexil::core
