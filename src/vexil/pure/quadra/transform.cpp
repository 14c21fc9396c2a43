// Transformed marginals: orvo_deriv_func (the five-point derivative), orvo_tmarginal (the marginal of
// fun(X) by the change of variables) and orvo_marginal_transform (the same under a second name).
#include <cmath>
#include <optional>

#include "core/numeric.hpp"
#include "core/queries.hpp"
#include "interpolators.hpp"
#include "native.hpp"
#include "steps.hpp"

namespace vexil::quadra {

namespace {

// Interned keyword names used to call the module's Python-level functions, plus the numpy and
// Python attribute names the fallback steps look up.
Name kStepSize("step_size"), kN("n"), kHDiff("h_diff"), kMethodName("method"), kLower("lower"), kAbs("abs"),
    kClip("clip"), kInfName("inf"), kMinName("min"), kMaxName("max"), kLinspace("linspace"), kNum("num");

// Both objects are viewed as numpy arrays and must agree in rank and in every dimension. The
// element-wise C++ loops rely on this, because they do no broadcasting.
bool same_shape(PyObject* a, PyObject* b) {
  PyArrayObject *A = np::as_array(a), *B = np::as_array(b);
  return PyArray_NDIM(A) == PyArray_NDIM(B) && PyArray_CompareLists(PyArray_DIMS(A), PyArray_DIMS(B), PyArray_NDIM(A));
}

// x + off as numpy computes it: a new array of x's shape, or a numpy float64 for a 0-d x.
Ref shifted(const np::Array& xc, double off) {
  // xc is contiguous, so walking its xc.size elements in flat order and writing them into a new
  // array of the same shape keeps each element in place.
  np::Array r = np::new_array_like(xc.get());
  for (npy_intp i = 0; i < xc.size; ++i) r.data[i] = xc.data[i] + off;
  return np::array_return(std::move(r.obj));
}

// The five-point derivative of fun at x (any shape) with step h:
// ((-fun(x + 2h) + 8.0 * fun(x + h)) - 8.0 * fun(x - h) + fun(x - 2h)) / (h * 12).
Ref five_point(const Func& self, PyObject* fun, double h, PyObject* x) {
  // x is converted to float and made contiguous once, so all four shifted grids are built from the
  // same flat buffer.
  Ref xa = asarray_float(self, x);
  np::Array xc = np::contiguous(xa.get());
  // fun is called in the order x+2h, x+h, x-h, x-2h, which is the left-to-right order of the
  // formula above. A Python fun therefore sees the same sequence of calls either way.
  Ref a1 = shifted(xc, h * 2);
  Ref f1 = bind::call(fun, a1.get());
  Ref a2 = shifted(xc, h);
  Ref f2 = bind::call(fun, a2.get());
  Ref a3 = shifted(xc, -h);
  Ref f3 = bind::call(fun, a3.get());
  Ref a4 = shifted(xc, -(h * 2));
  Ref f4 = bind::call(fun, a4.get());
  const double h12 = h * 12;
  // The C++ combination runs only when h*12 is finite and nonzero, x has at least one dimension,
  // and all four results are exact float64 arrays of x's shape. For example, h = 0 gives h12 = 0,
  // and the division is left to the Python objects' own operators.
  bool native = h12 != 0.0 && std::isfinite(h12) && PyArray_NDIM(xc.arr()) > 0;
  for (PyObject* f : {f1.get(), f2.get(), f3.get(), f4.get()})
    native = native && np::is_exact_float64(f) && same_shape(f, xc.get());
  if (native) {
    np::Array c1 = np::contiguous(f1.get()), c2 = np::contiguous(f2.get()), c3 = np::contiguous(f3.get()),
              c4 = np::contiguous(f4.get());
    np::Array out = np::new_array_like(xc.get());
    // The stencil is combined into a fresh array of x's shape, read from the contiguous copies of
    // the four function values.
    core::five_point_combine(c1.data, c2.data, c3.data, c4.data, out.n(), h, out.data);
    return std::move(out.obj);
  }
  // With Python's and numpy's own arithmetic.
  Ref eight = bind::from_double(8.0);
  Ref t1 = require(PyNumber_Negative(f1.get()));
  Ref t2 = require(PyNumber_Multiply(eight.get(), f2.get()));
  Ref t3 = require(PyNumber_Add(t1.get(), t2.get()));
  Ref t4 = require(PyNumber_Multiply(eight.get(), f3.get()));
  Ref t5 = require(PyNumber_Subtract(t3.get(), t4.get()));
  Ref t6 = require(PyNumber_Add(t5.get(), f4.get()));
  Ref d = bind::from_double(h12);
  return require(PyNumber_TrueDivide(t6.get(), d.get()));
}

// orvo_deriv_func.<locals>.fd(x), with fun and the step captured.
Ref fd(Func& self, PyObject* x) {
  // captured() is the tuple that deriv_func packs: item 0 is fun and item 1 the step as a Python
  // float, which is why the step is read without a type test.
  PyObject* fun = PyTuple_GET_ITEM(self.captured(), 0);
  const double h = PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(self.captured(), 1));
  return five_point(self, fun, h, x);
}

// fd is the nested function returned by orvo_deriv_func; it reports the qualified name
// orvo_deriv_func.<locals>.fd.
constexpr FuncTable kFd =
    declare<fd>("fd", nullptr, {arg("x", "ArrayLike")}, "np.ndarray").qualified("orvo_deriv_func.<locals>.fd");

Ref eps_quarter(PyObject* module_dict);
Ref eps_third(PyObject* module_dict);

}  // namespace

