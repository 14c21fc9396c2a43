// The exception boundary between native code and the interpreter, and exceptions taken off the interpreter.
#include <new>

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

}  // namespace vexil::bind
