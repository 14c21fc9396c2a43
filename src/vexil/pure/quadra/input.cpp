// Recognising, unpacking, repacking and cleaning a marginal: orvo_is_marginal, _as_xy, _to_dict_or_mat and
// orvo_marginal_fix, and the reading of a marginal that every native path starts with.
#include "input.hpp"

#include <cmath>

namespace vexil::quadra {

namespace {

// Attribute names looked up on pandas objects and on the module's np.
Name kDataFrame("DataFrame"), kColumns("columns"), kKeys("keys"), kNdarray("ndarray"), kColumnStack("column_stack");

// isinstance(o, pd.DataFrame), evaluated only when _PANDAS_OK is true (as `_PANDAS_OK and isinstance(...)`).
bool is_data_frame(const Func& self, PyObject* o) {
  // _PANDAS_OK is checked first, so pd is never touched when pandas is unavailable.
  Ref ok = self.global(kPandasOk);
  if (!bind::truth(ok.get())) return false;
  Ref pd = self.global(kPd);
  Ref cls = bind::getattr(pd.get(), kDataFrame);
  return require_ok(PyObject_IsInstance(o, cls.get())) != 0;
}

// Checks membership in frame.columns, which uses the columns object's own containment rule.
bool has_column(PyObject* frame, Name& column) {
  Ref cols = bind::getattr(frame, kColumns);
  return require_ok(PySequence_Contains(cols.get(), column.get())) != 0;
}

// np.asarray(m["x"], dtype=float), then the same for "y".
XY xy_items(const Func& self, PyObject* m) {
  // "x" is read and converted before "y" is looked up, so a missing "x" key raises first.
  XY r;
  Ref cx = require(PyObject_GetItem(m, kX.get()));
  r.x = asarray_float(self, cx.get());
  Ref cy = require(PyObject_GetItem(m, kY.get()));
  r.y = asarray_float(self, cy.get());
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// orvo_is_marginal

bool is_marginal_value(const Func& self, PyObject* m) {
  // A 2-d ndarray is true only for shape (n, 2) with n > 2: shape (3, 2) gives true, (2, 2) gives
  // false. A 2-d array that fails is not tried as a dict or a DataFrame.
  if (is_ndarray(self, m) && PyArray_Check(m) && PyArray_NDIM(np::as_array(m)) == 2)
    return PyArray_DIM(np::as_array(m), 1) == 2 && PyArray_DIM(np::as_array(m), 0) > 2;
  // An exact dict needs exactly two entries, and both "x" and "y" must be present.
  if (PyDict_CheckExact(m)) {
    // set(marginal.keys()) == {"x", "y"}: two keys, equal to "x" and "y" (no sets made)
    if (PyDict_GET_SIZE(m) == 2 && require_ok(PyDict_Contains(m, kX.get())) && require_ok(PyDict_Contains(m, kY.get())))
      return true;
  } else if (PyDict_Check(m)) {
    // set(marginal.keys()) == {"x", "y"}
    Ref keys = require(PyObject_CallMethodNoArgs(m, kKeys.get()));
    Ref got = require(PySet_New(keys.get()));
    Ref want = require(PySet_New(nullptr));
    require_ok(PySet_Add(want.get(), kX.get()));
    require_ok(PySet_Add(want.get(), kY.get()));
    if (require_ok(PyObject_RichCompareBool(got.get(), want.get(), Py_EQ))) return true;
  }
  // A DataFrame qualifies only when it has both columns and at least three rows.
  if (!is_data_frame(self, m)) return false;
  if (!has_column(m, kX) || !has_column(m, kY)) return false;
  const Py_ssize_t len = PyObject_Length(m);
  if (len < 0) throw bind::PyError();
  return len >= 3;
}

Ref is_marginal(Func& self, PyObject* marginal) { return bind::from_bool(is_marginal_value(self, marginal)); }

extern constexpr FuncTable kIsMarginal = declare<is_marginal>("orvo_is_marginal",
                                                              "Return True if `marginal` is either:\n"
                                                              "* a 2D ndarray with shape (n,2) and n>2\n"
                                                              "* a dict with exactly keys {'x','y'}\n"
                                                              "* a pandas DataFrame with columns 'x' and 'y'",
                                                              {arg("marginal", "Marginal")}, "bool");

// ---------------------------------------------------------------------------------------------------------
// _as_xy

XY unpack(const Func& self, PyObject* m) {
  // The checks run in the order DataFrame, then ndarray, then dict; anything else raises
  // TypeError.
  if (is_data_frame(self, m)) {
    if (!has_column(m, kX) || !has_column(m, kY))
      bind::raise(PyExc_ValueError, "DataFrame marginal must have columns 'x' and 'y'.");
    return xy_items(self, m);
  }
  if (is_ndarray(self, m)) {
    if (!PyArray_Check(m) || PyArray_NDIM(np::as_array(m)) != 2 || PyArray_DIM(np::as_array(m), 1) != 2)
      bind::raise(PyExc_ValueError, "Matrix marginal must be an (n,2) array.");
    XY r;
    for (int col = 0; col < 2; ++col) {
      // The "N" format takes ownership of the new slice, and the key (slice(None), col) selects
      // column col.
      Ref index = require(Py_BuildValue("(Ni)", PySlice_New(nullptr, nullptr, nullptr), col));
      Ref c = require(PyObject_GetItem(m, index.get()));
      (col == 0 ? r.x : r.y) = asarray_float(self, c.get());
    }
    // Marks the input as a matrix so that callers can tell a matrix marginal from the other forms.
    r.is_matrix = true;
    return r;
  }
  if (PyDict_Check(m)) return xy_items(self, m);
  bind::raise(PyExc_TypeError,
              "Marginal must be an (n,2) array, dict with keys {'x','y'}, or pandas DataFrame with 'x' and 'y' "
              "columns.");
}

Ref as_xy(Func& self, PyObject* marginal) {
  XY xy = unpack(self, marginal);
  return require(PyTuple_Pack(3, xy.x.get(), xy.y.get(), xy.is_matrix ? Py_True : Py_False));
}

extern constexpr FuncTable kAsXy = declare<as_xy>("_as_xy", "Return (x, y, is_matrix_input).",
                                                  {arg("marginal", "Marginal")}, "Tuple[np.ndarray, np.ndarray, bool]");

XY call_as_xy(const Func& self, PyObject* marginal) {
  // Calls whatever gAsXy.lookup(self) returns and unpacks its result with Python's tuple-unpacking
  // rules and messages.
  Ref r = gAsXy.lookup(self)(marginal);
  // x, y, is_mat = _as_xy(marginal)
  Ref it = require(PyObject_GetIter(r.get()));
  Ref items[3];
  int got = 0;
  for (;;) {
    PyObject* v = PyIter_Next(it.get());
    if (v == nullptr) {
      bind::require_no_error();
      break;
    }
    // A fourth item raises as soon as it is seen. Its reference is released first, because it is
    // not stored.
    if (got == 3) {
      Py_DECREF(v);
      bind::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    items[got++] = Ref::steal(v);
  }
  if (got < 3) bind::raise_format(PyExc_ValueError, "not enough values to unpack (expected 3, got %d)", got);
  XY xy;
  xy.x = items[0];
  xy.y = items[1];
  // The third item is taken by truth value, so any object accepted by Python's truth test works as
  // the flag.
  xy.is_matrix = bind::truth(items[2].get());
  return xy;
}

// ---------------------------------------------------------------------------------------------------------
// _to_dict_or_mat

Ref dict_xy(PyObject* x, PyObject* y) {
  // The new dict holds its own references to x and y; the caller's references are unaffected.
  Ref d = require(PyDict_New());
  require_ok(PyDict_SetItem(d.get(), kX.get(), x));
  require_ok(PyDict_SetItem(d.get(), kY.get(), y));
  return d;
}

Ref to_dict_or_mat(Func& self, PyObject* x, PyObject* y, bool as_matrix) {
  // When as_matrix is false, the arrays are returned as a dict without being copied.
  if (!as_matrix) return dict_xy(x, y);
  Ref npm = self.global(kNp);
  // Column stacking is done natively only for one-dimensional float64 arrays of equal length under
  // the imported numpy. Otherwise np.column_stack([x, y]) is called.
  if (npm.get() == g_imported.numpy && np::is_float64(x) && np::is_float64(y) && PyArray_NDIM(np::as_array(x)) == 1 &&
      PyArray_NDIM(np::as_array(y)) == 1 && PyArray_DIM(np::as_array(x), 0) == PyArray_DIM(np::as_array(y), 0))
    return np::column_stack(np::contiguous(x), np::contiguous(y));
  Ref fn = bind::getattr(npm.get(), kColumnStack);
  Ref list = require(PyList_New(2));
  PyList_SET_ITEM(list.get(), 0, Py_NewRef(x));
  PyList_SET_ITEM(list.get(), 1, Py_NewRef(y));
  return bind::call(fn.get(), list.get());
}

extern constexpr FuncTable kToDictOrMat = declare<to_dict_or_mat>(
    "_to_dict_or_mat", nullptr, {arg("x", "np.ndarray"), arg("y", "np.ndarray"), arg("as_matrix", "bool")}, "Marginal");

// ---------------------------------------------------------------------------------------------------------
// Cleaning

Table read_table(const Func& self, PyObject* xa, PyObject* ya) {
  // The borrowed references can be replaced by filtered arrays below while still being released
  // correctly.
  Ref x = Ref::borrow(xa), y = Ref::borrow(ya);
  PyArrayObject* X = np::as_array(xa);
  PyArrayObject* Y = np::as_array(ya);
  // When the shapes differ, both arrays are filtered by the NaN mask of y. numpy raises IndexError
  // if x's shape does not fit that mask. Afterwards both results must be 1-d arrays of equal
  // length, or ValueError is raised.
  if (!PyArray_SAMESHAPE(X, Y)) {
    // x[~np.isnan(y)], y[~np.isnan(y)] with numpy's own indexing (and its IndexError for a mismatch).
    np::Array yc = np::contiguous(ya);
    Ref mask = require(PyArray_SimpleNew(PyArray_NDIM(Y), PyArray_DIMS(Y), NPY_BOOL));
    auto* md = static_cast<npy_bool*>(PyArray_DATA(np::as_array(mask.get())));
    for (npy_intp i = 0; i < yc.size; ++i) md[i] = !std::isnan(yc.data[i]);
    x = require(PyObject_GetItem(xa, mask.get()));
    y = require(PyObject_GetItem(ya, mask.get()));
    PyArrayObject* X2 = np::as_array(x.get());
    PyArrayObject* Y2 = np::as_array(y.get());
    if (!PyArray_Check(x.get()) || !PyArray_Check(y.get()) || PyArray_NDIM(X2) != 1 || PyArray_NDIM(Y2) != 1 ||
        PyArray_DIM(X2, 0) != PyArray_DIM(Y2, 0))
      bind::raise(PyExc_ValueError, "Marginal x and y must have the same shape.");
  }
  // Equal shapes: boolean indexing visits both in C order, i.e. the flattened arrays.
  Table t;
  t.x = np::contiguous(x.get());
  t.y = np::contiguous(y.get());
  // _EPS is first read by the density filter, after the check for no finite densities (as in Python).
  bool any_density = false;
  // The scan stops at the first non-NaN y. An empty y, or one that is all NaN, raises
  // no_finite_points.
  for (npy_intp i = 0; i < t.y.size && !any_density; ++i) any_density = !std::isnan(t.y.data[i]);
  if (!any_density) raise_status(core::Status::no_finite_points);
  t.eps = eps(self);
  return t;
}

Table read_marginal(const Func& self, PyObject* marginal) {
  XY xy = unpack(self, marginal);
  Table t = read_table(self, xy.x.get(), xy.y.get());
  t.is_matrix = xy.is_matrix;
  return t;
}

// Fills order with the indices that sort x, using the numpy-compatible argsort; clean_marginal
// uses it for ordering.
void numpy_argsort(const std::vector<double>& x, std::vector<std::int64_t>& order) {
  order.resize(x.size());
  np::argsort(x.data(), x.size(), order.data());
}

// The GIL is released only for at least 4 * kNoGilMin points. check raises when clean_marginal
// reports a failing status, and the cleaned points are copied into new arrays.
Cleaned clean(const Table& t) {
  core::Marginal out;
  numeric(t.x.n() >= 4 * np::kNoGilMin,
          [&](np::NoGil&) { check(core::clean_marginal(t.x.data, t.y.data, t.x.n(), t.eps, out, numpy_argsort)); });
  return {np::new_array(out.x), np::new_array(out.y)};
}

// Both inputs are converted to float arrays and passed through the same shape and NaN checks as a
// marginal.
Cleaned clean_xy(const Func& self, PyObject* x, PyObject* y) {
  Ref xa = asarray_float(self, x);
  Ref ya = asarray_float(self, y);
  return clean(read_table(self, xa.get(), ya.get()));
}

Ref marginal_fix(Func& self, PyObject* marginal) {
  // x, y, _ = _as_xy(marginal)
  XY xy = pristine(self) ? unpack(self, marginal) : call_as_xy(self, marginal);
  Cleaned c = clean_xy(self, xy.x.get(), xy.y.get());
  return dict_xy(c.x.get(), c.y.get());
}

extern constexpr FuncTable kMarginalFix =
    declare<marginal_fix>("orvo_marginal_fix",
                          "Remove points with non-positive density or density too small relative to max.\n"
                          "x itself is not filtered; only y decides which points are kept.",
                          {arg("marginal", "Marginal")}, "Dict[str, np.ndarray]");

// Calls whatever gMarginalFix.lookup(self) returns and reads its "x" and "y" items as contiguous
// float arrays.
Cleaned call_marginal_fix(const Func& self, PyObject* marginal) {
  Ref r = gMarginalFix.lookup(self)(marginal);
  Ref x = require(PyObject_GetItem(r.get(), kX.get()));
  Ref y = require(PyObject_GetItem(r.get(), kY.get()));
  return {np::as_contiguous_float(x.get()), np::as_contiguous_float(y.get())};
}

Cleaned call_marginal_fix_xy(const Func& self, PyObject* x, PyObject* y) {
  // Wraps x and y in a dict so that they go through the same call as a dict marginal.
  Ref d = dict_xy(x, y);
  return call_marginal_fix(self, d.get());
}

}  // namespace vexil::quadra
