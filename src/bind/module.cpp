/*
 * Runs the statements of a module's exec slot against the module's dict. ModuleBuilder holds that
 * dict and the module's `__name__`. `import`, `from_import` and `def` each produce an object and
 * bind it there through `set`, while `function` only makes one. Relative imports resolve against
 * the same dict, so the package attributes found there decide their base. `literal` turns short
 * Python literal text (None, a bool, a number or a flat list of numbers) into a new object.
 */
#include "bind/module.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vexil::bind {

// The dict is a borrowed reference, which is enough because the builder lives only inside the exec
// slot of the module. `__name__` is kept as a new reference and handed to every function this
// builder makes.
ModuleBuilder::ModuleBuilder(PyObject* module) : dict_(PyModule_GetDict(module)) {
  name_ = require(PyObject_GetAttrString(module, "__name__"));
}

Ref import_module(const char* module) { return require(PyImport_ImportModule(module)); }

Ref ModuleBuilder::import(const char* module, const char* as) {
  Ref m = import_module(module);
  set(as, m);
  return m;
}

Ref ModuleBuilder::from_import(const char* module, const char* name, const char* as) {
  Ref fromlist = require(Py_BuildValue("(s)", name));
  Ref m;
  // Counts the leading dots as Python does: "..util" gives level 2 and the name "util", and a bare
  // "." leaves an empty name, which imports the package itself.
  if (module[0] == '.') {
    int level = 0;
    while (module[level] == '.') ++level;
    Ref rest = str(module + level);
    // Passing the module's dict as globals lets the package attributes found there anchor the
    // relative name.
    m = require(PyImport_ImportModuleLevelObject(rest.get(), dict_, nullptr, fromlist.get(), level));
  } else {
    Ref modname = str(module);
    m = require(PyImport_ImportModuleLevelObject(modname.get(), dict_, nullptr, fromlist.get(), 0));
  }
  // With a non-empty fromlist the import returns the named module itself rather than its top-level
  // package, so the name is read off it. An AttributeError becomes the ImportError that `from ...
  // import` raises, and any other error propagates.
  PyObject* v = PyObject_GetAttrString(m.get(), name);
  if (v == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError();
    PyErr_Clear();
    raise_format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
  }
  Ref value = Ref::steal(v);
  set(as ? as : name, value);
  return value;
}

void ModuleBuilder::set(const char* name, const Ref& value) {
  require_ok(PyDict_SetItemString(dict_, name, value.get()));
}

Ref ModuleBuilder::function(const FuncTable& table, Ref closure) {
  return make_function(table, dict_, name_.get(), std::move(closure));
}

Ref ModuleBuilder::def(const FuncTable& table) {
  Ref f = function(table);
  set(table.name, f);
  return f;
}

void require_main_interpreter(const char* module) {
  // Raises only when the running interpreter is not the main one, which makes the exec slot fail.
  if (PyInterpreterState_Get() != PyInterpreterState_Main())
    raise_format(PyExc_ImportError, "vexil's %s module runs in the main interpreter only", module);
}

namespace {

Ref number_literal(const std::string& tok) {
  // "2.0", "5e-05" and "inf" are floats; any other token, such as "-4", is parsed as a base-10
  // int, and a parse failure throws.
  bool is_float = tok.find_first_of(".eE") != std::string::npos || tok.find("inf") != std::string::npos ||
                  tok.find("nan") != std::string::npos;
  if (is_float) {
    Ref s = str(tok.c_str());
    return require(PyFloat_FromString(s.get()));
  }
  return require(PyLong_FromString(tok.c_str(), nullptr, 10));
}

// Strips spaces and tabs only; an all-blank string yields an empty one.
std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

Ref literal(const char* text) {
  std::string t = trim(text);
  if (t == "None") return none();
  if (t == "True") return from_bool(true);
  if (t == "False") return from_bool(false);
  if (!t.empty() && t.front() == '[') {
    Ref list = require(PyList_New(0));
    // The first and last characters are dropped as the brackets, so "[1, 5e-05]" leaves the body
    // "1, 5e-05".
    std::string body = trim(t.substr(1, t.size() - 2));
    size_t pos = 0;
    // An empty body ("[]") gives an empty list. For "1, 5e-05", the first pass takes "1" and moves
    // pos past the comma, and the second finds no comma, takes "5e-05" and stops.
    while (!body.empty() && pos <= body.size()) {
      size_t comma = body.find(',', pos);
      std::string tok = trim(body.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      Ref v = number_literal(tok);
      require_ok(PyList_Append(list.get(), v.get()));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return list;
  }
  // Anything else must be a single number.
  return number_literal(t);
}

}  // namespace vexil::bind