// Each call makes a new fd closure bound to this fun and step_size. Nothing is evaluated until the
// closure is called.
Ref deriv_func(Func& self, PyObject* fun, double step_size) {
  Ref h = bind::from_double(step_size);
  return self.nested(kFd, require(PyTuple_Pack(2, fun, h.get())));
}

// The two computed defaults, _EPS ** 0.25 and _EPS ** (1/3), evaluated once as plain floats.
namespace {
// _EPS is read from the module dict at call time, converted with float() and raised to e with
// Python's power. A missing _EPS raises NameError, as an unbound global would.
Ref eps_power(PyObject* module_dict, double e) {
  PyObject* eps_obj = PyDict_GetItemString(module_dict, "_EPS");
  if (eps_obj == nullptr) bind::raise(PyExc_NameError, "name '_EPS' is not defined");
  Ref eps = require(PyNumber_Float(eps_obj));
  Ref power = bind::from_double(e);
  return require(PyNumber_Power(eps.get(), power.get(), Py_None));
}
Ref eps_quarter(PyObject* module_dict) { return eps_power(module_dict, 0.25); }
Ref eps_third(PyObject* module_dict) { return eps_power(module_dict, 1.0 / 3.0); }
}  // namespace

extern constexpr FuncTable kDerivFunc =
    declare<deriv_func>("orvo_deriv_func",
                        "Return a function computing derivative of `fun(x)` using a 5-point stencil.\n"
                        "Assumes `fun` is vectorized.",
                        {arg("fun", "Callable[[ArrayLike], ArrayLike]"), arg("step_size", "float", eps_quarter)},
                        "Callable[[ArrayLike], np.ndarray]");

// ---------------------------------------------------------------------------------------------------------
// orvo_tmarginal

Ref density_at(const Func& self, const core::Model& model, PyObject* x, bool log);
Ref quantiles_from(const Func& self, const core::Model& model, PyObject* p, long long length);

