/*
 * Gives native code numpy's C API. `import_numpy` loads the API table and, once per process, finds
 * numpy's own float64 loops for log and exp and its float64 argsort, which `np_log`, `np_exp` and
 * `argsort` then run on raw buffers. The conversion helpers return the input object when it
 * already has the needed layout, or else ask PyArray_FromAny for a float64 array. The `new_array`
 * family allocates fresh float64 arrays for callers to fill. Defining this macro before the header
 * makes this source the one that holds the API table.
 */
#define VEXIL_NUMPY_DEFINES_ARRAY_API
#include "bind/numpy/array.hpp"

#include <cfenv>
#include <cmath>
#include <cstring>

#define NO_IMPORT_UFUNC
#include <numpy/arrayscalars.h>
#include <numpy/ufuncobject.h>

namespace vexil::bind::numpy {

namespace {

// Returns a new descriptor reference, which PyArray_FromAny steals, so callers pass it straight
// in.
PyArray_Descr* float64_descr() { return PyArray_DescrFromType(NPY_DOUBLE); }

// The float64 -> float64 inner loop of a numpy ufunc (the one numpy itself runs for float64 arrays).
struct UfuncLoop {
  PyUFuncGenericFunction fn = nullptr;
  void* data = nullptr;
};
// Both loops stay null until `find_numpy_loops` fills them; a null loop sends `np_log` and
// `np_exp` to the C library.
UfuncLoop g_log_loop, g_exp_loop;

UfuncLoop find_dd_loop(PyObject* ufunc) {
  UfuncLoop r;
  // Only an object of type `numpy.ufunc` with one input and one output is read as a PyUFuncObject;
  // anything else yields an empty loop.
  if (ufunc == nullptr || std::strcmp(Py_TYPE(ufunc)->tp_name, "numpy.ufunc") != 0) return r;
  auto* u = reinterpret_cast<PyUFuncObject*>(ufunc);
  if (u->nin != 1 || u->nout != 1 || u->nargs != 2 || u->functions == nullptr || u->types == nullptr) return r;
  for (int j = 0; j < u->ntypes; ++j) {
    // `types` holds two codes per loop, so loop j's input and output codes sit at 2j and 2j+1; the
    // first double-to-double loop is taken.
    if (u->types[2 * j] == NPY_DOUBLE && u->types[2 * j + 1] == NPY_DOUBLE) {
      r.fn = u->functions[j];
      r.data = u->data ? u->data[j] : nullptr;
      break;
    }
  }
  return r;
}

void run_loop(const UfuncLoop& loop, const double* in, double* out, std::size_t n) noexcept {
  if (n == 0) return;
  char* args[2] = {const_cast<char*>(reinterpret_cast<const char*>(in)), reinterpret_cast<char*>(out)};
  // One dimension of n and a stride of sizeof(double) for both operands, which is how numpy calls
  // the loop on contiguous float64 arrays.
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  npy_intp steps[2] = {sizeof(double), sizeof(double)};
  loop.fn(args, dims, steps, loop.data);
  // numpy reads the floating-point status after its own loops to warn; nobody reads it after ours.
  std::feclearexcept(FE_ALL_EXCEPT);
}

// numpy's argsort loop for float64, default kind (the one np.argsort runs).
PyArray_ArgSortFunc* g_argsort = nullptr;

void find_numpy_loops() {
  // Returns early once both loops are found, so a later import does not search again. A missing
  // attribute is cleared and skipped, leaving that loop empty.
  if (g_log_loop.fn && g_exp_loop.fn) return;
  Ref np = require(PyImport_ImportModule("numpy"));
  for (auto [name, loop] : {std::pair{"log", &g_log_loop}, std::pair{"exp", &g_exp_loop}}) {
    PyObject* u = PyObject_GetAttrString(np.get(), name);
    if (u == nullptr) {
      PyErr_Clear();
      continue;
    }
    *loop = find_dd_loop(u);
    Py_DECREF(u);  // numpy keeps its ufuncs (and their loop tables) for the life of the process
  }
}

}  // namespace

void import_numpy() {
  // On failure `_import_array` leaves a Python error set, hence the PyError.
  if (_import_array() < 0) throw PyError();
  find_numpy_loops();
  // Takes the quicksort entry of float64's argsort table once per process, releasing the new
  // descriptor reference right after.
  if (g_argsort == nullptr) {
    PyArray_Descr* d = PyArray_DescrFromType(NPY_DOUBLE);
    g_argsort = PyDataType_GetArrFuncs(d)->argsort[NPY_QUICKSORT];
    Py_DECREF(d);
    if (g_argsort == nullptr) raise(PyExc_ImportError, "numpy offers no argsort for float64");
  }
}

void argsort(const double* x, std::size_t n, std::int64_t* order) {
  static_assert(sizeof(npy_intp) == sizeof(std::int64_t), "numpy's indices are 64-bit here");
  // As PyArray_ArgSort sets up a contiguous, aligned, native-order row: indices 0..n-1, then the loop.
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int64_t>(i);
  if (n > 1) g_argsort(const_cast<double*>(x), reinterpret_cast<npy_intp*>(order), static_cast<npy_intp>(n), nullptr);
}

void np_log(const double* in, double* out, std::size_t n) noexcept {
  if (g_log_loop.fn) return run_loop(g_log_loop, in, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log(in[i]);
}

void np_exp(const double* in, double* out, std::size_t n) noexcept {
  if (g_exp_loop.fn) return run_loop(g_exp_loop, in, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(in[i]);
}

bool is_float64(PyObject* o) noexcept {
  if (!PyArray_Check(o)) return false;
  PyArrayObject* a = as_array(o);
  // Native byte order is required because callers read the buffer as plain doubles.
  return PyArray_TYPE(a) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a);
}

Ref asarray_float(PyObject* o) {
  // The input comes back with one more reference whatever its layout; `contiguous` deals with the
  // layout.
  if (is_exact_float64(o)) return Ref::borrow(o);
  // What np.asarray(o, dtype=float) asks of numpy: any casting, a base-class ndarray, layout kept.
  return require(PyArray_FromAny(o, float64_descr(), 0, 0, NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY, nullptr));
}

Ref asarray(PyObject* o) { return require(PyArray_FromAny(o, nullptr, 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr)); }

Array contiguous(PyObject* a) {
  Array r;
  // The input is kept only when it is already float64, C-contiguous and aligned; otherwise numpy
  // makes a cast copy.
  if (is_float64(a) && PyArray_IS_C_CONTIGUOUS(as_array(a)) && PyArray_ISALIGNED(as_array(a))) {
    r.obj = Ref::borrow(a);
  } else {
    r.obj = require(PyArray_FromAny(
        a, float64_descr(), 0, 0,
        NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST | NPY_ARRAY_ENSUREARRAY, nullptr));
  }
  r.data = static_cast<double*>(PyArray_DATA(r.arr()));
  r.size = PyArray_SIZE(r.arr());
  return r;
}

Array as_contiguous_float(PyObject* o) {
  Ref a = asarray_float(o);
  // `a` is released on return, but `contiguous` has either taken its own reference or made a new
  // array, so the buffer stays alive.
  return contiguous(a.get());
}

Array new_array(npy_intp n) {
  Array r;
  npy_intp dims[1] = {n};
  r.obj = require(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  r.data = static_cast<double*>(PyArray_DATA(r.arr()));
  r.size = n;
  return r;
}

Array new_array(const double* src, npy_intp n) {
  Array r = new_array(n);
  // The copy is skipped for n of 0, where src may be null (an empty vector's data()).
  if (n > 0) std::memcpy(r.data, src, sizeof(double) * static_cast<std::size_t>(n));
  return r;
}

Array new_array(const std::vector<double>& src) { return new_array(src.data(), static_cast<npy_intp>(src.size())); }

Array new_array_like(PyObject* shape_of) {
  // `shape_of` must already be an ndarray, since its dims are read unchecked.
  PyArrayObject* s = as_array(shape_of);
  Array r;
  r.obj = require(PyArray_SimpleNew(PyArray_NDIM(s), PyArray_DIMS(s), NPY_DOUBLE));
  r.data = static_cast<double*>(PyArray_DATA(r.arr()));
  r.size = PyArray_SIZE(r.arr());
  return r;
}

Ref zero_dim(double v) {
  Ref r = require(PyArray_SimpleNew(0, nullptr, NPY_DOUBLE));
  *static_cast<double*>(PyArray_DATA(as_array(r.get()))) = v;
  return r;
}

Ref column_stack(const Array& x, const Array& y) {
  npy_intp dims[2] = {x.size, 2};
  Ref out = require(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
  double* d = static_cast<double*>(PyArray_DATA(as_array(out.get())));
  // C order with two columns puts row i at d[2i] and d[2i+1]; x = {1, 2}, y = {3, 4} stores 1, 3,
  // 2, 4. y is read for x.size elements.
  for (npy_intp i = 0; i < x.size; ++i) {
    d[2 * i] = x.data[i];
    d[2 * i + 1] = y.data[i];
  }
  return out;
}

Ref array_return(Ref a) {
  // PyArray_Return takes the released reference and returns the scalar; arrays of any other rank
  // and non-arrays pass through unchanged.
  if (PyArray_Check(a.get()) && PyArray_NDIM(as_array(a.get())) == 0)
    return require(PyArray_Return(as_array(a.release())));
  return a;
}

Ref float64_scalar(double v) {
  PyObject* s = PyArrayScalar_New(Double);
  // A null result means the allocation failed with a Python error set.
  if (s == nullptr) throw PyError();
  PyArrayScalar_ASSIGN(s, Double, v);
  return Ref::steal(s);
}

}  // namespace vexil::bind::numpy
