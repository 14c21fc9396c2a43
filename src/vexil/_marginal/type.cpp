// The extension type vexil._marginal.Marginal: construction, the scipy-style queries and the attributes.
//
// The queries are METH_FASTCALL methods. A Python float or int argument takes the scalar path (no array
// is made; the answer is a numpy float64); anything else goes through np.asarray(arg, dtype=float), keeps
// its shape, and is worked on without the GIL when it is large.
#include <cmath>

#include "marginal.hpp"

namespace vexil::marginal {

using bind::require;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

MarginalObject* as_marginal(PyObject* self) { return reinterpret_cast<MarginalObject*>(self); }
// self must be a Marginal or a subclass whose fit slot was filled by wrap.
const Fit& fit(PyObject* self) { return *as_marginal(self)->fit; }

// ---------------------------------------------------------------------------------------------------------
// Construction and destruction

PyObject* marginal_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  return bind::guard([&]() -> Ref {
    static const char* keywords[] = {"x", "y", "log", nullptr};
    PyObject *x = nullptr, *y = nullptr;
    // The p format accepts any truthy value for log.
    int log = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p:Marginal", const_cast<char**>(keywords), &x, &y, &log))
      throw bind::PyError();
    np::Array xa = np::as_contiguous_float(x), ya = np::as_contiguous_float(y);
    if (PyArray_NDIM(xa.arr()) != 1 || PyArray_NDIM(ya.arr()) != 1)
      bind::raise(PyExc_ValueError, "x and y must be 1-dimensional");
    if (xa.size != ya.size)
      bind::raise_format(PyExc_ValueError, "x and y must have the same length; got %zd and %zd",
                         static_cast<Py_ssize_t>(xa.size), static_cast<Py_ssize_t>(ya.size));
    FitError e;
    std::shared_ptr<const Fit> f;
    {
      // Fit::build needs no Python object, so long tables are fitted without the GIL.
      np::NoGil nogil(xa.n() >= np::kNoGilMin);
      f = Fit::build(xa.data, ya.data, xa.n(), log != 0, numerics(), e);
    }
    if (!f) raise_fit_error(e);
    return wrap(cls, std::move(f));
  });
}

void marginal_dealloc(PyObject* self) noexcept {
  // The shared_ptr was placement-constructed in wrap, so it is destroyed by hand before tp_free.
  // The Fit is freed only if no other holder, such as a running summary_table, still shares it.
  as_marginal(self)->fit.~shared_ptr();
  Py_TYPE(self)->tp_free(self);
}

// ---------------------------------------------------------------------------------------------------------
// Queries of one argument

enum class Query { pdf, logpdf, cdf, sf, ppf, isf };

const char* query_name(Query q) {
  switch (q) {
    case Query::pdf: return "pdf";
    case Query::logpdf: return "logpdf";
    case Query::cdf: return "cdf";
    case Query::sf: return "sf";
    case Query::ppf: return "ppf";
    case Query::isf: return "isf";
  }
  // Reached only for a value outside the enum.
  return "";
}

// Every query writes n results into out. For n == 1, pdf and logpdf use the scalar overloads. A
// failed distribution function is thrown as a FitError for unary to raise.
void compute(const Fit& f, Query q, const double* in, std::size_t n, double* out) {
  FitError e;
  switch (q) {
    case Query::pdf:
      if (n == 1) out[0] = f.pdf(in[0]);
      else f.pdf(in, n, out);
      return;
    case Query::logpdf:
      if (n == 1) out[0] = f.log_pdf(in[0]);
      else f.log_pdf(in, n, out);
      return;
    case Query::cdf:
    case Query::sf:
      if (!f.cdf(in, n, out, e)) throw e;
      // sf is 1 - cdf element by element; for example, cdf 0.975 gives sf 0.025, up to rounding.
      if (q == Query::sf)
        for (std::size_t i = 0; i < n; ++i) out[i] = 1.0 - out[i];
      return;
    case Query::ppf: f.ppf(in, n, out); return;
    case Query::isf: {
      // isf works on a copy, so the caller's input buffer is never written. Example: q = 0.05 asks
      // ppf(0.95). A q outside [0, 1] gives 1 - q outside it too, so ppf returns NaN.
      std::vector<double> p(in, in + n);
      for (double& v : p) v = 1.0 - v;
      f.ppf(p.data(), n, out);
      return;
    }
  }
}

