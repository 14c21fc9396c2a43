// A marginal density as one immutable model, built once and then queried.
//
// API
// ---
// Configuration
//   Numerics      backend (scipy's interpolators and bounded minimiser, or the linear / golden-section
//                 fallback), eps (the relative tolerance of the cleaning and of the plateau thinning), log and
//                 exp (vector loops whose results must be numpy's; nullptr: the C library's), argsort (numpy's
//                 permutation of tied abscissae, asked for only when ties make it matter; empty: a stable sort;
//                 whatever it throws propagates, nothing leaks).
//   Smoothing     log, extrapolate, factor of the t-map smoothing.
//   Stage         none < cleaned < smoothed < log_density: how far a build got.
//
// Building
//   build_model(x, y, n, numerics, smoothing, model, until)
//       Cleans the table (NaN densities dropped, sorted by x, tiny densities dropped, >= 3 points); with
//       smoothing, smooths it onto factor * k points and (density mode) cleans the grid; then fits the
//       log-density: the not-a-knot spline (or the linear fallback) of log y through the smoothed table,
//       cleaned again first unless its x is already strictly increasing (in log mode the raw log values are
//       always cleaned). Without smoothing the log-density is that of the cleaned table. `until` stops
//       after an earlier stage (e.g. Stage::smoothed when only the smoothed table is wanted).
//       Returns the first failing stage's Status; the model keeps every stage completed before it
//       (reached()), and queries needing a missing stage return that Status. A grid larger than the
//       machine's memory fails with too_much_memory before anything is allocated (grid_request() then
//       tells the grid, its size and the bytes it needs; memory_message() words it).
//
// Stage arrays (empty before their stage; Values = pointer and length, valid while the model lives)
//   cleaned_x/y   the cleaned table;  grid_x/y  the smoothed grid (density mode: cleaned; log mode: the raw
//   log values, NaN included);  knots_x / log_values / knot_derivatives  the log-density's Hermite data
//   (derivatives empty for the fallback);  lo / hi  its range (x.min(), x.max() of its table).
//
// Queries (const; any number of threads may query one model at once)
//   spline(v, n, out)            the log-density function S: NaN outside [lo, hi] and for NaN.
//   density(v, n, log, out)      exp(S) inside the closed range, 0.0 outside (log: S, and -inf outside).
//   log_density(u)               one point, -inf outside.
//   expectation_points()         the odd point count of the Simpson grid (the smoothed table without its
//                                last point when the count is even); the grid is grid_x (cleaned_x without
//                                smoothing), the weights y * dxw (expectation_weights()).
//   expectation(values, rows, k, one_dim, out)   E[fun(X)] from fun's values on that grid (fun_shape for a
//                                wrong first dimension), as the module's Simpson sums compute it.
//   moments(m)                   E[X], E[X^2].
//   distribution(length, F)      the grid distribution function on `length` points and its monotone
//                                interpolant; F.probability(q, n, out) = F(clip(q, lo, hi)).
//   quantile_function(length, Q) the thinned inverse with its top mend; Q.quantiles(p, n, out) for any p,
//                                sorted or not (probabilities are clipped to [0, 1]).
//   default_distribution / default_quantile_function   the same for 2048 points, built at most once, on
//                                first use, whichever thread asks first.
//   hpd(p, n, out, length)       highest-density intervals: out[2i], out[2i + 1] for level p[i].
//   mode(x)                      the mode search; summary(s): mean, sd, 5 quantiles, mode (summary(m, s): the
//                                same from moments m already computed).
// Query errors: the interpolants' and minimisers' own (scipy's texts), grid_too_short for a grid of fewer
// than 2 points (numpy's IndexError), too_much_memory (`why` tells the grid), mean_square_overflows (the
// summary, where Python's float power would raise).
//
// Agreement with numpy/scipy: bit for bit (given numpy's exp and log in Numerics), except where the
// log-density table has 64 knots or more: its spline is solved and evaluated for speed and agrees to
// rounding (not_a_knot.hpp, hermite_cubic.hpp), and so do the values that pass through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/array_pool.hpp"
#include "core/interp.hpp"
#include "core/memory_guard.hpp"
#include "core/queries.hpp"
#include "core/status.hpp"

namespace vexil::core {

// numpy.argsort of x (the NaN-free abscissae of a table whose sort has ties) into order.
using Argsort = std::function<void(const std::vector<double>& x, std::vector<std::int64_t>& order)>;

// A read-only view of an array a model holds (valid while the model lives).
class Values {
 public:
  Values() = default;
  Values(const double* p, std::size_t n) : p_(p), n_(n) {}
  template <class Vector>
  Values(const Vector& v) : p_(v.data()), n_(v.size()) {}  // NOLINT: any vector of doubles
  const double* data() const { return p_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  double operator[](std::size_t i) const { return p_[i]; }
  const double* begin() const { return p_; }
  const double* end() const { return p_ + n_; }
  double front() const { return p_[0]; }
  double back() const { return p_[n_ - 1]; }
  std::vector<double> vector() const { return std::vector<double>(p_, p_ + n_); }

 private:
  const double* p_ = nullptr;
  std::size_t n_ = 0;
};

struct Numerics {
  Backend backend = Backend::scipy;
  double eps = 2.220446049250313e-13;  // float64 epsilon * 1000
  VectorLog log = nullptr;
  VectorExp exp = nullptr;
  Argsort argsort;
};

struct Smoothing {
  bool log = false;
  double extrapolate = 0.0;
  long long factor = 15;
};

enum class Stage { none, cleaned, smoothed, log_density };

// The grid distribution function on `length` points of [lo, hi] and its monotone interpolant P(X <= q).
class GridDistribution {
 public:
  Values x() const { return xx_; }
  Values cdf() const { return cdf_; }
  // P(X <= q[i]) = F(clip(q[i], lo, hi)) into out[i].
  void probability(const double* q, std::size_t n, double* out) const;

