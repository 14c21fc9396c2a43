/*
 * Turns a table of x and density (or log-density) values into a fitted marginal distribution and
 * answers queries on it. build() validates and rescales the input, counts the rows the cleaning
 * will drop, and hands the values to core::build_model. A failing Status becomes a FitError with a
 * specific message; on success, finish() computes the mean, standard deviation and quantile
 * function. Later queries are const: the density integral with its log-normaliser and
 * highest-density helper, the mode and the mode count are each computed once on first use under
 * std::call_once in the Lazy block. summary_row() gathers mean, sd, quantiles, mode and
 * highest-density bounds into one row.
 */
#include "fit.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/memory_guard.hpp"
#include "core/mode_count.hpp"
#include "core/numeric.hpp"
#include "core/spline_mode.hpp"

namespace vexil::marginal {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class... A>
std::string format(const char* f, A... args) {
  // snprintf cuts messages longer than 511 characters.
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// %g of a double, as Python's repr would show most values.
std::string number(double v) { return format("%.17g", v); }

// Fills in the error and returns false, so callers can return fail(...) directly.
bool fail(FitError& e, FitError::Kind kind, std::string message) {
  e.kind = kind;
  e.message = std::move(message);
  return false;
}

}  // namespace

// Results computed on first use by const queries. Each once_flag guards its own values, so
// concurrent callers compute each result at most once.
struct Fit::Lazy {
  std::once_flag integral_once;
  core::DensityIntegral integral;
  std::unique_ptr<core::HighestDensity> highest;
  double log_normaliser = 0.0;
  std::once_flag mode_once;
  double mode = kNaN;
  std::once_flag count_once;
  std::size_t modes = 0;
};

Fit::Fit() : lazy_(new Lazy) {}

std::shared_ptr<const Fit> Fit::build(const double* x, const double* y, std::size_t n, bool log_input,
                                      const core::Numerics& numerics, FitError& error) {
  // The Fit is created non-const so that restore() may later overwrite its counts.
  std::shared_ptr<Fit> f(new Fit);
  f->rows_ = n;
  if (n == 0) {
    fail(error, FitError::Kind::value, "the table is empty; a marginal needs at least 3 points with positive density");
    return nullptr;
  }
  // Log-densities become densities relative to the largest finite one (the scale of a density does not
  // matter: the fit is normalised).
  std::vector<double> scaled;
  const double* yy = y;
  const char* what = log_input ? "log-density" : "density";
  // A +inf y fails in both modes, and the message names the first such index.
  for (std::size_t i = 0; i < n; ++i)
    if (y[i] == kInf) {
      fail(error, FitError::Kind::value,
           format("the %s y[%zu] is +inf; %s", what, i,
                  log_input ? "log-densities must be below +inf" : "densities must be finite"));
      return nullptr;
    }
  if (log_input) {
    // Example: log y values of 1000 and 999 become 1 and exp(-1) ≈ 0.368, whereas exp(1000) would
    // overflow. -inf becomes 0, and NaN stays NaN.
    double top = -kInf;
    for (std::size_t i = 0; i < n; ++i)
      if (std::isfinite(y[i])) top = std::max(top, y[i]);
    scaled.resize(n);
    // With no finite log value top stays -inf; subtracting 0 instead avoids -inf - (-inf) = NaN.
    for (std::size_t i = 0; i < n; ++i)
      scaled[i] = std::isnan(y[i]) ? kNaN : std::exp(y[i] - (top == -kInf ? 0.0 : top));
    yy = scaled.data();
  }

  // The rows the cleaning drops, by reason (the cleaning's own rule: NaN densities go first, then the
  // densities that are not positive or not above eps times the largest remaining one).
  Drops& d = f->drops_;
  double ymax = -kInf;
  // ymax is taken over every non-NaN value. The all-NaN case fails here with a plainer message
  // than the cleaning's.
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(yy[i])) ++d.nan;
    else ymax = std::max(ymax, yy[i]);
  }
  if (d.nan == n) {
    fail(error, FitError::Kind::value, format("the table has no finite %s: all %zu values of y are NaN", what, n));
    return nullptr;
  }
  // Each non-NaN row counts under one reason only: not positive first, otherwise tiny relative to
  // ymax.
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(yy[i])) continue;
    if (!(yy[i] > 0.0)) ++d.nonpositive;
    else if (!(std::fabs(yy[i] / ymax) > numerics.eps)) ++d.tiny;
  }

  const core::Smoothing smoothing;  // quadra's orvo_smarginal defaults
  const core::Status s = core::build_model(x, yy, n, numerics, &smoothing, f->model_);
  if (s != core::Status::ok) {
    const core::Model& m = f->model_;
    if (s == core::Status::too_much_memory) {
      fail(error, FitError::Kind::memory, core::memory_message(m.grid_request()));
      return nullptr;
    }
    // Example: 10 rows with 2 NaN, 3 non-positive and 3 tiny densities leave 10 - 8 = 2, fewer
    // than 3.
    if (s == core::Status::too_small) {
      fail(error, FitError::Kind::value,
           format("the table has too few points with positive density: %" PRIu64 " of its %zu rows remain after "
                  "dropping %" PRIu64 " with a NaN density, %" PRIu64 " with a density <= 0 and %" PRIu64
                  " with a density below 1000 * machine epsilon times the largest; at least 3 are needed",
                  static_cast<std::uint64_t>(n) - d.total(), n, d.nan, d.nonpositive, d.tiny));
      return nullptr;
    }
    // Once the model has cleaned its points, the failure is explained by the first non-finite or
    // repeated x among them; otherwise the core's status text is used.
    if (m.reached() >= core::Stage::cleaned) {
      const core::Values cx = m.cleaned_x();
      for (double v : cx)
        if (!std::isfinite(v)) {
          fail(error, FitError::Kind::value,
               format("x must be finite where the density is positive; found x = %s", number(v).c_str()));
          return nullptr;
        }
      for (std::size_t i = 1; i < cx.size(); ++i)
        if (!(cx[i] > cx[i - 1])) {
          // Example: cleaned x = 1, 2, 2, 2, 3 stops at i = 2; j runs to 4, so x = 2 is reported
          // as appearing 4 - 2 + 1 = 3 times.
          std::size_t j = i;
          while (j < cx.size() && cx[j] == cx[i - 1]) ++j;
          fail(error, FitError::Kind::value,
               format("x must not repeat where the density is positive; x = %s appears %zu times",
                      number(cx[i - 1]).c_str(), j - i + 1));
          return nullptr;
        }
    }
    fail(error, FitError::Kind::value,
         std::string("could not fit the log-density of the table: ") + core::status_message(s));
    return nullptr;
  }
  if (!f->finish(error)) return nullptr;
  return f;
}

