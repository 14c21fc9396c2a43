// Highest-density regions of a density exp(S) whose log S is a piecewise cubic (DensityIntegral).
//
// The region of probability p is {x : S(x) > t} for the threshold t at which it holds mass p. S is split
// once into monotone runs: between consecutive knots and the stationary points that the cubic of an
// interval has inside it, S only rises or only falls, and consecutive pieces going the same way are joined.
// Above a threshold, a rising run contributes the part right of its one crossing and a falling run the part
// left of it (found by bisection among its knots, then by safeguarded Newton steps on the cubic), and the
// mass of those parts comes from the accurate distribution function. The mass above t falls continuously
// as t rises, and Brent's method finds the t whose mass is p. For a unimodal density the region is one
// interval, the shortest one holding p; a multimodal density can give several.
//
// The shortest single interval of probability p is that region when it is one interval. Otherwise it is
// searched directly: the width Q(u + p) - Q(u) over the lower tail u in [0, 1 - p], with Q the accurate
// quantile function, on a grid of 256 tails, then by golden-section search between the best tail's
// neighbours.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "core/density_integral.hpp"

namespace vexil::core {

using Interval = std::pair<double, double>;

class HighestDensity {
 public:
  // F must outlive this object.
  explicit HighestDensity(const DensityIntegral& F);

  // The disjoint intervals, left to right, where the density exceeds the threshold whose region holds
  // probability `level` (0 <= level <= 1): level 1 gives the whole range [lo, hi], level 0 the single point
  // where S is largest.
  std::vector<Interval> region(double level) const;
  // The shortest interval holding probability `level`.
  Interval shortest(double level) const;
  // The point where S is largest (the mode of the density exp(S)).
  double highest_point() const;
  // The number of monotone runs of S (1 for a monotone density, 2 for a unimodal one with an interior mode).
  std::size_t runs() const { return runs_.size(); }

 private:
  struct Point {
    std::size_t k;  // interval
    double s;       // offset from its left knot, 0 <= s <= h_k (h_k only for the last knot)
    double v;       // S there
  };
  struct Run {
    Point a, b;
    bool rising;
  };
  double x_of(const Point& p) const;
  double mass_of(const Point& p) const;
  // The part of a run above t: false when there is none; else [l, r] and its mass.
  bool above(const Run& r, double t, double& l, double& rr, double& mass) const;
  double crossing(std::size_t k, double s0, double s1, double t) const;
  double mass_above(double t) const;
  // The region above t into out; returns its (unnormalised) mass.
  double region_at(double t, std::vector<Interval>& out) const;
  double region(double level, std::vector<Interval>& out) const;

  const DensityIntegral& F_;
  std::vector<Run> runs_;
  double vmin_ = 0.0, vmax_ = 0.0;
  Point top_{};
};

}  // namespace vexil::core
