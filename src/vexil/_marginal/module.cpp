// vexil._marginal: the module's statements at import (numpy's C API, the type, the functions) and its
// small helpers.
#include <cmath>

#include "core/not_a_knot.hpp"
#include "marginal.hpp"

namespace vexil::marginal {

using bind::arg;
using bind::declare;
using bind::require;

// Built once, on the first call, as a function-local static. exec calls it at import, so the
// object is finished before any worker thread of summary_table reads it.
const core::Numerics& numerics() {
  static const core::Numerics n = [] {
    core::Numerics r;
    r.backend = core::Backend::scipy;
    r.log = np::np_log;
    r.exp = np::np_exp;
    // np::argsort writes one index per element into the buffer it is given, so order is resized to
    // x.size() first.
    r.argsort = [](const std::vector<double>& x, std::vector<std::int64_t>& order) {
      order.resize(x.size());
      np::argsort(x.data(), x.size(), order.data());
    };
    return r;
  }();
  return n;
}

void raise_fit_error(const FitError& e, const char* prefix) {
  // Only Kind::memory maps to MemoryError; value, and also none, raise ValueError.
  PyObject* type = e.kind == FitError::Kind::memory ? PyExc_MemoryError : PyExc_ValueError;
  if (prefix != nullptr) PyErr_Format(type, "%s%s", prefix, e.message.c_str());
  else PyErr_SetString(type, e.message.c_str());
  // The Python error indicator is set before the throw, so callers that catch bind::PyError only
  // have to return the error.
  throw bind::PyError();
}

namespace {

// A 1-d float64 array (C-contiguous) of a Python argument, with a TypeError naming it otherwise.
np::Array vector_arg(PyObject* o, const char* name) {
  np::Array a = np::as_contiguous_float(o);
  // Only the dimension is checked here; a value that cannot become a float array fails inside
  // as_contiguous_float.
  if (PyArray_NDIM(a.arr()) != 1) bind::raise_format(PyExc_ValueError, "%s must be 1-dimensional", name);
  return a;
}

}  // namespace

// restore(cls, x, y, nan, nonpositive, tiny): the object a pickle holds (its cleaned table and drop counts).
Ref restore(Func&, PyObject* cls, PyObject* x, PyObject* y, Int nan, Int nonpositive, Int tiny) {
  // cls has to be Marginal or a subclass, because wrap allocates through cls->tp_alloc and
  // constructs the fit slot of a MarginalObject in the result.
  if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), &MarginalType))
    bind::raise(PyExc_TypeError, "restore() needs a subclass of Marginal");
  np::Array xa = vector_arg(x, "x"), ya = vector_arg(y, "y");
  if (xa.size != ya.size) bind::raise(PyExc_ValueError, "x and y must have the same length");
  Drops d;
  // Each count is clamped to [0, INT64_MAX] before the unsigned cast, so a negative count such as
  // -5 is stored as 0, never as a huge wrapped value.
  d.nan = static_cast<std::uint64_t>(nan.clamped(0, INT64_MAX));
  d.nonpositive = static_cast<std::uint64_t>(nonpositive.clamped(0, INT64_MAX));
  d.tiny = static_cast<std::uint64_t>(tiny.clamped(0, INT64_MAX));
  FitError e;
  std::shared_ptr<const Fit> f;
  {
    // Fit::restore touches no Python object. The GIL is released only for tables of at least
    // np::kNoGilMin rows.
    np::NoGil nogil(xa.n() >= np::kNoGilMin);
    f = Fit::restore(xa.data, ya.data, xa.n(), d, numerics(), e);
  }
  // A null fit means e has been filled in by Fit::restore.
  if (!f) raise_fit_error(e);
  return wrap(reinterpret_cast<PyTypeObject*>(cls), std::move(f));
}

extern constexpr FuncTable kRestore = declare<restore>(
    "restore", "Rebuild a pickled marginal from its cleaned table and the counts of the rows its cleaning dropped.",
    {arg("cls"), arg("x", "np.ndarray"), arg("y", "np.ndarray"), arg("nan", "int"), arg("nonpositive", "int"),
     arg("tiny", "int")},
    "Marginal");

// spline_slopes(x, y): the knot derivatives of the not-a-knot cubic spline through (x, y).
Ref spline_slopes(Func&, PyObject* x, PyObject* y) {
  np::Array xa = vector_arg(x, "x"), ya = vector_arg(y, "y");
  if (xa.size != ya.size) bind::raise(PyExc_ValueError, "x and y must have the same length");
  // Fewer than 2 points are rejected before check_knots sees the table.
  if (xa.size < 2) bind::raise(PyExc_ValueError, "the spline needs at least 2 points");
  if (core::Status s = core::check_knots(xa.data, xa.n(), ya.data, ya.n()); s != core::Status::ok)
    bind::raise(PyExc_ValueError, core::status_message(s));
  // The output array is made while the GIL is still held; the solve then writes into its buffer
  // without it.
  np::Array d = np::new_array(xa.size);
  core::Status s;
  {
    np::NoGil nogil(xa.n() >= np::kNoGilMin);
    s = core::not_a_knot_derivatives(xa.data, ya.data, xa.n(), d.data);
  }
  // The solver's status is turned into a ValueError only after the NoGil scope has ended.
  if (s != core::Status::ok) bind::raise(PyExc_ValueError, core::status_message(s));
  return std::move(d.obj);
}

extern constexpr FuncTable kSplineSlopes = declare<spline_slopes>(
    "spline_slopes",
    "The derivatives at the knots of the not-a-knot cubic spline through (x, y) (x strictly increasing, finite).",
    {arg("x", "np.ndarray"), arg("y", "np.ndarray")}, "np.ndarray");

namespace {

void exec(bind::ModuleBuilder& m) {
  // numpy's C API must be imported before any array function of this module runs.
  np::import_numpy();
  numerics();
  // The type is readied before it is published as Marginal.
  ready_marginal_type();
  m.set("Marginal", Ref::borrow(reinterpret_cast<PyObject*>(&MarginalType)));
  m.set("MODE_DROP", bind::from_double(kModeDrop));
  // summary_table comes from summary.cpp; restore and spline_slopes are defined above.
  for (const FuncTable* f : {&kSummaryTable, &kRestore, &kSplineSlopes}) m.def(*f);
}

}  // namespace
}  // namespace vexil::marginal

VEXIL_MODULE(_marginal, "The native half of vexil.marginal: the fitted marginal type and many summaries at once.",
             vexil::marginal::exec)
