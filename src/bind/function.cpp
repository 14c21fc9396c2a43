/*
 * Implements a native callable type that acts like a Python function: each Func pairs a static
 * FuncTable, which describes its parameters, with its own mutable attributes. A call enters
 * through func_vectorcall, which uses bind_arguments and fill_defaults to turn argv and the
 * keyword names into one Ref slot per parameter. It then passes those slots to the table's
 * trampoline. The convert specializations turn a bound slot into a typed value, and may put a new
 * object into the slot. ready_function_type must run before make_function allocates objects of
 * this type.
 */
#include "bind/function.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace vexil::bind {

namespace {

// Only the object header is set here; every other slot stays zero until ready_function_type fills
// it in.
PyTypeObject FuncType = {PyVarObject_HEAD_INIT(nullptr, 0)};

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Each %.200s cuts its string to at most 200 characters, so a very long type name cannot blow up
// the message.
[[noreturn]] void incorrect_type(const char* param, const char* expected, PyObject* got) {
  raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, expected,
               type_name(got));
}

}  // namespace

const FuncTable& table_of(const Func& f) noexcept { return *f.table; }

// ---------------------------------------------------------------------------------------------------------
// Converters

long long Int::value() const {
  // PyLong_AsLongLong returns -1 both for the value -1 and on failure, for example overflow past
  // long long, so only a pending error tells the two apart.
  const long long v = PyLong_AsLongLong(v_);
  if (v == -1 && PyErr_Occurred()) throw PyError();
  return v;
}

// Saturates instead of raising: with lo=0 and hi=10, 2**70 sets overflow to 1 and gives 10, -5
// gives 0, and 7 gives 7.
long long Int::clamped(long long lo, long long hi) const noexcept {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(v_, &overflow);
  if (overflow > 0) return hi;
  if (overflow < 0) return lo;
  return v < lo ? lo : (v > hi ? hi : v);
}

template <>
PyObject* convert<PyObject*>(const Param&, Ref& slot) {
  return slot.get();
}

template <>
Int convert<Int>(const Param& p, Ref& slot) {
  // An exact int is used as it is. Any other number goes through int(), so 2.7 becomes 2. The
  // result replaces the slot's object, so the slot owns it and keeps it alive as long as the
  // returned Int. A non-number raises TypeError naming the parameter.
  PyObject* v = slot.get();
  if (!PyLong_CheckExact(v)) {
    if (!PyNumber_Check(v)) incorrect_type(p.name, "int", v);
    slot = require(PyNumber_Long(v));
  }
  return Int(slot.get());
}

template <>
double convert<double>(const Param&, Ref& slot) {
  // An exact float is read directly. Anything else goes through PyFloat_AsDouble, so the int 3
  // gives 3.0. Its -1.0 return is ambiguous, so a pending error decides whether it failed.
  PyObject* v = slot.get();
  if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
  const double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) throw PyError();
  return d;
}

template <>
bool convert<bool>(const Param&, Ref& slot) {
  return truth(slot.get());
}

namespace {
template <class T>
T exact(const Param& p, Ref& slot, PyTypeObject* type, const char* expected) {
  // Only the exact type passes, so an instance of a str or dict subclass raises TypeError. The
  // wrapper holds the object borrowed from the slot.
  if (Py_TYPE(slot.get()) != type) incorrect_type(p.name, expected, slot.get());
  return T{slot.get()};
}
}  // namespace

template <>
Str convert<Str>(const Param& p, Ref& slot) {
  return exact<Str>(p, slot, &PyUnicode_Type, "str");
}
template <>
Dict convert<Dict>(const Param& p, Ref& slot) {
  return exact<Dict>(p, slot, &PyDict_Type, "dict");
}
template <>
Tuple convert<Tuple>(const Param& p, Ref& slot) {
  return exact<Tuple>(p, slot, &PyTuple_Type, "tuple");
}
template <>
List convert<List>(const Param& p, Ref& slot) {
  return exact<List>(p, slot, &PyList_Type, "list");
}
template <>
Set convert<Set>(const Param& p, Ref& slot) {
  return exact<Set>(p, slot, &PySet_Type, "set");
}
template <>
VarArgs convert<VarArgs>(const Param&, Ref& slot) {
  return VarArgs{slot.get()};
}
template <>
VarKwargs convert<VarKwargs>(const Param&, Ref& slot) {
  return VarKwargs{slot.get()};
}

