// The declaration of a native function: one table entry, written once, beside its implementation.
//
// An entry names the function, its parameters (name, kind, annotation text, default) and its return
// annotation, and points at a typed implementation. The C++ type of each parameter of the implementation is
// the parameter's converter. Everything else comes from the entry: the argument binder, `__defaults__`,
// `__kwdefaults__`, `__annotations__`, `inspect.signature` and the generated stubs.
//
//     // orvo_qmarginal(p, marginal, length=2048) -> np.ndarray
//     Ref qmarginal(Func& self, PyObject* p, PyObject* marginal, Int length);
//     constexpr FuncTable kQmarginal = declare<qmarginal>(
//         "orvo_qmarginal", "Compute quantiles ...",
//         {arg("p", "ArrayLike"), arg("marginal", "Marginal"), arg("length", "int", 2048)}, "np.ndarray");
//
// `declare` runs at compile time and checks the entry against the implementation: as many parameters as
// the implementation takes, kinds in Python's order, defaults only at the end of the positional parameters,
// and each annotation agreeing with its converter. A malformed entry does not compile.
//
// Converters, by C++ type, applied in parameter order once the call is bound (as CPython binds a call to
// a Python function), and agreeing with the annotation text:
//   PyObject*  no conversion; any annotation that asks for none ("ArrayLike", "Optional[int]", none at all)
//   Int        "int": an exact int is kept; any other number goes through int(); a non-number raises
//              TypeError "Argument '<name>' has incorrect type (expected int, got <type>)"
//   double     "float": the interpreter's float conversion (its own TypeError on failure)
//   bool       "bool": the truth value
//   Str, Dict, Tuple, List, Set   "str", and the built-in containers bare or parameterised ("dict",
//              "Dict[str, Any]", "Tuple[Any, ...]", "set[str]"): exactly that type, else the TypeError
//              above. A union ("Iterable[str] | None") asks for no conversion.
//   VarArgs, VarKwargs   the *args tuple and the **kwargs dict.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bind/ref.hpp"

namespace vexil::bind {

struct Func;

enum class Kind : unsigned char { Positional, VarArgs, KeywordOnly, VarKwargs };

// ---------------------------------------------------------------------------------------------------------
// Converted argument types

// A Python int: the result of the "int" conversion (a reference the call holds).
class Int {
 public:
  explicit Int(PyObject* v) noexcept : v_(v) {}
  PyObject* object() const noexcept { return v_; }
  // The value as a long long; OverflowError beyond its range, as the interpreter's conversion raises.
  long long value() const;
  // The value clamped into [lo, hi] (never raises).
  long long clamped(long long lo, long long hi) const noexcept;

 private:
  PyObject* v_;
};

// Exact instances of the built-in types (borrowed for the call).
struct Str {
  PyObject* object;
};
struct Dict {
  PyObject* object;
};
struct Tuple {
  PyObject* object;
};
struct List {
  PyObject* object;
};
struct Set {
  PyObject* object;
};
// *args (a tuple) and **kwargs (a dict).
struct VarArgs {
  PyObject* object;
};
struct VarKwargs {
  PyObject* object;
};

enum class Converter : unsigned char { None, Int, Float, Bool, Str, Dict, Tuple, List, Set, VarArgs, VarKwargs };

template <class T>
struct ConverterOf;
template <>
struct ConverterOf<PyObject*> : std::integral_constant<Converter, Converter::None> {};
template <>
struct ConverterOf<Int> : std::integral_constant<Converter, Converter::Int> {};
template <>
struct ConverterOf<double> : std::integral_constant<Converter, Converter::Float> {};
template <>
struct ConverterOf<bool> : std::integral_constant<Converter, Converter::Bool> {};
template <>
struct ConverterOf<Str> : std::integral_constant<Converter, Converter::Str> {};
template <>
struct ConverterOf<Dict> : std::integral_constant<Converter, Converter::Dict> {};
template <>
struct ConverterOf<Tuple> : std::integral_constant<Converter, Converter::Tuple> {};
template <>
struct ConverterOf<List> : std::integral_constant<Converter, Converter::List> {};
template <>
struct ConverterOf<Set> : std::integral_constant<Converter, Converter::Set> {};
template <>
struct ConverterOf<VarArgs> : std::integral_constant<Converter, Converter::VarArgs> {};
template <>
struct ConverterOf<VarKwargs> : std::integral_constant<Converter, Converter::VarKwargs> {};

namespace detail {

constexpr bool equal(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
constexpr bool starts_with(const char* s, const char* prefix) {
  while (*prefix && *s == *prefix) ++s, ++prefix;
  return *prefix == '\0';
}
constexpr bool contains(const char* s, char c) {
  for (; *s; ++s)
    if (*s == c) return true;
  return false;
}
constexpr bool container(const char* a, const char* lower, const char* upper_bracket, const char* lower_bracket) {
  return equal(a, lower) || starts_with(a, lower_bracket) || starts_with(a, upper_bracket);
}

}  // namespace detail

// The conversion an annotation text asks for (positional-or-keyword and keyword-only parameters).
constexpr Converter converter_of(const char* annotation) {
  using detail::container;
  using detail::equal;
  if (annotation == nullptr) return Converter::None;
  if (equal(annotation, "int")) return Converter::Int;
  if (equal(annotation, "float")) return Converter::Float;
  if (equal(annotation, "bool")) return Converter::Bool;
  if (equal(annotation, "str")) return Converter::Str;
  if (detail::contains(annotation, '|')) return Converter::None;
  if (container(annotation, "dict", "Dict[", "dict[")) return Converter::Dict;
  if (container(annotation, "tuple", "Tuple[", "tuple[")) return Converter::Tuple;
  if (container(annotation, "list", "List[", "list[")) return Converter::List;
  if (container(annotation, "set", "Set[", "set[")) return Converter::Set;
  return Converter::None;
}

// ---------------------------------------------------------------------------------------------------------
// Parameters and their defaults

struct NoneLiteral {};
// The default None, as written in a table: arg("rng", "Optional[np.random.Generator]", None).
inline constexpr NoneLiteral None{};

// A default value: a Python literal written in the table, or a value computed once when the module defines
// the function (from the module's namespace, like `_EPS ** 0.25`).
class Literal {
 public:
  enum class Type : unsigned char { Absent, None, Bool, Int, Float, Str, Computed };
  using Compute = Ref (*)(PyObject* module_dict);

