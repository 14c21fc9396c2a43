// Pieces of the step-by-step path shared by several functions: the log-density of a marginal obtained
// through the module's names, the grids built on it, and the interpolators built by _pchip.
#pragma once

#include <vector>

#include "core/queries.hpp"
#include "module.hpp"

namespace vexil::quadra {

// f = orvo_sfmarginal(orvo_smarginal(marginal)) (orvo_smarginal(marginal, keep_type=False) when
// keep_type_false): its range, as floats, and its log-density function.
struct StepsDensity {
  double lo = 0.0, hi = 0.0;
  Ref fun;
};
StepsDensity steps_density(const Func& self, PyObject* marginal, bool keep_type_false = false);

// xx = np.linspace(lo, hi, num=length) and ef = np.exp(fun(xx)).
void grid_densities(const StepsDensity& f, long long length, std::vector<double>& xx, std::vector<double>& ef);
// dx = xx[1] - xx[0] of a grid of fewer than 2 points: numpy's IndexError.
[[noreturn]] void index_one_error(long long size);
// The grid length a call asks for: numpy's ValueError when negative, the IndexError above when below 2,
// MemoryError (naming it) when it cannot fit in memory.
void check_length(long long length, const char* grid, double bytes_per_point);

// The quantile function of the step-by-step path: F_inv = _pchip(cdf, xx) of the thinned grid distribution
// function, and its top.
struct StepsQuantiles {
  Ref finv;
  core::QuantileTop top;
};
StepsQuantiles steps_quantiles(const Func& self, const StepsDensity& f, long long length);
// F_inv(np.clip(np.asarray(p, dtype=float), 0.0, 1.0)), with the mend at the top of the mass.
Ref quantiles_at(const Func& self, const StepsQuantiles& q, PyObject* p);

// np.clip(np.asarray(v, dtype=float), lo, hi) as a new C-order array.
np::Array clipped(const Func& self, PyObject* v, double lo, double hi);
// F(vals) for a Python interpolator: called with the clipped array (a numpy scalar for a 0-d query, as
// np.clip returns).
Ref call_at(PyObject* F, const np::Array& vals);
// float(o), with the interpreter's conversion.
double to_double(PyObject* o);

}  // namespace vexil::quadra
