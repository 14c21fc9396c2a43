// numpy arrays as native code reads and fills them, and the interpreter lock around numeric work.
//
// For the modules that use numpy's C API (their exec slot calls `import_numpy()`). numpy's C API table is
// shared by the sources of one module through PY_ARRAY_UNIQUE_SYMBOL (set by the build for these modules).
#pragma once

#include "bind/ref.hpp"

#ifndef VEXIL_NUMPY_DEFINES_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vexil::bind::numpy {

// numpy's C API for this module (the exec slot calls it once, before any other numpy call).
void import_numpy();

// A float64 numpy array whose buffer native code reads or fills: C-contiguous, aligned, native byte order.
// `size` counts all elements (any shape). The buffer lives as long as `obj`. Arrays that came from user
// input are read only.
struct Array {
  Ref obj;
  double* data = nullptr;
  npy_intp size = 0;

  PyArrayObject* arr() const noexcept { return reinterpret_cast<PyArrayObject*>(obj.get()); }
  PyObject* get() const noexcept { return obj.get(); }
  explicit operator bool() const noexcept { return static_cast<bool>(obj); }
  double operator[](npy_intp i) const noexcept { return data[i]; }
  std::size_t n() const noexcept { return static_cast<std::size_t>(size); }
};

inline PyArrayObject* as_array(PyObject* o) noexcept { return reinterpret_cast<PyArrayObject*>(o); }

// A float64 ndarray (any subclass, any layout) in native byte order; `exact`: of the ndarray class itself.
bool is_float64(PyObject* o) noexcept;
inline bool is_exact_float64(PyObject* o) noexcept { return PyArray_CheckExact(o) && is_float64(o); }

// np.asarray(o, dtype=float): the very object for an exact float64 ndarray (even a non-contiguous view),
// otherwise a converted array (numpy's own errors for unconvertible input).
Ref asarray_float(PyObject* o);
// np.asarray(o) (no dtype).
Ref asarray(PyObject* o);
// A C-contiguous float64 array with the contents of ndarray `a` (the same object when it already is one).
Array contiguous(PyObject* a);
// asarray_float then contiguous.
Array as_contiguous_float(PyObject* o);
// New uninitialised 1-d float64 array of n elements / a new 1-d copy of a buffer.
Array new_array(npy_intp n);
Array new_array(const double* src, npy_intp n);
Array new_array(const std::vector<double>& src);
// New uninitialised C-order float64 array with the shape of ndarray `shape_of` (0-d for a 0-d array).
Array new_array_like(PyObject* shape_of);
// A new 0-d float64 array holding v (what a reduction of numpy returns before squeezing to a scalar).
Ref zero_dim(double v);
// np.column_stack([x, y]) of two 1-d float64 arrays of one length: a new (n, 2) array.
Ref column_stack(const Array& x, const Array& y);
// PyArray_Return: a 0-d array becomes the numpy scalar (what np.interp returns for a scalar query).
Ref array_return(Ref a);
// A numpy float64 scalar (what x.min() returns).
Ref float64_scalar(double v);

// numpy's own float64 loops of np.log and np.exp (found at import; the C library's if numpy offers none),
// so values are numpy's to the last bit. in == out is allowed. No Python object is touched.
void np_log(const double* in, double* out, std::size_t n) noexcept;
void np_exp(const double* in, double* out, std::size_t n) noexcept;

// numpy.argsort(x) of n contiguous float64 values (the default kind, whose order among equal values is
// numpy's own) into order[0..n), by numpy's own sorting loop: no Python object is touched, so this runs
// without the GIL.
void argsort(const double* x, std::size_t n, std::int64_t* order);

// ---------------------------------------------------------------------------------------------------------
// The interpreter lock

// Releases the GIL for its lifetime when `release` is true. Inside, touch no Python object (no Ref may be
// created or destroyed) except between reacquire() and release(). C++ exceptions may pass through (the
// GIL is taken back during unwinding).
class NoGil {
 public:
  explicit NoGil(bool release = true) noexcept : state_(release ? PyEval_SaveThread() : nullptr) {}
  ~NoGil() { reacquire(); }
  NoGil(const NoGil&) = delete;
  NoGil& operator=(const NoGil&) = delete;
  bool released() const noexcept { return state_ != nullptr; }
  void reacquire() noexcept {
    if (state_) PyEval_RestoreThread(std::exchange(state_, nullptr));
  }
  void release() noexcept {
    if (!state_) state_ = PyEval_SaveThread();
  }

 private:
  PyThreadState* state_;
};

// Holds the GIL for its lifetime inside a NoGil region (no-op when the region did not release it).
class WithGil {
 public:
  explicit WithGil(NoGil& ng) noexcept : ng_(ng), was_released_(ng.released()) { ng_.reacquire(); }
  ~WithGil() {
    if (was_released_) ng_.release();
  }
  WithGil(const WithGil&) = delete;
  WithGil& operator=(const WithGil&) = delete;

 private:
  NoGil& ng_;
  bool was_released_;
};

// Work below this many points is not worth releasing the GIL for.
constexpr std::size_t kNoGilMin = 256;

}  // namespace vexil::bind::numpy