Ref Literal::make(PyObject* module_dict) const {
  // Builds a new object on each call. Computed defaults are evaluated against the module dict.
  // make_function calls this only when present() is true, so Absent reaching the end raises
  // SystemError.
  switch (type_) {
    case Type::Absent: break;
    case Type::None: return none();
    case Type::Bool: return from_bool(i_ != 0);
    case Type::Int: return require(PyLong_FromLongLong(i_));
    case Type::Float: return from_double(d_);
    case Type::Str: return str(s_);
    case Type::Computed: return f_(module_dict);
  }
  raise(PyExc_SystemError, "a required parameter has no default");
}

// ---------------------------------------------------------------------------------------------------------
// Binding

namespace {

// "f() missing 2 required positional arguments: 'a' and 'b'" as CPython words it.
[[noreturn]] void missing_arguments(const Func& f, const char* kind, const std::vector<const char*>& names) {
  // Each name is passed through repr, so it appears quoted, as in 'a'.
  Ref list = require(PyList_New(0));
  for (const char* n : names) {
    Ref s = str(n);
    Ref r = require(PyObject_Repr(s.get()));
    require_ok(PyList_Append(list.get(), r.get()));
  }
  Py_ssize_t len = PyList_GET_SIZE(list.get());
  Ref joined;
  if (len == 1) {
    joined = Ref::borrow(PyList_GET_ITEM(list.get(), 0));
  } else if (len == 2) {
    joined = require(PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(list.get(), 0), PyList_GET_ITEM(list.get(), 1)));
  } else {
    Ref tail = require(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(list.get(), len - 2),
                                            PyList_GET_ITEM(list.get(), len - 1)));
    require_ok(PyList_SetSlice(list.get(), len - 2, len, nullptr));
    Ref comma = str(", ");
    Ref head = require(PyUnicode_Join(comma.get(), list.get()));
    joined = require(PyUnicode_Concat(head.get(), tail.get()));
  }
  raise_format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f.qualname, static_cast<int>(len), kind,
               len == 1 ? "" : "s", joined.get());
}

[[noreturn]] void too_many_positional(const Func& f, Py_ssize_t given, Py_ssize_t kwonly_given) {
  // Example: three positional parameters, one default, five given: "f() takes from 2 to 3
  // positional arguments but 5 were given". With a default present the wording is always plural.
  const FuncTable& s = *f.table;
  Py_ssize_t defcount = f.defaults ? PyTuple_GET_SIZE(f.defaults) : 0;
  Ref sig;
  bool plural;
  if (defcount) {
    plural = true;
    Py_ssize_t atleast = s.n_positional - defcount;
    // Not clamped at 0: CPython prints a negative lower bound when __defaults__ is longer than the
    // parameter list, and the text must match it.
    sig = require(PyUnicode_FromFormat("from %zd to %zd", atleast, static_cast<Py_ssize_t>(s.n_positional)));
  } else {
    plural = s.n_positional != 1;
    sig = require(PyUnicode_FromFormat("%zd", static_cast<Py_ssize_t>(s.n_positional)));
  }
  Ref kwonly_sig;
  if (kwonly_given) {
    // With one keyword-only argument also passed, the text becomes "but 5 positional arguments
    // (and 1 keyword-only argument) were given".
    kwonly_sig = require(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                              given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : ""));
  } else {
    kwonly_sig = str("");
  }
  raise_format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f.qualname, sig.get(),
               plural ? "s" : "", given, kwonly_sig.get(), given == 1 && !kwonly_given ? "was" : "were");
}

// Index of the parameter that may receive keyword `key`, or -1.
int find_keyword(const FuncTable& s, PyObject* key) {
  // A linear scan matching exact names. Only positional and keyword-only parameters can match, so
  // a keyword spelled like the *args or **kwargs parameter goes into the **kwargs dict or raises.
  for (int i = 0; i < s.count; ++i) {
    const Param& p = s.param(i);
    if (p.kind != Kind::Positional && p.kind != Kind::KeywordOnly) continue;
    if (PyUnicode_CompareWithASCIIString(key, p.name) == 0) return i;
  }
  return -1;
}

}  // namespace

