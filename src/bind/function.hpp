// The native function object: a callable that behaves like a Python function.
//
// Every function a module exposes (and every nested function or method it creates at call time) is a
// `Func` made from one `FuncTable` (table.hpp). A call is bound exactly as CPython 3.11 binds a call to a
// Python function (with its texts for every call-shape error), using the function's current `__defaults__`
// and `__kwdefaults__`; the arguments are then converted by their parameters' converters and handed to the
// typed implementation. The object carries the introspection attributes of a Python function (name,
// qualname, module, doc, a dict, defaults, kwdefaults, annotations, globals) and works as a method.
#pragma once

#include "bind/table.hpp"

namespace vexil::bind {

struct Func {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const FuncTable* table;
  PyObject* name;         // str
  PyObject* qualname;     // str
  PyObject* module;       // __module__ (any object)
  PyObject* doc;          // __doc__ (any object)
  PyObject* globals;      // the namespace names are looked up in (a dict)
  PyObject* closure;      // objects captured at creation (any object, or NULL)
  PyObject* defaults;     // tuple or NULL
  PyObject* kwdefaults;   // dict or NULL
  PyObject* annotations;  // dict or NULL (built from the table on first access)
  PyObject* dict;         // __dict__ or NULL
  PyObject* weakrefs;

  // Looks a name up as a Python function body would: the globals, then the builtins (NameError if absent).
  Ref global(Name& name) const;
  // The captured object(s).
  PyObject* captured() const noexcept { return closure; }
  // Creates a function sharing this one's globals and module (a nested function or a method); its defaults
  // come from its table.
  Ref nested(const FuncTable& table, Ref closure = {}) const;
};

// Creates a function object: `globals` is the namespace it reads names from (the module dict), `module` the
// value of __module__. __defaults__ and __kwdefaults__ are built from the table's defaults.
Ref make_function(const FuncTable& table, PyObject* globals, PyObject* module, Ref closure = {});

// The function object `o` as a Func when it is one, else nullptr.
Func* as_function(PyObject* o) noexcept;

// Binds a call to a function's parameters, exactly as CPython 3.11 binds a call to a Python function with
// the same parameters, current __defaults__ and __kwdefaults__: one slot per parameter afterwards (*args as
// a tuple, **kwargs as a dict). Nothing is converted yet. `given` slots already filled by the caller (see
// fill_defaults) count as passed.
void bind_arguments(const Func& f, PyObject* const* argv, Py_ssize_t argc, PyObject* kwnames, Ref* slots);
// The second half of the binding: the parameters that a call with `argc` positional arguments left unfilled
// take the function's current defaults; missing ones raise CPython's TypeError.
void fill_defaults(const Func& f, Py_ssize_t argc, Ref* slots);

// Readies the function type; called by every module's exec slot before creating functions.
void ready_function_type();

// Creates a class at run time: type(name, (object,), {"__module__": module, "__qualname__": qualname,
// <members>...}). Members are (name, object) pairs; native functions become methods.
Ref make_class(const char* name, const char* qualname, PyObject* module,
               std::initializer_list<std::pair<const char*, PyObject*>> members);

}  // namespace vexil::bind
