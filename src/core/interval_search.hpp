// Finding the interval of a value among sorted knots, the way scipy's piecewise polynomials pick it: knots
// x[0] < ... < x[nk-1] (nk >= 2), and for x[0] <= v <= x[nk-1] the interval whose left knot is the last
// knot <= v, the last interval for v at the last knot.
//
// interval_of   a branch-free binary search (a fixed number of steps, which a branch predictor learns).
// KnotBuckets   an index of equal-width buckets, for many points in random order.
// locate        every point of an array, in any order: sorted points are walked, others searched.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace vexil::core {

inline std::size_t interval_of(const double* x, std::size_t nk, double v) {
  std::size_t base = 0, len = nk;
  while (len > 1) {
    const std::size_t half = len / 2;
    base = (x[base + half] <= v) ? base + half : base;
    len -= half;
  }
  return std::min(base, nk - 2);
}

// For each bucket b of nk equal-width buckets over [x[0], x[nk-1]], first_[b] is the last knot of the
// buckets before it (0 when none), and first_[nk] = nk - 1. bucket() does not decrease as v grows, so every
// knot of an earlier bucket lies at or below any v of bucket b and every knot of a later one above it: v's
// interval lies in [first_[b], first_[b + 1]]. That range is short wherever the knots are spread evenly and
// is then counted without branches (points in random order would defeat a branch predictor); longer ranges
// (crowded knots) are searched.
class KnotBuckets {
 public:
  KnotBuckets(const double* x, std::size_t nk) : lo_(x[0]), nk_(nk), first_(nk + 1, 0) {
    scale_ = static_cast<double>(nk) / (x[nk - 1] - x[0]);
    // Count the knots of each bucket, then sum the counts: first_[b] is one less than the number of knots
    // in the buckets before b. (Straight loops: a walk bucket by bucket would branch irregularly.)
    for (std::size_t k = 0; k < nk; ++k) ++first_[bucket(x[k]) + 1];
    std::size_t below = 0;
    for (std::size_t b = 0; b <= nk; ++b) {
      below += first_[b];
      first_[b] = static_cast<std::uint32_t>(below > 0 ? below - 1 : 0);
    }
  }

  // For x[0] <= v <= x[nk-1].
  std::size_t find(const double* x, double v) const {
    const std::size_t b = bucket(v);
    const std::size_t lo = first_[b], span = first_[b + 1] - lo;
    std::size_t i = lo;
    if (span <= kShort) {
      const std::size_t top = nk_ - 1;
      for (std::size_t s = 1; s <= kShort; ++s) {
        const std::size_t k = std::min(lo + s, top);
        i += static_cast<std::size_t>((s <= span) & (x[k] <= v));
      }
    } else {
      i += interval_of(x + lo, span + 1, v);
      if (x[lo + span] <= v) i = lo + span;  // interval_of stops one short of the range's last knot
    }
    return std::min(i, nk_ - 2);
  }

 private:
  static constexpr std::size_t kShort = 4;

  std::size_t bucket(double v) const {
    const double b = (v - lo_) * scale_;
    return b < static_cast<double>(nk_) ? static_cast<std::size_t>(b) : nk_ - 1;  // NaN and inf: the last
  }

  double lo_, scale_ = 0.0;
  std::size_t nk_;
  std::vector<std::uint32_t> first_;  // knot indices (fewer than 2^32 knots)
};

// Calls at(j, i) for each point v[j] inside [x[0], x[nk-1]], i its interval, and writes NaN to out[j] for
// the others (and for NaN). Each is looked for from the interval of the point before: a walk when it lies at
// most 8 knots on (so sorted points cost no search), else a search: a binary search of all the knots (whose
// fixed number of steps the branch predictor learns, unlike a search of a variable range). Once a call has
// needed many searches and many points remain (unsorted points), every later point goes straight to the
// bucket index.
template <class At>
void locate(const double* x, std::size_t nk, const double* v, std::size_t n, double* out, At&& at) {
  const std::size_t last = nk - 2;  // last interval
  const double lo = x[0], hi = x[nk - 1];
  std::unique_ptr<KnotBuckets> buckets;
  std::size_t searches = 0;
  auto search = [&](double u, std::size_t remaining) {
    if (!buckets && ++searches > 32 && nk > 64 && nk < (std::size_t{1} << 32) && 4 * remaining >= nk)
      buckets.reset(new KnotBuckets(x, nk));
    return buckets ? buckets->find(x, u) : interval_of(x, nk, u);
  };
  std::size_t i = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double u = v[j];
    if (!(lo <= u && u <= hi)) {
      out[j] = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    if (buckets) {  // the points are not in order: no walk
      i = buckets->find(x, u);
    } else if (u < x[i]) {
      i = search(u, n - j);
    } else if (i < last && x[i + 1] <= u) {
      if (i + 8 < nk && x[i + 8] <= u) {
        i = search(u, n - j);
      } else {
        do ++i;
        while (i < last && x[i + 1] <= u);
      }
    }
    at(j, i);
  }
}

}  // namespace vexil::core
