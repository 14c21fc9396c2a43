// vexil._marginal: the native half of vexil.marginal. What the module's source files share.
//
//   Marginal        the extension type behind vexil.marginal.MarginalDensity: an immutable fitted marginal
//                   (fit.hpp) with the scipy-style queries as METH_FASTCALL methods (a scalar argument takes
//                   a path that builds no array), array work without the GIL;
//   summary_table   summary rows of many marginals, spread over threads without the GIL (summary.cpp);
//   restore, spline_slopes   helpers of the Python half (unpickling, transformed marginals).
#pragma once

#include <memory>

#include "bind/module.hpp"
#include "bind/numpy/array.hpp"
#include "fit.hpp"

namespace vexil::marginal {

using bind::Func;
using bind::FuncTable;
using bind::Int;
using bind::Ref;
namespace np = bind::numpy;

// The numerics every fit uses: quadra's interpolants, numpy's log, exp and argsort loops (so that results
// equal quadra's), the cleaning's relative cut-off 1000 * machine epsilon.
const core::Numerics& numerics();

// Raises the Python exception of a fit error (ValueError or MemoryError), the message prefixed when given.
[[noreturn]] void raise_fit_error(const FitError& e, const char* prefix = nullptr);

// The extension type.
struct MarginalObject {
  PyObject_HEAD
  std::shared_ptr<const Fit> fit;
};
extern PyTypeObject MarginalType;
void ready_marginal_type();
inline bool is_marginal(PyObject* o) { return PyObject_TypeCheck(o, &MarginalType) != 0; }
inline const Fit& fit_of(PyObject* o) { return *reinterpret_cast<MarginalObject*>(o)->fit; }
// A new instance of `cls` (Marginal or a subclass) holding `fit`.
Ref wrap(PyTypeObject* cls, std::shared_ptr<const Fit> fit);
// A read-only 1-d float64 view of n doubles owned by `owner` (kept alive by the view).
Ref readonly_view(PyObject* owner, const double* data, std::size_t n);

extern const FuncTable kSummaryTable, kRestore, kSplineSlopes;

}  // namespace vexil::marginal
