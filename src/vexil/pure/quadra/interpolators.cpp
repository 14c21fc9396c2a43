// The interpolator factories _pchip and _cubic, the linear fallback class they make without scipy, and
// orvo_spline, the resampling of a marginal on an equally spaced grid.
#include "interpolators.hpp"

#include <cmath>
#include <cstring>

#include "core/numeric.hpp"
#include "input.hpp"

namespace vexil::quadra {

namespace {

Name kInterp("interp"), kNan("nan"), kLeft("left"), kRight("right"), kExtrapolate("extrapolate"), kBcType("bc_type");

// _Lin.__call__(self, xx): np.interp(xx, x, y, left=np.nan, right=np.nan) on the factory's own x and y.
Ref lin_call(Func& self, PyObject* /*instance*/, PyObject* xx) {
  // The knots tuple captured by factory holds the abscissae at position 0 and the ordinates at
  // position 1, the same x and y the factory was called with.
  PyObject* x = PyTuple_GET_ITEM(self.captured(), 0);
  PyObject* y = PyTuple_GET_ITEM(self.captured(), 1);
  // np is read from the module's globals at each call, so a replaced np changes which branch runs
  // below.
  Ref npm = self.global(kNp);
  Ref fp;
  // np.interp's own steps: fp = np.asarray(fp); the real-valued loop converts fp, xp, then x.
  if (npm.get() == g_imported.numpy) fp = np::asarray(y);
  // fp is converted natively only while the module's np is still the imported numpy. Otherwise fp
  // stays empty and the whole call goes to np.interp through the module's np. A complex fp also
  // goes that way, since the native loop handles only real values.
  if (!fp || PyArray_ISCOMPLEX(np::as_array(fp.get()))) {
    Ref fn = bind::getattr(npm.get(), kInterp);
    Ref nan = bind::getattr(npm.get(), kNan);
    return bind::call(fn.get(), xx, x, y, bind::kw(kLeft, nan.get()), bind::kw(kRight, nan.get()));
  }
  // Converting in the order fp, xp, then xx makes the same input raise the same conversion error
  // first. fp and xp must be 1-d; the zero depth limits leave xx's shape unchecked.
  Ref afp = require(PyArray_ContiguousFromAny(fp.get(), NPY_DOUBLE, 1, 1));
  Ref axp = require(PyArray_ContiguousFromAny(x, NPY_DOUBLE, 1, 1));
  Ref ax = require(PyArray_ContiguousFromAny(xx, NPY_DOUBLE, 0, 0));
  np::Array cfp = np::contiguous(afp.get()), cxp = np::contiguous(axp.get()), cx = np::contiguous(ax.get());
  // The empty check comes before the length check, so xp=[] with fp=[1.0] reports empty sample
  // points, not a length mismatch.
  if (cxp.size == 0) bind::raise(PyExc_ValueError, "array of sample points is empty");
  if (cfp.size != cxp.size) bind::raise(PyExc_ValueError, "fp and xp are not of the same length.");
  np::Array out = np::new_array_like(cx.get());
  {
    // The GIL is released only from kNoGilMin points up. Points outside [xp[0], xp[-1]] get NaN on
    // both sides: with xp=[0, 1], xx=2 gives nan.
    np::NoGil nogil(cx.n() >= np::kNoGilMin);
    const double nan = std::nan("");
    core::np_interp(cx.data, cx.n(), cxp.data, cfp.data, cxp.n(), nan, nan, out.data);
  }
  return np::array_return(std::move(out.obj));
}

// Both tables share one body and differ only in the qualified name, so each factory's
// _Lin.__call__ carries its own __qualname__.
constexpr FuncTable kLinCallPchip =
    declare<lin_call>("__call__", nullptr, {arg("self"), arg("xx")}).qualified("_pchip.<locals>._Lin.__call__");
constexpr FuncTable kLinCallCubic =
    declare<lin_call>("__call__", nullptr, {arg("self"), arg("xx")}).qualified("_cubic.<locals>._Lin.__call__");

// The body of both factories: scipy's class under its module name, or a new _Lin class and its instance.
Ref factory(const Func& self, PyObject* x, PyObject* y, Factory which) {
  // The backend is read on each call. Both scipy classes get extrapolate=False; the cubic also
  // gets bc_type="not-a-knot".
  if (backend(self) == core::Backend::scipy) {
    Ref cls = self.global(which == Factory::Pchip ? kPchipInterpolator : kCubicSpline);
    if (which == Factory::Cubic) {
      Ref bc = bind::str("not-a-knot");
      return bind::call(cls.get(), x, y, bind::kw(kBcType, bc.get()), bind::kw(kExtrapolate, Py_False));
    }
    return bind::call(cls.get(), x, y, bind::kw(kExtrapolate, Py_False));
  }
  // Without scipy both factories build the same piecewise-linear interpolant. The (x, y) tuple
  // becomes the closure of a nested __call__, a new _Lin class is made on every call, and its
  // instance is created with no arguments.
  Ref knots = require(PyTuple_Pack(2, x, y));
  Ref method = self.nested(which == Factory::Pchip ? kLinCallPchip : kLinCallCubic, knots);
  PyObject* module = self.module;
  Ref cls = bind::make_class("_Lin", which == Factory::Pchip ? "_pchip.<locals>._Lin" : "_cubic.<locals>._Lin", module,
                             {{"__call__", method.get()}});
  return require(PyObject_CallNoArgs(cls.get()));
}

}  // namespace

Ref pchip(Func& self, PyObject* x, PyObject* y) { return factory(self, x, y, Factory::Pchip); }
extern constexpr FuncTable kPchip = declare<pchip>("_pchip", nullptr, {arg("x", "np.ndarray"), arg("y", "np.ndarray")});

Ref cubic(Func& self, PyObject* x, PyObject* y) { return factory(self, x, y, Factory::Cubic); }
extern constexpr FuncTable kCubic = declare<cubic>("_cubic", nullptr, {arg("x", "np.ndarray"), arg("y", "np.ndarray")});

Ref build_interpolator(const Func& self, Factory which, const np::Array& x, const np::Array& y) {
  // Goes through the module's current _pchip or _cubic, so a replaced name is called with the two
  // arrays.
  if (which == Factory::Pchip) return gPchip.lookup(self)(x.get(), y.get());
  return gCubic.lookup(self)(x.get(), y.get());
}

void evaluate(PyObject* S, const double* v, std::size_t n, double* out) {
  np::Array a = np::new_array(v, static_cast<npy_intp>(n));
  Ref r = bind::call(S, a.get());
  np::Array values = np::as_contiguous_float(r.get());
  // The check uses the flat count, so a result with 3 values for 4 points raises ValueError
  // instead of copying short.
  if (values.n() != n)
    bind::raise_format(PyExc_ValueError, "the interpolator returned %zd values for %zd points",
                       static_cast<Py_ssize_t>(values.size), static_cast<Py_ssize_t>(n));
  // Skipped when n is 0, so the data of an empty result is never read.
  if (n > 0) std::memcpy(out, values.data, sizeof(double) * n);
}

np::Array linspace(double lo, double hi, long long n) {
  if (n < 0) bind::raise_format(PyExc_ValueError, "Number of samples, %lld, must be non-negative.", n);
  // Grids beyond NPY_MAX_INTP / 16 points raise MemoryError before anything is allocated.
  if (n > static_cast<long long>(NPY_MAX_INTP / 16)) bind::raise(PyExc_MemoryError, "the grid is too large");
  np::Array g = np::new_array(static_cast<npy_intp>(n));
  core::np_linspace(lo, hi, static_cast<std::size_t>(n), g.data);
  return g;
}

// ---------------------------------------------------------------------------------------------------------
// orvo_spline

namespace {

// The resampled values at the grid: exp(S(grid)) for S the cubic of log y.
Ref spline_native(const Func& self, PyObject* marginal) {
  // The grid has as many points as the cleaned knots and spans their range: 5 knots on [1, 3] give
  // 1, 1.5, 2, 2.5, 3. The cubic is fitted to log y and its values are exponentiated back, so the
  // result stays positive.
  Table t = read_marginal(self, marginal);
  Cleaned c = clean(t);
  const std::size_t k = c.x.n();
  const core::Backend b = backend(self);
  np::Array grid = np::new_array(static_cast<npy_intp>(k));
  np::Array values = np::new_array(static_cast<npy_intp>(k));
  // The GIL is released only for large k. A failing make_cubic status becomes its Python exception
  // through check and numeric.
  numeric(k >= np::kNoGilMin, [&](np::NoGil&) {
    core::np_linspace(core::np_min(c.x.data, k), core::np_max(c.x.data, k), k, grid.data);
    std::vector<double> logy(k);
    np::np_log(c.y.data, logy.data(), k);
    core::Interpolant S;
    check(core::make_cubic(b, c.x.data, k, logy.data(), k, S));
    S.eval(grid.data, k, values.data);
    np::np_exp(values.data, values.data, k);
  });
  // Matrix input gives a two-column matrix back; any other form gives the dict {"x": grid, "y":
  // values}.
  if (t.is_matrix) return np::column_stack(grid, values);
  return dict_xy(grid.get(), values.get());
}

Ref spline_steps(const Func& self, PyObject* marginal) {
  // Each step goes through a module name (_as_xy, orvo_marginal_fix, _cubic, _to_dict_or_mat), so
  // replaced functions are called.
  XY in = call_as_xy(self, marginal);
  Cleaned c = call_marginal_fix_xy(self, in.x.get(), in.y.get());
  const std::size_t k = c.x.n();
  // With no cleaned points, x.min() is called only so that numpy raises its own empty-reduction
  // error; its result is discarded.
  if (k == 0) bind::call(bind::getattr(c.x.get(), "min").get());  // x.min() of no points: numpy's error
  np::Array grid = linspace(core::np_min(c.x.data, k), core::np_max(c.x.data, k), static_cast<long long>(k));
  np::Array logy = np::new_array(c.y.size);
  np::np_log(c.y.data, logy.data, c.y.n());
  Ref S = build_interpolator(self, Factory::Cubic, c.x, logy);
  np::Array values = np::new_array(static_cast<npy_intp>(k));
  evaluate(S.get(), grid.data, k, values.data);
  np::np_exp(values.data, values.data, k);
  // The matrix flag is passed as a Python bool.
  return gToDictOrMat.lookup(self)(grid.get(), values.get(), in.is_matrix ? Py_True : Py_False);
}

}  // namespace

Ref spline(Func& self, PyObject* x_or_marginal, bind::VarKwargs) {
  // pristine is checked on every call, so the path can change between calls.
  return pristine(self) ? spline_native(self, x_or_marginal) : spline_steps(self, x_or_marginal);
}

extern constexpr FuncTable kSpline =
    declare<spline>("orvo_spline",
                    "Not strictly needed; provided for parity of the interface.\n"
                    "If given a matrix or dict marginal, return the same structure after cubic interpolation\n"
                    "onto an equally spaced grid (size inferred from input). Primarily used internally.",
                    {arg("x_or_marginal", "Marginal"), bind::star_kwargs("kwargs")}, "Marginal");

}  // namespace vexil::quadra
