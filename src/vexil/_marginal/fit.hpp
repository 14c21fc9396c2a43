// A fitted posterior marginal: the core model of a table (built as vexil.pure.quadra builds it) with the
// queries of vexil.marginal.MarginalDensity, in plain C++ (no Python object is touched here, so fits are
// built and queried from any thread without the GIL).
//
// What each query uses:
//   mean, variance     the model's Simpson moments on the smoothed table (quadra's orvo_emarginal);
//   ppf                the model's 2048-point quantile function (quadra's orvo_qmarginal) for 0 < p < 1; the
//                      ends of the support at 0 and 1, NaN outside [0, 1];
//   cdf                the model's 2048-point distribution function (quadra's orvo_pmarginal); 0 below the
//                      support, 1 above it;
//   pdf, logpdf        exp(S) / Z with S the model's log-density and Z its integral over the support,
//                      accurately computed (core/density_integral.hpp), so that the density integrates to 1;
//   mode               the maximum of the spline of log y through the cleaned table (core/spline_mode.hpp);
//   hpd                the threshold construction on the accurate distribution (core/highest_density_region.hpp);
//   mode_count         the modes of the smoothed table's densities that stand out by 1% of the highest
//                      density (core/mode_count.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/density_integral.hpp"
#include "core/highest_density_region.hpp"
#include "core/model.hpp"

namespace vexil::marginal {

// The rows the cleaning dropped, by reason.
struct Drops {
  std::uint64_t nan = 0;          // NaN density
  std::uint64_t nonpositive = 0;  // density <= 0
  std::uint64_t tiny = 0;         // positive but at most 1000 * machine epsilon times the largest density
  std::uint64_t total() const { return nan + nonpositive + tiny; }
};

// Why a table could not be fitted: a ValueError (bad table) or a MemoryError (a grid beyond the machine).
struct FitError {
  enum class Kind { none, value, memory };
  Kind kind = Kind::none;
  std::string message;
  explicit operator bool() const { return kind != Kind::none; }
};

// The relative fall that separates two modes in mode_count().
constexpr double kModeDrop = 0.01;

class Fit {
 public:
  // Cleans and fits the table (x[i], y[i]), i < n; y holds log-densities when log_input. Returns nullptr
  // and sets `error` for a table that cannot be fitted. `numerics` gives the vector log/exp loops and the
  // argsort of tied abscissae (numpy's, for results equal to quadra's).
  static std::shared_ptr<const Fit> build(const double* x, const double* y, std::size_t n, bool log_input,
                                          const core::Numerics& numerics, FitError& error);
  // A fit of an already cleaned table carrying the drop counts of the table it came from (unpickling).
  static std::shared_ptr<const Fit> restore(const double* x, const double* y, std::size_t n, const Drops& drops,
                                            const core::Numerics& numerics, FitError& error);

  const core::Model& model() const { return model_; }
  const Drops& drops() const { return drops_; }
  std::uint64_t rows() const { return rows_; }
  double lo() const { return model_.lo(); }
  double hi() const { return model_.hi(); }
  double mean() const { return mean_; }
  double variance() const { return variance_; }
  double sd() const { return sd_; }

  // The normalised density and its log (0 and -inf outside [lo, hi], NaN for NaN).
  double log_pdf(double v) const;
  double pdf(double v) const;
  void log_pdf(const double* v, std::size_t n, double* out) const;
  void pdf(const double* v, std::size_t n, double* out) const;
  // P(X <= v); false (nothing written) when the distribution function could not be built (error set).
  bool cdf(const double* v, std::size_t n, double* out, FitError& error) const;
  // Quantiles.
  double ppf(double p) const;
  void ppf(const double* p, std::size_t n, double* out) const;

  double mode() const;
  std::size_t mode_count() const;
  // The shortest interval holding `level` (0 <= level <= 1), and the highest-density region.
  core::Interval hpd(double level) const;
  std::vector<core::Interval> hpd_region(double level) const;
  const core::DensityIntegral& integral() const;

  // One summary row: mean, sd, the quantiles at q[0..nq), the mode, then for each level the HPD interval's
  // two ends (the shortest interval; with `regions`, the outermost ends of the highest-density region, whose
  // intervals are appended to *regions, one list per level).
  void summary_row(const double* q, std::size_t nq, const double* levels, std::size_t nl, double* row,
                   std::vector<std::vector<core::Interval>>* regions = nullptr) const;

 private:
  struct Lazy;
  Fit();
  bool finish(FitError& error);

  core::Model model_;
  Drops drops_;
  std::uint64_t rows_ = 0;
  double mean_ = 0.0, variance_ = 0.0, sd_ = 0.0;
  const core::QuantileFunction* quantiles_ = nullptr;
  std::unique_ptr<Lazy> lazy_;
};

}  // namespace vexil::marginal
