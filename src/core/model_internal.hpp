// What the model's source files share and its users need not see.
#pragma once

#include <mutex>

#include "core/model.hpp"

namespace vexil::core {

// The parts of a model built on first use: the 2048-point grid distribution function with its interpolant
// P(X <= q), and the quantile function. Each is built at most once, by whichever thread asks first; the
// others wait for it.
struct Model::Lazy {
  std::once_flag distribution_once, quantile_once;
  GridDistribution distribution;
  Status distribution_status = Status::ok;
  QuantileFunction quantile;
  Status quantile_status = Status::ok;
};

}  // namespace vexil::core
