// The model of a marginal against the numpy/scipy transcription of the module's algorithms, the whole
// pipeline on each stored case (gen_reference.py): build (cleaning, smoothing, the log-density fit), the
// log-density and the density, P(X <= q), quantiles, HPD intervals, the mode, the summary and expectations.
// Bit for bit wherever the algorithms are numpy's arithmetic and scipy's monotone cubic (the cleaned and
// smoothed tables, expectations, and every query under the linear fallback); to rounding where they pass
// through scipy's banded spline solve, which the core solves from both ends. Errors: the same failures with
// the same texts, and every stage before the failing one kept. Then what the stored cases cannot show: the
// lazily built parts under concurrent first use, the memory guard, a throwing argsort, stage-limited builds.
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/model.hpp"
#include "core/numeric.hpp"
#include "testing.hpp"

using namespace vexil::core;
using testing::Case;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A long array stored as [length, numpy's sum, at most 64 evenly spaced samples].
void check_long(Values got, const std::vector<double>& want, const std::string& where) {
  const auto n = static_cast<std::size_t>(want.at(0));
  if (got.size() != n) {
    testing::fail(where, "length " + std::to_string(got.size()) + " != " + std::to_string(n));
    return;
  }
  CHECK(testing::same(np_sum(got.data(), n), want[1]), where + ": sum");
  const std::size_t step = std::max<std::size_t>(1, (n + 63) / 64);
  std::vector<double> sample;
  for (std::size_t i = 0; i < n; i += step) sample.push_back(got[i]);
  testing::check_same(sample, std::vector<double>(want.begin() + 2, want.end()), where + ": samples");
}

// The error the case expects for `key` ("" for none) against a status.
bool expect_error(const Case& c, const std::string& key, Status s) {
  const std::string& want = c.text(key + "!");
  if (want.empty()) {
    if (s != Status::ok) testing::fail(c.label, key + ": unexpected failure '" + status_message(s) + "'");
    return s != Status::ok;
  }
  if (s == Status::ok) {
    testing::fail(c.label, key + ": expected failure '" + want + "'");
  } else if (want.rfind(status_message(s), 0) != 0) {
    testing::fail(c.label, key + ": '" + status_message(s) + "' != '" + want + "'");
  }
  return true;
}

std::size_t spline_values = 0, spline_identical = 0;

// Values through the spline: bit for bit under the fallback; to rounding (relative to the values' scale)
// under scipy, counting how many are identical all the same.
void check_values(const Case& c, bool exact, const std::vector<double>& got, const std::string& key, double scale) {
  const auto& want = c.a(key);
  if (exact) {
    testing::check_same(got, want, c.label + " " + key);
    return;
  }
  testing::check_close(got, want, 1e-11, 1e-11 * scale, c.label + " " + key);
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    ++spline_values;
    spline_identical += testing::same(got[i], want[i]);
  }
}