template <Query Q>
PyObject* unary(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return bind::guard([&]() -> Ref {
    if (nargs != 1)
      bind::raise_format(PyExc_TypeError, "%s() takes exactly one argument (%zd given)", query_name(Q), nargs);
    PyObject* a = args[0];
    const Fit& f = fit(self);
    try {
      // The scalar path: a float (numpy's float64 included) or an int.
      if (PyFloat_Check(a) || PyLong_CheckExact(a)) {
        const double v = PyFloat_Check(a) ? PyFloat_AS_DOUBLE(a) : PyLong_AsDouble(a);
        // PyLong_AsDouble returns -1.0 with an OverflowError set for an int too large for a
        // double.
        if (v == -1.0 && PyErr_Occurred()) throw bind::PyError();
        double r;
        compute(f, Q, &v, 1, &r);
        return np::float64_scalar(r);
      }
      np::Array in = np::as_contiguous_float(a);
      // The result array has the input's shape.
      np::Array out = np::new_array_like(in.get());
      {
        np::NoGil nogil(in.n() >= np::kNoGilMin);
        compute(f, Q, in.data, in.n(), out.data);
      }
      return np::array_return(std::move(out.obj));  // a 0-d result becomes a numpy float64
    } catch (const FitError& e) {
      raise_fit_error(e);
    }
  });
}

// ---------------------------------------------------------------------------------------------------------
// Queries without arguments

PyObject* mean(PyObject* self, PyObject*) noexcept {
  return bind::guard([&] { return np::float64_scalar(fit(self).mean()); });
}
PyObject* var(PyObject* self, PyObject*) noexcept {
  return bind::guard([&] { return np::float64_scalar(fit(self).variance()); });
}
PyObject* std_(PyObject* self, PyObject*) noexcept {
  return bind::guard([&] { return np::float64_scalar(fit(self).sd()); });
}
PyObject* median(PyObject* self, PyObject*) noexcept {
  return bind::guard([&] { return np::float64_scalar(fit(self).ppf(0.5)); });
}
PyObject* mode(PyObject* self, PyObject*) noexcept {
  return bind::guard([&] {
    const Fit& f = fit(self);
    double m;
    {
      // The mode is computed without the GIL only for cleaned tables of at least 16 *
      // np::kNoGilMin rows.
      np::NoGil nogil(f.model().cleaned_x().size() >= 16 * np::kNoGilMin);
      m = f.mode();
    }
    return np::float64_scalar(m);
  });
}
PyObject* support(PyObject* self, PyObject*) noexcept {
  return bind::guard([&] { return require(Py_BuildValue("(dd)", fit(self).lo(), fit(self).hi())); });
}

double level_of(PyObject* o) {
  const double v = PyFloat_AsDouble(o);
  // Any object PyFloat_AsDouble accepts is taken. The negated range check also rejects NaN; 0 and
  // 1 are accepted.
  if (v == -1.0 && PyErr_Occurred()) throw bind::PyError();
  if (!(v >= 0.0 && v <= 1.0)) bind::raise_format(PyExc_ValueError, "level must lie in [0, 1]; got %R", o);
  return v;
}

// The integral and the monotone runs of the log-density are built on first use: without the GIL when the
// table is long.
bool long_fit(const Fit& f) { return f.model().knot_count() >= 16 * np::kNoGilMin; }

PyObject* hpd(PyObject* self, PyObject* level) noexcept {
  return bind::guard([&] {
    const double p = level_of(level);
    const Fit& f = fit(self);
    core::Interval i;
    {
      np::NoGil nogil(long_fit(f));
      i = f.hpd(p);
    }
    return require(Py_BuildValue("(dd)", i.first, i.second));
  });
}

// A list of (lo, hi) tuples. Each tuple's reference is stolen by PyList_SET_ITEM.
Ref interval_list(const std::vector<core::Interval>& r) {
  Ref list = require(PyList_New(static_cast<Py_ssize_t>(r.size())));
  for (std::size_t i = 0; i < r.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    require(Py_BuildValue("(dd)", r[i].first, r[i].second)).release());
  return list;
}

PyObject* region(PyObject* self, PyObject* level) noexcept {
  return bind::guard([&] {
    const double p = level_of(level);
    const Fit& f = fit(self);
    std::vector<core::Interval> r;
    {
      np::NoGil nogil(long_fit(f));
      r = f.hpd_region(p);
    }
    return interval_list(r);
  });
}