  constexpr Literal() noexcept = default;  // no default: the parameter is required
  constexpr Literal(NoneLiteral) noexcept : type_(Type::None) {}
  constexpr Literal(bool v) noexcept : type_(Type::Bool), i_(v) {}
  constexpr Literal(int v) noexcept : type_(Type::Int), i_(v) {}
  constexpr Literal(long long v) noexcept : type_(Type::Int), i_(v) {}
  constexpr Literal(double v) noexcept : type_(Type::Float), d_(v) {}
  constexpr Literal(const char* v) noexcept : type_(Type::Str), s_(v) {}
  constexpr Literal(Compute f) noexcept : type_(Type::Computed), f_(f) {}

  constexpr bool present() const noexcept { return type_ != Type::Absent; }
  // The Python object (a new reference).
  Ref make(PyObject* module_dict) const;

 private:
  Type type_ = Type::Absent;
  long long i_ = 0;
  double d_ = 0.0;
  const char* s_ = nullptr;
  Compute f_ = nullptr;
};

struct Param {
  const char* name = nullptr;
  Kind kind = Kind::Positional;
  const char* annotation = nullptr;  // the annotation text, or nullptr for none
  Literal default_value;
};

// A positional-or-keyword parameter.
constexpr Param arg(const char* name, const char* annotation = nullptr, Literal default_value = {}) {
  return {name, Kind::Positional, annotation, default_value};
}
// A keyword-only parameter.
constexpr Param kwonly(const char* name, const char* annotation = nullptr, Literal default_value = {}) {
  return {name, Kind::KeywordOnly, annotation, default_value};
}
// *name and **name.
constexpr Param star_args(const char* name) { return {name, Kind::VarArgs, nullptr, {}}; }
constexpr Param star_kwargs(const char* name) { return {name, Kind::VarKwargs, nullptr, {}}; }

constexpr int kMaxParams = 12;

// ---------------------------------------------------------------------------------------------------------
// The table entry

// Converts the bound arguments (one slot per parameter, in declaration order) and runs the implementation.
using Trampoline = Ref (*)(Func& self, Ref* slots);

struct FuncTable {
  const char* name = nullptr;
  const char* qualname = nullptr;
  const char* doc = nullptr;      // nullptr: no docstring
  const char* returns = nullptr;  // the return annotation text, or nullptr
  std::array<Param, kMaxParams> params{};
  std::array<Converter, kMaxParams> converters{};
  int count = 0;
  Trampoline trampoline = nullptr;
  // Layout, derived from the parameters.
  int n_positional = 0;   // positional-or-keyword parameters
  int varargs = -1;       // index of *args, or -1
  int kwonly_begin = 0;   // first keyword-only parameter
  int n_kwonly = 0;
  int varkw = -1;         // index of **kwargs, or -1

