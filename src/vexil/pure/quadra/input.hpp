// Reading a marginal: the unpacking of _as_xy, the cleaning of orvo_marginal_fix, and the table every native
// path builds its model from.
#pragma once

#include <cstdint>
#include <vector>

#include "core/smooth.hpp"
#include "module.hpp"

namespace vexil::quadra {

// _as_xy(marginal): x and y as np.asarray(..., dtype=float) gives them (any shape, possibly non-contiguous
// views of the input: never written to), and whether the input was in the matrix form.
struct XY {
  Ref x, y;
  bool is_matrix = false;
};
// The module's own unpacking (what _as_xy does).
XY unpack(const Func& self, PyObject* marginal);
// x, y, is_mat = _as_xy(marginal), through the module's name.
XY call_as_xy(const Func& self, PyObject* marginal);
// orvo_is_marginal's answer.
bool is_marginal_value(const Func& self, PyObject* marginal);

// What the cleaning reads: x and y flattened to C-contiguous float64 (the NaN densities first dropped by
// numpy's indexing when the shapes differ), _EPS, and the form of the input. Raises the cleaning's error
// when no density is finite (before _EPS is read, as the Python code reads it).
struct Table {
  np::Array x, y;
  double eps = 0.0;
  bool is_matrix = false;
};
Table read_table(const Func& self, PyObject* x, PyObject* y);
// unpack, then read_table: the start of every native path.
Table read_marginal(const Func& self, PyObject* marginal);

// numpy.argsort of tied abscissae (numpy's own loop, without the GIL).
void numpy_argsort(const std::vector<double>& x, std::vector<std::int64_t>& order);

// A cleaned marginal as new 1-d float64 arrays.
struct Cleaned {
  np::Array x, y;
};
Cleaned clean(const Table& t);
// orvo_marginal_fix's cleaning of two arrays (converted with np.asarray(dtype=float) first).
Cleaned clean_xy(const Func& self, PyObject* x, PyObject* y);
// orvo_marginal_fix(marginal) / orvo_marginal_fix({"x": x, "y": y}) through the module's name; its "x" and
// "y" converted to float64 (nothing else checked).
Cleaned call_marginal_fix(const Func& self, PyObject* marginal);
Cleaned call_marginal_fix_xy(const Func& self, PyObject* x, PyObject* y);

// The new dict {"x": x, "y": y}.
Ref dict_xy(PyObject* x, PyObject* y);

}  // namespace vexil::quadra
