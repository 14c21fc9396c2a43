// What every safety module does the same way: raising SafetyError, reading the call's keyword dict, building
// the family list, and showing the first offending values in a message.
//
// Names of the module (SafetyError, _normalize_family_spec) are looked up in the calling function's module
// at call time, as a Python function body would look them up.
#pragma once

#include <vector>

#include "bind/function.hpp"
#include "bind/pyhelpers.hpp"

namespace vexil::safety {

// The text every message of a safety check starts with.
inline constexpr char kPrefix[] = "vexil safety check: ";

// raise SafetyError(message), or, with a cause, `raise SafetyError(message) from cause` inside the handler of
// cause (cause is then both __cause__ and __context__). Whatever SafetyError names in the module is called
// with the message; when that is not an exception, TypeError is raised as `raise` raises it.
[[noreturn]] void raise_safety(const bind::Func& f, bind::Ref message, const bind::Caught* cause = nullptr);
[[noreturn]] void raise_safety(const bind::Func& f, const char* message, const bind::Caught* cause = nullptr);

// raise SafetyError(text), the text made by PyUnicode_FromFormat.
template <class... A>
[[noreturn]] void raise_safety_format(const bind::Func& f, const char* format, A... args) {
  raise_safety(f, bind::require(PyUnicode_FromFormat(format, args...)));
}

// Takes the pending exception when it derives from Exception and is not a SafetyError (the module's current
// one): a rule violation that a first attempt found is final. Anything else stays pending and PyError is
// thrown.
bind::Caught catch_non_safety(const bind::Func& f);

// list(families), or list(_normalize_family_spec(kwargs.get("family"))) when families is None.
bind::Ref family_list(const bind::Func& f, PyObject* kwargs, PyObject* families);

// array[:5].tolist(): at most five offending values, cut before they become Python objects.
bind::Ref first_five_of_array(PyObject* array);

// The first five entries of `values` (an iterable; the entries unchanged) for which `bad(entry)` holds.
// Every entry is tested, also after the fifth, since a test may raise.
template <class Pred>
bind::Ref first_five_entries(PyObject* values, Pred bad) {
  bind::Ref shown = bind::require(PyList_New(0));
  bind::Ref it = bind::require(PyObject_GetIter(values));
  while (PyObject* raw = PyIter_Next(it.get())) {
    bind::Ref v = bind::Ref::steal(raw);
    if (bad(v.get()) && PyList_GET_SIZE(shown.get()) < 5) bind::require_ok(PyList_Append(shown.get(), v.get()));
  }
  bind::require_no_error();
  return shown;
}

// The first five of `values`, as floats, for which `bad(value)` holds; every value is tested.
template <class Pred>
bind::Ref first_five_values(const std::vector<double>& values, Pred bad) {
  bind::Ref shown = bind::require(PyList_New(0));
  for (double v : values) {
    if (!bad(v) || PyList_GET_SIZE(shown.get()) >= 5) continue;
    bind::Ref f = bind::from_double(v);
    bind::require_ok(PyList_Append(shown.get(), f.get()));
  }
  return shown;
}

}  // namespace vexil::safety
