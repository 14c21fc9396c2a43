// The exception boundary between native code and the interpreter, exceptions taken off the interpreter, and
// the keyword-name tuples of calls.
#include <algorithm>
#include <new>
#include <vector>

#include "bind/ref.hpp"

namespace vexil::bind {

void translate_exception() noexcept {
  try {
    throw;
  } catch (const PyError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "native code failed without setting an exception");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error in native code: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error in native code");
  }
}

Caught Caught::fetch() noexcept {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (v && tb) PyException_SetTraceback(v, tb);
  Caught c;
  c.type_ = Ref::steal(t);
  c.value_ = Ref::steal(v);
  c.traceback_ = Ref::steal(tb);
  return c;
}

Caught Caught::fetch_exception() {
  Caught c = fetch();
  if (!c.matches(PyExc_Exception)) c.rethrow();
  return c;
}

void Caught::rethrow() {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  throw PyError();
}

void raise_instance(Ref exc, const Caught* cause) {
  if (!PyExceptionInstance_Check(exc.get())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
  if (cause != nullptr && cause->value() != nullptr) {
    PyException_SetCause(exc.get(), Py_NewRef(cause->value()));
    PyException_SetContext(exc.get(), Py_NewRef(cause->value()));
    PyErr_Restore(Py_NewRef(type), exc.release(), nullptr);
  } else {
    PyErr_SetObject(type, exc.get());
  }
  throw PyError();
}

namespace {
struct KwnamesEntry {
  std::vector<Name*> names;
  PyObject* tuple = nullptr;
};
std::vector<KwnamesEntry> g_kwnames;  // a handful of entries: one per distinct keyword list in the code
}  // namespace

PyObject* kwnames_of(Name* const* names, std::size_t n) {
  for (const KwnamesEntry& e : g_kwnames)
    if (e.names.size() == n && std::equal(names, names + n, e.names.begin())) return e.tuple;
  Ref t = require(PyTuple_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t j = 0; j < n; ++j) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(j), Py_NewRef(names[j]->get()));
  g_kwnames.push_back({std::vector<Name*>(names, names + n), t.get()});
  return t.release();
}

}  // namespace vexil::bind