// _summary(quantiles, levels): the summary row (mean, sd, quantiles, mode, HPD ends) as a 1-d array.
PyObject* summary(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
  return bind::guard([&]() -> Ref {
    if (nargs != 2) bind::raise(PyExc_TypeError, "_summary() takes quantiles and levels");
    np::Array q = np::as_contiguous_float(args[0]), l = np::as_contiguous_float(args[1]);
    // The row length matches summary_row's layout: 3 + nq + 2 * nl.
    np::Array row = np::new_array(static_cast<npy_intp>(3 + q.n() + 2 * l.n()));
    const Fit& f = fit(self);
    np::NoGil nogil(long_fit(f));
    f.summary_row(q.data, q.n(), l.data, l.n(), row.data);
    // The GIL is taken back before the row's Python object is handed out.
    nogil.reacquire();
    return std::move(row.obj);
  });
}

// _expect(values): Simpson's E[g(X)] from g's values on the expectation grid (_simpson_x), or one value.
PyObject* expect(PyObject* self, PyObject* values) noexcept {
  return bind::guard([&] {
    np::Array v = np::as_contiguous_float(values);
    const Fit& f = fit(self);
    const std::size_t n = f.model().expectation_points();
    // Exactly one value per grid point, or a single value, is accepted. Any other count is a
    // ValueError naming both counts.
    if (!(v.n() == n || v.n() == 1))
      bind::raise_format(PyExc_ValueError, "func must return one value per point: got %zd values for %zd points",
                         static_cast<Py_ssize_t>(v.size), static_cast<Py_ssize_t>(n));
    // out starts as NaN and is returned only when expectation reports ok.
    double out = kNaN;
    if (core::Status s = f.model().expectation(v.data, v.n(), 1, true, &out); s != core::Status::ok)
      bind::raise(PyExc_ValueError, core::status_message(s));
    return np::float64_scalar(out);
  });
}

