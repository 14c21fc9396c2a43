// Expectations: _simpson_odd_grid (the node weights) and orvo_emarginal, E[fun(X)] by Simpson's rule on the
// smoothed grid.
#include "core/queries.hpp"
#include "native.hpp"

namespace vexil::quadra {

namespace {

// Attribute names looked up on the module's np for the numpy fallbacks below.
Name kAsarray("asarray"), kDiff("diff"), kRIndex("r_"), kSqueeze("squeeze"), kArange("arange"), kSum("sum"),
    kAxis("axis");

// np is read from the module's globals on every call, so a replaced np is the one used.
Ref np_attr(const Func& self, Name& attr) {
  Ref npm = self.global(kNp);
  return bind::getattr(npm.get(), attr);
}

// np.asarray(o) (no dtype) with the module's np, always an ndarray.
Ref asarray(const Func& self, PyObject* o) {
  Ref npm = self.global(kNp);
  // When the module's np is the imported numpy, the conversion is done natively. Otherwise its own
  // asarray is called and a non-ndarray result is converted once more.
  if (npm.get() == g_imported.numpy) return np::asarray(o);
  Ref r = bind::call(bind::getattr(npm.get(), kAsarray).get(), o);
  return PyArray_Check(r.get()) ? r : np::asarray(r.get());
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// _simpson_odd_grid

Ref simpson_odd_grid(Func& self, PyObject* x) {
  // The native path handles only an exact float64, one-dimensional x under the imported numpy.
  // Anything else is computed with numpy expressions. Example: x=[0, 1, 3] gives dx=[1, 2], then
  // [1, 2, 0] + [0, 1, 2] = [1, 3, 2], halved to [0.5, 1.5, 1].
  Ref npm = self.global(kNp);
  if (npm.get() == g_imported.numpy) {
    // np.diff begins with np.asanyarray(x); a plain 1-d float64 array takes the native path.
    Ref arr = require(PyArray_FromAny(x, nullptr, 0, 0, 0, nullptr));
    if (np::is_exact_float64(arr.get()) && PyArray_NDIM(np::as_array(arr.get())) == 1) {
      np::Array c = np::contiguous(arr.get());
      return np::new_array(core::simpson_odd_grid(c.data, c.n())).obj;
    }
  }
  // 0.5 * (np.r_[dx, 0.0] + np.r_[0.0, dx]) with dx = np.diff(x), through numpy.
  Ref dx = bind::call(np_attr(self, kDiff).get(), x);
  Ref r = np_attr(self, kRIndex);
  Ref zero = bind::from_double(0.0);
  // Indexing np.r_ with a tuple concatenates its items, so these keys build dx with a zero
  // appended and with a zero prepended.
  Ref k1 = require(PyTuple_Pack(2, dx.get(), zero.get()));
  Ref k2 = require(PyTuple_Pack(2, zero.get(), dx.get()));
  Ref left = require(PyObject_GetItem(r.get(), k1.get()));
  Ref right = require(PyObject_GetItem(r.get(), k2.get()));
  Ref sum = require(PyNumber_Add(left.get(), right.get()));
  Ref half = bind::from_double(0.5);
  return require(PyNumber_Multiply(half.get(), sum.get()));
}

extern constexpr FuncTable kSimpsonOddGrid =
    declare<simpson_odd_grid>("_simpson_odd_grid",
                              "Build the 'dx' weights for Simpson-like integration\n"
                              "on a (possibly) non-equispaced grid.",
                              {arg("x", "np.ndarray")}, "np.ndarray");

// ---------------------------------------------------------------------------------------------------------
// orvo_emarginal

namespace {

// orvo_emarginal.<locals>._simpson_sum(arr): arr[0] + arr[-1] + 4.0 * arr[i4].sum(axis=0)
// + 2.0 * arr[i2].sum(axis=0), with i4 and i2 captured.
Ref simpson_sum(Func& self, PyObject* arr) {
  // i4 and i2 come from the tuple captured when tail_through_numpy creates this nested function.
  PyObject* i4 = PyTuple_GET_ITEM(self.captured(), 0);
  PyObject* i2 = PyTuple_GET_ITEM(self.captured(), 1);
  Ref zero = bind::from_long(0), last = bind::from_long(-1), axis0 = bind::from_long(0);
  Ref first = require(PyObject_GetItem(arr, zero.get()));
  Ref end = require(PyObject_GetItem(arr, last.get()));
  // Summing along axis 0 collapses the grid dimension, so a 2-d integrand gives one total per
  // column.
  auto weighted = [&](PyObject* idx, double factor) {
    Ref rows = require(PyObject_GetItem(arr, idx));
    Ref s = bind::call(bind::getattr(rows.get(), kSum).get(), bind::kw(kAxis, axis0.get()));
    Ref f = bind::from_double(factor);
    return require(PyNumber_Multiply(f.get(), s.get()));
  };
  Ref t = require(PyNumber_Add(first.get(), end.get()));
  Ref w4 = weighted(i4, 4.0);
  t = require(PyNumber_Add(t.get(), w4.get()));
  Ref w2 = weighted(i2, 2.0);
  // Example with n=5: i4=[1, 3] and i2=[2], so the sum is a0 + a4 + 4(a1 + a3) + 2·a2.
  return require(PyNumber_Add(t.get(), w2.get()));
}

// The qualified name makes the function appear as a local of orvo_emarginal.
constexpr FuncTable kSimpsonSum =
    declare<simpson_sum>("_simpson_sum", nullptr, {arg("arr", "np.ndarray")}, "np.ndarray")
        .qualified("orvo_emarginal.<locals>._simpson_sum");

[[noreturn]] void fun_shape_error() { raise_status(core::Status::fun_shape); }

// The steps after fun(x), through numpy: fvals[:, None] for 1-d values, fvals * (y * dxw)[:, None], the two
// Simpson sums and np.squeeze of their ratio.
Ref tail_through_numpy(const Func& self, Ref fvals, PyObject* y, PyObject* dxw, long long n) {
  Ref slice_all = require(PySlice_New(nullptr, nullptr, nullptr));
  Ref col_key = require(PyTuple_Pack(2, slice_all.get(), Py_None));
  // A 1-d fvals becomes an (n, 1) column so that it broadcasts against the (n, 1) weight column.
  if (PyArray_NDIM(np::as_array(fvals.get())) == 1) fvals = require(PyObject_GetItem(fvals.get(), col_key.get()));
  Ref w = require(PyNumber_Multiply(y, dxw));
  Ref wcol = require(PyObject_GetItem(w.get(), col_key.get()));
  Ref integrand = require(PyNumber_Multiply(fvals.get(), wcol.get()));
  Ref arange = np_attr(self, kArange);
  // The stop value is n-1, so the last index is excluded from both i4 and i2; it is already
  // counted as arr[-1].
  Ref one = bind::from_long(1), two = bind::from_long(2), stop = require(PyLong_FromLongLong(n - 1));
  Ref i4 = bind::call(arange.get(), one.get(), stop.get(), two.get());
  Ref i2 = bind::call(arange.get(), two.get(), stop.get(), two.get());
  Ref sum_fn = self.nested(kSimpsonSum, require(PyTuple_Pack(2, i4.get(), i2.get())));
  Ref numer = bind::call(sum_fn.get(), integrand.get());
  Ref w2 = require(PyNumber_Multiply(y, dxw));
  Ref w2col = require(PyObject_GetItem(w2.get(), col_key.get()));
  Ref denom = bind::call(sum_fn.get(), w2col.get());
  // The numerator is the Simpson sum of fun·y·dx and the denominator the Simpson sum of y·dx.
  // Their ratio is therefore fun's mean under y, normalised by y's integral.
  Ref ratio = require(PyNumber_TrueDivide(numer.get(), denom.get()));
  // np.squeeze drops the size-1 dimensions, so a scalar-valued fun gives a 0-d result.
  return bind::call(np_attr(self, kSqueeze).get(), ratio.get());
}

// fun(x, *args, **kwargs)
Ref call_fun(PyObject* fun, PyObject* x, PyObject* args, PyObject* kwargs) {
  // Builds the tuple (x, *args). kwargs is passed only when it is non-empty.
  const Py_ssize_t na = PyTuple_GET_SIZE(args);
  Ref all = require(PyTuple_New(na + 1));
  PyTuple_SET_ITEM(all.get(), 0, Py_NewRef(x));
  for (Py_ssize_t i = 0; i < na; ++i) PyTuple_SET_ITEM(all.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
  return require(PyObject_Call(fun, all.get(), PyDict_GET_SIZE(kwargs) > 0 ? kwargs : nullptr));
}

// Real dtypes whose product with float64 is float64 with the value converted exactly as a C cast does.
bool real_dtype(PyArrayObject* a) {
  // Complex, object, string and other dtypes fall outside this set and are sent to the numpy path.
  const int t = PyArray_TYPE(a);
  return PyArray_ISBOOL(a) || PyArray_ISINTEGER(a) || t == NPY_HALF || t == NPY_FLOAT || t == NPY_DOUBLE;
}

// The expectation from fun's values on the model's Simpson grid of n points.
Ref expectation_from_values(const Func& self, const core::Model& model, Ref fvals) {
  const auto n = static_cast<long long>(model.expectation_points());
  PyArrayObject* fa = np::as_array(fvals.get());
  const int nd = PyArray_NDIM(fa);
  // A 0-d result and a multi-dimensional result whose first dimension is not n both raise the
  // fun-shape status.
  if (nd == 0) fun_shape_error();  // a scalar result: the same error as a wrong first dimension
  if (nd >= 2 && PyArray_DIM(fa, 0) != n) fun_shape_error();
  // The native path takes real dtypes with at most two dimensions, where a 1-d result must have
  // length n or 1. A 1-d result of any other length goes to numpy, which reports the broadcasting
  // mismatch itself.
  const bool native = real_dtype(fa) && nd <= 2 && (nd == 2 || PyArray_DIM(fa, 0) == n || PyArray_DIM(fa, 0) == 1);
  if (!native) {
    np::Array y = np::new_array(model.grid_y().data(), static_cast<npy_intp>(n));
    np::Array dxw = np::new_array(core::simpson_odd_grid(model.grid_x().data(), static_cast<std::size_t>(n)));
    return tail_through_numpy(self, std::move(fvals), y.get(), dxw.get(), n);
  }
  // Forced casting to a C-contiguous, aligned double array is allowed because real_dtype already
  // restricted the source to conversions that are exact C casts.
  Ref fc = require(PyArray_FromAny(fvals.get(), PyArray_DescrFromType(NPY_DOUBLE), 0, 0,
                                   NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
  const auto rows = static_cast<std::size_t>(PyArray_DIM(fa, 0));
  // A 1-d result is one column; a 2-d result has one column per entry of its second dimension.
  const std::size_t k = nd == 2 ? static_cast<std::size_t>(PyArray_DIM(fa, 1)) : 1;
  const auto* fv = static_cast<const double*>(PyArray_DATA(np::as_array(fc.get())));
  std::vector<double> out(k);
  check_query(model, numeric(rows * k >= np::kNoGilMin,
                             [&](np::NoGil&) { return model.expectation(fv, rows, k, nd == 1, out.data()); }));
  // A single column is returned as a 0-d array, matching what np.squeeze gives on the numpy path.
  if (k == 1) return np::zero_dim(out[0]);
  return np::new_array(out).obj;
}

Ref emarginal_native(const Func& self, const Table& t, const core::Smoothing& s, PyObject* fun, PyObject* args,
                     PyObject* kwargs) {
  // The model is built up to the smoothed stage, and fun is called on its first expectation_points
  // grid values.
  auto model = build_model(self, t, &s, core::Stage::smoothed);
  np::Array x = np::new_array(model->grid_x().data(), static_cast<npy_intp>(model->expectation_points()));
  Ref r = call_fun(fun, x.get(), args, kwargs);
  return expectation_from_values(self, *model, asarray(self, r.get()));
}

// Works on the output of the smoothing function, indexed by "x" and "y". An even count of points
// loses its last point so that Simpson's rule gets an odd number of nodes; for example, 6 points
// become 5.
Ref emarginal_steps(const Func& self, PyObject* fun, PyObject* marginal, PyObject* args, PyObject* kwargs) {
  Ref xx = gSmarginal.lookup(self)(marginal);
  Ref x = require(PyObject_GetItem(xx.get(), kX.get()));
  Ref y = require(PyObject_GetItem(xx.get(), kY.get()));
  Py_ssize_t n = PyObject_Length(x.get());
  // PyObject_Length returns -1 with a Python error set, which is raised here.
  if (n < 0) throw bind::PyError();
  if (n % 2 == 0) {
    Ref stop = bind::from_long(-1);
    Ref sl = require(PySlice_New(nullptr, stop.get(), nullptr));
    x = require(PyObject_GetItem(x.get(), sl.get()));
    y = require(PyObject_GetItem(y.get(), sl.get()));
    --n;
  }
  Ref dxw = gSimpsonOddGrid.lookup(self)(x.get());
  Ref r = call_fun(fun, x.get(), args, kwargs);
  Ref fvals = asarray(self, r.get());
  PyArrayObject* fa = np::as_array(fvals.get());
  // Rejects a 0-d result and a multi-dimensional result whose first dimension is not n. A 1-d
  // result of any length passes here and is left to numpy's broadcasting.
  if (PyArray_NDIM(fa) == 0 || (PyArray_NDIM(fa) != 1 && PyArray_DIM(fa, 0) != n)) fun_shape_error();
  return tail_through_numpy(self, std::move(fvals), y.get(), dxw.get(), n);
}

}  // namespace

Ref emarginal(Func& self, PyObject* fun, PyObject* marginal, bind::VarArgs args, bind::VarKwargs kwargs) {
  if (pristine(self)) {
    const SmoothingCall sc = smoothing_call(self, marginal);
    if (!sc.smoothing.log) {
      const Table t = read_marginal(self, marginal);
      // The matrix form kept by the smoothing cannot be indexed by "x": the steps say what Python says.
      if (!(sc.keep_type && t.is_matrix))
        return emarginal_native(self, t, sc.smoothing, fun, args.object, kwargs.object);
    }
  }
  return emarginal_steps(self, fun, marginal, args.object, kwargs.object);
}

extern constexpr FuncTable kEmarginal = declare<emarginal>(
    "orvo_emarginal", "Compute E[ fun(X) ] for X ~ `marginal`. Works if fun returns a vector per x.",
    {arg("fun", "Callable"), arg("marginal", "Marginal"), bind::star_args("args"), bind::star_kwargs("kwargs")},
    "np.ndarray");

}  // namespace vexil::quadra
