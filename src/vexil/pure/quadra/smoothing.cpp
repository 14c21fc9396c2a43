// Log-density smoothing: orvo_smarginal (the "nonuniform t-map" refinement of a marginal) and
// orvo_sfmarginal (the cubic of log y of a cleaned marginal, as a function).
#include <limits>

#include "core/memory_guard.hpp"
#include "core/numeric.hpp"
#include "core/smooth.hpp"
#include "interpolators.hpp"
#include "native.hpp"

namespace vexil::quadra {

namespace {

Name kPtp("ptp");

// Any factor at or below zero gives the knot count; one beyond 64 bits is refused by the memory guard.
long long grid_factor(const Int& factor) { return factor.clamped(0, std::numeric_limits<long long>::max()); }

// The smoothing grid's size, refused (MemoryError naming it) when it cannot fit in this machine's memory.
std::size_t grid_size(std::size_t k, double extrapolate, long long factor) {
  std::size_t n = 0;
  // The request starts at factor × k points, e.g. k = 10 and factor 15 give 150; when
  // smoothing_size fits, the exact count n replaces it.
  core::GridRequest r{"smoothing grid", static_cast<double>(factor) * static_cast<double>(k), 0.0,
                      core::physical_memory()};
  const bool fits = core::smoothing_size(k, extrapolate, factor, n);
  if (fits) r.points = static_cast<double>(n);
  r.bytes = r.points * core::kSmoothingBytesPerPoint;
  // Refused when the size overflowed, when the bytes exceed physical memory (not checked if that
  // is reported as 0), or when n × 16 would pass NPY_MAX_INTP.
  if (!fits || (r.available > 0.0 && r.bytes > r.available) || n > static_cast<std::size_t>(NPY_MAX_INTP) / 16)
    bind::raise(PyExc_MemoryError, core::memory_message(r).c_str());
  return n;
}

Ref smarginal_native(const Func& self, PyObject* marginal, const core::Smoothing& s, bool keep_type) {
  const Table t = read_marginal(self, marginal);
  // Stops at Stage::smoothed: only the resampled grid is returned, so the log-density fit is never
  // run.
  auto model = build_model(self, t, &s, core::Stage::smoothed);
  const core::Values gx = model->grid_x(), gy = model->grid_y();
  np::Array x = np::new_array(gx.data(), static_cast<npy_intp>(gx.size()));
  np::Array y = np::new_array(gy.data(), static_cast<npy_intp>(gy.size()));
  // The (n,2) matrix form only for matrix input with keep_type; every other case returns the dict
  // of x and y.
  if (t.is_matrix && keep_type) return np::column_stack(x, y);
  return dict_xy(x.get(), y.get());
}

Ref smarginal_steps(const Func& self, PyObject* marginal, const core::Smoothing& s, bool keep_type) {
  // Each step goes through the module's current names, so replaced functions are called just as
  // the Python would call them.
  XY in = call_as_xy(self, marginal);
  Cleaned c = call_marginal_fix_xy(self, in.x.get(), in.y.get());
  const std::size_t k = c.x.n();
  if (k == 0) {  // np.ptp of no points: numpy's own error
    Ref npm = self.global(kNp);
    bind::call(bind::getattr(npm.get(), kPtp).get(), c.x.get());
  }
  // Sized before any array is built, so a refused grid raises MemoryError before the interpolators
  // are made.
  const std::size_t n = grid_size(k, s.extrapolate, s.factor);

  std::vector<double> xk, t;
  // Fills xk and t from the cleaned x; the two PCHIP interpolators below map between them in each
  // direction.
  core::tmap_coordinate(c.x.data, k, s.extrapolate, xk, t);
  np::Array t_arr = np::new_array(t), xk_arr = np::new_array(xk);
  Ref t2x = build_interpolator(self, Factory::Pchip, t_arr, xk_arr);
  Ref x2t = build_interpolator(self, Factory::Pchip, xk_arr, t_arr);
  // n points evenly spaced in t between the smallest and largest t.
  std::vector<double> grid = core::np_linspace(core::np_min(t.data(), t.size()), core::np_max(t.data(), t.size()), n);
  np::Array ti = np::new_array(static_cast<npy_intp>(k));
  // Carrying each cleaned x into t lets log y be fitted as a function of t.
  evaluate(x2t.get(), c.x.data, k, ti.data);
  np::Array logy = np::new_array(c.y.size);
  np::np_log(c.y.data, logy.data, c.y.n());
  Ref logd = build_interpolator(self, Factory::Pchip, ti, logy);
  np::Array ly = np::new_array(static_cast<npy_intp>(n));
  evaluate(logd.get(), grid.data(), n, ly.data);
  np::Array xs = np::new_array(static_cast<npy_intp>(n));
  // The same grid mapped back through t2x gives the x of each resampled log-density.
  evaluate(t2x.get(), grid.data(), n, xs.data);

  Ref x, y;
  if (s.log) {
    x = std::move(xs.obj);
    y = std::move(ly.obj);
  } else {
    // Exponentiated in place; only this non-log result is cleaned again by the marginal fix.
    np::np_exp(ly.data, ly.data, n);
    Cleaned d = call_marginal_fix_xy(self, xs.get(), ly.get());
    x = std::move(d.x.obj);
    y = std::move(d.y.obj);
  }
  // The result goes through the module's to-dict-or-matrix function, with the matrix flag true
  // only for matrix input and keep_type.
  return gToDictOrMat.lookup(self)(x.get(), y.get(), in.is_matrix && keep_type ? Py_True : Py_False);
}

}  // namespace

Ref smarginal(Func& self, PyObject* marginal, bool log, double extrapolate, bool keep_type, Int factor) {
  // The factor is clamped before choosing a path, so both paths size the grid from the same value.
  const core::Smoothing s{log, extrapolate, grid_factor(factor)};
  // The native path runs only while every module name still holds its own object.
  return pristine(self) ? smarginal_native(self, marginal, s, keep_type)
                        : smarginal_steps(self, marginal, s, keep_type);
}

extern constexpr FuncTable kSmarginal =
    declare<smarginal>("orvo_smarginal",
                       "Interpolate a marginal density in log(y) using the 'nonuniform t-map' logic\n"
                       "and resample it on a grid that is equally spaced in the t-map coordinate, with `factor`\n"
                       "times as many points as the cleaned marginal. `log` returns log-densities; `extrapolate`\n"
                       "widens the map by that fraction of the range on each side; `keep_type` returns the\n"
                       "(n,2) matrix form for matrix input.",
                       {arg("marginal", "Marginal"), arg("log", "bool", false), arg("extrapolate", "float", 0.0),
                        arg("keep_type", "bool", false), arg("factor", "int", 15)},
                       "Marginal");

// ---------------------------------------------------------------------------------------------------------
// orvo_sfmarginal

namespace {

constexpr const char* kModelCapsule = "vexil.quadra.model";

// orvo_sfmarginal.<locals>._fun(xx): S(np.asarray(xx, dtype=float)). The closure holds the model (native
// path) or the interpolator _cubic returned (step-by-step path).
Ref fun(Func& self, PyObject* xx) {
  PyObject* held = self.captured();
  Ref xa = asarray_float(self, xx);
  // Anything but an exact capsule is the interpolator from the step-by-step path, called directly
  // with the float array.
  if (!PyCapsule_CheckExact(held)) return bind::call(held, xa.get());
  const auto& model = from_capsule<core::Model>(held, kModelCapsule);
  // A contiguous copy lets the model read the values as one flat buffer; out takes src's shape.
  np::Array src = np::contiguous(xa.get());
  np::Array out = np::new_array_like(src.get());
  {
    // The GIL is released only for queries of at least kNoGilMin points.
    np::NoGil nogil(src.n() >= np::kNoGilMin);
    model->spline(src.data, src.n(), out.data);
  }
  // scipy's interpolators keep a 0-d query 0-d; np.interp (the fallback) returns a scalar.
  if (model->numerics().backend == core::Backend::fallback) return np::array_return(std::move(out.obj));
  return std::move(out.obj);
}

constexpr FuncTable kFunTable =
    declare<fun>("_fun", nullptr, {arg("xx", "ArrayLike")}).qualified("orvo_sfmarginal.<locals>._fun");

Ref log_density_function(const Func& self, double lo, double hi, Ref held) {
  Ref rlo = np::float64_scalar(lo), rhi = np::float64_scalar(hi);
  Ref range = require(PyTuple_Pack(2, rlo.get(), rhi.get()));
  // The closure holds `held`, keeping the model or interpolator alive as long as the function.
  Ref f = self.nested(kFunTable, std::move(held));
  Ref d = require(PyDict_New());
  require_ok(PyDict_SetItem(d.get(), kRange.get(), range.get()));
  require_ok(PyDict_SetItem(d.get(), kFun.get(), f.get()));
  return d;
}

}  // namespace

Ref sfmarginal(Func& self, PyObject* marginal) {
  if (pristine(self)) {
    // No smoothing: the log-density is fitted to the cleaned marginal itself.
    auto model = build_model(self, read_marginal(self, marginal), nullptr);
    // The capsule shares ownership of the model with the returned closure.
    return log_density_function(self, model->lo(), model->hi(), capsule<core::Model>(model, kModelCapsule));
  }
  Cleaned c = call_marginal_fix(self, marginal);
  const std::size_t k = c.x.n();
  // Only a replaced orvo_marginal_fix can hand over no points; x.min() raises numpy's error then.
  if (k == 0) require(PyObject_CallMethod(c.x.get(), "min", nullptr));
  // The range is taken from the cleaned x, before log y is fitted.
  const double lo = core::np_min(c.x.data, k), hi = core::np_max(c.x.data, k);
  np::Array logy = np::new_array(c.y.size);
  np::np_log(c.y.data, logy.data, c.y.n());
  // The cubic of log y over x is built through the module's cubic factory, so a replaced one is
  // honoured.
  Ref S = build_interpolator(self, Factory::Cubic, c.x, logy);
  return log_density_function(self, lo, hi, std::move(S));
}

extern constexpr FuncTable kSfmarginal =
    declare<sfmarginal>("orvo_sfmarginal",
                        "Return {'range': (xmin,xmax), 'fun': callable} where `fun(x)` is log-density\n"
                        "over the range; outside the range, you should treat as -inf.",
                        {arg("marginal", "Marginal")});

}  // namespace vexil::quadra