// The cast through void (*)() lets the METH_FASTCALL functions go into PyMethodDef's PyCFunction
// slot without a direct function-pointer cast.
PyMethodDef kMethods[] = {
    {"pdf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unary<Query::pdf>)), METH_FASTCALL,
     "pdf(x): the probability density at x (0 outside the support)."},
    {"logpdf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unary<Query::logpdf>)), METH_FASTCALL,
     "logpdf(x): the log of the probability density at x (-inf outside the support)."},
    {"cdf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unary<Query::cdf>)), METH_FASTCALL,
     "cdf(x): P(X <= x) (0 below the support, 1 above it)."},
    {"sf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unary<Query::sf>)), METH_FASTCALL,
     "sf(x): P(X > x) = 1 - cdf(x)."},
    {"ppf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unary<Query::ppf>)), METH_FASTCALL,
     "ppf(q): the quantile at probability q (the ends of the support at 0 and 1, NaN outside [0, 1])."},
    {"isf", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unary<Query::isf>)), METH_FASTCALL,
     "isf(q): the quantile at upper-tail probability q, ppf(1 - q)."},
    {"mean", mean, METH_NOARGS, "mean(): E[X]."},
    {"var", var, METH_NOARGS, "var(): the variance."},
    {"std", std_, METH_NOARGS, "std(): the standard deviation."},
    {"median", median, METH_NOARGS, "median(): ppf(0.5)."},
    {"mode", mode, METH_NOARGS, "mode(): the point of highest density."},
    {"support", support, METH_NOARGS, "support(): the range (lo, hi) of the fitted density."},
    {"_hpd", hpd, METH_O, "_hpd(level): the shortest interval holding `level` of the mass, as (lo, hi)."},
    {"_region", region, METH_O, "_region(level): the highest-density region of mass `level`, as [(lo, hi), ...]."},
    {"_summary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(summary)), METH_FASTCALL,
     "_summary(quantiles, levels): mean, sd, the quantiles, the mode and the HPD ends, as one array."},
    {"_expect", expect, METH_O, "_expect(values): Simpson's expectation of values given on _simpson_x."},
    {nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------------------------------------------------
// Attributes

PyObject* get_x(PyObject* self, void*) noexcept {
  return bind::guard([&] {
    const auto& v = fit(self).model().cleaned_x();
    // The view's base is self, and self holds the Fit's shared_ptr, so the cleaned data outlives
    // every view.
    return readonly_view(self, v.data(), v.size());
  });
}
PyObject* get_y(PyObject* self, void*) noexcept {
  return bind::guard([&] {
    const auto& v = fit(self).model().cleaned_y();
    return readonly_view(self, v.data(), v.size());
  });
}
PyObject* get_knots(PyObject* self, void*) noexcept {
  return bind::guard([&] {
    const core::Model& m = fit(self).model();
    return readonly_view(self, m.knots_x(), m.knot_count());
  });
}
PyObject* get_simpson_x(PyObject* self, void*) noexcept {
  return bind::guard([&] {
    const core::Model& m = fit(self).model();
    // Only the first expectation_points() values of grid_x are exposed.
    return readonly_view(self, m.grid_x().data(), m.expectation_points());
  });
}
PyObject* get_n_dropped(PyObject* self, void*) noexcept {
  return bind::guard([&] { return require(PyLong_FromUnsignedLongLong(fit(self).drops().total())); });
}
PyObject* get_dropped(PyObject* self, void*) noexcept {
  return bind::guard([&] {
    const Drops& d = fit(self).drops();
    // K converts each count as an unsigned long long.
    return require(Py_BuildValue("(KKK)", static_cast<unsigned long long>(d.nan),
                                 static_cast<unsigned long long>(d.nonpositive),
                                 static_cast<unsigned long long>(d.tiny)));
  });
}
PyObject* get_rows(PyObject* self, void*) noexcept {
  return bind::guard([&] { return require(PyLong_FromUnsignedLongLong(fit(self).rows())); });
}
PyObject* get_mode_count(PyObject* self, void*) noexcept {
  return bind::guard([&] { return require(PyLong_FromSize_t(fit(self).mode_count())); });
}

PyGetSetDef kGetSet[] = {
    {"x", get_x, nullptr, "The abscissae of the cleaned table (read-only).", nullptr},
    {"y", get_y, nullptr, "The densities of the cleaned table, as given (read-only; not normalised).", nullptr},
    {"n_dropped", get_n_dropped, nullptr, "The number of rows the cleaning dropped.", nullptr},
    {"dropped", get_dropped, nullptr,
     "The rows the cleaning dropped, by reason: (NaN density, density <= 0, relatively tiny density).", nullptr},
    {"rows", get_rows, nullptr, "The number of rows of the table as given.", nullptr},
    {"mode_count", get_mode_count, nullptr,
     "The number of modes: local maxima of the smoothed density that stand out by 1% of its highest value.", nullptr},
    {"_knots", get_knots, nullptr, "The knots of the fitted log-density (read-only).", nullptr},
    {"_simpson_x", get_simpson_x, nullptr, "The points of the expectation grid (read-only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// A static type object; its other slots are filled in by ready_marginal_type.
PyTypeObject MarginalType = {PyVarObject_HEAD_INIT(nullptr, 0)};

void ready_marginal_type() {
  // Readying twice is a no-op, so the call is safe to repeat.
  if (MarginalType.tp_flags & Py_TPFLAGS_READY) return;
  MarginalType.tp_name = "vexil._marginal.Marginal";
  MarginalType.tp_basicsize = sizeof(MarginalObject);
  // Py_TPFLAGS_BASETYPE allows Python subclasses, which wrap and restore accept as cls.
  MarginalType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  MarginalType.tp_doc = "A posterior marginal density fitted once from its table (see vexil.marginal.MarginalDensity).";
  MarginalType.tp_new = marginal_new;
  MarginalType.tp_dealloc = marginal_dealloc;
  MarginalType.tp_methods = kMethods;
  MarginalType.tp_getset = kGetSet;
  bind::require_ok(PyType_Ready(&MarginalType));
}

Ref wrap(PyTypeObject* cls, std::shared_ptr<const Fit> f) {
  // If allocation fails, require throws before the fit slot is constructed.
  Ref obj = require(cls->tp_alloc(cls, 0));
  // Placement new builds the shared_ptr in the object's raw storage; marginal_dealloc destroys it
  // again.
  new (&as_marginal(obj.get())->fit) std::shared_ptr<const Fit>(std::move(f));
  return obj;
}

Ref readonly_view(PyObject* owner, const double* data, std::size_t n) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  // NPY_ARRAY_WRITEABLE is not among the flags, so the array is read-only even though the const is
  // cast away for the constructor.
  Ref a = require(PyArray_New(&PyArray_Type, 1, dims, NPY_DOUBLE, nullptr, const_cast<double*>(data), 0,
                              NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
  // PyArray_SetBaseObject steals the new reference to owner, which then lives at least as long as
  // the view.
  bind::require_ok(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(a.get()), Py_NewRef(owner)));
  return a;
}

}  // namespace vexil::marginal
