// The one-dimensional minimiser and what is found with it: _minimize_on_interval, orvo_hpdmarginal (the
// highest-density intervals) and orvo_mmarginal (the mode).
#include <algorithm>

#include "core/memory_guard.hpp"
#include "core/minimise.hpp"
#include "core/numeric.hpp"
#include "interpolators.hpp"
#include "native.hpp"
#include "steps.hpp"

namespace vexil::quadra {

namespace {
Name kBounds("bounds"), kMethod("method"), kOptions("options"), kXatol("xatol"), kBounded("bounded"), kArgmax("argmax");
}  // namespace

// ---------------------------------------------------------------------------------------------------------
// _minimize_on_interval

Ref minimize_on_interval(Func& self, PyObject* f, double a, double b, double tol) {
  // The scipy result's .x is converted with float(), so the caller always gets a Python float.
  if (backend(self) == core::Backend::scipy) {
    // minimize_scalar(f, bounds=(a, b), method="bounded", options={"xatol": tol}).x, as a float
    Ref pa = bind::from_double(a), pb = bind::from_double(b), pt = bind::from_double(tol);
    Ref bounds = require(PyTuple_Pack(2, pa.get(), pb.get()));
    Ref options = require(PyDict_New());
    require_ok(PyDict_SetItem(options.get(), kXatol.get(), pt.get()));
    Ref ms = self.global(kMinimizeScalar);
    Ref res = bind::call(ms.get(), f, bind::kw(kBounds, bounds.get()), bind::kw(kMethod, kBounded.get()),
                         bind::kw(kOptions, options.get()));
    Ref x = bind::getattr(res.get(), kX);
    return require(PyNumber_Float(x.get()));
  }
  // The golden-section search on a Python f: abscissae are numpy float64 (the golden ratio is np.sqrt's),
  // the two results compared with Python's `<`.
  auto eval = [f](double v) {
    Ref pv = np::float64_scalar(v);
    return bind::call(f, pv.get());
  };
  // The comparison uses Python's `<`, so f may return any object that supports it; an exception
  // from the comparison propagates.
  auto less = [](const Ref& u, const Ref& v) {
    Ref r = require(PyObject_RichCompare(u.get(), v.get(), Py_LT));
    return bind::truth(r.get());
  };
  double x = 0.0;
  // A failing search status becomes its Python exception through raise_status.
  const core::Status st = core::golden_section_search(eval, less, a, b, tol, x);
  if (st != core::Status::ok) raise_status(st);
  return bind::from_double(x);
}

extern constexpr FuncTable kMinimizeOnInterval = declare<minimize_on_interval>(
    "_minimize_on_interval",
    "Minimize f on [a,b]. Use SciPy if present; otherwise do a golden-section search.\n"
    "Returns the argmin.",
    {arg("f", "Callable[[float], float]"), arg("a", "float"), arg("b", "float"), arg("tol", "float", 1e-06)}, "float");

// ---------------------------------------------------------------------------------------------------------
// orvo_hpdmarginal

namespace {

// orvo_hpdmarginal.<locals>.width(x0, conf) = float(F_inv(1.0 - conf + x0) - F_inv(x0)), F_inv captured.
Ref width(Func& self, double x0, double conf) {
  // The closure is F_inv itself, not a tuple. With conf 0.05 and x0 0.02 the width is F_inv(0.97)
  // - F_inv(0.02), the span of an interval that holds mass 0.95.
  PyObject* finv = self.captured();
  Ref upper = bind::from_double(1.0 - conf + x0), lower = bind::from_double(x0);
  Ref r1 = bind::call(finv, upper.get());
  Ref r2 = bind::call(finv, lower.get());
  // The subtraction is done on the Python results before float(), so a non-numeric F_inv result
  // raises here.
  Ref d = require(PyNumber_Subtract(r1.get(), r2.get()));
  return bind::from_double(to_double(d.get()));
}

constexpr FuncTable kWidth = declare<width>("width", nullptr, {arg("x0", "float"), arg("conf", "float")}, "float")
                                 .qualified("orvo_hpdmarginal.<locals>.width");

// orvo_hpdmarginal.<locals>.<lambda>(z): width(z, conf), with width and conf captured.
Ref hpd_lambda(Func& self, PyObject* z) {
  // The closure is the tuple (width, conf) packed in hpd_steps; z is passed through unchanged.
  PyObject* w = PyTuple_GET_ITEM(self.captured(), 0);
  PyObject* conf = PyTuple_GET_ITEM(self.captured(), 1);
  return bind::call(w, z, conf);
}

constexpr FuncTable kHpdLambda =
    declare<hpd_lambda>("<lambda>", nullptr, {arg("z")}).qualified("orvo_hpdmarginal.<locals>.<lambda>");

// The levels as the loop visits them: p = np.atleast_1d(np.asarray(p, dtype=float)), one level per element,
// or, for more than one dimension, one per row, each converted with float() (numpy's TypeError for a row
// of several levels). Also the number of result rows (one per element).
std::vector<double> hpd_levels(const Func& self, PyObject* p, npy_intp& rows) {
  Ref pa = asarray_float(self, p);
  const int nd = PyArray_NDIM(np::as_array(pa.get()));
  // rows counts every element, so p=0.9 gives one row and a 3-element p gives three.
  rows = PyArray_SIZE(np::as_array(pa.get()));
  std::vector<double> levels;
  if (nd < 2) {
    np::Array c = np::contiguous(pa.get());
    levels.assign(c.data, c.data + c.size);
    return levels;
  }
  // At two or more dimensions each entry along the first axis must convert with float(). A (2, 1)
  // array gives two levels; a (2, 2) array raises numpy's TypeError on its first row.
  const npy_intp n = PyArray_DIM(np::as_array(pa.get()), 0);
  for (npy_intp i = 0; i < n; ++i) {
    Ref row = require(PySequence_GetItem(pa.get(), i));
    levels.push_back(to_double(row.get()));
  }
  return levels;
}

Ref hpd_native(const Func& self, PyObject* p, PyObject* marginal, const SmoothingCall& sc, long long length) {
  // The model is built once from the marginal with the current smoothing; hpdmarginal takes this
  // path only when that smoothing is not log.
  auto model = build_model(self, read_marginal(self, marginal), &sc.smoothing);
  check_length(length, "interval grid", core::kIntervalBytesPerPoint);
  // Raises the same index error as the step-by-step path for a length below 2.
  if (length < 2) index_one_error(length);
  npy_intp rows = 0;
  const std::vector<double> levels = hpd_levels(self, p, rows);
  npy_intp dims[2] = {rows, 2};
  Ref out = require(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  auto* res = static_cast<double*>(PyArray_DATA(np::as_array(out.get())));
  core::GridRequest why;
  // All levels are answered in one pass without the GIL, each filling its row [low, high] of res.
  // The model fills why, and check_query receives it together with the status.
  check_query(*model,
              numeric(true,
                      [&](np::NoGil&) {
                        return model->hpd(levels.data(), levels.size(), res, static_cast<std::size_t>(length), &why);
                      }),
              &why);
  return out;
}

Ref hpd_steps(const Func& self, PyObject* p, PyObject* marginal, long long length) {
  // The density is tabulated on length points and accumulated into a CDF, which is then thinned
  // with _EPS.
  StepsDensity f = steps_density(self, marginal, /*keep_type_false=*/true);
  check_length(length, "interval grid", core::kIntervalBytesPerPoint);
  if (length < 2) index_one_error(length);  // dx = xx[1] - xx[0], before fun is called
  std::vector<double> xx, ef, abscissae, values;
  grid_densities(f, length, xx, ef);
  core::hpd_cdf(xx.data(), ef.data(), xx.size(), abscissae, values);
  core::thin_plateaus(values, abscissae, eps(self));
  // The CDF values become the interpolant's x and the abscissae its y, so finv maps a probability
  // to a position.
  Ref finv = build_interpolator(self, Factory::Pchip, np::new_array(values), np::new_array(abscissae));

  // conf = 1.0 - np.clip(p, 0.0, 1.0), level by level
  npy_intp rows = 0;
  const std::vector<double> levels = hpd_levels(self, p, rows);
  npy_intp dims[2] = {rows, 2};
  Ref out = require(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  auto* res = static_cast<double*>(PyArray_DATA(np::as_array(out.get())));
  // The width function is built once; the lambda is rebuilt per level because conf changes.
  Ref width_fn = self.nested(kWidth, finv);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // p=0.9 gives conf 0.1, and p=1.5 is clipped to 1, giving conf 0.
    Ref conf = np::float64_scalar(1.0 - core::np_clip(levels[i], 0.0, 1.0));
    Ref lam = self.nested(kHpdLambda, require(PyTuple_Pack(2, width_fn.get(), conf.get())));
    Ref hi = bind::from_double(to_double(conf.get())), zero = bind::from_double(0.0),
        tol = bind::from_double(core::kSearchTolerance);
    // x0 is searched on [0, conf] through the module's _minimize_on_interval. It is the lower-tail
    // probability that gives the narrowest interval.
    Ref x0 = gMinimizeOnInterval.lookup(self)(lam.get(), zero.get(), hi.get(), bind::kw(kTol, tol.get()));
    Ref low = bind::call(finv.get(), x0.get());
    Ref one = bind::from_double(1.0);
    Ref t = require(PyNumber_Subtract(one.get(), conf.get()));
    // The upper probability 1 - conf + x0 is computed in Python arithmetic: conf 0.1 and x0 0.03
    // give 0.93.
    Ref up = require(PyNumber_Add(t.get(), x0.get()));
    Ref high = bind::call(finv.get(), up.get());
    // Both endpoints are clamped into [f.lo, f.hi] before they are stored as row i.
    res[2 * i] = core::py_clamp(to_double(low.get()), f.lo, f.hi);
    res[2 * i + 1] = core::py_clamp(to_double(high.get()), f.lo, f.hi);
  }
  return out;
}

}  // namespace

Ref hpdmarginal(Func& self, PyObject* p, PyObject* marginal, Int length) {
  const long long n = length.value();
  // The native path is taken only when the module is pristine and the smoothing is not log; every
  // other case runs step by step.
  if (pristine(self)) {
    const SmoothingCall sc = smoothing_call(self, marginal, /*keep_type_false=*/true);
    if (!sc.smoothing.log) return hpd_native(self, p, marginal, sc, n);
  }
  return hpd_steps(self, p, marginal, n);
}

extern constexpr FuncTable kHpdmarginal = declare<hpdmarginal>(
    "orvo_hpdmarginal",
    "Highest Posterior Density (HPD) intervals for unimodal marginals.\n"
    "Returns an array of shape (len(p), 2) with columns [low, high].",
    {arg("p", "ArrayLike"), arg("marginal", "Marginal"), arg("length", "int", 2048)}, "np.ndarray");

// ---------------------------------------------------------------------------------------------------------
// orvo_mmarginal

namespace {

// orvo_mmarginal.<locals>.neglog(u) = float(-orvo_dmarginal([u], marginal, log=True)[0]), marginal captured.
Ref neglog(Func& self, double u) {
  // The closure is the marginal itself. u is wrapped in a one-element list so orvo_dmarginal
  // returns a sequence. Its first element is negated, so minimizing neglog maximizes the log
  // density.
  PyObject* marginal = self.captured();
  Ref list = require(PyList_New(1));
  PyList_SET_ITEM(list.get(), 0, bind::from_double(u).release());
  Ref r = gDmarginal.lookup(self)(list.get(), marginal, bind::kw(kLog, Py_True));
  Ref i0 = bind::from_long(0);
  Ref first = require(PyObject_GetItem(r.get(), i0.get()));
  Ref neg = require(PyNumber_Negative(first.get()));
  return bind::from_double(to_double(neg.get()));
}

constexpr FuncTable kNeglog =
    declare<neglog>("neglog", nullptr, {arg("u", "float")}, "float").qualified("orvo_mmarginal.<locals>.neglog");

Ref mmarginal_steps(const Func& self, PyObject* marginal) {
  np::Array p = np::new_array(core::mode_levels());
  // The coarse grid is the marginal's quantiles at core::mode_levels(), found through the module's
  // orvo_qmarginal.
  Ref x = gQmarginal.lookup(self)(p.get(), marginal);
  Ref dlog = gDmarginal.lookup(self)(x.get(), marginal, bind::kw(kLog, Py_True));
  Ref npm = self.global(kNp);
  Ref im = bind::call(bind::getattr(npm.get(), kArgmax).get(), dlog.get());
  Ref iv = require(PyNumber_Long(im.get()));
  const long long i = PyLong_AsLongLong(iv.get());
  bind::require_no_error();
  const Py_ssize_t len = PyObject_Length(x.get());
  if (len < 0) throw bind::PyError();
  // The bracket is the argmax's neighbours, clamped to the ends: i=0 gives [x[0], x[1]], and
  // i=len-1 gives [x[len-2], x[len-1]].
  Ref ia = require(PyLong_FromLongLong(std::max<long long>(0, i - 1)));
  Ref ib = require(PyLong_FromLongLong(std::min<long long>(len - 1, i + 1)));
  Ref xa = require(PyObject_GetItem(x.get(), ia.get()));
  Ref xb = require(PyObject_GetItem(x.get(), ib.get()));
  Ref a = bind::from_double(to_double(xa.get())), b = bind::from_double(to_double(xb.get()));
  // The marginal argument is borrowed, so the closure takes its own reference.
  Ref f = self.nested(kNeglog, Ref::borrow(marginal));
  Ref tol = bind::from_double(core::kSearchTolerance);
  return gMinimizeOnInterval.lookup(self)(f.get(), a.get(), b.get(), bind::kw(kTol, tol.get()));
}

}  // namespace

Ref mmarginal(Func& self, PyObject* marginal) {
  if (pristine(self)) {
    // orvo_qmarginal(p, marginal) binds first, then the smoothing it starts with.
    const long long length = quantile_length(self);
    const SmoothingCall sc = smoothing_call(self, marginal);
    // The native mode is used only with non-log smoothing and orvo_qmarginal's default length
    // equal to the model's default length; any other length goes step by step.
    if (!sc.smoothing.log && length == static_cast<long long>(core::Model::kDefaultLength)) {
      auto model = build_model(self, read_marginal(self, marginal), &sc.smoothing);
      double x = 0.0;
      // The mode is found without the GIL; a failing status is raised by check_query.
      check_query(*model, numeric(true, [&](np::NoGil&) { return model->mode(x); }));
      return bind::from_double(x);
    }
  }
  return mmarginal_steps(self, marginal);
}

extern constexpr FuncTable kMmarginal = declare<mmarginal>(
    "orvo_mmarginal", "Approximate mode of a marginal. Coarse grid via 1%..99% quantiles then refine.",
    {arg("marginal", "Marginal")}, "float");

}  // namespace vexil::quadra
