// Building a model: the stages (cleaning, smoothing, the log-density fit) and the log-density queries.
#include "core/model.hpp"

#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "core/hermite_cubic.hpp"
#include "core/not_a_knot.hpp"
#include "core/numeric.hpp"
#include "core/smooth.hpp"
#include "model_internal.hpp"

namespace vexil::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kLongSpline = 64;  // not_a_knot.hpp: solved for speed, to rounding, from here on
// Bytes per point of the cleaned table's stage scratch (the t-map's knots and coordinate, its three
// interpolants with their copies and coefficient tables): small beside the grid, counted all the same.
constexpr double kTableBytesPerPoint = 400.0;
}  // namespace

Model::Model() : lazy_(new Lazy) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

const double* Model::knots_x() const {
  switch (knots_) {
    case Knots::cleaned: return clean_x_.data();
    case Knots::grid: return grid_x_.data();
    case Knots::own: return own_x_.data();
  }
  return nullptr;
}

std::uint64_t Model::footprint() const {
  const std::size_t doubles = clean_x_.capacity() + clean_y_.capacity() + grid_x_.capacity() + grid_y_.capacity() +
                              own_x_.capacity() + own_y_.capacity() + log_y_.capacity() + dlog_y_.capacity();
  return static_cast<std::uint64_t>(doubles) * sizeof(double);
}

Status Model::check_memory(const char* grid, std::size_t points, double bytes_per_point, GridRequest* why) const {
  const double available = physical_memory();
  const double bytes = static_cast<double>(points) * bytes_per_point;
  if (available > 0.0 && bytes + static_cast<double>(footprint()) > available) {
    if (why) *why = GridRequest{grid, static_cast<double>(points), bytes, available};
    return Status::too_much_memory;
  }
  return Status::ok;
}

// ---------------------------------------------------------------------------------------------------------
// Building

namespace {

Status clean(const double* x, const double* y, std::size_t n, const Numerics& num, Marginal& out) {
  auto sorter = [&num](const std::vector<double>& xs, std::vector<std::int64_t>& order) {
    if (num.argsort) {
      num.argsort(xs, order);
    } else {
      stable_argsort(xs.data(), xs.size(), order);
    }
  };
  return clean_marginal(x, y, n, num.eps, out, sorter);
}

}  // namespace

Status Model::fit_log_density(const double* x, const double* y, std::size_t n, bool increasing) {
  // "range": x.min() and x.max() (the ends, when x is known to be strictly increasing).
  lo_ = increasing ? x[0] : np_min(x, n);
  hi_ = increasing ? x[n - 1] : np_max(x, n);
  log_y_.resize(n);
  numerics_.log(y, log_y_.data(), n);
  if (numerics_.backend == Backend::fallback) return Status::ok;  // np.interp: no checks, no derivatives
  if (Status s = check_knots(x, n, log_y_.data(), n); s != Status::ok) return s;
  dlog_y_.resize(n);
  if (Status s = not_a_knot_derivatives(x, log_y_.data(), n, dlog_y_.data()); s != Status::ok) return s;
  return all_finite(dlog_y_.data(), n) ? Status::ok : Status::dydx_not_finite;
}

