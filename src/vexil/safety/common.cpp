/*
 * Shared safety helpers that look up SafetyError and _normalize_family_spec in the caller's module
 * at call time. This way, raising, filtering a caught exception and building the family list all
 * follow whatever those names are currently bound to.
 */
#include "common.hpp"

namespace vexil::safety {

using bind::Caught;
using bind::Func;
using bind::Name;
using bind::Ref;
using bind::require;

namespace {

Name kSafetyError("SafetyError"), kNormalizeFamilySpec("_normalize_family_spec"), kFamily("family"), kTolist("tolist");

}  // namespace

void raise_safety(const Func& f, Ref message, const Caught* cause) {
  Ref cls = f.global(kSafetyError);
  Ref exc = bind::call(cls.get(), message.get());
  bind::raise_instance(std::move(exc), cause);
}

void raise_safety(const Func& f, const char* message, const Caught* cause) {
  raise_safety(f, bind::str(message), cause);
}

// fetch_exception takes the pending error. If it matches the module's current SafetyError it is
// thrown on; any other exception is returned for the caller to drop or use as a cause.
Caught catch_non_safety(const Func& f) {
  Caught c = Caught::fetch_exception();
  Ref safety = f.global(kSafetyError);
  if (c.matches(safety.get())) c.rethrow();
  return c;
}

// An explicit families argument is used even when it is empty. Only None makes the family come
// from kwargs["family"] through the normaliser.
Ref family_list(const Func& f, PyObject* kwargs, PyObject* families) {
  if (families != Py_None) return require(PySequence_List(families));
  Ref family = bind::dict_get(kwargs, kFamily.get());
  Ref normalize = f.global(kNormalizeFamilySpec);
  Ref names = bind::call(normalize.get(), family.get());
  return require(PySequence_List(names.get()));
}

Ref first_five_of_array(PyObject* array) {
  Ref five = bind::from_long(5);
  Ref cut = require(PySlice_New(nullptr, five.get(), nullptr));
  Ref head = require(PyObject_GetItem(array, cut.get()));
  return require(PyObject_CallMethodNoArgs(head.get(), kTolist.get()));
}

}  // namespace vexil::safety
