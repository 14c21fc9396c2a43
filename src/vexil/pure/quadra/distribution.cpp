// Density, distribution and quantile functions: orvo_dmarginal, orvo_pmarginal, orvo_qmarginal.
#include <cmath>
#include <limits>

#include "core/memory_guard.hpp"
#include "core/numeric.hpp"
#include "interpolators.hpp"
#include "native.hpp"
#include "steps.hpp"

namespace vexil::quadra {

namespace {
// Negative infinity is the log-density that dmarginal_steps writes for points outside the range;
// with log off, 0.0 is written instead.
constexpr double kInf = std::numeric_limits<double>::infinity();
Name kExp("exp"), kWhere("where");
}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Shared steps

double to_double(PyObject* o) {
  // PyNumber_Float accepts any object with a float conversion, so ints and numpy scalars are
  // accepted as well as Python floats.
  Ref f = require(PyNumber_Float(o));
  return PyFloat_AS_DOUBLE(f.get());
}

// Runs the function from gSmarginal.lookup(self) on the marginal, with keep_type=False when asked,
// then passes its result to the function from gSfmarginal.lookup(self). That result's "fun" item
// becomes d.fun, and the first two entries of its "range" item become d.lo and d.hi.
StepsDensity steps_density(const Func& self, PyObject* marginal, bool keep_type_false) {
  auto smooth = gSmarginal.lookup(self);
  Ref sm = keep_type_false ? smooth(marginal, bind::kw(kKeepType, Py_False)) : smooth(marginal);
  Ref f = gSfmarginal.lookup(self)(sm.get());
  Ref rng = require(PyObject_GetItem(f.get(), kRange.get()));
  StepsDensity d;
  d.fun = require(PyObject_GetItem(f.get(), kFun.get()));
  Ref lo = require(PySequence_GetItem(rng.get(), 0));
  Ref hi = require(PySequence_GetItem(rng.get(), 1));
  d.lo = PyFloat_AsDouble(lo.get());
  // PyFloat_AsDouble reports failure as -1.0, which is also a valid bound, so the error indicator
  // has to be checked after each conversion.
  bind::require_no_error();
  d.hi = PyFloat_AsDouble(hi.get());
  bind::require_no_error();
  return d;
}

// Reproduces numpy's message for xx[1] on a grid with fewer than two points, so the native paths
// fail with the same IndexError text as the steps path.
[[noreturn]] void index_one_error(long long size) {
  bind::raise_format(PyExc_IndexError, "index 1 is out of bounds for axis 0 with size %lld", size);
}

// The memory estimate is length times bytes_per_point. It is compared against physical memory only
// when that is known (available > 0). The NPY_MAX_INTP / 16 cap applies whatever the memory
// reading is. A negative length is rejected before any of this.
void check_length(long long length, const char* grid, double bytes_per_point) {
  if (length < 0) bind::raise_format(PyExc_ValueError, "Number of samples, %lld, must be non-negative.", length);
  core::GridRequest r{grid, static_cast<double>(length), static_cast<double>(length) * bytes_per_point,
                      core::physical_memory()};
  if ((r.available > 0.0 && r.bytes > r.available) || length > static_cast<long long>(NPY_MAX_INTP / 16))
    bind::raise(PyExc_MemoryError, core::memory_message(r).c_str());
}

// Builds n evenly spaced points from f.lo to f.hi (for example lo=0, hi=1, n=3 gives 0, 0.5, 1).
// fun is evaluated there and its values are exponentiated in place, so fun is treated as returning
// log-densities.
void grid_densities(const StepsDensity& f, long long length, std::vector<double>& xx, std::vector<double>& ef) {
  const auto n = static_cast<std::size_t>(length);
  xx = core::np_linspace(f.lo, f.hi, n);
  ef.resize(n);
  evaluate(f.fun.get(), xx.data(), n, ef.data());
  np::np_exp(ef.data(), ef.data(), n);
}

// Converts v to a float array and clamps every element into [lo, hi]. The result is a new array
// with v's shape; v itself is left unchanged.
np::Array clipped(const Func& self, PyObject* v, double lo, double hi) {
  Ref a = asarray_float(self, v);
  np::Array src = np::contiguous(a.get());
  np::Array out = np::new_array_like(src.get());
  for (npy_intp i = 0; i < src.size; ++i) out.data[i] = core::np_clip(src.data[i], lo, hi);
  return out;
}

Ref call_at(PyObject* F, const np::Array& vals) {
  Ref arg = np::array_return(vals.obj);
  return bind::call(F, arg.get());
}

// The grid distribution function on `length` points: the grid, the densities there (fun called first, as
// the Python code calls it before it indexes xx[1]), then the running trapezoid sums.
void steps_grid_cdf(const StepsDensity& f, long long length, std::vector<double>& xx, std::vector<double>& cdf) {
  // The size check comes before the grid is built, so a negative or oversized length fails before
  // any allocation.
  check_length(length, "distribution grid", core::kDistributionBytesPerPoint);
  std::vector<double> ef;
  grid_densities(f, length, xx, ef);
  // With 0 or 1 points there is no second node, so no trapezoid can be formed.
  if (length < 2) index_one_error(length);
  cdf.resize(xx.size());
  // The running trapezoid sums of the densities over the grid become the grid's distribution
  // values.
  core::trapezoid_cdf(xx.data(), ef.data(), xx.size(), cdf.data());
}

// Builds the inverse CDF by swapping the axes: cdf values are the abscissas and grid points the
// ordinates. Flat runs of the cdf are thinned first, within eps, because Pchip interpolation needs
// increasing abscissas.
StepsQuantiles steps_quantiles(const Func& self, const StepsDensity& f, long long length) {
  std::vector<double> xx, cdf;
  steps_grid_cdf(f, length, xx, cdf);
  core::thin_plateaus(cdf, xx, eps(self));
  StepsQuantiles q;
  q.finv = build_interpolator(self, Factory::Pchip, np::new_array(cdf), np::new_array(xx));
  // The last cdf value and grid point are kept so that probabilities at or above that value can be
  // pinned to the upper end of the grid.
  q.top = {cdf.back(), xx.back()};
  return q;
}

Ref quantiles_at(const Func& self, const StepsQuantiles& q, PyObject* p) {
  // Probabilities are clamped into [0, 1] before interpolation, so a value such as 1.5 is treated
  // as 1.
  np::Array pp = clipped(self, p, 0.0, 1.0);
  Ref r = call_at(q.finv.get(), pp);
  bool any = false;
  // When no probability reaches the top, the interpolated values are returned without building a
  // mask or calling np.where.
  for (npy_intp i = 0; i < pp.size; ++i) any = any || q.top.applies(pp.data[i]);
  if (!any) return r;
  // The mend at the top: np.where(pp >= top.p, top.x, F_inv(pp)).
  Ref mask = require(PyArray_NewLikeArray(pp.arr(), NPY_CORDER, PyArray_DescrFromType(NPY_BOOL), 0));
  auto* m = static_cast<npy_bool*>(PyArray_DATA(np::as_array(mask.get())));
  for (npy_intp i = 0; i < pp.size; ++i) m[i] = q.top.applies(pp.data[i]);
  Ref npm = self.global(kNp);
  Ref where = bind::getattr(npm.get(), kWhere);
  Ref top = np::float64_scalar(q.top.x);
  Ref w = bind::call(where.get(), mask.get(), top.get(), r.get());
  // An ndarray from the interpolator keeps np.where's result as is. Any other result passes
  // through np::array_return, so the output keeps the interpolator's kind of return value.
  return PyArray_Check(r.get()) ? w : np::array_return(std::move(w));
}

// ---------------------------------------------------------------------------------------------------------
// orvo_dmarginal

namespace {

// out = np.empty_like(x) filled by `fill(xc, res)` on the contiguous points.
template <class Fill>
Ref like(PyObject* xa, Fill&& fill) {
  // Results are computed on a C-contiguous view of the input. The output array, however, keeps the
  // input's memory order.
  np::Array xc = np::contiguous(xa);
  Ref out = require(PyArray_NewLikeArray(np::as_array(xa), NPY_KEEPORDER, nullptr, 0));
  // Only a C-contiguous output can be written directly as a flat buffer. A Fortran-ordered 2x3
  // input, for example, gets a Fortran-ordered output, so its results are written to a temporary
  // array and copied in afterwards.
  const bool direct = PyArray_IS_C_CONTIGUOUS(np::as_array(out.get()));
  np::Array res = direct ? np::Array{out, static_cast<double*>(PyArray_DATA(np::as_array(out.get()))), xc.size}
                         : np::new_array_like(xc.get());
  fill(xc, res);
  if (!direct) require_ok(PyArray_CopyInto(np::as_array(out.get()), res.arr()));
  return out;
}

// Points in the closed interval [lo, hi] get fun's value, exponentiated unless log is set; all
// other points get 0 or -inf. NaN points fail both comparisons and are filled as outside. Example:
// lo=0, hi=1, x=[-1, 0.5, 2] gives mask [F, T, F] and out [0, exp(fun(0.5)), 0].
Ref dmarginal_steps(const Func& self, PyObject* x, PyObject* marginal, bool log) {
  StepsDensity f = steps_density(self, marginal);
  Ref xa = asarray_float(self, x);
  np::Array xc = np::contiguous(xa.get());
  Ref out = require(PyArray_NewLikeArray(np::as_array(xa.get()), NPY_KEEPORDER, nullptr, 0));
  // fun(x[inside]) once, assigned through numpy's indexing.
  Ref mask = require(PyArray_NewLikeArray(xc.arr(), NPY_CORDER, PyArray_DescrFromType(NPY_BOOL), 0));
  auto* m = static_cast<npy_bool*>(PyArray_DATA(np::as_array(mask.get())));
  npy_intp inside = 0;
  for (npy_intp i = 0; i < xc.size; ++i) {
    m[i] = xc.data[i] >= f.lo && xc.data[i] <= f.hi;
    inside += m[i];
  }
  // fun is never called with an empty selection; when no point is inside, only the fill step runs.
  if (inside > 0) {
    Ref xin = require(PyObject_GetItem(xa.get(), mask.get()));
    Ref lv = bind::call(f.fun.get(), xin.get());
    if (!log) {
      Ref npm = self.global(kNp);
      lv = bind::call(bind::getattr(npm.get(), kExp).get(), lv.get());
    }
    // Boolean-mask assignment writes fun's values back in the same C order in which they were
    // selected.
    require_ok(PyObject_SetItem(out.get(), mask.get(), lv.get()));
  }
  Ref notmask = require(PyNumber_Invert(mask.get()));
  Ref fill = bind::from_double(log ? -kInf : 0.0);
  require_ok(PyObject_SetItem(out.get(), notmask.get(), fill.get()));
  return out;
}

}  // namespace

// The density at x from a model: np.empty_like(x) keeps x's layout.
Ref density_at(const Func& self, const core::Model& model, PyObject* x, bool log) {
  Ref xa = asarray_float(self, x);
  return like(xa.get(), [&](const np::Array& xc, np::Array& res) {
    // The GIL is released only for inputs of at least kNoGilMin points.
    np::NoGil nogil(xc.n() >= np::kNoGilMin);
    model.density(xc.data, xc.n(), log, res.data);
  });
}

// The native model is used only when pristine(self) holds and the smoothing is not in log mode.
// Every other case takes the steps path.
Ref dmarginal(Func& self, PyObject* x, PyObject* marginal, bool log) {
  if (pristine(self)) {
    const SmoothingCall sc = smoothing_call(self, marginal);
    if (!sc.smoothing.log) {
      auto model = build_model(self, read_marginal(self, marginal), &sc.smoothing);
      return density_at(self, *model, x, log);
    }
  }
  return dmarginal_steps(self, x, marginal, log);
}

extern constexpr FuncTable kDmarginal = declare<dmarginal>(
    "orvo_dmarginal", "Evaluate density (or log-density) at points x. Returns 0 (or -inf) outside range.",
    {arg("x", "ArrayLike"), arg("marginal", "Marginal"), arg("log", "bool", false)}, "np.ndarray");

// ---------------------------------------------------------------------------------------------------------
// orvo_pmarginal

namespace {

// F(clip(q)) from a native interpolator: an array of q's shape (0-d for a 0-d query, a numpy scalar with the
// linear fallback, as np.interp returns one).
template <class Eval>
Ref native_values(const Func& self, const core::Model& model, PyObject* q, Eval&& eval) {
  // The query is evaluated on a contiguous float copy into a new array of the same shape.
  Ref qa = asarray_float(self, q);
  np::Array src = np::contiguous(qa.get());
  np::Array out = np::new_array_like(src.get());
  {
    np::NoGil nogil(src.n() >= np::kNoGilMin);
    eval(src.data, src.n(), out.data);
  }
  // With the fallback backend the result passes through np::array_return, as the comment above
  // describes; other backends return the array itself.
  if (model.numerics().backend == core::Backend::fallback) return np::array_return(std::move(out.obj));
  return std::move(out.obj);
}

// Length is checked the same way as on the steps path, so lengths below 2 raise the same
// IndexError. The distribution is built with the GIL handling of numeric(true, ...), and
// check_query turns a failing status and its request into the error.
Ref pmarginal_native(const Func& self, PyObject* q, PyObject* marginal, const SmoothingCall& sc, long long length) {
  auto model = build_model(self, read_marginal(self, marginal), &sc.smoothing);
  check_length(length, "distribution grid", core::kDistributionBytesPerPoint);
  if (length < 2) index_one_error(length);
  core::GridDistribution F;
  core::GridRequest why;
  check_query(*model,
              numeric(true, [&](np::NoGil&) { return model->distribution(static_cast<std::size_t>(length), F, &why); }),
              &why);
  return native_values(self, *model, q, [&](const double* v, std::size_t n, double* out) { F.probability(v, n, out); });
}

// A monotone Pchip interpolant over (grid, cdf) is evaluated at the queries clamped into [lo, hi].
// Queries outside the range therefore get the cdf value at the nearer end of the grid.
Ref pmarginal_steps(const Func& self, PyObject* q, PyObject* marginal, long long length) {
  StepsDensity f = steps_density(self, marginal);
  std::vector<double> xx, cdf;
  steps_grid_cdf(f, length, xx, cdf);
  Ref fq = build_interpolator(self, Factory::Pchip, np::new_array(xx), np::new_array(cdf));
  return call_at(fq.get(), clipped(self, q, f.lo, f.hi));
}

}  // namespace

Ref pmarginal(Func& self, PyObject* q, PyObject* marginal, bool /*normalize*/, Int length) {
  // normalize is never read; only length drives the computation.
  const long long n = length.value();
  if (pristine(self)) {
    const SmoothingCall sc = smoothing_call(self, marginal);
    if (!sc.smoothing.log) return pmarginal_native(self, q, marginal, sc, n);
  }
  return pmarginal_steps(self, q, marginal, n);
}

extern constexpr FuncTable kPmarginal = declare<pmarginal>(
    "orvo_pmarginal",
    "Compute P(X <= q).\n"
    "``normalize`` is retained for API compatibility and ignored (the result is always normalized).",
    {arg("q", "ArrayLike"), arg("marginal", "Marginal"), arg("normalize", "bool", true), arg("length", "int", 2048)},
    "np.ndarray");

// ---------------------------------------------------------------------------------------------------------
// orvo_qmarginal

Ref quantiles_from(const Func& self, const core::Model& model, PyObject* p, long long length) {
  // Length is validated before any quantile function is chosen, with the same errors as the steps
  // path.
  check_length(length, "distribution grid", core::kDistributionBytesPerPoint);
  if (length < 2) index_one_error(length);
  // Q points either at the model's function for the default length or at own. own lives until the
  // function returns, so Q stays usable for the evaluation at the end.
  const core::QuantileFunction* Q = nullptr;
  core::QuantileFunction own;
  core::GridRequest why;
  const core::Status s = numeric(true, [&](np::NoGil&) {
    // Only the default length can use default_quantile_function; every other length builds a new
    // function into own.
    if (length == static_cast<long long>(core::Model::kDefaultLength)) return model.default_quantile_function(Q);
    Q = &own;
    return model.quantile_function(static_cast<std::size_t>(length), own, &why);
  });
  check_query(model, s, &why);
  return native_values(self, model, p, [&](const double* v, std::size_t n, double* out) { Q->quantiles(v, n, out); });
}

// The native model handles pristine, non-log smoothing; otherwise the quantiles come from the
// inverted grid cdf of the steps path.
Ref qmarginal(Func& self, PyObject* p, PyObject* marginal, Int length) {
  const long long n = length.value();
  if (pristine(self)) {
    const SmoothingCall sc = smoothing_call(self, marginal);
    if (!sc.smoothing.log) {
      auto model = build_model(self, read_marginal(self, marginal), &sc.smoothing);
      return quantiles_from(self, *model, p, n);
    }
  }
  StepsDensity f = steps_density(self, marginal);
  return quantiles_at(self, steps_quantiles(self, f, n), p);
}

extern constexpr FuncTable kQmarginal =
    declare<qmarginal>("orvo_qmarginal", "Compute quantiles by inverting the CDF (monotone interpolation).",
                       {arg("p", "ArrayLike"), arg("marginal", "Marginal"), arg("length", "int", 2048)}, "np.ndarray");

}  // namespace vexil::quadra