Status build_model(const double* x, const double* y, std::size_t n, const Numerics& numerics,
                   const Smoothing* smoothing, Model& out, Stage until) {
  out = Model();
  Model& m = out;
  m.numerics_ = numerics;
  if (!m.numerics_.log) m.numerics_.log = std_log;
  if (!m.numerics_.exp) m.numerics_.exp = std_exp;
  const Numerics& num = m.numerics_;
  auto fail = [&m](Status s) {
    m.status_ = s;
    return s;
  };

  // Cleaning.
  {
    Marginal c;
    if (Status s = clean(x, y, n, num, c); s != Status::ok) return fail(s);
    m.clean_x_ = std::move(c.x);
    m.clean_y_ = std::move(c.y);
  }
  m.reached_ = Stage::cleaned;
  if (until == Stage::cleaned) return Status::ok;

  // Smoothing, then (density mode) the cleaning of the grid, in place when it is sorted (it always is, but
  // for ties or NaN that the map's rounding could make).
  const std::size_t k = m.clean_x_.size();
  bool grid_increasing = false;  // known strictly increasing
  if (smoothing) {
    std::size_t points = 0;
    const bool fits = smoothing_size(k, smoothing->extrapolate, smoothing->factor, points);
    const double wanted =
        fits ? static_cast<double>(points) : static_cast<double>(smoothing->factor) * static_cast<double>(k);
    const double bytes = wanted * kSmoothingBytesPerPoint + static_cast<double>(k) * kTableBytesPerPoint;
    const double available = physical_memory();
    if (!fits || (available > 0.0 && bytes + static_cast<double>(m.footprint()) > available)) {
      m.request_ = GridRequest{"smoothing grid", wanted, bytes, available};
      return fail(Status::too_much_memory);
    }
    m.smoothed_ = true;
    m.log_mode_ = smoothing->log;
    if (Status s = smooth_tmap(num.backend, num.log, num.exp, m.clean_x_.data(), m.clean_y_.data(), k, smoothing->log,
                               smoothing->extrapolate, points, m.grid_x_, m.grid_y_);
        s != Status::ok)
      return fail(s);
    if (!smoothing->log) {
      Status s = Status::ok;
      std::size_t kept = 0;
      if (clean_sorted_in_place(m.grid_x_.data(), m.grid_y_.data(), m.grid_x_.size(), num.eps, kept, s)) {
        m.grid_x_.resize(kept);
        m.grid_y_.resize(kept);
        grid_increasing = true;  // it was strictly increasing, and the filter keeps a subsequence
      } else {
        Marginal c;
        s = clean(m.grid_x_.data(), m.grid_y_.data(), m.grid_x_.size(), num, c);
        m.grid_x_.assign(c.x.begin(), c.x.end());
        m.grid_y_.assign(c.y.begin(), c.y.end());
      }
      if (s != Status::ok) return fail(s);
    }
  }
  m.reached_ = Stage::smoothed;
  if (until == Stage::smoothed) return Status::ok;

  // The log-density: the spline of log y through the (smoothed) table, cleaned again first unless that would
  // change nothing (a density-mode grid with strictly increasing x is already clean).
  Status s;
  if (!smoothing) {
    m.knots_ = Model::Knots::cleaned;
    s = m.fit_log_density(m.clean_x_.data(), m.clean_y_.data(), k, false);
  } else if (!smoothing->log && (grid_increasing || strictly_increasing(m.grid_x_.data(), m.grid_x_.size()))) {
    m.knots_ = Model::Knots::grid;
    s = m.fit_log_density(m.grid_x_.data(), m.grid_y_.data(), m.grid_x_.size(), true);
  } else {
    Marginal c;
    s = clean(m.grid_x_.data(), m.grid_y_.data(), m.grid_x_.size(), num, c);
    if (s != Status::ok) return fail(s);
    m.own_x_.assign(c.x.begin(), c.x.end());
    m.own_y_.assign(c.y.begin(), c.y.end());
    m.knots_ = Model::Knots::own;
    s = m.fit_log_density(m.own_x_.data(), m.own_y_.data(), m.own_x_.size(), false);
  }
  if (s != Status::ok) {
    m.log_y_.clear();
    m.dlog_y_.clear();
    return fail(s);
  }
  m.reached_ = Stage::log_density;
  return Status::ok;
}

// ---------------------------------------------------------------------------------------------------------
// The log-density

void Model::spline(const double* v, std::size_t n, double* out) const { spline(v, n, out, nullptr); }

void Model::spline(const double* v, std::size_t n, double* out, const EvenGrid* grid) const {
  const std::size_t nk = log_y_.size();
  if (reached_ < Stage::log_density) {
    std::fill(out, out + n, kNaN);
    return;
  }
  if (numerics_.backend == Backend::fallback) {
    np_interp(v, n, knots_x(), log_y_.data(), nk, kNaN, kNaN, out);
    return;
  }
  table().eval(v, n, out, grid);
}

HermiteTable Model::table() const {
  // Tables long enough for the fast solve (whose derivatives agree with scipy's to rounding) form their
  // coefficients with one division an interval; shorter ones as scipy does.
  const std::size_t nk = log_y_.size();
  return HermiteTable{knots_x(), log_y_.data(), dlog_y_.data(), nk, nk >= kLongSpline};
}

double Model::log_density(double u) const {
  if (!(u >= lo_ && u <= hi_)) return -kInf;
  double r;
  spline(&u, 1, &r);
  return r;
}

void Model::density(const double* v, std::size_t n, bool log, double* out) const {
  // S at every point (its value at a point does not depend on the others), then exp, then the outside.
  spline(v, n, out);
  if (!log) numerics_.exp(out, out, n);
  const double outside = log ? -kInf : 0.0;
  for (std::size_t i = 0; i < n; ++i) out[i] = (v[i] >= lo_ && v[i] <= hi_) ? out[i] : outside;
}

}  // namespace vexil::core