 private:
  friend class Model;
  double lo_ = 0.0, hi_ = 0.0;
  PooledVector xx_, cdf_;
  Interpolant f_;
};

// The quantile function: the monotone interpolant of the thinned grid distribution function's inverse,
// with the mend at the top (probabilities at or above the largest kept value give its grid point).
class QuantileFunction {
 public:
  Values probabilities() const { return p_; }
  Values x() const { return x_; }
  QuantileTop top() const { return top_; }
  // Quantiles at n probabilities in any order (clipped to [0, 1]).
  void quantiles(const double* p, std::size_t n, double* out) const;

 private:
  friend class Model;
  PooledVector p_, x_;
  Interpolant inverse_;
  QuantileTop top_;
};

struct Summary {
  double mean = 0.0, sd = 0.0;
  double quantiles[5] = {0.0, 0.0, 0.0, 0.0, 0.0};  // at 0.025, 0.25, 0.5, 0.75, 0.975
  double mode = 0.0;
};

class Model {
 public:
  Model();
  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  Stage reached() const { return reached_; }
  Status status() const { return status_; }
  const GridRequest& grid_request() const { return request_; }
  const Numerics& numerics() const { return numerics_; }

  Values cleaned_x() const { return clean_x_; }
  Values cleaned_y() const { return clean_y_; }
  bool smoothed() const { return smoothed_; }
  Values grid_x() const { return smoothed_ ? Values(grid_x_) : Values(clean_x_); }
  Values grid_y() const { return smoothed_ ? Values(grid_y_) : Values(clean_y_); }
  const double* knots_x() const;
  std::size_t knot_count() const { return log_y_.size(); }
  Values log_values() const { return log_y_; }
  Values knot_derivatives() const { return dlog_y_; }
  double lo() const { return lo_; }
  double hi() const { return hi_; }
  // Bytes held by the model's arrays.
  std::uint64_t footprint() const;

  // The log-density function and the density. (A model that did not reach Stage::log_density writes NaN.)
  void spline(const double* v, std::size_t n, double* out) const;
  void density(const double* v, std::size_t n, bool log, double* out) const;
  double log_density(double u) const;

  // Expectations on the Simpson grid of the smoothed table.
  std::size_t expectation_points() const;
  void expectation_weights(double* w) const;
  Status expectation(const double* values, std::size_t rows, std::size_t k, bool one_dim, double* out) const;
  Status moments(double m[2]) const;

  // Distribution and quantile functions. `why` (optional) receives the grid of a too_much_memory failure.
  Status distribution(std::size_t length, GridDistribution& out, GridRequest* why = nullptr) const;
  Status default_distribution(const GridDistribution*& out) const;
  Status quantile_function(std::size_t length, QuantileFunction& out, GridRequest* why = nullptr) const;
  Status default_quantile_function(const QuantileFunction*& out) const;

  Status hpd(const double* p, std::size_t n, double* out, std::size_t length = kDefaultLength,
             GridRequest* why = nullptr) const;
  Status mode(double& x) const;
  Status summary(Summary& out) const;
  // The same from the moments m (E[X], E[X^2]) that moments() gave, for a caller that needed them first.
  Status summary(const double m[2], Summary& out) const;

  static constexpr std::size_t kDefaultLength = 2048;

 private:
  friend Status build_model(const double*, const double*, std::size_t, const Numerics&, const Smoothing*, Model&,
                            Stage);
  struct Lazy;
  enum class Knots { cleaned, grid, own };

  void spline(const double* v, std::size_t n, double* out, const EvenGrid* grid) const;
  // The log-density's Hermite data (the scipy backend's).
  HermiteTable table() const;
  Status fit_log_density(const double* x, const double* y, std::size_t n, bool increasing);
  Status check_memory(const char* grid, std::size_t points, double bytes_per_point, GridRequest* why) const;
  void grid_densities(std::size_t length, PooledVector& xx, PooledVector& ef) const;
  Status build_distribution(std::size_t length, GridDistribution& out) const;
  Status build_quantile_function(GridDistribution&& g, QuantileFunction& out) const;
  double minimise(const std::function<double(double)>& f, double a, double b, Status& s) const;

  Numerics numerics_;
  Stage reached_ = Stage::none;
  Status status_ = Status::ok;
  GridRequest request_;
  bool smoothed_ = false, log_mode_ = false;
  std::vector<double> clean_x_, clean_y_;
  PooledVector grid_x_, grid_y_;
  Knots knots_ = Knots::cleaned;
  PooledVector own_x_, own_y_;  // the log-density's table when it is neither of the above
  PooledVector log_y_, dlog_y_;
  double lo_ = 0.0, hi_ = 0.0;
  std::unique_ptr<Lazy> lazy_;
};

Status build_model(const double* x, const double* y, std::size_t n, const Numerics& numerics,
                   const Smoothing* smoothing, Model& out, Stage until = Stage::log_density);

}  // namespace vexil::core
