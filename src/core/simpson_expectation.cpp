// Expectations of a model: Simpson's rule on the smoothed table, as the module sums it.
//
// The grid is the smoothed table cut to an odd count; its weights are w[i] = y[i] * dxw[i] with the node
// widths dxw[i] = 0.5 * (x[i+1] - x[i] + x[i] - x[i-1]) (a missing neighbour counts 0.0). E[f(X)] is
// S(f w) / S(w) with S(a) = a[0] + a[n-1] + 4 (sum of odd positions) + 2 (sum of even inner positions), the
// position sums being numpy's: pairwise for a single column, running sums from 0.0 per column otherwise.
//
// The weights are formed where they are summed instead of being stored: a model of a long smoothed table
// then needs no memory beyond its own arrays for an expectation (the sums see the same doubles).
#include <stdexcept>

#include "core/model.hpp"
#include "core/numeric.hpp"
#include "model_internal.hpp"

namespace vexil::core {

namespace {

// The Simpson weights of x, y (the first n points of the table) without storing them.
struct Weights {
  const double* x;
  const double* y;
  std::size_t n;
  double operator()(std::size_t i) const {
    const double right = (i + 1 < n) ? x[i + 1] - x[i] : 0.0;
    const double left = (i > 0) ? x[i] - x[i - 1] : 0.0;
    return y[i] * (0.5 * (right + left));
  }
};

// numpy's pairwise sum (numeric.hpp) of the values f(first), f(first + step), ... (count of them).
template <class F>
double pairwise_of(const F& f, std::size_t first, std::size_t step, std::size_t count) {
  if (count < 8) {
    double res = 0.0;
    for (std::size_t i = 0; i < count; ++i) res += f(first + i * step);
    return res;
  }
  if (count <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = f(first + j * step);
    std::size_t i = 8;
    const std::size_t whole = count - (count % 8);
    for (; i < whole; i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += f(first + (i + j) * step);
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < count; ++i) res += f(first + i * step);
    return res;
  }
  std::size_t half = count / 2;
  half -= half % 8;
  return pairwise_of(f, first, step, half) + pairwise_of(f, first + half * step, step, count - half);
}

// S(a) for one column given by a(i), i < n (n >= 1).
template <class A>
double simpson_column(const A& a, std::size_t n) {
  const std::size_t odd = n >= 2 ? (n - 1) / 2 : 0;   // positions 1, 3, ... below n - 1
  const std::size_t even = n >= 3 ? (n - 2) / 2 : 0;  // positions 2, 4, ... below n - 1
  const double s4 = 0.0 + pairwise_of(a, 1, 2, odd);
  const double s2 = 0.0 + pairwise_of(a, 2, 2, even);
  return a(0) + a(n - 1) + 4.0 * s4 + 2.0 * s2;
}

}  // namespace

std::size_t Model::expectation_points() const {
  const std::size_t n = grid_x().size();
  return (n % 2 == 0 && n > 0) ? n - 1 : n;
}

void Model::expectation_weights(double* w) const {
  const std::size_t n = expectation_points();
  const Weights wt{grid_x().data(), grid_y().data(), n};
  for (std::size_t i = 0; i < n; ++i) w[i] = wt(i);
}

Status Model::expectation(const double* values, std::size_t rows, std::size_t k, bool one_dim, double* out) const {
  if (reached_ < Stage::smoothed) return status_;
  const std::size_t n = expectation_points();
  if (one_dim) {
    if (k != 1 || (rows != n && rows != 1)) throw std::invalid_argument("expectation: 1-D values must broadcast");
  } else if (rows != n) {
    return Status::fun_shape;
  }
  if (k == 0) return Status::ok;
  if (n == 0) throw std::invalid_argument("expectation on an empty grid");
  const Weights w{grid_x().data(), grid_y().data(), n};
  const double denom = simpson_column(w, n);
  const bool broadcast = rows == 1;
  if (k == 1) {
    auto a = [&](std::size_t i) { return values[broadcast ? 0 : i] * w(i); };
    out[0] = simpson_column(a, n) / denom;
    return Status::ok;
  }
  for (std::size_t j = 0; j < k; ++j) {
    auto a = [&](std::size_t i) { return values[(broadcast ? 0 : i) * k + j] * w(i); };
    double s4 = 0.0, s2 = 0.0;
    for (std::size_t i = 1; i + 1 < n; i += 2) s4 += a(i);
    for (std::size_t i = 2; i + 1 < n; i += 2) s2 += a(i);
    out[j] = (a(0) + a(n - 1) + 4.0 * s4 + 2.0 * s2) / denom;
  }
  return Status::ok;
}

Status Model::moments(double m[2]) const {
  if (reached_ < Stage::smoothed) return status_;
  const std::size_t n = expectation_points();
  const double* x = grid_x().data();
  const Weights w{x, grid_y().data(), n};
  const double denom = simpson_column(w, n);
  // The columns x and x * x, each running sum from 0.0 over the odd and the even inner positions; the four
  // sums are independent chains, advanced together.
  double s4x = 0.0, s4xx = 0.0, s2x = 0.0, s2xx = 0.0;
  std::size_t i = 1;
  for (; i + 2 < n; i += 2) {
    const double wo = w(i), we = w(i + 1);
    s4x += x[i] * wo;
    s4xx += (x[i] * x[i]) * wo;
    s2x += x[i + 1] * we;
    s2xx += (x[i + 1] * x[i + 1]) * we;
  }
  for (; i + 1 < n; i += 2) {  // a last odd position with no even one after it
    const double wo = w(i);
    s4x += x[i] * wo;
    s4xx += (x[i] * x[i]) * wo;
  }
  const double w0 = w(0), wl = w(n - 1);
  m[0] = (x[0] * w0 + x[n - 1] * wl + 4.0 * s4x + 2.0 * s2x) / denom;
  m[1] = ((x[0] * x[0]) * w0 + (x[n - 1] * x[n - 1]) * wl + 4.0 * s4xx + 2.0 * s2xx) / denom;
  return Status::ok;
}

}  // namespace vexil::core
