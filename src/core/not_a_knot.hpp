// The knot derivatives of the not-a-knot cubic spline (scipy's CubicSpline(x, y, bc_type="not-a-knot")).
//
// The derivatives solve a tridiagonal system whose first and last rows carry the not-a-knot conditions.
// scipy hands 3 knots to a dense LAPACK solve and more to LAPACK's banded solver; both are reproduced
// operation for operation, so results are scipy's bit for bit, up to 63 knots. From 64 knots on, the
// system is solved for short dependent chains (one step of odd-even reduction, then a two-sided
// elimination; see not_a_knot.cpp): several times faster, and in agreement with LAPACK's order to rounding.
#pragma once

#include <cstddef>

#include "core/status.hpp"

namespace vexil::core {

// Knots x strictly increasing and finite, values y finite, n >= 2 (check_knots in interp.hpp checks
// that); d receives the n derivatives. singular_dense / singular_banded for a zero pivot. The caller
// checks that the derivatives are finite. Scratch space: 1.5 n doubles (3n for short systems).
Status not_a_knot_derivatives(const double* x, const double* y, std::size_t n, double* d);

}  // namespace vexil::core