namespace {

// The Y points, the Jacobian and the Y density, once the X grid xx is known. While the module's names are
// its own (they may change inside fun), the derivative and the density are the module's own.
Ref transform_rest(const Func& self, PyObject* fun, PyObject* marginal, PyObject* xx, double h, bool is_mat,
                   const core::Model* model, core::Status deferred = core::Status::ok) {
  // fun is applied to the X grid once; converted to float, its output gives the Y points that are
  // returned.
  Ref fx = bind::call(fun, xx);
  Ref x = asarray_float(self, fx.get());
  // native requires a fitted model, which only tmarginal_native passes, and a module whose names
  // are unchanged. Otherwise the derivative and the density come through the module's current
  // functions.
  const bool native = model != nullptr && pristine(self);

  // The Jacobian: np.clip(np.abs(fd(xx)), 1e-12, np.inf) with fd = orvo_deriv_func(fun, step_size=h_diff).
  Ref d;
  if (native) {
    // Computes the same stencil that fd would, without building a closure.
    d = five_point(self, fun, h, xx);
  } else {
    Ref ph = bind::from_double(h);
    // The module's current orvo_deriv_func is looked up, so a replacement installed in the module
    // is the one used.
    Ref f = gDerivFunc.lookup(self)(fun, bind::kw(kStepSize, ph.get()));
    d = bind::call(f.get(), xx);
  }
  Ref denom;
  // An exact float64 derivative gets its floor in C++. Any other object goes through numpy's abs
  // and clip, so numpy's type rules apply to it.
  if (np::is_exact_float64(d.get())) {
    np::Array dc = np::contiguous(d.get());
    np::Array r = np::new_array_like(dc.get());
    core::jacobian_floor(dc.data, dc.n(), r.data);
    denom = np::array_return(std::move(r.obj));
  } else {
    Ref npm = self.global(kNp);
    Ref ad = bind::call(bind::getattr(npm.get(), kAbs).get(), d.get());
    Ref floor = bind::from_double(1e-12);
    Ref inf = bind::getattr(npm.get(), kInfName);
    // Example: a derivative of -3e-15 has abs 3e-15 and is clipped up to 1e-12, while -2.0 becomes
    // 2.0. The floor keeps the division below away from zero where fun is flat.
    denom = bind::call(bind::getattr(npm.get(), kClip).get(), ad.get(), floor.get(), inf.get());
  }

  // The Y density: orvo_dmarginal(xx, marginal, log=False) / denom.
  Ref dens0;
  // pristine is tested again because fun, called above, may have rebound module names. In that
  // case the density comes from the module's current orvo_dmarginal.
  if (native && pristine(self)) {
    // A log-density fit failure deferred while the model was built is raised here, at the
    // density's first use.
    check_query(*model, deferred);
    dens0 = density_at(self, *model, xx, false);
  } else {
    dens0 = gDmarginal.lookup(self)(xx, marginal, bind::kw(kLog, Py_False));
  }
  Ref dens;
  // The C++ quotient is used only for two float64 arrays of equal shape with at least one
  // dimension. Otherwise numpy or Python division decides broadcasting and the 0-d result type.
  if (np::is_exact_float64(dens0.get()) && np::is_exact_float64(denom.get()) && same_shape(dens0.get(), denom.get()) &&
      PyArray_NDIM(np::as_array(dens0.get())) > 0) {
    np::Array a1 = np::contiguous(dens0.get()), a2 = np::contiguous(denom.get());
    np::Array r = np::new_array_like(a1.get());
    for (npy_intp i = 0; i < r.size; ++i) r.data[i] = a1.data[i] / a2.data[i];
    dens = std::move(r.obj);
  } else {
    dens = require(PyNumber_TrueDivide(dens0.get(), denom.get()));
  }

  // A decreasing transformation: both reversed.
  bool reverse;
  // Direction is judged from the first and last Y value only. For example, fun(x) = -x on an
  // increasing grid gives x[0] > x[-1], so both arrays are reversed and Y increases.
  if (np::is_exact_float64(x.get()) && PyArray_NDIM(np::as_array(x.get())) == 1 &&
      PyArray_DIM(np::as_array(x.get()), 0) > 0) {
    np::Array xc = np::contiguous(x.get());
    reverse = xc.data[0] > xc.data[xc.size - 1];
  } else {
    // The generic path indexes x[0] and x[-1] and takes Python truth of their comparison. An empty
    // x makes the indexing raise.
    Ref i0 = bind::from_long(0), il = bind::from_long(-1);
    Ref first = require(PyObject_GetItem(x.get(), i0.get()));
    Ref last = require(PyObject_GetItem(x.get(), il.get()));
    Ref gt = require(PyObject_RichCompare(first.get(), last.get(), Py_GT));
    reverse = bind::truth(gt.get());
  }
  if (reverse) {
    Ref step = bind::from_long(-1);
    // The same [::-1] slice is applied to x and dens, so each density value stays paired with its
    // Y point.
    Ref rev = require(PySlice_New(nullptr, nullptr, step.get()));
    x = require(PyObject_GetItem(x.get(), rev.get()));
    dens = require(PyObject_GetItem(dens.get(), rev.get()));
  }
  // The result is built by the helper found through gToDictOrMat. is_mat is passed as a Python
  // bool, so an ndarray marginal gets the matrix form back.
  return gToDictOrMat.lookup(self)(x.get(), dens.get(), is_mat ? Py_True : Py_False);
}

enum class Method { quantile, linear, unknown };
// method.lower() is called, so any object with a lower method is accepted and case is ignored. For
// example, "Quantile" selects quantile, and any other text, or a non-str result, is unknown.
Method method_of(PyObject* method) {
  Ref lower = require(PyObject_CallMethodNoArgs(method, kLower.get()));
  if (PyUnicode_Check(lower.get()) && PyUnicode_CompareWithASCIIString(lower.get(), "quantile") == 0)
    return Method::quantile;
  if (PyUnicode_Check(lower.get()) && PyUnicode_CompareWithASCIIString(lower.get(), "linear") == 0)
    return Method::linear;
  return Method::unknown;
}
// Raised only after the X range and, on the native path, the model have been computed.
[[noreturn]] void unknown_method() { bind::raise(PyExc_ValueError, "Unknown method; use 'quantile' or 'linear'."); }

// np.arange(1, n + 1) / (n + 1.0)
np::Array transform_levels(long long n) {
  // A count of zero or less gives an empty level array. By the formula above, n = 3 gives 1/4, 2/4
  // and 3/4, so the levels never reach 0 or 1.
  np::Array p = np::new_array(n > 0 ? static_cast<npy_intp>(n) : 0);
  if (n > 0) {
    std::vector<double> lv = core::transform_levels(static_cast<std::size_t>(n));
    std::copy(lv.begin(), lv.end(), p.data);
  }
  return p;
}

Ref tmarginal_native(const Func& self, PyObject* fun, PyObject* marginal, long long n, double h, PyObject* method,
                     const core::Smoothing& s) {
  const Table t = read_marginal(self, marginal);
  const bool is_mat = t.is_matrix;
  // The range needs the smoothing only; a failing log-density fit is raised where the quantiles or the
  // density first need it.
  core::Status deferred = core::Status::ok;
  // A failing log-density fit is stored in deferred rather than raised, so the linear method's
  // range still works.
  auto model = build_model(self, t, &s, core::Stage::log_density, &deferred);
  const core::Values gx = model->grid_x();
  // lo and hi are taken from the model's grid and are used only by the linear method.
  const double lo = core::np_min(gx.data(), gx.size()), hi = core::np_max(gx.data(), gx.size());
  Ref xx;
  switch (method_of(method)) {
    case Method::quantile: {
      const long long length = quantile_length(self);
      np::Array p = transform_levels(n);
      // The deferred fit failure is raised before quantiles are drawn from the model.
      check_query(*model, deferred);
      xx = quantiles_from(self, *model, p.get(), length);
      break;
    }
    case Method::linear: xx = linspace(lo, hi, n).obj; break;
    case Method::unknown: unknown_method();
  }
  // The model and deferred status are passed on so transform_rest can take the density from the
  // model and raise the deferred failure there.
  return transform_rest(self, fun, marginal, xx.get(), h, is_mat, model.get(), deferred);
}

Ref tmarginal_steps(const Func& self, PyObject* fun, PyObject* marginal, long long n, double h, PyObject* method) {
  // Every step here calls the module's current Python-level functions; this path runs whenever
  // tmarginal cannot go native.
  const bool is_mat = is_ndarray(self, marginal);
  Ref m = gSmarginal.lookup(self)(marginal);
  // The X range: m["x"].min(), m["x"].max()
  Ref xs = require(PyObject_GetItem(m.get(), kX.get()));
  // Both ends are evaluated before the method is examined, with a separate m["x"] lookup each. A
  // marginal without "x" therefore fails even for the quantile method.
  Ref lo = require(PyObject_CallMethodNoArgs(xs.get(), kMinName.get()));
  Ref xs2 = require(PyObject_GetItem(m.get(), kX.get()));
  Ref hi = require(PyObject_CallMethodNoArgs(xs2.get(), kMaxName.get()));
  Ref xx;
  switch (method_of(method)) {
    case Method::quantile: {
      np::Array p = transform_levels(n);
      xx = gQmarginal.lookup(self)(p.get(), marginal);
      break;
    }
    case Method::linear: {
      Ref npm = self.global(kNp);
      Ref num = require(PyLong_FromLongLong(n));
      // np.linspace(lo, hi, num=n), where lo and hi are the objects returned by m["x"].min() and
      // max().
      xx = bind::call(bind::getattr(npm.get(), kLinspace).get(), lo.get(), hi.get(), bind::kw(kNum, num.get()));
      break;
    }
    case Method::unknown: unknown_method();
  }
  // A null model makes transform_rest take the lookup paths for the derivative and the density.
  return transform_rest(self, fun, marginal, xx.get(), h, is_mat, nullptr);
}

}  // namespace

