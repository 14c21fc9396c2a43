// The native path: the defaults a call relies on, and the core model of a marginal built without the GIL.
#pragma once

#include <memory>

#include "core/model.hpp"
#include "input.hpp"

namespace vexil::quadra {

// What `orvo_smarginal(marginal)` (or `orvo_smarginal(marginal, keep_type=False)`) would do with the
// function's current defaults, bound as CPython binds them (their errors raised here).
struct SmoothingCall {
  core::Smoothing smoothing;
  bool keep_type = false;
};
SmoothingCall smoothing_call(const Func& self, PyObject* marginal, bool keep_type_false = false);
// The grid length `orvo_qmarginal(p, marginal)` would use: its current default, bound as CPython binds it.
long long quantile_length(const Func& self);

// The numerics a model of the table uses: the module's backend and _EPS, numpy's exp, log and argsort.
core::Numerics model_numerics(const Func& self, const Table& t);
// The model of a marginal table, built without the GIL (numpy's argsort asked for with it taken back):
// cleaned, smoothed when `smoothing` is given, and its log-density fitted (or up to `until`). A failing
// stage raises its exception; with `deferred`, a failure of the log-density fit after a successful
// smoothing is handed back there instead, for the caller to raise where the algorithm first needs the
// log-density.
std::shared_ptr<const core::Model> build_model(const Func& self, const Table& t, const core::Smoothing* smoothing,
                                               core::Stage until = core::Stage::log_density,
                                               core::Status* deferred = nullptr);
// Raises the exception of a failed query of `m` (MemoryError naming the grid for too_much_memory).
void check_query(const core::Model& m, core::Status s, const core::GridRequest* why = nullptr);

}  // namespace vexil::quadra
