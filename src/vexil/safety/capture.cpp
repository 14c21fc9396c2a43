// vexil.safety.capture: the snapshot of a user's model call and the run of every safety check of the package.
//
// The checks are module attributes, bound by the imports below and looked up anew at each call, so replacing
// one in this module replaces it for the next capture. One table says, for every name this module imports
// from its sibling modules, where it comes from and, for a check, its turn and whether it receives the family
// list: the exec slot's imports and the call's run of the checks are both read from it. The order of the
// turns is the order in which a user learns of the problems of a call: the first check that raises ends the
// capture.
#include <array>
#include <cstddef>
#include <utility>

#include "bind/module.hpp"

namespace {

using namespace vexil::bind;

// ---------------------------------------------------------------------------------------------------------
// The table

// The sibling modules, in the order they are imported.
enum Sibling : unsigned char { kControl, kExposure, kFamily, kKindred, kHyperstructure, kRandom, kResponse, kSupport };
constexpr const char* kSiblingPath[] = {".control",        ".exposure", ".family",   ".kindred",
                                        ".hyperstructure", ".random",   ".response", ".support"};

constexpr int kNotACheck = 0;

struct Row {
  const char* name;
  Sibling from;
  int turn;       // the check's place in a capture's run (1 is the first), or kNotACheck
  bool families;  // the check receives the family list as families=
};

// The imported names, module by module in import order; within a module in import order too.
constexpr Row kRows[] = {
    {"enforce_compute_section", kControl, 14, false},
    {"enforce_control_structure", kControl, 12, true},
    {"enforce_binomial_trials", kExposure, 18, true},
    {"enforce_exposure_usage", kExposure, 15, true},
    {"enforce_nbinomial_exposure", kExposure, 17, true},
    {"enforce_offset_values", kExposure, 34, false},
    {"enforce_poisson_exposure", kExposure, 16, true},
    {"enforce_scale_usage", kExposure, 11, true},
    {"enforce_weights_values", kExposure, 35, false},
    {"enforce_allowed_family", kFamily, kNotACheck, false},  // gives the family list, before any check
    {"enforce_binomial_kindred", kKindred, 19, true},
    {"enforce_beta_hyperstructure", kHyperstructure, 10, true},
    {"enforce_betabinomial_hyperstructure", kHyperstructure, 7, true},
    {"enforce_gamma_hyperstructure", kHyperstructure, 2, true},
    {"enforce_gaussian_hyperstructure", kHyperstructure, 1, true},
    {"enforce_logistic_hyperstructure", kHyperstructure, 4, true},
    {"enforce_loglogistic_hyperstructure", kHyperstructure, 5, true},
    {"enforce_nbinomial_hyperstructure", kHyperstructure, 6, true},
    {"enforce_sn_hyperstructure", kHyperstructure, 8, true},
    {"enforce_t_hyperstructure", kHyperstructure, 9, true},
    {"enforce_random_structure", kRandom, 13, false},
    {"enforce_multiple_likelihood_response", kResponse, 20, true},
    {"enforce_survival_response", kResponse, 22, true},
    {"enforce_untested_arguments", kResponse, 36, false},
    {"enforce_beta_support", kSupport, 21, true},
    {"enforce_binomial_support", kSupport, 25, true},
    {"enforce_exponential_support", kSupport, 26, true},
    {"enforce_gamma_support", kSupport, 3, true},
    {"enforce_gaussian_support", kSupport, 30, true},
    {"enforce_lognormal_support", kSupport, 27, true},
    {"enforce_logistic_support", kSupport, 31, true},
    {"enforce_loglogistic_support", kSupport, 29, true},
    {"enforce_nbinomial_support", kSupport, 24, true},
    {"enforce_poisson_support", kSupport, 23, true},
    {"enforce_sn_support", kSupport, 33, true},
    {"enforce_t_support", kSupport, 32, true},
    {"enforce_weibull_support", kSupport, 28, true},
};
constexpr std::size_t kNumRows = std::size(kRows);

consteval std::size_t count_checks() {
  std::size_t n = 0;
  for (const Row& r : kRows) n += r.turn != kNotACheck ? 1 : 0;
  return n;
}
constexpr std::size_t kNumChecks = count_checks();

// The rows of the checks, in the order a capture runs them. Does not compile unless the turns are 1 to the
// number of checks, each once, and the rows of a module are together and the modules in import order.
consteval std::array<std::size_t, kNumChecks> run_order() {
  std::array<std::size_t, kNumChecks> order{};
  std::array<bool, kNumChecks> seen{};
  for (std::size_t i = 0; i < kNumRows; ++i) {
    if (i > 0 && kRows[i].from < kRows[i - 1].from) throw "rows must be grouped by module, in import order";
    const int turn = kRows[i].turn;
    if (turn == kNotACheck) continue;
    if (turn < 1 || turn > static_cast<int>(kNumChecks) || seen[turn - 1]) throw "each check needs its own turn";
    seen[turn - 1] = true;
    order[turn - 1] = i;
  }
  return order;
}
constexpr std::array<std::size_t, kNumChecks> kRunOrder = run_order();

consteval std::size_t row_of(const char* name) {
  for (std::size_t i = 0; i < kNumRows; ++i)
    if (detail::equal(kRows[i].name, name)) return i;
  throw "no such row";
}
constexpr std::size_t kAllowedFamilyRow = row_of("enforce_allowed_family");
static_assert(kRows[kAllowedFamilyRow].turn == kNotACheck);

// The rows' names as interned strings, to look them up in the module at call time.
template <std::size_t... I>
constexpr std::array<Name, kNumRows> row_names(std::index_sequence<I...>) {
  return {Name(kRows[I].name)...};
}
std::array<Name, kNumRows> kRowName = row_names(std::make_index_sequence<kNumRows>{});

Name kFamilies("families"), kArgsKey("__args__"), kFamiliesKey("__families__");

// ---------------------------------------------------------------------------------------------------------
// capture_user_call

Ref capture_user_call(Func& f, Tuple args, Dict kwargs) {
  Ref snapshot = require(PyDict_Copy(kwargs.object));
  // tuple(args) of a tuple is the tuple itself.
  require_ok(PyDict_SetItem(snapshot.get(), kArgsKey.get(), args.object));
  Ref allowed_family = f.global(kRowName[kAllowedFamilyRow]);
  Ref families = call(allowed_family.get(), snapshot.get());
  Ref names = require(PySequence_Tuple(families.get()));
  require_ok(PyDict_SetItem(snapshot.get(), kFamiliesKey.get(), names.get()));

  for (std::size_t r : kRunOrder) {
    Ref check = f.global(kRowName[r]);
    if (kRows[r].families) call(check.get(), snapshot.get(), kw(kFamilies, families.get()));
    else call(check.get(), snapshot.get());
  }
  return snapshot;
}

constexpr FuncTable kCaptureUserCall =
    declare<capture_user_call>("capture_user_call",
                               "Snapshot the raw arguments supplied by the user.\n"
                               "\n"
                               "Parameters\n"
                               "----------\n"
                               "args : tuple\n"
                               "    Positional arguments as received by the public entry point.\n"
                               "kwargs : dict\n"
                               "    Keyword arguments as received by the public entry point.\n"
                               "\n"
                               "Returns\n"
                               "-------\n"
                               "dict\n"
                               "    A shallow copy of the keyword arguments for downstream use.\n",
                               {arg("args", "Tuple[Any, ...]"), arg("kwargs", "Dict[str, Any]")}, "Dict[str, Any]");

void exec(ModuleBuilder& m) {
  m.from_import("typing", "Any");
  m.from_import("typing", "Dict");
  m.from_import("typing", "Tuple");
  for (const Row& row : kRows) m.from_import(kSiblingPath[row.from], row.name);
  m.def(kCaptureUserCall);
}

}  // namespace

VEXIL_MODULE(capture, "User call capture and orchestration of all safety checks.", exec)
