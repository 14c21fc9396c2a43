// Refusing grids that cannot fit in memory, before allocating them.
//
// A smoothing factor or a grid length can ask for more points than any machine holds. Allocating such a
// grid would not fail cleanly on Linux: the allocation succeeds and the process is killed when the pages
// are touched. So the model estimates the bytes a grid, together with what it already holds, will need and
// compares them with the machine's physical memory first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexil::core {

// A grid refused for lack of memory: which grid, how many points, the bytes it would need, and the
// machine's memory (all as doubles: the point count may not fit in 64 bits).
struct GridRequest {
  const char* grid = "";  // e.g. "smoothing grid"
  double points = 0.0;
  double bytes = 0.0;
  double available = 0.0;
};

// The machine's physical memory in bytes (sysconf; 0 when unknown, which disables the guard).
double physical_memory();

// "the smoothing grid of 1500000000 points would need 96.0 GB, more than this machine's 23.4 GB of memory"
std::string memory_message(const GridRequest& r);

// Bytes per point that each grid needs at its peak (the model's arrays and the query's scratch).
// Smoothing: the grid's abscissae and values, then the log values, knot derivatives and the spline
// solve's diagonal. Distribution: abscissae, values, the interpolant's knots, values, spacings, slopes
// and, when it is asked at many points, its coefficient table. The HPD grid: densities, the running-sum
// distribution, and the same interpolant.
constexpr double kSmoothingBytesPerPoint = 40.0;
constexpr double kDistributionBytesPerPoint = 128.0;
constexpr double kIntervalBytesPerPoint = 128.0;

}  // namespace vexil::core
