/*
 * Turns the static model tables into Python dicts. make_hyper walks a Model's Hyper rows and has
 * make_entry build one dict per row, with its keys in the order set by EntryOrder and with
 * to_theta/from_theta functions picked by Transform. make_record then wraps that table with the
 * model's flags and literal fields. Each conversion function replays a Python lambda body step by
 * step: it fetches np.log or np.exp through the module global `np` on every call and uses the
 * cached ints 1 and 2.
 */
#include "catalogue.hpp"

namespace vexil::catalogue {

using bind::Func;
using bind::Name;
using bind::Ref;
using bind::require;

namespace {

// Created once and shared by every np_fn call, so each lookup reuses the same name objects.
Name kNp("np"), kLog("log"), kExp("exp");

// numpy.<fn>, with `np` and the attribute looked up anew at every call. As in the lambda body
// `np.log(x / (1 - x))`, the function is looked up before its argument is computed.
Ref np_fn(const Func& f, Name& fn) {
  // The global is read on each call, so rebinding `np` in the module changes which functions later
  // calls use.
  Ref np = f.global(kNp);
  return bind::getattr(np.get(), fn);
}

// Created on first use and never released. one() and two() are shared by all the conversion
// functions.
PyObject* one() {
  static PyObject* v = PyLong_FromLong(1);  // small ints are immortal in practice; kept for the process
  return v;
}
PyObject* two() {
  static PyObject* v = PyLong_FromLong(2);
  return v;
}

// np.log(x)
Ref log_to(Func& f, PyObject* x) {
  Ref log = np_fn(f, kLog);
  return bind::call(log.get(), x);
}
// np.exp(x)
Ref log_from(Func& f, PyObject* x) {
  Ref exp = np_fn(f, kExp);
  return bind::call(exp.get(), x);
}
// np.log(x / (1 - x))
Ref logit_to(Func& f, PyObject* x) {
  Ref log = np_fn(f, kLog);
  Ref d = require(PyNumber_Subtract(one(), x));
  Ref q = require(PyNumber_TrueDivide(x, d.get()));
  return bind::call(log.get(), q.get());
}
// np.exp(x) / (1 + np.exp(x))
Ref logit_from(Func& f, PyObject* x) {
  // np.exp is looked up and called twice because the expression names it twice. For x = 0: e1 = 1,
  // s = 2, result 0.5.
  Ref exp1 = np_fn(f, kExp);
  Ref e1 = bind::call(exp1.get(), x);
  Ref exp2 = np_fn(f, kExp);
  Ref e2 = bind::call(exp2.get(), x);
  Ref s = require(PyNumber_Add(one(), e2.get()));
  return require(PyNumber_TrueDivide(e1.get(), s.get()));
}
// 1 / (1 + np.exp(-x))
Ref logitrec_from(Func& f, PyObject* x) {
  // For x = 0: exp(-0) = 1, s = 2, result 1/2 = 0.5, the same as logit_from gives at 0.
  Ref exp = np_fn(f, kExp);
  Ref m = require(PyNumber_Negative(x));
  Ref e = bind::call(exp.get(), m.get());
  Ref s = require(PyNumber_Add(one(), e.get()));
  return require(PyNumber_TrueDivide(one(), s.get()));
}
// np.log((1 + x) / (1 - x))
Ref corr_to(Func& f, PyObject* x) {
  // For x = 0.5: (1 + 0.5) / (1 - 0.5) = 3, result log 3.
  Ref log = np_fn(f, kLog);
  Ref p = require(PyNumber_Add(one(), x));
  Ref m = require(PyNumber_Subtract(one(), x));
  Ref q = require(PyNumber_TrueDivide(p.get(), m.get()));
  return bind::call(log.get(), q.get());
}
// 2 * np.exp(x) / (1 + np.exp(x)) - 1
Ref corr_from(Func& f, PyObject* x) {
  // For x = 0: p = 2, s = 2, q = 1, result 0, the inverse of corr_to at 0.
  Ref exp1 = np_fn(f, kExp);
  Ref e1 = bind::call(exp1.get(), x);
  Ref p = require(PyNumber_Multiply(two(), e1.get()));
  Ref exp2 = np_fn(f, kExp);
  Ref e2 = bind::call(exp2.get(), x);
  Ref s = require(PyNumber_Add(one(), e2.get()));
  Ref q = require(PyNumber_TrueDivide(p.get(), s.get()));
  return require(PyNumber_Subtract(q.get(), one()));
}
// Hands back x itself with a new reference. There is no conversion and no copy.
Ref identity(Func&, PyObject* x) { return Ref::borrow(x); }

// Each is "lambda x: ...": one parameter, no annotation, no default.
template <auto Impl>
consteval bind::FuncTable lambda() {
  // Every conversion function is named "<lambda>" and has no docstring, like a Python lambda.
  return bind::declare<Impl>("<lambda>", nullptr, {bind::arg("x")});
}
constexpr bind::FuncTable kLogTo = lambda<log_to>(), kLogFrom = lambda<log_from>(), kLogitTo = lambda<logit_to>(),
                          kLogitFrom = lambda<logit_from>(), kLogitRecFrom = lambda<logitrec_from>(),
                          kCorrTo = lambda<corr_to>(), kCorrFrom = lambda<corr_from>(), kIdentity = lambda<identity>();

void set(PyObject* d, const char* key, const Ref& v) { bind::require_ok(PyDict_SetItemString(d, key, v.get())); }

}  // namespace

// Logit and LogitReciprocal share the logit to_theta. They differ only in from_theta.
const bind::FuncTable& to_theta_spec(Transform t) {
  switch (t) {
    case Transform::Log: return kLogTo;
    case Transform::Logit:
    case Transform::LogitReciprocal: return kLogitTo;
    case Transform::Correlation: return kCorrTo;
    // Identity breaks out of the switch to the shared return below. Any value outside the enum
    // lands there too.
    case Transform::Identity: break;
  }
  return kIdentity;
}

const bind::FuncTable& from_theta_spec(Transform t) {
  switch (t) {
    case Transform::Log: return kLogFrom;
    case Transform::Logit: return kLogitFrom;
    case Transform::LogitReciprocal: return kLogitRecFrom;
    case Transform::Correlation: return kCorrFrom;
    case Transform::Identity: break;
  }
  return kIdentity;
}

Ref make_entry(bind::ModuleBuilder& m, EntryOrder order, long hyperid, const char* name, const char* short_name,
               const char* prior, Ref param, Ref initial, bool fixed, Transform transform) {
  Ref e = require(PyDict_New());
  PyObject* d = e.get();
  set(d, "hyperid", bind::from_long(hyperid));
  set(d, "name", bind::str(name));
  set(d, "short_name", bind::str(short_name));
  // Order A inserts prior, param, initial, fixed. Order B inserts initial, fixed, prior, param.
  // Python dicts keep insertion order, so iteration shows it. to_theta and from_theta come last in
  // both orders.
  if (order == EntryOrder::A) {
    set(d, "prior", bind::str(prior));
    set(d, "param", param);
    set(d, "initial", initial);
    set(d, "fixed", bind::from_bool(fixed));
  } else {
    set(d, "initial", initial);
    set(d, "fixed", bind::from_bool(fixed));
    set(d, "prior", bind::str(prior));
    set(d, "param", param);
  }
  set(d, "to_theta", m.function(to_theta_spec(transform)));
  set(d, "from_theta", m.function(from_theta_spec(transform)));
  return e;
}

Ref make_hyper(bind::ModuleBuilder& m, const Model& model) {
  Ref hyper = require(PyDict_New());
  // n_hyper is taken as the row count of model.hyper. Rows go in table order, and a repeated key
  // overwrites the earlier entry.
  for (int i = 0; i < model.n_hyper; ++i) {
    const Hyper& h = model.hyper[i];
    Ref entry = make_entry(m, model.order, h.hyperid, h.name, h.short_name, h.prior, bind::literal(h.param),
                           bind::literal(h.initial), h.fixed, h.transform);
    set(hyper.get(), h.key, entry);
  }
  return hyper;
}

// The hyper table comes from the caller, so a written-out table from make_hyper and a generated
// one are wrapped the same way.
Ref make_record(const Model& model, Ref hyper) {
  Ref r = require(PyDict_New());
  PyObject* d = r.get();
  set(d, "doc", bind::str(model.doc));
  set(d, "hyper", hyper);
  set(d, "constr", bind::from_bool(model.constr));
  set(d, "nrow_ncol", bind::from_bool(model.nrow_ncol));
  set(d, "augmented", bind::from_bool(model.augmented));
  set(d, "aug_factor", bind::from_long(model.aug_factor));
  set(d, "aug_constr", bind::literal(model.aug_constr));
  set(d, "n_div_by", bind::literal(model.n_div_by));
  set(d, "n_required", bind::from_bool(model.n_required));
  set(d, "set_default_values", bind::from_bool(model.set_default_values));
  // When min_diff is nullptr the key is left out entirely, rather than being set to None.
  if (model.min_diff) set(d, "min_diff", bind::literal(model.min_diff));
  set(d, "pdf", bind::str(model.pdf));
  return r;
}

}  // namespace vexil::catalogue