Ref tmarginal(Func& self, PyObject* fun, PyObject* marginal, Int n, double h_diff, bind::Str method) {
  const long long count = n.value();
  // The native path needs unchanged module names, a smoothing not on the log scale, and not a kept
  // type together with an ndarray marginal. For example, an ndarray marginal with keep_type set
  // goes to the steps.
  if (pristine(self)) {
    const bool is_mat = is_ndarray(self, marginal);
    const SmoothingCall sc = smoothing_call(self, marginal);
    // The matrix form kept by the smoothing cannot be indexed by "x": the steps say what Python says.
    if (!sc.smoothing.log && !(sc.keep_type && is_mat))
      return tmarginal_native(self, fun, marginal, count, h_diff, method.object, sc.smoothing);
  }
  return tmarginal_steps(self, fun, marginal, count, h_diff, method.object);
}

// Defaults: n = 2048, h_diff = _EPS ** (1/3) evaluated by eps_third, method = "quantile".
extern constexpr FuncTable kTmarginal = declare<tmarginal>(
    "orvo_tmarginal", "Transform a marginal: Y = fun(X). Output is a new marginal approximation for Y.",
    {arg("fun", "Callable[[ArrayLike], ArrayLike]"), arg("marginal", "Marginal"), arg("n", "int", 2048),
     arg("h_diff", "float", eps_third), arg("method", "str", "quantile")},
    "Marginal");

// ---------------------------------------------------------------------------------------------------------
// orvo_marginal_transform

Ref marginal_transform(Func& self, PyObject* fun, PyObject* marginal, Int n, double h_diff, bind::Str method) {
  Ref h = bind::from_double(h_diff);
  // Everything is forwarded as keywords to the module's current orvo_tmarginal, so replacing that
  // attribute changes this function as well. n is passed as the caller's original object.
  return gTmarginal.lookup(self)(fun, marginal, bind::kw(kN, n.object()), bind::kw(kHDiff, h.get()),
                                 bind::kw(kMethodName, method.object));
}

// Same parameters and defaults as orvo_tmarginal, but with no docstring and no annotations on fun
// and marginal.
extern constexpr FuncTable kMarginalTransform =
    declare<marginal_transform>("orvo_marginal_transform", nullptr,
                                {arg("fun"), arg("marginal"), arg("n", "int", 2048), arg("h_diff", "float", eps_third),
                                 arg("method", "str", "quantile")});

}  // namespace vexil::quadra