void model_case(const Case& c) {
  const auto& params = c.a("params");
  const bool scipy = params[0] != 0.0;
  const auto length = static_cast<std::size_t>(params[1]);
  const bool smoothed = params[2] > 0.0;
  Smoothing sm;
  sm.log = params[3] != 0.0;
  sm.extrapolate = params[4];
  sm.factor = static_cast<long long>(params[5]);
  Numerics num;
  num.backend = scipy ? Backend::scipy : Backend::fallback;
  const std::vector<double>& perm = c.a("argsort");
  num.argsort = [&perm](const std::vector<double>& x, std::vector<std::int64_t>& order) {
    // numpy's permutation of the input's abscissae; a later cleaning (of a smoothed grid) has no ties.
    if (x.size() != perm.size()) throw std::logic_error("argsort asked for an array that has no stored permutation");
    order.assign(perm.begin(), perm.end());
  };
  const auto& x = c.a("x");
  const auto& y = c.a("y");
  Model m;
  const Status s = build_model(x.data(), y.data(), x.size(), num, smoothed ? &sm : nullptr, m);

  // Stages, and the failure of the first one that fails (the build's status belongs to the first stage
  // not reached).
  auto stage = [&](Stage st) { return m.reached() >= st ? Status::ok : s; };
  if (expect_error(c, "clean", stage(Stage::cleaned))) {
    CHECK(m.reached() == Stage::none && m.status() == s, c.label + " nothing kept");
    return;
  }
  check_long(m.cleaned_x(), c.a("clean_x"), c.label + " cleaned x");
  check_long(m.cleaned_y(), c.a("clean_y"), c.label + " cleaned y");
  if (smoothed) {
    if (expect_error(c, "grid", stage(Stage::smoothed))) {
      CHECK(m.reached() == Stage::cleaned, c.label + " the cleaned table kept");
      return;
    }
    check_long(m.grid_x(), c.a("grid_x"), c.label + " smoothed x");
    check_long(m.grid_y(), c.a("grid_y"), c.label + " smoothed y");
  }

  // Expectations need only the smoothed table.
  const std::size_t n = m.expectation_points();
  const Values gx = m.grid_x();
  double mom[2] = {0.0, 0.0};
  if (!expect_error(c, "moments", m.moments(mom)))
    testing::check_same({mom[0], mom[1]}, c.a("moments"), c.label + " moments");
  std::vector<double> f3(3 * n), f1(n), e3(3), e1(1);
  for (std::size_t i = 0; i < n; ++i) {
    f3[3 * i] = gx[i];
    f3[3 * i + 1] = std::sin(gx[i]);
    f3[3 * i + 2] = 1.0;
    f1[i] = std::cos(gx[i]);
  }
  if (!expect_error(c, "expect3", m.expectation(f3.data(), n, 3, false, e3.data())))
    testing::check_same(e3, c.a("expect3"), c.label + " expectation of three columns");
  if (!expect_error(c, "expect1", m.expectation(f1.data(), n, 1, true, e1.data())))
    testing::check_same(e1, c.a("expect1"), c.label + " expectation of one");
  if (n > 1) CHECK(m.expectation(f3.data(), n - 1, 3, false, e3.data()) == Status::fun_shape, c.label + " wrong rows");

  if (expect_error(c, "fit", stage(Stage::log_density))) {
    CHECK(m.reached() == Stage::smoothed, c.label + " the smoothed table kept");
    Summary z;
    CHECK(m.summary(z) == s, c.label + " the summary reports the fit's failure");
    return;
  }
  CHECK(m.reached() == Stage::log_density, c.label + " every stage");
  testing::check_same({m.lo(), m.hi()}, c.a("range"), c.label + " range");
  const double scale = std::fmax(1.0, std::fabs(m.hi() - m.lo()));
  const bool exact = !scipy;

  const auto& pts = c.a("pts");
  std::vector<double> v(pts.size());
  m.spline(pts.data(), pts.size(), v.data());
  check_values(c, exact, v, "spline", 1.0);
  m.density(pts.data(), pts.size(), false, v.data());
  check_values(c, exact, v, "density", 0.0);
  m.density(pts.data(), pts.size(), true, v.data());
  check_values(c, exact, v, "log_density", 1.0);

  GridDistribution F;
  if (!expect_error(c, "probability", m.distribution(length, F))) {
    F.probability(pts.data(), pts.size(), v.data());
    check_values(c, exact, v, "probability", 1.0);
  }
  const auto& probs = c.a("probs");
  std::vector<double> q(probs.size());
  QuantileFunction Q;
  if (!expect_error(c, "quantiles", m.quantile_function(length, Q))) {
    Q.quantiles(probs.data(), probs.size(), q.data());
    check_values(c, exact, q, "quantiles", scale);
    if (length == Model::kDefaultLength) {  // the lazily built one is the same function
      const QuantileFunction* dq = nullptr;
      CHECK(m.default_quantile_function(dq) == Status::ok, c.label + " default quantile function");
      std::vector<double> q2(probs.size());
      dq->quantiles(probs.data(), probs.size(), q2.data());
      testing::check_same(q2, q, c.label + " default quantiles");
    }
  }
  const double levels[3] = {0.5, 0.95, 0.0};
  std::vector<double> h(6);
  if (!expect_error(c, "hpd", m.hpd(levels, 3, h.data(), length))) check_values(c, exact, h, "hpd", scale * 1e5);
  double mode = 0.0;
  if (!expect_error(c, "mode", m.mode(mode))) check_values(c, exact, {mode}, "mode", scale * 1e5);
  Summary z;
  if (!expect_error(c, "summary", m.summary(z))) {
    const auto& want = c.a("summary");
    testing::check_same({z.mean, z.sd}, {want[0], want[1]}, c.label + " summary mean and sd");
    std::vector<double> rest(z.quantiles, z.quantiles + 5);
    rest.push_back(z.mode);
    const std::vector<double> want_rest(want.begin() + 2, want.end());
    if (exact) {
      testing::check_same(rest, want_rest, c.label + " summary quantiles and mode");
    } else {
      testing::check_close(rest, want_rest, 1e-11, 1e-6 * scale, c.label + " summary quantiles and mode");
    }
  }
}