void bind_arguments(const Func& f, PyObject* const* argv, Py_ssize_t argc, PyObject* kwnames, Ref* slots) {
  // Precondition: slots holds at least s.count empty Refs. A filled slot counts as already passed.
  // The **kwargs dict is made first so unknown keywords have somewhere to go.
  const FuncTable& s = *f.table;
  Ref kwdict;
  if (s.varkw >= 0) kwdict = require(PyDict_New());

  // Example: two positional parameters and argc=4 with *args: slots 0 and 1 take argv[0] and
  // argv[1], and *args becomes (argv[2], argv[3]). Without *args the extras stay unbound until the
  // check below.
  const Py_ssize_t n = argc < s.n_positional ? argc : s.n_positional;
  for (Py_ssize_t i = 0; i < n; ++i) slots[i] = Ref::borrow(argv[i]);
  if (s.varargs >= 0) {
    const Py_ssize_t extra = argc > n ? argc - n : 0;
    Ref tup = require(PyTuple_New(extra));
    for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(tup.get(), i, Py_NewRef(argv[n + i]));
    slots[s.varargs] = std::move(tup);
  }

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // By the vectorcall convention, keyword values follow the positional ones in argv.
    PyObject* value = argv[argc + k];
    if (!PyUnicode_Check(key)) raise_format(PyExc_TypeError, "%U() keywords must be strings", f.qualname);
    const int j = find_keyword(s, key);
    if (j < 0) {
      if (!kwdict) raise_format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f.qualname, key);
      require_ok(PyDict_SetItem(kwdict.get(), key, value));
      continue;
    }
    // A filled slot means the value already came positionally or from an earlier keyword.
    if (slots[j]) raise_format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f.qualname, key);
    slots[j] = Ref::borrow(value);
  }

  // Runs after the keyword loop, so the keyword-only count is known. Keyword errors above are
  // therefore raised before this one.
  if (argc > s.n_positional && s.varargs < 0) {
    Py_ssize_t kwonly_given = 0;
    for (int i = s.kwonly_begin; i < s.kwonly_begin + s.n_kwonly; ++i)
      if (slots[i]) ++kwonly_given;
    too_many_positional(f, argc, kwonly_given);
  }
  fill_defaults(f, argc, slots);
  // The **kwargs parameter always gets a dict, empty when no extra keywords came.
  if (s.varkw >= 0) slots[s.varkw] = std::move(kwdict);
}

void fill_defaults(const Func& f, Py_ssize_t argc, Ref* slots) {
  // m is the index of the first positional parameter with a default. Example: three positionals,
  // __defaults__ (10,), argc=1: m=2, so an empty slot 1 is reported missing. If slot 1 was filled
  // by keyword, slot 2 takes defaults[0]=10.
  const FuncTable& s = *f.table;
  if (argc < s.n_positional) {
    const Py_ssize_t defcount = f.defaults ? PyTuple_GET_SIZE(f.defaults) : 0;
    const Py_ssize_t m = s.n_positional - defcount;
    std::vector<const char*> missing;
    for (Py_ssize_t i = argc; i < m; ++i)
      if (!slots[i]) missing.push_back(s.param(static_cast<int>(i)).name);
    if (!missing.empty()) missing_arguments(f, "positional", missing);
    for (Py_ssize_t i = m > argc ? m : argc; i < s.n_positional; ++i)
      if (!slots[i]) slots[i] = Ref::borrow(PyTuple_GET_ITEM(f.defaults, i - m));
  }
  if (s.n_kwonly) {
    std::vector<const char*> missing;
    // Every absent keyword-only parameter without a default is collected first, so one TypeError
    // names them all. A failed dict lookup propagates instead of counting as missing.
    for (int i = s.kwonly_begin; i < s.kwonly_begin + s.n_kwonly; ++i) {
      if (slots[i]) continue;
      if (f.kwdefaults) {
        Ref key = str(s.param(i).name);
        PyObject* d = PyDict_GetItemWithError(f.kwdefaults, key.get());
        if (d) {
          slots[i] = Ref::borrow(d);
          continue;
        }
        require_no_error();
      }
      missing.push_back(s.param(i).name);
    }
    if (!missing.empty()) missing_arguments(f, "keyword-only", missing);
  }
}

namespace {

PyObject* func_vectorcall(PyObject* callable, PyObject* const* argv, size_t nargsf, PyObject* kwnames) noexcept {
  // The stack array has kMaxParams slots, so a table's count must not exceed it.
  // PyVectorcall_NARGS removes the offset flag from nargsf.
  Func& f = *reinterpret_cast<Func*>(callable);
  return guard([&] {
    Ref slots[kMaxParams];
    bind_arguments(f, argv, PyVectorcall_NARGS(nargsf), kwnames, slots);
    Ref result = f.table->trampoline(f, slots);
    // The interpreter requires an exception whenever a call returns NULL, so a bare NULL becomes
    // SystemError.
    if (!result && !PyErr_Occurred()) raise(PyExc_SystemError, "native function returned no result");
    return result;
  });
}

// --- type slots --------------------------------------------------------------------------------------------

int func_traverse(PyObject* self, visitproc visit, void* arg) {
  // Visits every object field except weakrefs, so cycles can be collected, for example a globals
  // dict that holds this function. table and vectorcall are not objects.
  Func* f = reinterpret_cast<Func*>(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->globals);
  Py_VISIT(f->closure);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->dict);
  return 0;
}