  const Param& param(int i) const noexcept { return params[static_cast<std::size_t>(i)]; }
  // Index of the parameter that a keyword `name` binds to (positional-or-keyword or keyword-only), or -1.
  constexpr int keyword_index(const char* key) const {
    for (int i = 0; i < count; ++i) {
      const Param& p = params[static_cast<std::size_t>(i)];
      if ((p.kind == Kind::Positional || p.kind == Kind::KeywordOnly) && detail::equal(p.name, key)) return i;
    }
    return -1;
  }
  // The same entry under a nested qualified name ("orvo_emarginal.<locals>._simpson_sum").
  constexpr FuncTable qualified(const char* q) const {
    FuncTable t = *this;
    t.qualname = q;
    return t;
  }
};

// ---------------------------------------------------------------------------------------------------------
// Typed implementations

template <class F>
struct Signature;
template <class... T>
struct Signature<Ref (*)(Func&, T...)> {
  using Values = std::tuple<T...>;
  static constexpr int count = sizeof...(T);
  static constexpr std::array<Converter, sizeof...(T) + 1> converters{ConverterOf<T>::value..., Converter::None};
};

// Applies a parameter's conversion to its bound slot (the slot then holds the converted object).
template <class T>
T convert(const Param& p, Ref& slot);

// The table a function object was made from (function.hpp defines Func).
const FuncTable& table_of(const Func& f) noexcept;

template <auto Impl, std::size_t... I>
Ref call_typed(Func& self, Ref* slots, std::index_sequence<I...>) {
  using Values = typename Signature<decltype(Impl)>::Values;
  const FuncTable& t = table_of(self);
  // Braced initialisation converts left to right, in parameter order.
  Values values{convert<std::tuple_element_t<I, Values>>(t.param(static_cast<int>(I)), slots[I])...};
  return Impl(self, std::get<I>(values)...);
}

// Converts the bound slots and runs Impl. Its address identifies the implementation: a function object
// whose table holds trampoline<Impl> runs Impl.
template <auto Impl>
Ref trampoline(Func& self, Ref* slots) {
  return call_typed<Impl>(self, slots, std::make_index_sequence<Signature<decltype(Impl)>::count>{});
}

// The entry of the function implemented by Impl; see the top of this file.
template <auto Impl>
consteval FuncTable declare(const char* name, const char* doc, std::initializer_list<Param> params,
                            const char* returns = nullptr) {
  using S = Signature<decltype(Impl)>;
  FuncTable t;
  t.name = name;
  t.qualname = name;
  t.doc = doc;
  t.returns = returns;
  if (params.size() > static_cast<std::size_t>(kMaxParams)) throw "too many parameters";
  if (static_cast<int>(params.size()) != S::count) throw "the table and the implementation disagree on the parameters";
  int i = 0;
  bool star = false, defaults = false;
  for (const Param& p : params) {
    if (p.name == nullptr) throw "a parameter has no name";
    for (int j = 0; j < i; ++j)
      if (detail::equal(t.params[static_cast<std::size_t>(j)].name, p.name)) throw "duplicate parameter name";
    const Converter c = S::converters[static_cast<std::size_t>(i)];
    switch (p.kind) {
      case Kind::Positional:
        if (star || t.varkw >= 0) throw "a positional parameter after *args or a keyword-only one";
        if (defaults && !p.default_value.present()) throw "a required positional parameter after a default";
        defaults = defaults || p.default_value.present();
        ++t.n_positional;
        if (c != converter_of(p.annotation)) throw "the annotation and the converter disagree";
        break;
      case Kind::VarArgs:
        if (star || t.varkw >= 0) throw "*args in the wrong place";
        if (c != Converter::VarArgs || p.annotation || p.default_value.present()) throw "*args must be VarArgs";
        t.varargs = i;
        star = true;
        break;
      case Kind::KeywordOnly:
        if (t.varkw >= 0) throw "a keyword-only parameter after **kwargs";
        if (t.n_kwonly == 0) t.kwonly_begin = i;
        if (t.kwonly_begin + t.n_kwonly != i) throw "keyword-only parameters must be adjacent";
        ++t.n_kwonly;
        star = true;
        if (c != converter_of(p.annotation)) throw "the annotation and the converter disagree";
        break;
      case Kind::VarKwargs:
        if (t.varkw >= 0) throw "two **kwargs";
        if (c != Converter::VarKwargs || p.annotation || p.default_value.present()) throw "**kwargs must be VarKwargs";
        t.varkw = i;
        break;
    }
    t.params[static_cast<std::size_t>(i)] = p;
    t.converters[static_cast<std::size_t>(i)] = c;
    ++i;
  }
  t.count = i;
  if (t.n_kwonly == 0) t.kwonly_begin = t.n_positional + (t.varargs >= 0 ? 1 : 0);
  t.trampoline = &trampoline<Impl>;
  return t;
}

}  // namespace vexil::bind
