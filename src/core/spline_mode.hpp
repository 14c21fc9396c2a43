// The mode of a tabulated density: the maximum of the not-a-knot cubic spline of log y through the table.
//
// A density tabulated at a few dozen points has its peak between two of them. The smoothed log-density of
// a model is monotone between its knots' values near the peak and so is flat across the top (its maximum
// can lie anywhere on that flat stretch). The interpolating spline of log y through the table itself keeps
// the curvature at the top: for a peak that is locally a quadratic in log y (a normal density, and any
// smooth density near its mode) it errs by the fourth power of the spacing. The maximum is searched on the
// two intervals next to the largest tabulated value, at their ends and at the stationary points of their
// cubics.
#pragma once

#include <cstddef>

#include "core/status.hpp"

namespace vexil::core {

// x strictly increasing and finite, logy finite, n >= 3. On success mode holds the maximiser; the
// spline's solve may fail (singular_*), and its derivatives may overflow (dydx_not_finite): mode then holds
// the abscissa of the largest tabulated value.
Status spline_mode(const double* x, const double* logy, std::size_t n, double& mode);

}  // namespace vexil::core