int func_clear(PyObject* self) {
  // Py_CLEAR sets each field to NULL before dropping its reference, so code that runs during a
  // release sees NULL rather than a freed object.
  Func* f = reinterpret_cast<Func*>(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->closure);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->dict);
  return 0;
}

void func_dealloc(PyObject* self) {
  // Untracking comes first so the collector never visits a half-destroyed object. Weak references
  // are cleared while the fields are still intact.
  PyObject_GC_UnTrack(self);
  Func* f = reinterpret_cast<Func*>(self);
  if (f->weakrefs) PyObject_ClearWeakRefs(self);
  func_clear(self);
  PyObject_GC_Del(self);
}

PyObject* func_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Func*>(self)->qualname, self);
}

PyObject* func_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Accessed through the class (obj NULL) or through None, this yields the function itself.
  // Through an instance it yields a bound method.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// --- attributes ----------------------------------------------------------------------------------------------

Func* F(PyObject* self) { return reinterpret_cast<Func*>(self); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(F(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
  // Deletion arrives as a NULL value and is rejected like a non-string.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
    return -1;
  }
  Py_XSETREF(F(self)->name, Py_NewRef(value));
  return 0;
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(F(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
    return -1;
  }
  Py_XSETREF(F(self)->qualname, Py_NewRef(value));
  return 0;
}
PyObject* get_defaults(PyObject* self, void*) { return Py_NewRef(F(self)->defaults ? F(self)->defaults : Py_None); }
int set_defaults(PyObject* self, PyObject* value, void*) {
  // None is stored as NULL, which bind_arguments, fill_defaults and get_signature all read as no
  // defaults. get_defaults maps NULL back to None.
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  Py_XSETREF(F(self)->defaults, Py_XNewRef(value));
  return 0;
}
PyObject* get_kwdefaults(PyObject* self, void*) {
  return Py_NewRef(F(self)->kwdefaults ? F(self)->kwdefaults : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(F(self)->kwdefaults, Py_XNewRef(value));
  return 0;
}

Ref build_annotations(const FuncTable& s) {
  // The values are the table's annotation strings, not evaluated. Unannotated parameters are left
  // out, and "return" appears only when the table has a return annotation.
  Ref d = require(PyDict_New());
  for (int i = 0; i < s.count; ++i) {
    const Param& p = s.param(i);
    if (p.annotation == nullptr) continue;
    Ref v = str(p.annotation);
    require_ok(PyDict_SetItemString(d.get(), p.name, v.get()));
  }
  if (s.returns) {
    Ref v = str(s.returns);
    require_ok(PyDict_SetItemString(d.get(), "return", v.get()));
  }
  return d;
}

PyObject* get_annotations(PyObject* self, void*) {
  Func* f = F(self);
  // Built once and cached. A later set or delete replaces the cache, so the table is not consulted
  // again.
  if (f->annotations == nullptr) {
    PyObject* d = guard([&] { return build_annotations(*f->table); });
    if (d == nullptr) return nullptr;
    f->annotations = d;
  }
  return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || value == Py_None) {
    // As for a Python function, deleting the annotations leaves an empty dict (not the declared ones).
    PyObject* empty = PyDict_New();
    if (empty == nullptr) return -1;
    Py_XSETREF(F(self)->annotations, empty);
    return 0;
  }
  if (!PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(F(self)->annotations, Py_NewRef(value));
  return 0;
}
PyObject* get_globals(PyObject* self, void*) { return Py_NewRef(F(self)->globals); }

// inspect.signature(f): built from the same table that drives the binder, with the current defaults and
// annotations, so the two always agree.
Name kInspect("inspect"), kParameter("Parameter"), kSignature("Signature"), kDefault("default"),
    kAnnotation("annotation"), kReturnAnnotation("return_annotation"), kReturn("return"),
    kPositionalOrKeyword("POSITIONAL_OR_KEYWORD"), kVarPositional("VAR_POSITIONAL"), kKeywordOnly("KEYWORD_ONLY"),
    kVarKeyword("VAR_KEYWORD");

PyObject* get_signature(PyObject* self, void*) {
  // inspect is imported on every access. Annotations come through get_annotations, so user-set
  // __annotations__ are reflected.
  return guard([&] {
    Func* f = F(self);
    const FuncTable& s = *f->table;
    Ref inspect = require(PyImport_Import(kInspect.get()));
    Ref parameter = getattr(inspect.get(), kParameter);
    Ref signature = getattr(inspect.get(), kSignature);
    Ref ann = require(get_annotations(self, nullptr));
    Ref params = require(PyList_New(0));
    Py_ssize_t defcount = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    int i = 0;
    for (int pi = 0; pi < s.count; ++pi) {
      const Param& p = s.param(pi);
      // Any kind other than the first three maps to VAR_KEYWORD.
      Name* kind_name = p.kind == Kind::Positional    ? &kPositionalOrKeyword
                        : p.kind == Kind::VarArgs     ? &kVarPositional
                        : p.kind == Kind::KeywordOnly ? &kKeywordOnly
                                                      : &kVarKeyword;
      Ref kind = getattr(parameter.get(), *kind_name);
      Ref pname = str(p.name);
      Ref kwargs = require(PyDict_New());
      // With three positionals and __defaults__ (1, 2), i=1 takes defaults[0]=1 and i=2 takes
      // defaults[1]=2.
      if (p.kind == Kind::Positional && i >= s.n_positional - defcount)
        require_ok(PyDict_SetItem(kwargs.get(), kDefault.get(),
                                  PyTuple_GET_ITEM(f->defaults, i - (s.n_positional - defcount))));
      if (p.kind == Kind::KeywordOnly && f->kwdefaults) {
        PyObject* d = PyDict_GetItemWithError(f->kwdefaults, pname.get());
        if (d) require_ok(PyDict_SetItem(kwargs.get(), kDefault.get(), d));
        require_no_error();
      }
      if (PyDict_Check(ann.get())) {
        PyObject* a = PyDict_GetItemWithError(ann.get(), pname.get());
        if (a) require_ok(PyDict_SetItem(kwargs.get(), kAnnotation.get(), a));
        require_no_error();
      }
      Ref args = require(PyTuple_Pack(2, pname.get(), kind.get()));
      Ref prm = require(PyObject_Call(parameter.get(), args.get(), kwargs.get()));
      require_ok(PyList_Append(params.get(), prm.get()));
      ++i;
    }
    Ref kwargs = require(PyDict_New());
    if (PyDict_Check(ann.get())) {
      PyObject* r = PyDict_GetItemWithError(ann.get(), kReturn.get());
      if (r) require_ok(PyDict_SetItem(kwargs.get(), kReturnAnnotation.get(), r));
      require_no_error();
    }
    Ref args = require(PyTuple_Pack(1, params.get()));
    return require(PyObject_Call(signature.get(), args.get(), kwargs.get()));
  });
}

// __globals__ and __signature__ have no setter, so they are read-only. __dict__ relies on
// tp_dictoffset.
PyGetSetDef func_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a NULL field as None. __module__ and __doc__ stay writable.
PyMemberDef func_members[] = {
    {"__module__", T_OBJECT, offsetof(Func, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Func, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Func, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Func, weakrefs), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Func, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Module-level functions pickle by reference, as Python functions do.
PyObject* func_reduce(PyObject* self, PyObject*) { return Py_NewRef(F(self)->qualname); }

// A string from __reduce__ makes pickle store a reference to a global looked up by that name in
// __module__.
PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void ready_function_type() {
  // Returns early once the type is ready, so repeated calls are harmless. tp_call =
  // PyVectorcall_Call routes ordinary calls through the same vectorcall path.
  if (FuncType.tp_flags & Py_TPFLAGS_READY) return;
  FuncType.tp_name = "vexil.function";
  FuncType.tp_doc = "A function implemented natively by vexil.";
  FuncType.tp_basicsize = sizeof(Func);
  FuncType.tp_flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  FuncType.tp_vectorcall_offset = offsetof(Func, vectorcall);
  FuncType.tp_call = PyVectorcall_Call;
  FuncType.tp_dealloc = func_dealloc;
  FuncType.tp_traverse = func_traverse;
  FuncType.tp_clear = func_clear;
  FuncType.tp_repr = func_repr;
  FuncType.tp_descr_get = func_descr_get;
  FuncType.tp_getset = func_getset;
  FuncType.tp_members = func_members;
  FuncType.tp_methods = func_methods;
  FuncType.tp_dictoffset = offsetof(Func, dict);
  FuncType.tp_weaklistoffset = offsetof(Func, weakrefs);
  require_ok(PyType_Ready(&FuncType));
}

Ref make_function(const FuncTable& table, PyObject* globals, PyObject* module, Ref closure) {
  // __defaults__ and __kwdefaults__ from the table, as a def statement evaluates them.
  Ref defaults, kwdefaults;
  int n_defaults = 0;
  // Defaults are counted over all positionals but placed on the last n_defaults. Example: three
  // positionals with defaults on params 1 and 2 give a two-item tuple from params 1 and 2.
  for (int i = 0; i < table.n_positional; ++i) n_defaults += table.param(i).default_value.present() ? 1 : 0;
  if (n_defaults > 0) {
    defaults = require(PyTuple_New(n_defaults));
    for (int i = table.n_positional - n_defaults, k = 0; i < table.n_positional; ++i, ++k)
      PyTuple_SET_ITEM(defaults.get(), k, table.param(i).default_value.make(globals).release());
  }
  for (int i = table.kwonly_begin; i < table.kwonly_begin + table.n_kwonly; ++i) {
    const Param& p = table.param(i);
    if (!p.default_value.present()) continue;
    if (!kwdefaults) kwdefaults = require(PyDict_New());
    Ref v = p.default_value.make(globals);
    require_ok(PyDict_SetItemString(kwdefaults.get(), p.name, v.get()));
  }

  // Defaults are built before allocation, so a failing default leaves no object behind.
  // PyObject_GC_New does not initialise fields, so each one is set before the object goes into a
  // Ref that may destroy it.
  Func* f = PyObject_GC_New(Func, &FuncType);
  if (f == nullptr) throw PyError();
  f->vectorcall = func_vectorcall;
  f->table = &table;
  f->name = nullptr;
  f->qualname = nullptr;
  f->module = Py_NewRef(module);
  f->doc = nullptr;
  f->globals = Py_NewRef(globals);
  f->closure = closure.release();
  f->defaults = defaults.release();
  f->kwdefaults = kwdefaults.release();
  f->annotations = nullptr;
  f->dict = nullptr;
  f->weakrefs = nullptr;
  // From here a failing intern or str call releases self through func_dealloc, which is why the
  // fields are already NULL or owned.
  Ref self = Ref::steal(reinterpret_cast<PyObject*>(f));
  f->name = require(PyUnicode_InternFromString(table.name)).release();
  f->qualname = require(PyUnicode_InternFromString(table.qualname)).release();
  f->doc = table.doc ? str(table.doc).release() : Py_NewRef(Py_None);
  // Tracking starts only after every field is valid, so the collector never traverses garbage.
  PyObject_GC_Track(self.get());
  return self;
}

Func* as_function(PyObject* o) noexcept { return Py_TYPE(o) == &FuncType ? reinterpret_cast<Func*>(o) : nullptr; }

Ref Func::global(Name& n) const {
  // Looks in globals first, then in the builtins PyEval_GetBuiltins returns. A lookup error, such
  // as a raising __eq__, propagates instead of falling through.
  PyObject* key = n.get();
  PyObject* v = PyDict_GetItemWithError(globals, key);
  if (v) return Ref::borrow(v);
  require_no_error();
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins) {
    v = PyDict_GetItemWithError(builtins, key);
    if (v) return Ref::borrow(v);
    require_no_error();
  }
  raise_format(PyExc_NameError, "name '%U' is not defined", key);
}

Ref Func::nested(const FuncTable& s, Ref closure_) const {
  // The nested function shares this one's globals and module, and its defaults come from s.
  return make_function(s, globals, module, std::move(closure_));
}

Ref make_class(const char* name, const char* qualname, PyObject* module,
               std::initializer_list<std::pair<const char*, PyObject*>> members) {
  // Calls type(name, (object,), ns). Native functions stored as members become methods through
  // func_descr_get.
  Ref ns = require(PyDict_New());
  require_ok(PyDict_SetItemString(ns.get(), "__module__", module));
  Ref q = str(qualname);
  require_ok(PyDict_SetItemString(ns.get(), "__qualname__", q.get()));
  for (const auto& [k, v] : members) require_ok(PyDict_SetItemString(ns.get(), k, v));
  Ref n = str(name);
  Ref bases = require(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  return require(
      PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), n.get(), bases.get(), ns.get(), nullptr));
}

}  // namespace vexil::bind
