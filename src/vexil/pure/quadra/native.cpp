/*
 * Binds calls to the module's functions the way CPython binds them, to read the current defaults
 * of orvo_smarginal and orvo_qmarginal. Gathers the numerics a core model needs from the module's
 * backend and the table's eps, and builds that model inside a no-GIL numeric region. build_model
 * raises through check_query, or, when asked, returns a failed log-density fit through `deferred`.
 * check_query turns a failing status into its Python exception, naming the grid when memory was
 * refused.
 */
#include "native.hpp"

namespace vexil::quadra {

SmoothingCall smoothing_call(const Func& self, PyObject* marginal, bool keep_type_false) {
  auto callee = gSmarginal.lookup(self);
  SmoothingCall s;
  auto take = [&](const auto& bound) {
    const auto& [m, log, extrapolate, keep_type, factor] = bound;
    (void)m;
    s.smoothing.log = log;
    s.smoothing.extrapolate = extrapolate;
    // Python's arithmetic is exact: any factor at or below zero gives the knot count, however negative;
    // one beyond 64 bits is as hopeless as one just inside them (the memory guard refuses both).
    s.smoothing.factor = factor.clamped(0, std::numeric_limits<long long>::max());
    s.keep_type = keep_type;
  };
  // The explicit keep_type=False overrides a default of True, while the other defaults still bind
  // as the module has them.
  if (keep_type_false) take(callee.bind(marginal, bind::kw(kKeepType, Py_False)));
  else take(callee.bind(marginal));
  return s;
}

long long quantile_length(const Func& self) {
  // Passing None for p and marginal lets binding fill in the current default of length, the only
  // value read.
  auto bound = gQmarginal.lookup(self).bind(Py_None, Py_None);
  const auto& [p, marginal, length] = bound;
  (void)p;
  (void)marginal;
  return length.value();
}

void check_query(const core::Model& m, core::Status s, const core::GridRequest* why) {
  if (s == core::Status::ok) return;
  if (s == core::Status::too_much_memory) {
    // The grid request that caused the refusal names the grid when given; otherwise the model's
    // own request does.
    const std::string text = core::memory_message(why != nullptr ? *why : m.grid_request());
    bind::raise(PyExc_MemoryError, text.c_str());
  }
  raise_status(s);
}

core::Numerics model_numerics(const Func& self, const Table& t) {
  core::Numerics numerics;
  numerics.backend = backend(self);
  numerics.eps = t.eps;
  numerics.log = np::np_log;
  numerics.exp = np::np_exp;
  numerics.argsort = numpy_argsort;
  return numerics;
}

std::shared_ptr<const core::Model> build_model(const Func& self, const Table& t, const core::Smoothing* smoothing,
                                               core::Stage until, core::Status* deferred) {
  auto model = std::make_shared<core::Model>();
  const core::Numerics numerics = model_numerics(self, t);
  const core::Status s = numeric(true, [&](np::NoGil&) {
    return core::build_model(t.x.data, t.y.data, t.x.n(), numerics, smoothing, *model, until);
  });
  // Deferring needs a model that at least reached smoothing, and a memory refusal is never
  // deferred, so both cases fall through and raise here.
  if (deferred != nullptr && s != core::Status::ok && model->reached() >= core::Stage::smoothed &&
      s != core::Status::too_much_memory) {
    *deferred = s;
    return model;
  }
  check_query(*model, s);
  return model;
}

}  // namespace vexil::quadra
