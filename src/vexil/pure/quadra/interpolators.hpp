// The interpolator factories as the step-by-step path uses them: _pchip / _cubic called through the
// module's names, and the Python objects they return evaluated at native points.
#pragma once

#include "module.hpp"

namespace vexil::quadra {

// S = _pchip(x, y) or _cubic(x, y), called through the module's name with two new 1-d float64 arrays.
enum class Factory { Pchip, Cubic };
Ref build_interpolator(const Func& self, Factory which, const np::Array& x, const np::Array& y);
// S(v) for n points into out[0..n): S is called once with a new 1-d float64 array of the points, its result
// converted with np.asarray(dtype=float); a result without n values raises ValueError.
void evaluate(PyObject* S, const double* v, std::size_t n, double* out);
// np.linspace(lo, hi, num=n) as a new array (numpy's error for a negative n, MemoryError for an absurd one).
np::Array linspace(double lo, double hi, long long n);

}  // namespace vexil::quadra
