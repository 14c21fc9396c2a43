// A module-level function that other functions of its module call by name, and that a user may replace.
//
// The name is looked up in the caller's module at every call, as a Python function body would look it up.
// While it holds the module's own native function, the call stays native: calling it runs the native
// implementation without a Python frame, and `bind` hands the caller the arguments such a call would
// receive — bound to the function's *current* __defaults__ and __kwdefaults__ and converted exactly as
// CPython would bind and convert them, errors included — so a caller that builds its answer natively
// honours a default the user changed. Otherwise the name holds a replacement, which is called as Python
// would call it.
//
//     Global<qmarginal> qmarginal_name("orvo_qmarginal");
//     Callee q = qmarginal_name.lookup(self);
//     if (q.own()) {
//       auto [p, marginal, length] = q.bind(u, m);   // length: the current default, converted
//       ...
//     } else {
//       Ref r = q(u, m);
//     }
#pragma once

#include <array>
#include <tuple>
#include <utility>

#include "bind/function.hpp"

namespace vexil::bind {

// The arguments a call of Impl would receive, converted; they stay valid while the Bound lives.
template <auto Impl>
class Bound {
 public:
  using Values = typename Signature<decltype(Impl)>::Values;

  explicit Bound(const FuncTable& t, std::array<Ref, kMaxParams> slots)
      : slots_(std::move(slots)), values_(convert_all(t, std::make_index_sequence<std::tuple_size_v<Values>>{})) {}

  template <std::size_t I>
  const std::tuple_element_t<I, Values>& get() const noexcept {
    return std::get<I>(values_);
  }

 private:
  template <std::size_t... I>
  Values convert_all(const FuncTable& t, std::index_sequence<I...>) {
    return Values{convert<std::tuple_element_t<I, Values>>(t.param(static_cast<int>(I)), slots_[I])...};
  }
  std::array<Ref, kMaxParams> slots_;  // the bound arguments (after conversion, the converted objects)
  Values values_;
};

// What a module-level name held at one lookup.
template <auto Impl>
class Callee {
 public:
  Callee(Ref object, Func* own) noexcept : object_(std::move(object)), own_(own) {}

  // The name holds the module's own function (made from Impl's table, in the caller's module).
  bool own() const noexcept { return own_ != nullptr; }
  PyObject* object() const noexcept { return object_.get(); }

  // object(args...) as Python calls it: PyObject* positional arguments, then Kw keyword arguments.
  template <class... A>
  Ref operator()(const A&... args) const {
    return call(object_.get(), args...);
  }

  // Own function only: the arguments that the call object(args...) binds, converted, as its implementation
  // would receive them. Raises what that call would raise while binding and converting.
  template <class... A>
  Bound<Impl> bind(const A&... args) const {
    constexpr std::size_t n = sizeof...(A);
    constexpr std::size_t nkw = (0 + ... + (std::is_same_v<A, Kw> ? 1 : 0));
    PyObject* argv[n + 1] = {nullptr};
    Name* names[nkw + 1] = {nullptr};
    std::size_t i = 0, k = 0;
    [[maybe_unused]] auto put = [&](const auto& a) {
      if constexpr (std::is_same_v<std::decay_t<decltype(a)>, Kw>) {
        argv[n - nkw + k] = a.value;
        names[k++] = &a.name;
      } else {
        argv[i++] = static_cast<PyObject*>(a);
      }
    };
    (put(args), ...);
    PyObject* kwnames = nkw > 0 ? kwnames_of(names, nkw) : nullptr;
    std::array<Ref, kMaxParams> slots;
    bind_arguments(*own_, argv, static_cast<Py_ssize_t>(n - nkw), kwnames, slots.data());
    return Bound<Impl>(*own_->table, std::move(slots));
  }

 private:
  Ref object_;
  Func* own_;
};

template <auto Impl>
class Global {
 public:
  constexpr explicit Global(const char* name) noexcept : name_(name) {}

  // What the name holds in the caller's module now (NameError when it holds nothing, as in Python).
  Callee<Impl> lookup(const Func& caller) const {
    Ref v = caller.global(name_);
    Func* f = as_function(v.get());
    const bool own = f != nullptr && f->table->trampoline == &trampoline<Impl> && f->globals == caller.globals;
    return Callee<Impl>(std::move(v), own ? f : nullptr);
  }
  Name& name() const noexcept { return name_; }

 private:
  mutable Name name_;
};

}  // namespace vexil::bind

// Structured bindings of a Bound: auto [p, marginal, length] = q.bind(...).
template <auto Impl>
struct std::tuple_size<vexil::bind::Bound<Impl>> : std::tuple_size<typename vexil::bind::Bound<Impl>::Values> {};
template <std::size_t I, auto Impl>
struct std::tuple_element<I, vexil::bind::Bound<Impl>> {
  using type = const std::tuple_element_t<I, typename vexil::bind::Bound<Impl>::Values>;
};
