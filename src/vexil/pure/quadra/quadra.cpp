// vexil.pure.quadra: the numerical toolbox for posterior marginal densities.
//
// The module's statements at import, in order: numpy, the typing names, pandas and scipy when they import,
// _EPS, the two typing aliases, then the 22 functions in their definition order (each function's table sits
// beside its implementation, in the file of its topic).
#include "module.hpp"

namespace vexil::quadra {
namespace {

using bind::ModuleBuilder;
using bind::require;

// `import pandas as pd`, tolerating only ImportError.
void import_pandas(ModuleBuilder& m) {
  PyObject* pd = PyImport_ImportModule("pandas");
  if (pd != nullptr) {
    m.set("pd", Ref::steal(pd));
    m.set("_PANDAS_OK", bind::from_bool(true));
    return;
  }
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw bind::PyError();
  PyErr_Clear();
  m.set("_PANDAS_OK", bind::from_bool(false));
}

// from scipy.interpolate import PchipInterpolator, CubicSpline; from scipy.optimize import minimize_scalar,
// tolerating any Exception (names bound before a failure stay bound).
void import_scipy(ModuleBuilder& m) {
  bool ok = true;
  try {
    Ref pchip = m.from_import("scipy.interpolate", "PchipInterpolator");
    Ref cubic = m.from_import("scipy.interpolate", "CubicSpline");
    Ref minimize = m.from_import("scipy.optimize", "minimize_scalar");
    if (g_imported.pchip_class == nullptr) {
      g_imported.pchip_class = pchip.release();
      g_imported.cubic_class = cubic.release();
      g_imported.minimize_scalar = minimize.release();
    }
  } catch (const bind::PyError&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    ok = false;
  }
  m.set("_SCIPY_OK", bind::from_bool(ok));
}

// ArrayLike = Union[np.ndarray, List[float], Tuple[float, ...]]; Marginal = Union[np.ndarray, Dict[str, np.ndarray]]
void typing_aliases(ModuleBuilder& m, PyObject* numpy) {
  PyObject* d = m.dict();
  auto get = [d](const char* name) { return Ref::borrow(PyDict_GetItemString(d, name)); };
  PyObject* float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);
  PyObject* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  Ref ndarray = bind::getattr(numpy, "ndarray");
  Ref list_float = require(PyObject_GetItem(get("List").get(), float_type));
  Ref tuple_args = require(PyTuple_Pack(2, float_type, Py_Ellipsis));
  Ref tuple_float = require(PyObject_GetItem(get("Tuple").get(), tuple_args.get()));
  Ref array_like_args = require(PyTuple_Pack(3, ndarray.get(), list_float.get(), tuple_float.get()));
  m.set("ArrayLike", require(PyObject_GetItem(get("Union").get(), array_like_args.get())));
  Ref dict_args = require(PyTuple_Pack(2, str_type, ndarray.get()));
  Ref dict_str_array = require(PyObject_GetItem(get("Dict").get(), dict_args.get()));
  Ref marginal_args = require(PyTuple_Pack(2, ndarray.get(), dict_str_array.get()));
  m.set("Marginal", require(PyObject_GetItem(get("Union").get(), marginal_args.get())));
}

void exec(ModuleBuilder& m) {
  np::import_numpy();
  Ref numpy = m.import("numpy", "np");
  if (g_imported.numpy == nullptr) g_imported.numpy = Ref(numpy).release();
  for (const char* name : {"Callable", "Dict", "List", "Tuple", "Union", "Optional"}) m.from_import("typing", name);
  import_pandas(m);
  import_scipy(m);

  // _EPS = np.finfo(float).eps * 1000.0
  Ref finfo = bind::getattr(numpy.get(), "finfo");
  Ref info = bind::call(finfo.get(), reinterpret_cast<PyObject*>(&PyFloat_Type));
  Ref eps = bind::getattr(info.get(), "eps");
  Ref thousand = bind::from_double(1000.0);
  m.set("_EPS", require(PyNumber_Multiply(eps.get(), thousand.get())));
  typing_aliases(m, numpy.get());

  for (const FuncTable* f :
       {&kIsMarginal, &kAsXy,      &kToDictOrMat,        &kMarginalFix,      &kPchip,     &kCubic,
        &kSpline,     &kSmarginal, &kSfmarginal,         &kSimpsonOddGrid,   &kEmarginal, &kDmarginal,
        &kPmarginal,  &kQmarginal, &kMinimizeOnInterval, &kHpdmarginal,      &kRmarginal, &kDerivFunc,
        &kTmarginal,  &kMmarginal, &kZmarginal,          &kMarginalTransform})
    m.def(*f);
}

}  // namespace
}  // namespace vexil::quadra

VEXIL_MODULE(quadra, nullptr, vexil::quadra::exec)
