// The accurate integral of a density given by its log (DensityIntegral), its highest-density regions
// (HighestDensity), the mode of a tabulated density (spline_mode) and the mode count, against closed forms.
#include <cmath>
#include <vector>

#include "core/density_integral.hpp"
#include "core/highest_density_region.hpp"
#include "core/mode_count.hpp"
#include "core/spline_mode.hpp"
#include "testing.hpp"

using namespace vexil::core;
using testing::close;
using testing::fmt;

namespace {

double Phi(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

// The inverse of Phi by bisection (to rounding).
double Phi_inv(double p) {
  double a = -40.0, b = 40.0;
  for (int i = 0; i < 200; ++i) {
    const double m = 0.5 * (a + b);
    (Phi(m) < p ? a : b) = m;
  }
  return 0.5 * (a + b);
}

// Hermite data of log f on an even grid of [lo, hi] from its closed form and derivative.
struct Table {
  std::vector<double> x, y, d;
  template <class F, class D>
  Table(double lo, double hi, std::size_t n, F f, D df) : x(n), y(n), d(n) {
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
      y[i] = f(x[i]);
      d[i] = df(x[i]);
    }
  }
  HermiteTable S() const { return HermiteTable{x.data(), y.data(), d.data(), x.size()}; }
};

// log of the standard normal density (up to its constant): a quadratic, which the Hermite cubics reproduce.
Table normal(std::size_t n, double r = 4.0) {
  return Table(-r, r, n, [](double v) { return -0.5 * v * v + 3.0; }, [](double v) { return -v; });
}

void integral_of_a_normal() {
  for (std::size_t n : {9, 161, 4001}) {
    const Table t = normal(n);
    DensityIntegral F;
    F.build(t.S());
    const std::string w = "normal n=" + std::to_string(n);
    const double z = std::sqrt(2.0 * M_PI) * (Phi(4.0) - Phi(-4.0));
    // three-point Gauss-Legendre: exact to rounding on fine grids, still close on 9 knots
    const double rel = n == 9 ? 1e-4 : (n == 161 ? 1e-10 : 1e-12);
    CHECK(close(std::exp(F.log_normaliser() - 3.0), z, rel), w + " normaliser " + fmt(F.log_normaliser()));
    CHECK(close(F.cdf(0.0), 0.5, rel), w + " cdf(0)");
    CHECK(F.cdf(-4.0) == 0.0 && F.cdf(4.0) == 1.0 && F.cdf(-9.0) == 0.0 && F.cdf(9.0) == 1.0, w + " cdf at the ends");
    CHECK(std::isnan(F.cdf(NAN)) && std::isnan(F.quantile(NAN)) && std::isnan(F.quantile(1.5)), w + " NaN");
    CHECK(F.quantile(0.0) == -4.0 && F.quantile(1.0) == 4.0, w + " quantile ends");
    for (double v : {-3.3, -1.0, 0.25, 2.0, 3.9}) {
      const double want = (Phi(v) - Phi(-4.0)) / (Phi(4.0) - Phi(-4.0));
      CHECK(close(F.cdf(v), want, rel, 1e-16), w + " cdf(" + fmt(v) + ") = " + fmt(F.cdf(v)) + " vs " + fmt(want));
    }
    for (double p : {1e-9, 0.01, 0.3, 0.5, 0.77, 0.999}) {
      const double q = F.quantile(p);
      CHECK(close(F.cdf(q), p, 1e-13, 1e-16), w + " cdf(quantile(" + fmt(p) + "))");
    }
  }
}

void regions_of_a_normal() {
  const Table t = normal(401);
  DensityIntegral F;
  F.build(t.S());
  const HighestDensity H(F);
  CHECK(H.runs() == 2, "a unimodal density has two runs");
  CHECK(std::fabs(H.highest_point()) < 1e-15, "highest point");
  for (double level : {0.1, 0.5, 0.95, 0.9999}) {
    // the truncated normal's central interval of mass `level`
    const double z = Phi_inv(0.5 + 0.5 * level * (Phi(4.0) - Phi(-4.0)));
    const std::vector<Interval> r = H.region(level);
    const Interval s = H.shortest(level);
    const std::string w = "normal level " + fmt(level);
    CHECK(r.size() == 1, w + " one interval");
    CHECK(close(r[0].second, z, 0.0, 1e-10) && close(r[0].first, -z, 0.0, 1e-10),
          w + " ends " + fmt(r[0].second) + " vs " + fmt(z));
    CHECK(s == r[0], w + " shortest is the region");
  }
  const std::vector<Interval> whole = H.region(1.0);
  CHECK(whole.size() == 1 && whole[0] == Interval(-4.0, 4.0), "level 1: the whole range");
  const std::vector<Interval> zero = H.region(0.0);
  CHECK(zero.size() == 1 && zero[0].first == zero[0].second && std::fabs(zero[0].first) < 1e-15, "level 0: the top");
}

// An even mixture of N(-2, 0.5) and N(2, 0.5): two intervals, mirror images.
void regions_of_a_mixture() {
  auto f = [](double v) { return std::exp(-2.0 * (v + 2) * (v + 2)) + std::exp(-2.0 * (v - 2) * (v - 2)); };
  auto df = [](double v) {
    return -4.0 * (v + 2) * std::exp(-2.0 * (v + 2) * (v + 2)) - 4.0 * (v - 2) * std::exp(-2.0 * (v - 2) * (v - 2));
  };
  const Table t(-5.0, 5.0, 1001, [&](double v) { return std::log(f(v)); }, [&](double v) { return df(v) / f(v); });
  DensityIntegral F;
  F.build(t.S());
  const HighestDensity H(F);
  CHECK(H.runs() == 4, "a bimodal density has four runs: " + std::to_string(H.runs()));
  // Each component holds (essentially) half the mass: the region of level p is +-2 +- 0.5 z, z = Phi^-1((1 + p) / 2).
  const std::vector<Interval> r = H.region(0.9);
  CHECK(r.size() == 2, "two intervals");
  if (r.size() == 2) {
    const double z = 0.5 * Phi_inv(0.95);
    CHECK(close(r[1].first, 2.0 - z, 1e-6) && close(r[1].second, 2.0 + z, 1e-6), "right interval " + fmt(r[1].first));
    CHECK(close(r[0].first, -r[1].second, 1e-12) && close(r[0].second, -r[1].first, 1e-12), "mirror images");
  }
  // the shortest single interval holding 0.9 spans the dip and is symmetric
  const Interval s = H.shortest(0.9);
  CHECK(s.first < -2.0 && s.second > 2.0 && close(s.first, -s.second, 1e-9),
        "shortest " + fmt(s.first) + " " + fmt(s.second));
  CHECK(close(F.cdf(s.second) - F.cdf(s.first), 0.9, 1e-12), "shortest holds the level");
}

void modes_of_tables() {
  // log y an exact quadratic: the spline reproduces it, and its maximum
  std::vector<double> x, ly;
  for (int i = 0; i < 20; ++i) {
    x.push_back(-3.0 + 0.31 * i);
    ly.push_back(-(x.back() - 0.3) * (x.back() - 0.3));
  }
  double m = 0.0;
  CHECK(spline_mode(x.data(), ly.data(), x.size(), m) == Status::ok && close(m, 0.3, 1e-12),
        "quadratic mode " + fmt(m));
  // a falling density: the mode is the first point
  std::vector<double> fall{-0.1, -0.5, -1.2, -2.0};
  std::vector<double> xf{0.0, 1.0, 2.0, 3.0};
  CHECK(spline_mode(xf.data(), fall.data(), 4, m) == Status::ok && m == 0.0, "falling: " + fmt(m));

  auto count = [](std::vector<double> y) { return count_modes(y.data(), y.size(), 0.01); };
  CHECK(count({1, 2, 3, 2, 1}) == 1, "one peak");
  CHECK(count({1, 2, 3, 4}) == 1 && count({4, 3, 2, 1}) == 1 && count({5}) == 1, "monotone");
  CHECK(count({1, 3, 1, 3, 1}) == 2 && count({3, 1, 3}) == 2, "two peaks, at the ends too");
  CHECK(count({1, 3, 2.99, 3, 1}) == 1, "a ripple smaller than 1% of the top is no mode");
  CHECK(count({1, 3, 2.9, 3, 1}) == 2, "a dip of 3% separates two modes");
  CHECK(count({}) == 0, "empty");
}

}  // namespace

int main() {
  try {
    integral_of_a_normal();
    regions_of_a_normal();
    regions_of_a_mixture();
    modes_of_tables();
  } catch (const std::exception& e) {
    testing::fail("setup", e.what());
  }
  return testing::report("core_density");
}
