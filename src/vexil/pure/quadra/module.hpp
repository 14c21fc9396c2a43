// vexil.pure.quadra: what the module's source files share.
//
// Every public function runs one of two paths:
//  * the native path, while every name of the module that the algorithms use still holds the module's own
//    object (`pristine`): the call reads its input, builds the core model of the marginal once without the
//    GIL (src/core/model.hpp) and answers from it. The defaults that the algorithm relies on (the smoothing
//    of orvo_smarginal, the grid length of orvo_qmarginal) are the functions' current ones, bound as CPython
//    would bind them (bind/global.hpp);
//  * the step-by-step path, otherwise: each step goes through the module's names as the algorithm
//    describes, calling them as Python would (a replaced name is called; the module's own functions are
//    called through their names too, and run their own two paths).
// User callables (`fun`, `rng`) are called with the GIL held, between native stages.
#pragma once

#include <memory>

#include "bind/global.hpp"
#include "bind/module.hpp"
#include "bind/numpy/array.hpp"
#include "core/interp.hpp"
#include "core/status.hpp"

namespace vexil::quadra {

using bind::arg;
using bind::declare;
using bind::Func;
using bind::FuncTable;
using bind::Int;
using bind::Name;
using bind::Ref;
using bind::require;
using bind::require_ok;
namespace np = bind::numpy;

// ---------------------------------------------------------------------------------------------------------
// The module's functions, in definition order (tables beside the implementations, listed by quadra.cpp).

Ref is_marginal(Func& self, PyObject* marginal);
Ref as_xy(Func& self, PyObject* marginal);
Ref to_dict_or_mat(Func& self, PyObject* x, PyObject* y, bool as_matrix);
Ref marginal_fix(Func& self, PyObject* marginal);
Ref pchip(Func& self, PyObject* x, PyObject* y);
Ref cubic(Func& self, PyObject* x, PyObject* y);
Ref spline(Func& self, PyObject* x_or_marginal, bind::VarKwargs kwargs);
Ref smarginal(Func& self, PyObject* marginal, bool log, double extrapolate, bool keep_type, Int factor);
Ref sfmarginal(Func& self, PyObject* marginal);
Ref simpson_odd_grid(Func& self, PyObject* x);
Ref emarginal(Func& self, PyObject* fun, PyObject* marginal, bind::VarArgs args, bind::VarKwargs kwargs);
Ref dmarginal(Func& self, PyObject* x, PyObject* marginal, bool log);
Ref pmarginal(Func& self, PyObject* q, PyObject* marginal, bool normalize, Int length);
Ref qmarginal(Func& self, PyObject* p, PyObject* marginal, Int length);
Ref minimize_on_interval(Func& self, PyObject* f, double a, double b, double tol);
Ref hpdmarginal(Func& self, PyObject* p, PyObject* marginal, Int length);
Ref rmarginal(Func& self, Int n, PyObject* marginal, PyObject* rng);
Ref deriv_func(Func& self, PyObject* fun, double step_size);
Ref tmarginal(Func& self, PyObject* fun, PyObject* marginal, Int n, double h_diff, bind::Str method);
Ref mmarginal(Func& self, PyObject* marginal);
Ref zmarginal(Func& self, PyObject* marginal, bool silent);
Ref marginal_transform(Func& self, PyObject* fun, PyObject* marginal, Int n, double h_diff, bind::Str method);

extern const FuncTable kIsMarginal, kAsXy, kToDictOrMat, kMarginalFix, kPchip, kCubic, kSpline, kSmarginal, kSfmarginal,
    kSimpsonOddGrid, kEmarginal, kDmarginal, kPmarginal, kQmarginal, kMinimizeOnInterval, kHpdmarginal, kRmarginal,
    kDerivFunc, kTmarginal, kMmarginal, kZmarginal, kMarginalTransform;

// ---------------------------------------------------------------------------------------------------------
// The module's names, read at call time

inline bind::Global<is_marginal> gIsMarginal("orvo_is_marginal");
inline bind::Global<as_xy> gAsXy("_as_xy");
inline bind::Global<to_dict_or_mat> gToDictOrMat("_to_dict_or_mat");
inline bind::Global<marginal_fix> gMarginalFix("orvo_marginal_fix");
inline bind::Global<pchip> gPchip("_pchip");
inline bind::Global<cubic> gCubic("_cubic");
inline bind::Global<smarginal> gSmarginal("orvo_smarginal");
inline bind::Global<sfmarginal> gSfmarginal("orvo_sfmarginal");
inline bind::Global<simpson_odd_grid> gSimpsonOddGrid("_simpson_odd_grid");
inline bind::Global<emarginal> gEmarginal("orvo_emarginal");
inline bind::Global<dmarginal> gDmarginal("orvo_dmarginal");
inline bind::Global<qmarginal> gQmarginal("orvo_qmarginal");
inline bind::Global<minimize_on_interval> gMinimizeOnInterval("_minimize_on_interval");
inline bind::Global<deriv_func> gDerivFunc("orvo_deriv_func");
inline bind::Global<tmarginal> gTmarginal("orvo_tmarginal");
inline bind::Global<mmarginal> gMmarginal("orvo_mmarginal");

// Other names: imports, flags, constants.
inline Name kNp("np"), kPd("pd"), kPandasOk("_PANDAS_OK"), kScipyOk("_SCIPY_OK"), kEpsName("_EPS"),
    kPchipInterpolator("PchipInterpolator"), kCubicSpline("CubicSpline"), kMinimizeScalar("minimize_scalar");
// Keys and keywords.
inline Name kX("x"), kY("y"), kLog("log"), kKeepType("keep_type"), kRange("range"), kFun("fun"), kTol("tol");

// The objects the exec slot imported (kept for the process): while the module's names hold these, numpy's
// C API and the native interpolators stand in for them.
struct Imported {
  PyObject* numpy = nullptr;
  PyObject* pchip_class = nullptr;      // scipy.interpolate.PchipInterpolator (nullptr without scipy)
  PyObject* cubic_class = nullptr;      // scipy.interpolate.CubicSpline
  PyObject* minimize_scalar = nullptr;  // scipy.optimize.minimize_scalar
};
extern Imported g_imported;

// True while every module name the algorithms use holds the module's own object (the 22 functions, numpy,
// scipy's classes and minimiser): then every public function takes the native path. (Cached on the module
// dict's version.)
bool pristine(const Func& self);

// The interpolator and minimiser family chosen by _SCIPY_OK at this moment.
core::Backend backend(const Func& self);
// float(_EPS), read where the algorithm first reads it.
double eps(const Func& self);
// isinstance(o, np.ndarray) with the module's np.
bool is_ndarray(const Func& self, PyObject* o);
// np.asarray(o, dtype=float) with the module's np (numpy's C API while it is numpy): always an ndarray.
Ref asarray_float(const Func& self, PyObject* o);

// Raises the Python exception of a core status (ValueError, numpy's LinAlgError, MemoryError).
[[noreturn]] void raise_status(core::Status s);
// Thrown (possibly without the GIL) for a core status; `numeric()` turns it into the Python exception once
// the GIL is held again.
struct StatusError : std::exception {
  core::Status status;
  explicit StatusError(core::Status s) noexcept : status(s) {}
  const char* what() const noexcept override { return core::status_message(status); }
};
inline void check(core::Status s) {
  if (s != core::Status::ok) throw StatusError(s);
}
// Runs `body(nogil)` with the GIL released when `release` is true; a StatusError becomes its exception.
template <class F>
auto numeric(bool release, F&& body) -> decltype(body(std::declval<np::NoGil&>())) {
  try {
    np::NoGil nogil(release);
    return body(nogil);
  } catch (const StatusError& e) {
    raise_status(e.status);
  }
}

// A capsule keeping a shared native object alive inside the closure of a nested function.
template <class T>
Ref capsule(std::shared_ptr<const T> p, const char* name) {
  auto* holder = new std::shared_ptr<const T>(std::move(p));
  PyObject* cap = PyCapsule_New(holder, name, [](PyObject* c) {
    delete static_cast<std::shared_ptr<const T>*>(PyCapsule_GetPointer(c, PyCapsule_GetName(c)));
  });
  if (cap == nullptr) {
    delete holder;
    throw bind::PyError();
  }
  return Ref::steal(cap);
}
template <class T>
const std::shared_ptr<const T>& from_capsule(PyObject* cap, const char* name) {
  auto* p = static_cast<std::shared_ptr<const T>*>(PyCapsule_GetPointer(cap, name));
  if (p == nullptr) throw bind::PyError();
  return *p;
}

}  // namespace vexil::quadra
