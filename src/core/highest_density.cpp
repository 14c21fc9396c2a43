// Highest-density intervals. The interval of probability p is the shortest [F^-1(x0), F^-1(x0 + p)]: its
// left tail x0 minimises the width over [0, 1 - p] (the backend's minimiser, tolerance 1e-6). F^-1 is the
// monotone interpolant of the inverse of a running-sum distribution function: the densities on an even grid
// summed from 0, with one extra grid step at each end so that the whole mass lies inside.
#include "core/minimise.hpp"
#include "core/model.hpp"
#include "core/numeric.hpp"
#include "model_internal.hpp"

namespace vexil::core {

Status Model::hpd(const double* p, std::size_t n, double* out, std::size_t length, GridRequest* why) const {
  if (reached_ < Stage::log_density) return status_;
  if (length < 2) return Status::grid_too_short;  // dx = xx[1] - xx[0] comes first here
  if (Status s = check_memory("interval grid", length, kIntervalBytesPerPoint, why); s != Status::ok) return s;
  PooledVector abscissae, values;
  Interpolant finv;  // reads abscissae and values in place
  {
    PooledVector xx, ef;
    grid_densities(length, xx, ef);
    hpd_cdf(xx.data(), ef.data(), length, abscissae, values);
  }
  thin_plateaus(values, abscissae, numerics_.eps);
  const std::size_t m = values.size();
  if (Status s = make_pchip_view(numerics_.backend, values.data(), m, abscissae.data(), m, finv); s != Status::ok)
    return s;
  for (std::size_t i = 0; i < n; ++i) {
    const double conf = 1.0 - np_clip(p[i], 0.0, 1.0);
    // width(x0) = F^-1(1 - conf + x0) - F^-1(x0)
    auto width = [&finv, conf](double x0) { return finv(1.0 - conf + x0) - finv(x0); };
    double x0 = 0.0;
    if (Status s = minimize_on_interval(numerics_.backend, width, 0.0, conf, kSearchTolerance, x0); s != Status::ok)
      return s;
    const double low = finv(x0);
    const double high = finv(1.0 - conf + x0);
    out[2 * i] = py_clamp(low, lo_, hi_);
    out[2 * i + 1] = py_clamp(high, lo_, hi_);
  }
  return Status::ok;
}

}  // namespace vexil::core