// A smooth bell on 40 points.
void bell(std::vector<double>& x, std::vector<double>& y) {
  x.resize(40);
  y.resize(40);
  for (std::size_t i = 0; i < 40; ++i) {
    x[i] = -4.0 + 0.2 * static_cast<double>(i);
    y[i] = std::exp(-0.5 * x[i] * x[i]);
  }
}

void hand_cases() {
  std::vector<double> x, y;
  bell(x, y);
  const Numerics num;
  const Smoothing sm;

  // The lazily built quantile function: first asked by several threads at once, built once, the same answers.
  for (int round = 0; round < 20; ++round) {
    Model m;
    CHECK(build_model(x.data(), y.data(), x.size(), num, &sm, m) == Status::ok, "bell builds");
    std::vector<std::thread> threads;
    std::vector<const QuantileFunction*> seen(4, nullptr);
    std::vector<double> modes(4, 0.0);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const QuantileFunction* q = nullptr;
        if (m.default_quantile_function(q) == Status::ok) seen[t] = q;
        m.mode(modes[t]);
      });
    }
    for (auto& t : threads) t.join();
    CHECK(seen[0] && seen[0] == seen[1] && seen[1] == seen[2] && seen[2] == seen[3], "one quantile function");
    CHECK(modes[0] == modes[1] && modes[1] == modes[2] && modes[2] == modes[3], "the same mode from every thread");
    CHECK(std::fabs(modes[0]) < 1e-3, "the bell's mode is 0");
  }

  // The memory guard: a smoothing grid or a distribution grid beyond the machine's memory is refused before
  // anything is allocated, with the grid, its size and the bytes it needs.
  {
    Smoothing huge;
    huge.factor = 1LL << 40;
    Model m;
    CHECK(build_model(x.data(), y.data(), x.size(), num, &huge, m) == Status::too_much_memory, "huge factor refused");
    CHECK(m.reached() == Stage::cleaned && m.grid_request().points == 40.0 * static_cast<double>(1LL << 40),
          "the refused grid's size");
    const std::string text = memory_message(m.grid_request());
    CHECK(text.find("smoothing grid of 43980465111040 points would need") != std::string::npos &&
              text.find("GB of memory") != std::string::npos,
          "memory message: " + text);
    Smoothing overflow;
    overflow.factor = std::numeric_limits<long long>::max();
    CHECK(build_model(x.data(), y.data(), x.size(), num, &overflow, m) == Status::too_much_memory,
          "a grid size beyond 64 bits refused");
    CHECK(status_kind(Status::too_much_memory) == ErrorKind::memory_error, "MemoryError");
    Model ok;
    CHECK(build_model(x.data(), y.data(), x.size(), num, &sm, ok) == Status::ok, "bell builds");
    GridDistribution F;
    GridRequest why;
    const std::size_t too_long = static_cast<std::size_t>(physical_memory() / 8.0);
    CHECK(ok.distribution(too_long, F, &why) == Status::too_much_memory && why.points == static_cast<double>(too_long),
          "a distribution grid beyond memory refused");
    double out[2];
    const double p = 0.5;
    CHECK(ok.hpd(&p, 1, out, too_long) == Status::too_much_memory, "an interval grid beyond memory refused");
    CHECK(ok.hpd(&p, 1, out, 1) == Status::grid_too_short &&
              status_kind(Status::grid_too_short) == ErrorKind::index_error,
          "a one-point grid");
  }

  // A throwing argsort (the binding throws when Python raised): the exception propagates, nothing leaks (the
  // sanitizer build checks that), and it is asked only when ties make numpy's order matter.
  {
    Numerics throwing;
    std::atomic<int> calls{0};
    throwing.argsort = [&calls](const std::vector<double>&, std::vector<std::int64_t>&) {
      ++calls;
      throw std::runtime_error("from Python");
    };
    Model m;
    CHECK(build_model(x.data(), y.data(), x.size(), throwing, &sm, m) == Status::ok && calls == 0,
          "no ties, no argsort");
    std::vector<double> tx = {0.0, 1.0, 1.0, 2.0, 3.0}, ty = {1.0, 2.0, 3.0, 2.0, 1.0};
    bool thrown = false;
    try {
      build_model(tx.data(), ty.data(), tx.size(), throwing, &sm, m);
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "from Python";
    }
    CHECK(thrown && calls == 1, "the argsort's exception propagates");
  }

  // The density filter decides as |y / ymax| > eps does, also for densities within a few roundings of
  // eps * ymax (where it divides rather than compares with a threshold), and for odd eps.
  for (const double eps : {2.220446049250313e-13, 0.1, 5e-324, 0.0, -1.0}) {
    const double ymax = 3.7;
    std::vector<double> tx, ty;
    for (int i = -300; i <= 300; ++i) {
      tx.push_back(static_cast<double>(tx.size()));
      double v = ymax * eps * (1.0 + static_cast<double>(i) * 0x1p-46);
      for (int u = 0; u < (i % 7); ++u) v = std::nextafter(v, 1e300);
      ty.push_back(v);
    }
    for (double v : {ymax, 0.0, -1.0, kNaN, 1e-320}) {
      tx.push_back(static_cast<double>(tx.size()));
      ty.push_back(v);
    }
    std::vector<double> want_x;
    for (std::size_t i = 0; i < ty.size(); ++i)
      if (ty[i] > 0.0 && std::fabs(ty[i] / ymax) > eps) want_x.push_back(tx[i]);
    Numerics e;
    e.eps = eps;
    Model m;
    const Status s = build_model(tx.data(), ty.data(), tx.size(), e, nullptr, m, Stage::cleaned);
    CHECK(s == (want_x.size() >= 3 ? Status::ok : Status::too_small), "filter status, eps " + testing::fmt(eps));
    if (s == Status::ok)
      testing::check_same(m.cleaned_x().vector(), want_x, "points kept near the threshold, eps " + testing::fmt(eps));
  }

  // Building only as far as asked; queries on a missing stage report the build's failure or NaN.
  {
    Model m;
    CHECK(build_model(x.data(), y.data(), x.size(), num, &sm, m, Stage::smoothed) == Status::ok, "smoothed only");
    CHECK(m.reached() == Stage::smoothed && m.knot_count() == 0 && !m.grid_x().empty(), "no log-density fitted");
    double mom[2];
    CHECK(m.moments(mom) == Status::ok, "moments need only the smoothed table");
    double v = 0.0;
    m.spline(&v, 1, &v);
    CHECK(std::isnan(v), "no spline: NaN");
    // Without smoothing the log-density is the cleaned table's: exact at its knots.
    Model raw;
    CHECK(build_model(x.data(), y.data(), x.size(), num, nullptr, raw) == Status::ok && !raw.smoothed(), "raw table");
    std::vector<double> at(x.size());
    raw.spline(x.data(), x.size(), at.data());
    bool knots = true;
    for (std::size_t i = 0; i < x.size(); ++i) knots = knots && at[i] == std::log(y[i]);
    CHECK(knots && raw.lo() == x.front() && raw.hi() == x.back(), "the spline passes through log y");
    const double outside[3] = {raw.lo() - 1.0, kNaN, raw.hi() + 1.0};
    double d[3], ld[3];
    raw.density(outside, 3, false, d);
    raw.density(outside, 3, true, ld);
    CHECK(d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0 && std::isinf(ld[0]) && ld[0] < 0 && std::isinf(ld[1]),
          "density 0 and log-density -inf outside and for NaN");
    // The mean's square overflowing stops the summary first (Python's float power raises there). (Only the
    // linear fallback smooths such abscissae: the cubics' s^3 overflows first.)
    std::vector<double> bx = {1e155, 2e155, 3e155}, by = {1e-150, 2e-150, 1e-150};
    Numerics linear;
    linear.backend = Backend::fallback;
    Model big;
    build_model(bx.data(), by.data(), 3, linear, &sm, big);
    Summary z;
    const Status zs = big.summary(z);
    CHECK(zs == Status::mean_square_overflows && z.mean > 1e155 && std::isfinite(z.mean),
          std::string("mean square overflows: ") + status_message(zs) + " " + testing::fmt(z.mean));
  }
}

}  // namespace

int main() {
  try {
    std::size_t n = 0;
    for (const Case& c : testing::reference_cases("model")) {
      model_case(c);
      ++n;
    }
    CHECK(n > 80, "reference cases were read");
    std::printf("spline-derived values bit-identical with scipy's: %zu of %zu\n", spline_identical, spline_values);
    hand_cases();
  } catch (const std::exception& e) {
    testing::fail("setup", e.what());
  }
  return testing::report("core_model");
}
