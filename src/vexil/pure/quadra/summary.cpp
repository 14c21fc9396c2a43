// The summary of a marginal (orvo_zmarginal: mean, sd, five quantiles, the mode; printed and returned) and
// random draws by inverse-CDF sampling (orvo_rmarginal).
#include <cmath>

#include "core/numeric.hpp"
#include "native.hpp"
#include "steps.hpp"

namespace vexil::quadra {

namespace {

Name kPrint("print"), kFormat(".6g"), kColumnStack("column_stack"), kSqrt("sqrt"), kRandom("random"),
    kDefaultRng("default_rng"), kUniform("uniform"), kSize("size");

constexpr double kLevels[5] = {0.025, 0.25, 0.5, 0.75, 0.975};

// orvo_zmarginal.<locals>.<lambda>(xx): np.column_stack([xx, xx ** 2]).
Ref moments_lambda(Func& self, PyObject* xx) {
  Ref two = bind::from_long(2);
  Ref sq = require(PyNumber_Power(xx, two.get(), Py_None));
  Ref list = require(PyList_New(2));
  PyList_SET_ITEM(list.get(), 0, Py_NewRef(xx));
  PyList_SET_ITEM(list.get(), 1, sq.release());
  Ref npm = self.global(kNp);
  return bind::call(bind::getattr(npm.get(), kColumnStack).get(), list.get());
}

constexpr FuncTable kMomentsLambda =
    declare<moments_lambda>("<lambda>", nullptr, {arg("xx")}).qualified("orvo_zmarginal.<locals>.<lambda>");

// The eight values, as the objects the algorithm holds before the dict converts them with float().
struct Values {
  Ref mean, sd, quantiles[5], mode;
};

// sd = float(np.sqrt(max(0.0, m2 - mean ** 2))) for a float mean: Python's float power (its OverflowError).
Ref sd_of(const Ref& mean, double m2) {
  Ref two = bind::from_long(2);
  Ref msq = require(PyNumber_Power(mean.get(), two.get(), Py_None));
  const double var = m2 - PyFloat_AS_DOUBLE(msq.get());
  return bind::from_double(std::sqrt(var > 0.0 ? var : 0.0));
}

Values summary_native(const Func& self, const Table& t, const core::Smoothing& s) {
  // Everything numeric in one region without the GIL: the build, the moments, and (unless an error must be
  // raised first) the rest of the summary. The errors are then raised in the algorithm's order: the
  // smoothing's, the moments', Python's for a mean whose square overflows, the log-density fit's, the
  // summary's.
  // (The model lives inside the region, so that it is also freed without the GIL: only the numbers leave.)
  const core::Numerics numerics = model_numerics(self, t);
  core::Status built = core::Status::ok, moments = core::Status::ok, summary = core::Status::ok;
  bool smoothed = false;
  core::GridRequest request;
  double m[2] = {0.0, 0.0};
  bool overflows = false;
  core::Summary z;
  numeric(true, [&](np::NoGil&) {
    core::Model model;
    built = core::build_model(t.x.data, t.y.data, t.x.n(), numerics, &s, model);
    request = model.grid_request();
    smoothed = model.reached() >= core::Stage::smoothed;
    if (!smoothed) return;
    moments = model.moments(m);
    if (moments != core::Status::ok) return;
    overflows = std::isfinite(m[0]) && std::isinf(core::py_square(m[0]));
    if (overflows || built != core::Status::ok) return;
    summary = model.summary(m, z);
  });
  auto raise_if = [&](core::Status st) {
    if (st == core::Status::too_much_memory) bind::raise(PyExc_MemoryError, core::memory_message(request).c_str());
    if (st != core::Status::ok) raise_status(st);
  };
  if (built != core::Status::ok && (!smoothed || built == core::Status::too_much_memory)) raise_if(built);
  raise_if(moments);
  Values v;
  v.mean = bind::from_double(m[0]);
  if (overflows) {
    v.sd = sd_of(v.mean, m[1]);  // raises as Python's power does
  } else {
    const double var = m[1] - core::py_square(m[0]);  // mean ** 2 as Python computes it
    v.sd = bind::from_double(std::sqrt(var > 0.0 ? var : 0.0));
  }
  raise_if(built);
  raise_if(summary);
  for (int i = 0; i < 5; ++i) v.quantiles[i] = bind::from_double(z.quantiles[i]);
  v.mode = bind::from_double(z.mode);
  return v;
}

Values summary_steps(const Func& self, PyObject* marginal) {
  Values v;
  Ref lam = self.nested(kMomentsLambda);
  Ref m12 = gEmarginal.lookup(self)(lam.get(), marginal);
  Ref i0 = bind::from_long(0), i1 = bind::from_long(1), two = bind::from_long(2);
  Ref m1 = require(PyObject_GetItem(m12.get(), i0.get()));
  v.mean = require(PyNumber_Float(m1.get()));
  Ref m2 = require(PyObject_GetItem(m12.get(), i1.get()));
  Ref msq = require(PyNumber_Power(v.mean.get(), two.get(), Py_None));
  Ref var = require(PyNumber_Subtract(m2.get(), msq.get()));
  // max(0.0, var): the first argument unless the second compares greater
  Ref zero = bind::from_double(0.0);
  Ref gt = require(PyObject_RichCompare(var.get(), zero.get(), Py_GT));
  Ref mx = bind::truth(gt.get()) ? var : zero;
  Ref npm = self.global(kNp);
  Ref r = bind::call(bind::getattr(npm.get(), kSqrt).get(), mx.get());
  v.sd = require(PyNumber_Float(r.get()));

  Ref list = require(PyList_New(5));
  for (int i = 0; i < 5; ++i) PyList_SET_ITEM(list.get(), i, bind::from_double(kLevels[i]).release());
  Ref qs = gQmarginal.lookup(self)(list.get(), marginal);
  for (int i = 0; i < 5; ++i) {
    Ref idx = bind::from_long(i);
    v.quantiles[i] = require(PyObject_GetItem(qs.get(), idx.get()));
  }
  v.mode = gMmarginal.lookup(self)(marginal);
  return v;
}

}  // namespace

Ref zmarginal(Func& self, PyObject* marginal, bool silent) {
  Ref ok = gIsMarginal.lookup(self)(marginal);
  if (!bind::truth(ok.get()))
    bind::raise(PyExc_ValueError, "Input is not a valid marginal (matrix Nx2 or dict {'x','y'}).");
  Values v;
  bool done = false;
  if (pristine(self)) {
    // orvo_emarginal smooths first (orvo_smarginal's defaults bind), then orvo_qmarginal binds its length.
    const SmoothingCall sc = smoothing_call(self, marginal);
    const long long length = quantile_length(self);
    if (!sc.smoothing.log && length == static_cast<long long>(core::Model::kDefaultLength)) {
      const Table t = read_marginal(self, marginal);
      // The matrix form kept by the smoothing cannot be indexed by "x": the steps say what Python says.
      if (!(sc.keep_type && t.is_matrix)) {
        v = summary_native(self, t, sc.smoothing);
        done = true;
      }
    }
  }
  if (!done) v = summary_steps(self, marginal);

  if (!silent) {
    static const char* const kLabels[8] = {"Mean            ", "Stdev           ", "Quantile  0.025 ",
                                           "Quantile  0.25  ", "Quantile  0.5   ", "Quantile  0.75  ",
                                           "Quantile  0.975 ", "Mode            "};
    PyObject* values[8] = {v.mean.get(),         v.sd.get(),           v.quantiles[0].get(), v.quantiles[1].get(),
                           v.quantiles[2].get(), v.quantiles[3].get(), v.quantiles[4].get(), v.mode.get()};
    for (int i = 0; i < 8; ++i) {
      Ref text = require(PyObject_Format(values[i], kFormat.get()));
      Ref label = bind::str(kLabels[i]);
      Ref line = require(PyUnicode_Concat(label.get(), text.get()));
      Ref print = self.global(kPrint);
      bind::call(print.get(), line.get());
    }
  }

  static Name kKeys[8] = {Name("mean"),     Name("sd"),        Name("quant0.025"), Name("quant0.25"),
                          Name("quant0.5"), Name("quant0.75"), Name("quant0.975"), Name("mode")};
  PyObject* values[8] = {v.mean.get(),         v.sd.get(),           v.quantiles[0].get(), v.quantiles[1].get(),
                         v.quantiles[2].get(), v.quantiles[3].get(), v.quantiles[4].get(), v.mode.get()};
  Ref out = require(PyDict_New());
  for (int i = 0; i < 8; ++i) {
    Ref f = require(PyNumber_Float(values[i]));
    require_ok(PyDict_SetItem(out.get(), kKeys[i].get(), f.get()));
  }
  return out;
}

extern constexpr FuncTable kZmarginal = declare<zmarginal>(
    "orvo_zmarginal", "Summary: mean, sd, mode, selected quantiles. Prints (unless silent) and returns dict.",
    {arg("marginal", "Marginal"), arg("silent", "bool", false)}, "Dict[str, float]");

// ---------------------------------------------------------------------------------------------------------
// orvo_rmarginal

Ref quantiles_from(const Func& self, const core::Model& model, PyObject* p, long long length);

Ref rmarginal(Func& self, Int n, PyObject* marginal, PyObject* rng_arg) {
  Ref rng = Ref::borrow(rng_arg);
  if (rng.get() == Py_None) {
    Ref npm = self.global(kNp);
    Ref random = bind::getattr(npm.get(), kRandom);
    rng = require(PyObject_CallNoArgs(bind::getattr(random.get(), kDefaultRng).get()));
  }
  Ref u = bind::call(bind::getattr(rng.get(), kUniform).get(), bind::kw(kSize, n.object()));
  // return orvo_qmarginal(u, marginal) (the generator ran first: it may have changed the module's names)
  auto q = gQmarginal.lookup(self);
  if (pristine(self)) {
    auto bound = q.bind(u.get(), marginal);
    const auto& [p, m, length] = bound;
    (void)p;
    (void)m;
    const long long len = length.value();
    const SmoothingCall sc = smoothing_call(self, marginal);
    if (!sc.smoothing.log) {
      auto model = build_model(self, read_marginal(self, marginal), &sc.smoothing);
      return quantiles_from(self, *model, u.get(), len);
    }
  }
  return q(u.get(), marginal);
}

extern constexpr FuncTable kRmarginal = declare<rmarginal>(
    "orvo_rmarginal", "Random draws from the marginal by inverse-CDF sampling.",
    {arg("n", "int"), arg("marginal", "Marginal"), arg("rng", "Optional[np.random.Generator]", bind::None)},
    "np.ndarray");

}  // namespace vexil::quadra
