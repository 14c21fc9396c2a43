// The module's names at call time: whether they all hold the module's own objects, and the settings the
// algorithms read from them (_SCIPY_OK, _EPS, np).
#include <cstdint>

#include "module.hpp"

namespace vexil::quadra {

Imported g_imported;

namespace {

using bind::Trampoline;

// The module's functions by name, with the implementation that makes each its own.
struct OwnFunction {
  Name& name;
  Trampoline trampoline;
};

template <auto Impl>
OwnFunction own(bind::Global<Impl>& g) {
  return {g.name(), &bind::trampoline<Impl>};
}

inline Name kSplineName("orvo_spline"), kPmarginalName("orvo_pmarginal"), kHpdName("orvo_hpdmarginal"),
    kRmarginalName("orvo_rmarginal"), kZmarginalName("orvo_zmarginal"), kTransformName("orvo_marginal_transform");

bool holds_own(const Func& self, Name& name, Trampoline t) {
  PyObject* v = PyDict_GetItemWithError(self.globals, name.get());
  if (v == nullptr) {
    bind::require_no_error();
    return false;
  }
  const Func* f = bind::as_function(v);
  return f != nullptr && f->table->trampoline == t && f->globals == self.globals;
}

bool holds(const Func& self, Name& name, PyObject* object) {
  PyObject* v = PyDict_GetItemWithError(self.globals, name.get());
  if (v == nullptr) bind::require_no_error();
  return v != nullptr && v == object;
}

bool check_pristine(const Func& self) {
  const OwnFunction functions[] = {
      own(gIsMarginal),
      own(gAsXy),
      own(gToDictOrMat),
      own(gMarginalFix),
      own(gPchip),
      own(gCubic),
      {kSplineName, &bind::trampoline<spline>},
      own(gSmarginal),
      own(gSfmarginal),
      own(gSimpsonOddGrid),
      own(gEmarginal),
      own(gDmarginal),
      {kPmarginalName, &bind::trampoline<pmarginal>},
      own(gQmarginal),
      own(gMinimizeOnInterval),
      {kHpdName, &bind::trampoline<hpdmarginal>},
      {kRmarginalName, &bind::trampoline<rmarginal>},
      own(gDerivFunc),
      own(gTmarginal),
      own(gMmarginal),
      {kZmarginalName, &bind::trampoline<zmarginal>},
      {kTransformName, &bind::trampoline<marginal_transform>},
  };
  for (const OwnFunction& f : functions)
    if (!holds_own(self, f.name, f.trampoline)) return false;
  if (!holds(self, kNp, g_imported.numpy)) return false;
  // scipy's names matter only when scipy imported (otherwise the module never builds its objects).
  if (g_imported.pchip_class != nullptr &&
      !(holds(self, kPchipInterpolator, g_imported.pchip_class) && holds(self, kCubicSpline, g_imported.cubic_class) &&
        holds(self, kMinimizeScalar, g_imported.minimize_scalar)))
    return false;
  return true;
}

// The last answer, for the module dict in the state it was in (dict versions are unique in the process, so a
// dict that changed, or a new dict at the same address, has another version). Read and written with the GIL.
struct PristineCache {
  PyObject* globals = nullptr;
  std::uint64_t version = 0;
  bool pristine = false;
};
PristineCache g_pristine;

}  // namespace

bool pristine(const Func& self) {
  auto* d = reinterpret_cast<PyDictObject*>(self.globals);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  const std::uint64_t version = d->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  if (g_pristine.globals == self.globals && g_pristine.version == version) return g_pristine.pristine;
  const bool p = check_pristine(self);
  g_pristine = {self.globals, version, p};
  return p;
}

core::Backend backend(const Func& self) {
  Ref ok = self.global(kScipyOk);
  return bind::truth(ok.get()) ? core::Backend::scipy : core::Backend::fallback;
}

double eps(const Func& self) {
  Ref v = self.global(kEpsName);
  const double d = PyFloat_AsDouble(v.get());
  if (d == -1.0) bind::require_no_error();
  return d;
}

bool is_ndarray(const Func& self, PyObject* o) {
  Ref npm = self.global(kNp);
  if (npm.get() == g_imported.numpy) return PyArray_Check(o);
  Ref cls = bind::getattr(npm.get(), "ndarray");
  return bind::require_ok(PyObject_IsInstance(o, cls.get())) != 0;
}

Ref asarray_float(const Func& self, PyObject* o) {
  Ref npm = self.global(kNp);
  Ref r;
  if (npm.get() == g_imported.numpy) {
    r = np::asarray_float(o);
  } else {
    static Name kAsarray("asarray"), kDtype("dtype");
    Ref fn = bind::getattr(npm.get(), kAsarray);
    r = bind::call(fn.get(), o, bind::kw(kDtype, reinterpret_cast<PyObject*>(&PyFloat_Type)));
  }
  // Should a replaced np hand back something that is not an array, numpy converts it, so that what follows
  // always works on an ndarray.
  if (PyArray_Check(r.get())) return r;
  return np::asarray_float(r.get());
}

[[noreturn]] void raise_status(core::Status s) {
  const char* text = core::status_message(s);
  switch (core::status_kind(s)) {
    case core::ErrorKind::linalg_error: {
      Ref linalg = bind::import_module("numpy.linalg");
      Ref cls = bind::getattr(linalg.get(), "LinAlgError");
      PyErr_SetString(cls.get(), text);
      throw bind::PyError();
    }
    case core::ErrorKind::memory_error: bind::raise(PyExc_MemoryError, text);
    case core::ErrorKind::index_error: bind::raise(PyExc_IndexError, text);
    case core::ErrorKind::overflow_error: bind::raise(PyExc_OverflowError, text);
    case core::ErrorKind::none:
    case core::ErrorKind::value_error: break;
  }
  bind::raise(PyExc_ValueError, text);
}

}  // namespace vexil::quadra
