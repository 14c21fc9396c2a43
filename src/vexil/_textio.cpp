// vexil._textio: reading tables of marginal densities from delimited text files (src/core/text_table.hpp),
// for the command line.
//
// read_table(fd, *, log=False) reads the open file descriptor to its end through a 1 MiB buffer with the GIL
// released, and returns (x, y, offsets, names, info): x and y grouped by marginal, marginal i being
// x[offsets[i]:offsets[i + 1]]; names the marginals' names in a table with a name column (else an empty
// list); info a dict telling what was found. A table that fails raises TableError(message, line) (a
// ValueError; line 0 when the failure has no line of its own), an unreadable descriptor OSError, and an
// interrupted read KeyboardInterrupt.
//
// format_rows(values) writes the rows of a 2-d float64 array as text for a CSV file, fast (std::to_chars
// rather than the interpreter's float repr, which costs a microsecond a value).
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "bind/module.hpp"
#include "bind/numpy/array.hpp"
#include "core/float_text.hpp"
#include "core/text_table.hpp"

namespace vexil::textio {
namespace {

using bind::Func;
using bind::FuncTable;
using bind::Int;
using bind::Ref;
using bind::require;
using bind::require_ok;
namespace np = bind::numpy;

PyObject* g_table_error = nullptr;  // the module's TableError class (kept for the process)

[[noreturn]] void raise_table_error(const core::TableReader& reader) {
  const std::string& m = reader.error();
  Ref text = require(PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace"));
  Ref line = require(PyLong_FromSize_t(reader.error_line()));
  Ref exc = bind::call(g_table_error, text.get(), line.get());
  PyErr_SetObject(g_table_error, exc.get());
  throw bind::PyError();
}

void set_item(PyObject* d, const char* key, Ref value) { require_ok(PyDict_SetItemString(d, key, value.get())); }

Ref str_list(const std::vector<std::string>& v) {
  Ref list = require(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* s = PyUnicode_DecodeUTF8(v[i].data(), static_cast<Py_ssize_t>(v[i].size()), "replace");
    if (s == nullptr) throw bind::PyError();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

Ref read_table(Func&, Int fd_arg, bool log) {
  const long long fd = fd_arg.value();
  if (fd < 0 || fd > 0x7fffffff) bind::raise(PyExc_ValueError, "fd must be an open file descriptor");
  core::TableReader reader({log});
  int read_errno = 0;
  {
    std::vector<char> buffer(std::size_t{1} << 20);
    np::NoGil nogil;
    for (;;) {
      const ssize_t n = ::read(static_cast<int>(fd), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno != EINTR) {
          read_errno = errno;
          break;
        }
        np::WithGil gil(nogil);
        if (PyErr_CheckSignals() < 0) throw bind::PyError();
        continue;
      }
      if (n == 0) {
        reader.finish();
        break;
      }
      if (!reader.feed(buffer.data(), static_cast<std::size_t>(n))) break;
    }
  }
  if (read_errno != 0) {
    errno = read_errno;
    PyErr_SetFromErrno(PyExc_OSError);
    throw bind::PyError();
  }
  if (reader.failed()) raise_table_error(reader);

  const npy_intp rows = static_cast<npy_intp>(reader.rows());
  np::Array x = np::new_array(rows), y = np::new_array(rows);
  npy_intp noff[1] = {static_cast<npy_intp>(reader.marginals() + 1)};
  Ref offsets = require(PyArray_SimpleNew(1, noff, NPY_INT64));
  bool ok;
  {
    np::NoGil nogil(reader.rows() >= np::kNoGilMin);
    ok = reader.emit(x.data, y.data, static_cast<std::int64_t*>(PyArray_DATA(np::as_array(offsets.get()))));
  }
  if (!ok) raise_table_error(reader);

  Ref info = require(PyDict_New());
  const char sep[2] = {reader.separator(), '\0'};
  set_item(info.get(), "separator", bind::str(sep));
  set_item(info.get(), "header", bind::from_bool(reader.has_header()));
  set_item(info.get(), "bom", bind::from_bool(reader.had_bom()));
  set_item(info.get(), "index_column", bind::from_bool(reader.index_column()));
  set_item(info.get(), "ignored_columns", str_list(reader.ignored_columns()));
  Ref missing = require(PyList_New(static_cast<Py_ssize_t>(reader.missing().size())));
  for (std::size_t i = 0; i < reader.missing().size(); ++i)
    PyList_SET_ITEM(missing.get(), static_cast<Py_ssize_t>(i),
                    require(PyLong_FromSize_t(reader.missing()[i])).release());
  set_item(info.get(), "missing", missing);
  Ref names = reader.long_layout() ? str_list(reader.names()) : require(PyList_New(0));
  return require(PyTuple_Pack(5, x.get(), y.get(), offsets.get(), names.get(), info.get()));
}

constexpr FuncTable kReadTable = bind::declare<read_table>(
    "read_table",
    "read_table(fd, *, log=False)\n--\n\n"
    "Reads a table of marginal densities from an open file descriptor to its end.\n\n"
    "Returns (x, y, offsets, names, info): float64 arrays x and y grouped by marginal (marginal i is\n"
    "x[offsets[i]:offsets[i + 1]], rows in file order), the marginals' names when the table has a name column\n"
    "(else []), and a dict: separator, header, bom, index_column, ignored_columns, missing (the number of\n"
    "missing densities of each marginal). `log`: y holds log-densities. Raises TableError(message, line).",
    {bind::arg("fd", "int"), bind::kwonly("log", "bool", false)}, "tuple");

// def format_rows(values):
//     return [",".join(map(repr, row)) for row in np.asarray(values, dtype=float).tolist()]
Ref format_rows(Func&, PyObject* values) {
  np::Array a = np::as_contiguous_float(values);
  if (PyArray_NDIM(a.arr()) != 2) bind::raise(PyExc_ValueError, "values must be a 2-d array");
  const npy_intp rows = PyArray_DIM(a.arr(), 0), cols = PyArray_DIM(a.arr(), 1);
  Ref list = require(PyList_New(rows));
  std::vector<char> line(static_cast<std::size_t>(cols) * (core::kReprMax + 1));
  for (npy_intp i = 0; i < rows; ++i) {
    char* p = line.data();
    for (npy_intp j = 0; j < cols; ++j) {
      if (j > 0) *p++ = ',';
      p += core::write_repr(a.data[i * cols + j], p);
    }
    PyList_SET_ITEM(list.get(), i, require(PyUnicode_FromStringAndSize(line.data(), p - line.data())).release());
  }
  return list;
}

constexpr FuncTable kFormatRows = bind::declare<format_rows>(
    "format_rows",
    "format_rows(values)\n--\n\n"
    "The rows of a 2-d float64 array as text: a list with, for each row, its values written as repr writes\n"
    "them (the shortest text that reads back as the same double), separated by commas.",
    {bind::arg("values", "np.ndarray")}, "list[str]");

void exec(bind::ModuleBuilder& m) {
  np::import_numpy();
  if (g_table_error == nullptr) {
    g_table_error = require(PyErr_NewExceptionWithDoc(
                                "vexil._textio.TableError",
                                "A table that cannot be read as marginal densities: args are (message, line), "
                                "line being 0 when the failure has no line of its own.",
                                PyExc_ValueError, nullptr))
                        .release();
  }
  m.set("TableError", Ref::borrow(g_table_error));
  m.def(kReadTable);
  m.def(kFormatRows);
}

}  // namespace
}  // namespace vexil::textio

VEXIL_MODULE(_textio, "Reading tables of marginal densities from delimited text files.", vexil::textio::exec)
