// Lookups in the user's dicts and mappings, as the Python expressions in each comment would do them.
//
// A plain dict is read directly (its own methods cannot be replaced, so the outcome is the same); any other
// object goes through its Python protocol, so whatever that runs or raises is what the caller sees.
#pragma once

#include "bind/ref.hpp"

namespace vexil::bind {

// d.get(key) for a dict `d` (a subclass is read as a dict): the value, or None when the key is missing.
inline Ref dict_get(PyObject* d, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(d, key);
  if (v != nullptr) return Ref::borrow(v);
  require_no_error();
  return none();
}

// mapping.get(key): the direct lookup for an exact dict, the object's own `get` method otherwise.
inline Ref mapping_get(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) return dict_get(mapping, key);
  static Name get("get");
  return require(PyObject_CallMethodOneArg(mapping, get.get(), key));
}

// key in container
inline bool contains(PyObject* container, PyObject* key) {
  if (PyDict_CheckExact(container)) return require_ok(PyDict_Contains(container, key)) != 0;
  return require_ok(PySequence_Contains(container, key)) != 0;
}

}  // namespace vexil::bind