std::shared_ptr<const Fit> Fit::restore(const double* x, const double* y, std::size_t n, const Drops& drops,
                                        const core::Numerics& numerics, FitError& error) {
  // The values are fitted as densities. The given drops and the row count n + drops.total() then
  // replace what build() counted, e.g. 97 values with 3 drops report 100 rows.
  auto f = build(x, y, n, false, numerics, error);
  if (!f) return f;
  // build() created the Fit non-const, so writing through const_pointer_cast is defined.
  auto g = std::const_pointer_cast<Fit>(f);
  g->drops_ = drops;
  g->rows_ = n + drops.total();
  return f;
}

bool Fit::finish(FitError& error) {
  double m[2];
  // m[0] is the mean and m[1] the second moment E[X^2].
  if (core::Status s = model_.moments(m); s != core::Status::ok)
    return fail(error, FitError::Kind::value, std::string("could not compute the moments: ") + core::status_message(s));
  mean_ = m[0];
  // sd = sqrt(max(0.0, E[X^2] - mean ** 2)), as orvo_zmarginal computes it.
  const double square = core::py_square(m[0]);
  const double var = m[1] - square;
  // A finite mean whose square is inf would give var = -inf, which the clamp would turn into 0, so
  // the variance is set to inf instead. Otherwise a negative or NaN difference gives 0.
  variance_ = (std::isfinite(m[0]) && std::isinf(square)) ? kInf : (var > 0.0 ? var : 0.0);
  sd_ = std::sqrt(variance_);
  // A memory failure of the quantile grid keeps its own error kind.
  if (core::Status s = model_.default_quantile_function(quantiles_); s != core::Status::ok) {
    if (s == core::Status::too_much_memory)
      return fail(error, FitError::Kind::memory, core::memory_message(model_.grid_request()));
    return fail(error, FitError::Kind::value,
                std::string("could not build the quantile function: ") + core::status_message(s));
  }
  return true;
}

const core::DensityIntegral& Fit::integral() const {
  Lazy& z = *lazy_;
  // Built once: the Hermite table of knots, log-values and derivatives is integrated with the
  // model's exp, and the log-normaliser and HighestDensity are then taken from that integral.
  std::call_once(z.integral_once, [&] {
    const core::HermiteTable S{model_.knots_x(), model_.log_values().data(), model_.knot_derivatives().data(),
                               model_.knot_count()};
    z.integral.build(S, model_.numerics().exp);
    z.log_normaliser = z.integral.log_normaliser();
    z.highest = std::make_unique<core::HighestDensity>(z.integral);
  });
  return z.integral;
}

double Fit::log_pdf(double v) const {
  if (std::isnan(v)) return kNaN;
  // Outside [lo(), hi()] the density is 0, so its log is -inf.
  if (!(v >= lo() && v <= hi())) return -kInf;
  const core::DensityIntegral& F = integral();
  // The cached log-normaliser is subtracted from the spline's log-density.
  return F.log_density()(v) - lazy_->log_normaliser;
}

