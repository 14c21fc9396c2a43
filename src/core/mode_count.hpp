// Counting the modes of a tabulated density, robustly.
//
// A local maximum of a tabulated density counts as a mode when the density falls by at least a given
// fraction of its largest value on either side of it before rising again (or before the end of the table):
// ripples smaller than that (rounding, the wiggles an engine's numerical integration leaves on a flat top)
// are not modes. The table is walked once, alternating between looking for a peak and for a valley, each
// accepted only once the density has moved past it by the drop (hysteresis). A density that only rises or
// only falls has one mode, at an end.
#pragma once

#include <cstddef>

namespace vexil::core {

// y: the density at n >= 1 points in increasing x; relative_drop: the fall, as a fraction of max(y), that
// separates two modes (0.01 by default in the callers).
std::size_t count_modes(const double* y, std::size_t n, double relative_drop);

}  // namespace vexil::core