double Fit::pdf(double v) const {
  double r = log_pdf(v);
  model_.numerics().exp(&r, &r, 1);  // the array path's exp, so that a scalar gets the same value
  return r;
}

void Fit::log_pdf(const double* v, std::size_t n, double* out) const {
  const core::DensityIntegral& F = integral();
  // The spline is evaluated on every input first; NaN and out-of-support entries are then
  // overwritten based on v.
  F.log_density().eval(v, n, out);
  const double c = lazy_->log_normaliser;
  const double a = lo(), b = hi();
  for (std::size_t i = 0; i < n; ++i) {
    const double u = v[i];
    out[i] = std::isnan(u) ? kNaN : ((u >= a && u <= b) ? out[i] - c : -kInf);
  }
}

void Fit::pdf(const double* v, std::size_t n, double* out) const {
  log_pdf(v, n, out);
  model_.numerics().exp(out, out, n);  // exp(-inf) = 0 outside, NaN stays NaN
}

bool Fit::cdf(const double* v, std::size_t n, double* out, FitError& error) const {
  const core::GridDistribution* F = nullptr;
  if (core::Status s = model_.default_distribution(F); s != core::Status::ok)
    return fail(error, FitError::Kind::value,
                std::string("could not build the distribution function: ") + core::status_message(s));
  // F clips to [lo, hi]: 0 below the support and 1 above it; NaN stays NaN.
  F->probability(v, n, out);
  for (std::size_t i = 0; i < n; ++i) out[i] = out[i] < 0.0 ? 0.0 : (out[i] > 1.0 ? 1.0 : out[i]);
  return true;
}

double Fit::ppf(double p) const {
  double out;
  ppf(&p, 1, &out);
  return out;
}

void Fit::ppf(const double* p, std::size_t n, double* out) const {
  quantiles_->quantiles(p, n, out);
  const double a = lo(), b = hi();
  for (std::size_t i = 0; i < n; ++i) {
    const double u = p[i];
    // p = 0 and p = 1 give exactly the support ends. NaN or p outside [0, 1] gives NaN, whatever
    // the quantile function returned.
    if (std::isnan(u) || u < 0.0 || u > 1.0) out[i] = kNaN;
    else if (u == 0.0) out[i] = a;
    else if (u == 1.0) out[i] = b;
  }
}

double Fit::mode() const {
  Lazy& z = *lazy_;
  std::call_once(z.mode_once, [&] {
    const core::Values x = model_.cleaned_x();
    const core::Values y = model_.cleaned_y();
    std::vector<double> ly(y.size());
    // The mode is sought on the log of the cleaned table's densities, not on the smoothed grid.
    model_.numerics().log(y.data(), ly.data(), y.size());
    double m = kNaN;
    core::spline_mode(x.data(), ly.data(), x.size(), m);  // on failure: the largest tabulated value
    // within the support (the smoothed grid's ends may differ from the table's by rounding)
    z.mode = std::min(std::max(m, lo()), hi());
  });
  return z.mode;
}

std::size_t Fit::mode_count() const {
  Lazy& z = *lazy_;
  std::call_once(z.count_once, [&] {
    const core::Values y = model_.grid_y();
    // Counted on the grid's y values, with kModeDrop passed through to count_modes.
    z.modes = core::count_modes(y.data(), y.size(), kModeDrop);
  });
  return z.modes;
}

core::Interval Fit::hpd(double level) const {
  // Called for its side effect: on first use it builds lazy_->highest.
  integral();
  return lazy_->highest->shortest(level);
}

std::vector<core::Interval> Fit::hpd_region(double level) const {
  integral();
  return lazy_->highest->region(level);
}

void Fit::summary_row(const double* q, std::size_t nq, const double* levels, std::size_t nl, double* row,
                      std::vector<std::vector<core::Interval>>* regions) const {
  // Row layout: mean, sd, nq quantiles, the mode, then a lower and upper bound for each level, 3 +
  // nq + 2 * nl values in all. Example: nq = 3 and nl = 2 put the quantiles at 2 to 4, the mode at
  // 5 and the bounds at 6 to 9.
  row[0] = mean_;
  row[1] = sd_;
  ppf(q, nq, row + 2);
  row[2 + nq] = mode();
  double* h = row + 3 + nq;
  for (std::size_t j = 0; j < nl; ++j) {
    // When regions are requested, the bounds are the outer ends of the region's first and last
    // intervals, and the whole region is appended to regions.
    if (regions != nullptr) {
      std::vector<core::Interval> r = hpd_region(levels[j]);
      h[2 * j] = r.front().first;
      h[2 * j + 1] = r.back().second;
      regions->push_back(std::move(r));
    } else {
      const core::Interval i = hpd(levels[j]);
      h[2 * j] = i.first;
      h[2 * j + 1] = i.second;
    }
  }
}

}  // namespace vexil::marginal
