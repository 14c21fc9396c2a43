// vexil.safety.exposure: the safety checks on the numeric side arguments of a model call: the exposure "E",
// the binomial trial counts "Ntrials", "scale", "offset", "weights" and the weights of one random effect.
//
// numpy is imported inside a check at the point where it is first needed, never at module import, so the
// module imports, and every check that returns before its numeric step runs, where numpy cannot be
// imported. numpy is used only through its Python objects (no numpy C API in this module).
//
// Every module-level name the checks use (SafetyError, the sibling helpers, math) is looked up in the module
// dict at call time, so replacing a module attribute changes later calls. No check calls another.
#include <cmath>
#include <cstring>
#include <vector>

#include "bind/module.hpp"
#include "common.hpp"

namespace {

using vexil::bind::arg;
using vexil::bind::call;
using vexil::bind::Caught;
using vexil::bind::declare;
using vexil::bind::Dict;
using vexil::bind::from_long;
using vexil::bind::Func;
using vexil::bind::FuncTable;
using vexil::bind::getattr;
using vexil::bind::import_module;
using vexil::bind::kwonly;
using vexil::bind::ModuleBuilder;
using vexil::bind::Name;
using vexil::bind::None;
using vexil::bind::none;
using vexil::bind::PyError;
using vexil::bind::Ref;
using vexil::bind::require;
using vexil::bind::require_no_error;
using vexil::bind::require_ok;
using vexil::bind::Str;
using vexil::bind::str;
using vexil::bind::truth;
using vexil::safety::catch_non_safety;
using vexil::safety::family_list;
using vexil::safety::first_five_entries;
using vexil::safety::first_five_of_array;
using vexil::safety::first_five_values;
using vexil::safety::raise_safety;

// --- messages, named by what they say ("{}" is filled by str.format) ---------------------------------------

const char kExposureOnlyForPoissonOrNbinomial[] =
    "vexil safety check: 'E' (exposure) is only permitted for poisson or nbinomial likelihoods.";
const char kExposureEmpty[] = "vexil safety check: 'E' (exposure) may not be empty.";
const char kExposureNotPositive[] =
    "vexil safety check: 'E' (exposure) must be strictly positive; found invalid values: {}.";
// Filled by format() with the length of the converted E list first, then the inferred observation
// count.
const char kExposureLengthMismatch[] = "vexil safety check: 'E' length ({}) must match number of observations ({}).";
const char kExposureEmptyForNbinomial[] = "vexil safety check: 'E' (exposure) may not be empty for nbinomial.";
const char kExposureNotPositiveForNbinomial[] =
    "vexil safety check: 'E' (exposure) must be strictly positive for nbinomial; found invalid values: {}.";
const char kExposureLengthMismatchForNbinomial[] =
    "vexil safety check: 'E' length ({}) must match number of observations ({}) for nbinomial.";

const char kTrialsOnlyForBinomialLikelihoods[] =
    "vexil safety check: 'Ntrials' is only permitted for binomial/xbinomial/betabinomial/nbinomial2 likelihoods.";
const char kTrialsMissingForAggregatedResponse[] =
    "vexil safety check: provide 'Ntrials' for aggregated binomial responses (currently missing).";
const char kResponseUnreadableWithoutTrials[] =
    "vexil safety check: could not interpret response when validating missing 'Ntrials'.";
const char kResponseNotBinaryWithoutTrials[] =
    "vexil safety check: aggregated binomial data requires 'Ntrials'; response contains values other than 0/1.";
const char kTrialsEmpty[] = "vexil safety check: 'Ntrials' may not be empty for binomial models.";
const char kTrialsNotPositive[] = "vexil safety check: 'Ntrials' must be positive; found invalid values: {}.";
const char kTrialsNotIntegers[] = "vexil safety check: 'Ntrials' must be integers; found non-integer values: {}.";
const char kTrialsLengthMismatch[] =
    "vexil safety check: 'Ntrials' length ({}) must match number of observations ({}).";

// The scale messages end in a space because concat appends str() of the offending list followed by
// a final period.
const char kScaleNotPositive[] =
    "vexil safety check: all entries in 'scale' must be strictly positive for gaussian/logistic/t/nbinomial; "
    "found invalid values ";
const char kScaleNegative[] =
    "vexil safety check: 'scale' must be non-negative for xbinomial/gamma/beta; found invalid values ";
const char kXbinomialScaleAboveOne[] =
    "vexil safety check: 'scale' entries for xbinomial must be <= 1; found values above 1: ";
const char kScaleOnlyForListedLikelihoods[] =
    "vexil safety check: 'scale' is only permitted for gaussian, nbinomial, xbinomial, gamma, beta, logistic, or t "
    "likelihoods.";

const char kOffsetNotNumeric[] = "vexil safety check: could not interpret 'offset' as numeric values.";
// Ends in ": " because concat appends the list of offending values with no tail.
const char kOffsetInfinite[] =
    "vexil safety check: 'offset' must not contain Inf values (NaN is allowed and treated as 0); found invalid "
    "entries (showing up to 5): ";
const char kOffsetLengthMismatch[] = "vexil safety check: 'offset' length ({}) must match number of observations ({}).";

const char kWeightsNotPositiveOrNotFinite[] =
    "vexil safety check: 'weights' must be strictly positive (> 0) and finite; found invalid entries (showing up "
    "to 5): ";
const char kWeightsNotNumeric[] = "vexil safety check: could not interpret 'weights' as numeric values.";
const char kRandomEffectWeightsInfinite[] =
    "vexil safety check: random effect '{}' weights must be finite; found Inf/-Inf entries (showing up to 5): ";

// The upper bound of an "xbinomial" scale entry: 1 + 1e-12.
constexpr double kScaleUpper = 1.000000000001;

// --- names -------------------------------------------------------------------------------------------------

// Module globals.
Name kExtractResponseArray("_extract_response_array"), kAsFloatList("_as_float_list"),
    kInferObservationCount("_infer_observation_count"), kNormalizePositiveSequence("_normalize_positive_sequence"),
    kMath("math");
// Keys of the keyword dictionary (also the labels handed to the conversion helpers).
Name kE("E"), kNtrials("Ntrials"), kScale("scale"), kOffset("offset"), kWeights("weights");
// Family names.
Name kPoisson("poisson"), kNbinomial("nbinomial"), kBinomial("binomial"), kXbinomial("xbinomial"),
    kBetabinomial("betabinomial"), kNbinomial2("nbinomial2"), kGaussian("gaussian"), kGamma("gamma"), kBeta("beta"),
    kLogistic("logistic"), kT("t");
// Attributes of numpy, arrays, math and str.
Name kAsarray("asarray"), kDtype("dtype"), kReshape("reshape"), kRavel("ravel"), kIsfinite("isfinite"), kIsinf("isinf"),
    kIsnan("isnan"), kFloor("floor"), kUnique("unique"), kAny("any"), kTolist("tolist"), kSize("size"),
    kFormat("format");

// --- small helpers -----------------------------------------------------------------------------------------

// kwargs.get(key)
Ref get_key(PyObject* kwargs, Name& key) { return vexil::bind::dict_get(kwargs, key.get()); }

// Tests identity with the None singleton, so an object that merely compares equal to None counts
// as present.
bool is_none(const Ref& r) { return r.get() == Py_None; }

// bool(a <op> b)
bool compare(PyObject* a, PyObject* b, int op) {
  // Any exception from the comparison or from its truth test propagates as PyError.
  Ref r = require(PyObject_RichCompare(a, b, op));
  return truth(r.get());
}

// obj.name(*args)
template <class... A>
Ref method(PyObject* obj, Name& name, A... args) {
  PyObject* argv[] = {obj, static_cast<PyObject*>(args)...};
  // obj sits first in argv as the method's self, and the count includes it; for example,
  // method(arr, kReshape, minus_one) passes 2.
  return require(PyObject_VectorcallMethod(name.get(), argv, 1 + sizeof...(A), nullptr));
}

// np.<fn>(x)
Ref np_call(PyObject* np, Name& fn, PyObject* x) {
  Ref f = getattr(np, fn);
  return call(f.get(), x);
}

// np.asarray(obj, dtype=float)
Ref asarray_float(PyObject* np, PyObject* obj) {
  Ref f = getattr(np, kAsarray);
  Ref kwnames = require(PyTuple_Pack(1, kDtype.get()));
  PyObject* argv[] = {obj, reinterpret_cast<PyObject*>(&PyFloat_Type)};
  // Only one argument is positional; the second argv slot is the value of the dtype keyword named
  // in kwnames, here the builtin float type.
  return require(PyObject_Vectorcall(f.get(), argv, 1, kwnames.get()));
}

// arr.reshape(-1)
Ref flatten(PyObject* arr) {
  // reshape(-1) yields a one-dimensional array of all elements; for example, shape (2, 3) becomes
  // (6,).
  Ref minus_one = from_long(-1);
  return method(arr, kReshape, minus_one.get());
}

// obj.size > 0
bool has_entries(PyObject* arr) {
  // The size is compared through Python, so any size object with a > operator works.
  Ref size = getattr(arr, kSize);
  Ref zero = from_long(0);
  return compare(size.get(), zero.get(), Py_GT);
}

// template.format(args...)
template <class... A>
Ref format(const char* text, A... args) {
  Ref t = str(text);
  Ref f = getattr(t.get(), kFormat);
  // str.format fills "{}" in order; for example, kTrialsLengthMismatch with 3 and 5 reads
  // "...length (3) must match number of observations (5).".
  return call(f.get(), static_cast<PyObject*>(args)...);
}

// head + str(obj) + tail
Ref concat(const char* head, PyObject* obj, const char* tail) {
  Ref h = str(head);
  Ref s = require(PyObject_Str(obj));
  Ref hs = require(PyUnicode_Concat(h.get(), s.get()));
  // An empty tail skips the third concatenation; the offset and weights messages use it.
  if (*tail == '\0') return hs;
  Ref t = str(tail);
  return require(PyUnicode_Concat(hs.get(), t.get()));
}

// --- math tests --------------------------------------------------------------------------------------------

// True when `f` is the math module's own builtin `name`.
bool is_math_builtin(PyObject* f, const char* name) {
  // Genuine means a C builtin with this name whose m_self is a module named math. A Python
  // replacement, or a builtin from another module, is called through Python instead.
  if (!PyCFunction_Check(f)) return false;
  auto* cf = reinterpret_cast<PyCFunctionObject*>(f);
  if (cf->m_ml == nullptr || std::strcmp(cf->m_ml->ml_name, name) != 0) return false;
  PyObject* owner = cf->m_self;
  if (owner == nullptr || !PyModule_Check(owner)) return false;
  const char* mod = PyModule_GetName(owner);
  // A module whose name cannot be read clears the error and counts as not genuine.
  if (mod == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::strcmp(mod, "math") == 0;
}

// `math.<name>(v)` of the module global `math`, looked up at its first use in a check. When it is the math
// module's own function and v is a float, the test is done directly.
class MathTest {
 public:
  // self and name are held by reference and must outlive the test; nothing is looked up until the
  // first call.
  MathTest(const Func& self, Name& name, bool (*direct)(double)) : self_(self), name_(name), direct_(direct) {}

  bool operator()(PyObject* v) {
    resolve();
    // An exact float with the genuine function is tested in C with the same answer. Ints, numpy
    // scalars and float subclasses go through the Python function, which may raise.
    if (genuine_ && PyFloat_CheckExact(v)) return direct_(PyFloat_AS_DOUBLE(v));
    Ref r = call(fn_.get(), v);
    return truth(r.get());
  }
  bool operator()(double v) {
    resolve();
    // The plain ways pass doubles; a non-genuine function receives a new Python float built from
    // the value.
    if (genuine_) return direct_(v);
    Ref f = vexil::bind::from_double(v);
    Ref r = call(fn_.get(), f.get());
    return truth(r.get());
  }

 private:
  void resolve() {
    // math is looked up once, at the first test. A check that never tests a value does not touch
    // it, and a rebinding later in the same check is not seen.
    if (fn_) return;
    Ref math = self_.global(kMath);
    fn_ = getattr(math.get(), name_);
    genuine_ = is_math_builtin(fn_.get(), name_.c_str());
  }

  const Func& self_;
  Name& name_;
  bool (*direct_)(double);
  Ref fn_;
  bool genuine_ = false;
};

bool direct_isnan(double v) { return std::isnan(v); }
bool direct_isinf(double v) { return std::isinf(v); }
bool direct_isfinite(double v) { return std::isfinite(v); }

// --- family list -------------------------------------------------------------------------------------------

// any(f == name for f in names)
bool has_family(PyObject* names, Name& name) {
  // names must be a list, as family_list returns. Each entry is compared with Python ==, so an
  // __eq__ that raises propagates.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
    Ref entry = Ref::borrow(PyList_GET_ITEM(names, i));
    if (compare(entry.get(), name.get(), Py_EQ)) return true;
  }
  return false;
}

// --- plain-way helpers -------------------------------------------------------------------------------------

// [float(v) for v in obj]; a failure raises SafetyError(message) from the conversion error.
std::vector<double> float_values(const Func& self, PyObject* obj, const char* message) {
  std::vector<double> values;
  // Any failure, whether a non-iterable object or a float() error, becomes SafetyError(message)
  // with the original as its cause. For example, an offset of ["a"] fails float("a") with
  // ValueError.
  try {
    Ref it = require(PyObject_GetIter(obj));
    while (PyObject* raw = PyIter_Next(it.get())) {
      Ref item = Ref::steal(raw);
      Ref f = require(PyNumber_Float(item.get()));
      values.push_back(PyFloat_AS_DOUBLE(f.get()));
    }
    require_no_error();
  } catch (const PyError&) {
    Caught c = Caught::fetch_exception();
    raise_safety(self, message, &c);
  }
  return values;
}

// The number of observations differs from `length`: `count is not None and length != count`.
// Returns the count (a new reference) when it does, else an empty Ref.
Ref count_mismatch(const Func& self, PyObject* kwargs, PyObject* length) {
  Ref infer = self.global(kInferObservationCount);
  Ref count = call(infer.get(), kwargs);
  // A None count means the number is unknown, so there is no mismatch. For example, length 3 and
  // count 5 return 5, while length 3 and count 3 return an empty Ref that tests false.
  if (is_none(count) || !compare(length, count.get(), Py_NE)) return {};
  return count;
}

// --- exposure and trials -----------------------------------------------------------------------------------

// Every check of a family rule takes the call's keyword dict and, optionally, the family list.
template <auto Impl>
consteval FuncTable family_check(const char* name, const char* doc) {
  // kwargs is positional; families is keyword-only and defaults to None, which makes family_list
  // read kwargs["family"].
  return declare<Impl>(name, doc, {arg("kwargs", "Dict[str, Any]"), kwonly("families", "Iterable[str] | None", None)},
                       "None");
}

// Checks of the keyword dict alone.
template <auto Impl>
consteval FuncTable kwargs_check(const char* name, const char* doc) {
  return declare<Impl>(name, doc, {arg("kwargs", "Dict[str, Any]")}, "None");
}

Ref enforce_exposure_usage(Func& self, Dict kwargs, PyObject* families) {
  Ref names = family_list(self, kwargs.object, families);
  // E is allowed whenever poisson or nbinomial is among the families; otherwise any E other than
  // None raises.
  if (has_family(names.get(), kPoisson) || has_family(names.get(), kNbinomial)) return none();
  if (!is_none(get_key(kwargs.object, kE))) raise_safety(self, kExposureOnlyForPoissonOrNbinomial);
  return none();
}

constexpr FuncTable kEnforceExposureUsage = family_check<enforce_exposure_usage>("enforce_exposure_usage", nullptr);

// The family whose presence turns the exposure test on, and the three message templates. family
// refers to a module-level Name.
struct ExposureRules {
  Name& family;
  const char* empty;
  const char* invalid;
  const char* length;
};

Ref exposure_values(Func& self, PyObject* kwargs, PyObject* families, const ExposureRules& rules) {
  Ref names = family_list(self, kwargs, families);
  if (!has_family(names.get(), rules.family)) return none();
  Ref value = get_key(kwargs, kE);
  // With the family absent or E equal to None, nothing is checked.
  if (is_none(value)) return none();

  Ref as_float_list = self.global(kAsFloatList);
  Ref converted = call(as_float_list.get(), kE.get(), value.get());
  Ref exp_list = require(PySequence_List(converted.get()));
  // An empty list raises before numpy is imported, so this case needs no numpy.
  if (PyList_GET_SIZE(exp_list.get()) == 0) raise_safety(self, rules.empty);

  Ref np = import_module("numpy");
  Ref arr = asarray_float(np.get(), exp_list.get());
  Ref zero = from_long(0);
  Ref positive = require(PyObject_RichCompare(arr.get(), zero.get(), Py_GT));
  // NaN > 0 is False, so NaN is counted as invalid. For example, [1.0, 0.0, nan, 2.0] gives
  // invalid [F, T, T, F], and [0.0, nan] is shown.
  Ref invalid = require(PyNumber_Invert(positive.get()));
  Ref any = method(invalid.get(), kAny);
  if (truth(any.get())) {
    Ref bad = require(PyObject_GetItem(arr.get(), invalid.get()));
    Ref shown = first_five_of_array(bad.get());
    raise_safety(self, format(rules.invalid, shown.get()));
  }

  // The length is that of the converted list, compared after the value test.
  Ref length = require(PyLong_FromSsize_t(PyList_GET_SIZE(exp_list.get())));
  if (Ref count = count_mismatch(self, kwargs, length.get()))
    raise_safety(self, format(rules.length, length.get(), count.get()));
  return none();
}

Ref enforce_poisson_exposure(Func& self, Dict kwargs, PyObject* families) {
  // The static rules are built on the first call and refer to the module-level names and texts.
  static const ExposureRules rules{kPoisson, kExposureEmpty, kExposureNotPositive, kExposureLengthMismatch};
  return exposure_values(self, kwargs.object, families, rules);
}

constexpr FuncTable kEnforcePoissonExposure =
    family_check<enforce_poisson_exposure>("enforce_poisson_exposure", nullptr);

Ref enforce_nbinomial_exposure(Func& self, Dict kwargs, PyObject* families) {
  static const ExposureRules rules{kNbinomial, kExposureEmptyForNbinomial, kExposureNotPositiveForNbinomial,
                                   kExposureLengthMismatchForNbinomial};
  return exposure_values(self, kwargs.object, families, rules);
}

constexpr FuncTable kEnforceNbinomialExposure = family_check<enforce_nbinomial_exposure>(
    "enforce_nbinomial_exposure", "Validate exposure (E) for nbinomial likelihood: must be strictly positive.");

// Without "Ntrials" the response must be 0/1 data (NaN and infinities ignored).
void require_bernoulli_response(const Func& self, PyObject* kwargs) {
  Ref extract = self.global(kExtractResponseArray);
  Ref response = call(extract.get(), kwargs);
  // A None from _extract_response_array is reported as missing Ntrials.
  if (is_none(response)) raise_safety(self, kTrialsMissingForAggregatedResponse);

  // Whether the distinct finite values include one other than 0.0 and 1.0.
  bool other = false;
  bool read = false;
  // First way: the distinct finite values of the response as a float array.
  try {
    Ref np = import_module("numpy");
    Ref arr = asarray_float(np.get(), response.get());
    Ref flat = flatten(arr.get());
    Ref finite = np_call(np.get(), kIsfinite, flat.get());
    Ref kept = require(PyObject_GetItem(flat.get(), finite.get()));
    Ref distinct = np_call(np.get(), kUnique, kept.get());
    // More than two distinct values can never all be 0 or 1.
    Ref size = getattr(distinct.get(), kSize);
    Ref two = from_long(2);
    // More than two distinct finite values always include one outside {0, 1}; for example, unique
    // [0, 1, 2] has size 3.
    if (compare(size.get(), two.get(), Py_GT)) {
      other = true;
    } else {
      Ref values = method(distinct.get(), kTolist);
      Ref it = require(PyObject_GetIter(values.get()));
      while (PyObject* raw = PyIter_Next(it.get())) {
        Ref v = Ref::steal(raw);
        double d = PyFloat_AsDouble(v.get());
        // PyFloat_AsDouble returns -1.0 on failure; require_no_error separates a real -1.0, which
        // then counts as other, from an error.
        if (d == -1.0) require_no_error();
        if (d != 0.0 && d != 1.0) other = true;
      }
      require_no_error();
    }
    read = true;
  } catch (const PyError&) {
    Caught::fetch_exception();  // discarded: the plain way decides
    // The numpy way's error is dropped and other is reset, so the plain way decides alone. read
    // stays false.
    other = false;
  }
  // Second way: float() of every item of the response, iterated directly.
  if (!read) {
    try {
      Ref it = require(PyObject_GetIter(response.get()));
      while (PyObject* raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        Ref f = require(PyNumber_Float(item.get()));
        double d = PyFloat_AS_DOUBLE(f.get());
        // Non-finite items are skipped as the numpy mask skips them; for example, [0, 1, inf]
        // passes and [0, 2] fails.
        if (std::isfinite(d) && d != 0.0 && d != 1.0) other = true;
      }
      require_no_error();
    } catch (const PyError&) {
      Caught c = Caught::fetch_exception();
      // A response that cannot be iterated or converted raises SafetyError with the original error
      // as cause.
      raise_safety(self, kResponseUnreadableWithoutTrials, &c);
    }
  }
  // Non-finite values are left out by numpy's finiteness test, whichever way read the values, so numpy is
  // needed here even after the plain way: an ImportError is not caught.
  import_module("numpy");
  if (other) raise_safety(self, kResponseNotBinaryWithoutTrials);
}

Ref enforce_binomial_trials(Func& self, Dict kwargs_dict, PyObject* families) {
  PyObject* kwargs = kwargs_dict.object;
  Ref names = family_list(self, kwargs, families);
  // Ntrials is required for any of these four families and forbidden for all others.
  bool required = has_family(names.get(), kBinomial) || has_family(names.get(), kXbinomial) ||
                  has_family(names.get(), kBetabinomial) || has_family(names.get(), kNbinomial2);
  Ref value = get_key(kwargs, kNtrials);
  if (!required) {
    if (!is_none(value)) raise_safety(self, kTrialsOnlyForBinomialLikelihoods);
    return none();
  }
  if (is_none(value)) {
    // Without Ntrials, the response must be 0/1 data; otherwise the check fails.
    require_bernoulli_response(self, kwargs);
    return none();
  }

  Ref as_float_list = self.global(kAsFloatList);
  Ref converted = call(as_float_list.get(), kNtrials.get(), value.get());
  Ref trials_list = require(PySequence_List(converted.get()));
  if (PyList_GET_SIZE(trials_list.get()) == 0) raise_safety(self, kTrialsEmpty);

  Ref np = import_module("numpy");
  Ref trials = asarray_float(np.get(), trials_list.get());
  Ref zero = from_long(0);
  // NaN <= 0 is False, so NaN passes this step; floor(NaN) != NaN then reports it as non-integer.
  // For example, [3, 0, 2.5] stops here showing [0.0].
  Ref not_positive = require(PyObject_RichCompare(trials.get(), zero.get(), Py_LE));
  Ref bad = require(PyObject_GetItem(trials.get(), not_positive.get()));
  if (has_entries(bad.get())) {
    Ref shown = first_five_of_array(bad.get());
    raise_safety(self, format(kTrialsNotPositive, shown.get()));
  }
  // For example, [3.0, 2.5] floors to [3.0, 2.0], so 2.5 is shown as non-integer.
  Ref whole = np_call(np.get(), kFloor, trials.get());
  Ref fractional = require(PyObject_RichCompare(trials.get(), whole.get(), Py_NE));
  bad = require(PyObject_GetItem(trials.get(), fractional.get()));
  if (has_entries(bad.get())) {
    Ref shown = first_five_of_array(bad.get());
    raise_safety(self, format(kTrialsNotIntegers, shown.get()));
  }

  // The length is counted from the converted list, not from the numpy array.
  Ref length = require(PyLong_FromSsize_t(PyList_GET_SIZE(trials_list.get())));
  if (Ref count = count_mismatch(self, kwargs, length.get()))
    raise_safety(self, format(kTrialsLengthMismatch, length.get(), count.get()));
  return none();
}

constexpr FuncTable kEnforceBinomialTrials = family_check<enforce_binomial_trials>("enforce_binomial_trials", nullptr);

// --- scale, offset and weights -----------------------------------------------------------------------------

Ref enforce_scale_usage(Func& self, Dict kwargs_dict, PyObject* families) {
  PyObject* kwargs = kwargs_dict.object;
  Ref names = family_list(self, kwargs, families);
  PyObject* n = names.get();
  bool gaussian = has_family(n, kGaussian);
  bool xbinomial = has_family(n, kXbinomial);
  bool gamma = has_family(n, kGamma);
  bool beta = has_family(n, kBeta);
  bool logistic = has_family(n, kLogistic);
  bool t = has_family(n, kT);
  bool nbinomial = has_family(n, kNbinomial);
  // The positive group takes precedence: with gaussian and gamma both present, only the
  // strict-positivity test runs and returns.
  bool positive_group = gaussian || logistic || t || nbinomial;
  bool non_negative_group = xbinomial || gamma || beta;

  Ref scale = get_key(kwargs, kScale);
  // For a family in neither group, any scale other than None raises.
  if (!positive_group && !non_negative_group) {
    if (!is_none(scale)) raise_safety(self, kScaleOnlyForListedLikelihoods);
    return none();
  }
  if (is_none(scale)) return none();

  Ref normalize = self.global(kNormalizePositiveSequence);
  // The entries tested below are whatever _normalize_positive_sequence returns for the scale
  // value.
  Ref values = call(normalize.get(), kScale.get(), scale.get());
  MathTest is_nan(self, kIsnan, direct_isnan);
  Ref zero = vexil::bind::from_double(0.0);

  if (positive_group) {
    // not (v > 0.0) or isnan(v)
    Ref bad = first_five_entries(values.get(), [&](PyObject* v) {
      // Exact floats are compared in C, other entries with Python > 0.0. is_nan is reached only
      // for entries that compared above zero. For example, [1.0, 0.0, -2.0] reports [0.0, -2.0].
      bool above = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) > 0.0 : compare(v, zero.get(), Py_GT);
      return !above || is_nan(v);
    });
    if (PyList_GET_SIZE(bad.get()) > 0) raise_safety(self, concat(kScaleNotPositive, bad.get(), "."));
    return none();
  }

  // v < 0.0 or isnan(v)
  Ref bad = first_five_entries(values.get(), [&](PyObject* v) {
    // Zero is allowed here; for example, [0.0, -1.0] reports [-1.0].
    bool below = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) < 0.0 : compare(v, zero.get(), Py_LT);
    return below || is_nan(v);
  });
  if (PyList_GET_SIZE(bad.get()) > 0) raise_safety(self, concat(kScaleNegative, bad.get(), "."));

  // The xbinomial upper bound 1 + 1e-12 tolerates rounding: 1.0000000000005 passes, while 1.01 is
  // reported.
  if (xbinomial) {
    Ref upper = vexil::bind::from_double(kScaleUpper);
    Ref above = first_five_entries(values.get(), [&](PyObject* v) {
      return PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) > kScaleUpper : compare(v, upper.get(), Py_GT);
    });
    if (PyList_GET_SIZE(above.get()) > 0) raise_safety(self, concat(kXbinomialScaleAboveOne, above.get(), "."));
  }
  return none();
}

constexpr FuncTable kEnforceScaleUsage = family_check<enforce_scale_usage>("enforce_scale_usage", nullptr);

Ref enforce_offset_values(Func& self, Dict kwargs_dict) {
  PyObject* kwargs = kwargs_dict.object;
  Ref offset = get_key(kwargs, kOffset);
  if (is_none(offset)) return none();

  // Vectorised way. A rule violation found here is final; any other failure leads to the plain way.
  try {
    Ref np = import_module("numpy");
    Ref arr = asarray_float(np.get(), offset.get());
    Ref flat = flatten(arr.get());
    // isinf flags +inf and -inf only; NaN entries pass.
    Ref infinite = np_call(np.get(), kIsinf, flat.get());
    Ref bad = require(PyObject_GetItem(flat.get(), infinite.get()));
    if (has_entries(bad.get())) {
      Ref shown = first_five_of_array(bad.get());
      raise_safety(self, concat(kOffsetInfinite, shown.get(), ""));
    }
    // The flattened size is the length, so a 2-by-3 offset counts as 6 observations.
    Ref size = getattr(flat.get(), kSize);
    if (Ref count = count_mismatch(self, kwargs, size.get()))
      raise_safety(self, format(kOffsetLengthMismatch, size.get(), count.get()));
    return none();
  } catch (const PyError&) {
    // A SafetyError raised above is thrown on again here. Any other Exception, such as a missing
    // numpy or a non-numeric entry, is dropped, and the plain way repeats both tests.
    catch_non_safety(self);
  }

  // Plain way.
  std::vector<double> values = float_values(self, offset.get(), kOffsetNotNumeric);
  MathTest is_inf(self, kIsinf, direct_isinf);
  Ref shown = first_five_values(values, [&](double v) { return is_inf(v); });
  if (PyList_GET_SIZE(shown.get()) > 0) raise_safety(self, concat(kOffsetInfinite, shown.get(), ""));
  // The length is the number of converted values, which matches the flattened size for a flat
  // sequence.
  Ref length = require(PyLong_FromSize_t(values.size()));
  if (Ref count = count_mismatch(self, kwargs, length.get()))
    raise_safety(self, format(kOffsetLengthMismatch, length.get(), count.get()));
  return none();
}

constexpr FuncTable kEnforceOffsetValues = kwargs_check<enforce_offset_values>(
    "enforce_offset_values",
    "Validate offset values: no Inf allowed, and the length must match the number of observations (NaN is "
    "allowed and treated as 0).");

Ref enforce_weights_values(Func& self, Dict kwargs_dict) {
  PyObject* kwargs = kwargs_dict.object;
  Ref weights = get_key(kwargs, kWeights);
  if (is_none(weights)) return none();

  // Vectorised way.
  try {
    Ref np = import_module("numpy");
    Ref arr = asarray_float(np.get(), weights.get());
    Ref flat = flatten(arr.get());
    Ref finite = np_call(np.get(), kIsfinite, flat.get());
    Ref not_finite = require(PyNumber_Invert(finite.get()));
    Ref zero = vexil::bind::from_double(0.0);
    Ref not_positive = require(PyObject_RichCompare(flat.get(), zero.get(), Py_LE));
    // For example, [1.0, 0.0, inf, nan, -1.0] flags 0.0, inf, nan and -1.0; NaN counts as not
    // finite.
    Ref invalid = require(PyNumber_Or(not_finite.get(), not_positive.get()));
    Ref bad = require(PyObject_GetItem(flat.get(), invalid.get()));
    if (has_entries(bad.get())) {
      Ref shown = first_five_of_array(bad.get());
      raise_safety(self, concat(kWeightsNotPositiveOrNotFinite, shown.get(), ""));
    }
    // Weights get no comparison with the observation count.
    return none();
  } catch (const PyError&) {
    catch_non_safety(self);
  }

  // Plain way: not isfinite(v) or v <= 0.0.
  std::vector<double> values = float_values(self, weights.get(), kWeightsNotNumeric);
  MathTest is_finite(self, kIsfinite, direct_isfinite);
  // The same rule as the numpy way: NaN and ±inf fail the finiteness test, and zero or negative
  // values fail the sign test.
  Ref shown = first_five_values(values, [&](double v) { return !is_finite(v) || v <= 0.0; });
  if (PyList_GET_SIZE(shown.get()) > 0) raise_safety(self, concat(kWeightsNotPositiveOrNotFinite, shown.get(), ""));
  return none();
}

constexpr FuncTable kEnforceWeightsValues = kwargs_check<enforce_weights_values>(
    "enforce_weights_values", "Validate that weights values are strictly positive and finite.");

Ref enforce_random_weights_values(Func& self, PyObject* weights_vec, Str label) {
  // Any error other than a SafetyError, including a missing numpy, makes the check return None.
  try {
    Ref np = import_module("numpy");
    Ref arr = asarray_float(np.get(), weights_vec);
    Ref flat = method(arr.get(), kRavel);
    // Only ±inf is reported; NaN entries pass.
    Ref infinite = np_call(np.get(), kIsinf, flat.get());
    Ref any = method(infinite.get(), kAny);
    if (truth(any.get())) {
      Ref bad = require(PyObject_GetItem(flat.get(), infinite.get()));
      Ref shown = first_five_of_array(bad.get());
      // The message is the template filled with the label, followed by str() of up to five
      // offending values.
      Ref head = format(kRandomEffectWeightsInfinite, label.object);
      Ref text = require(PyObject_Str(shown.get()));
      raise_safety(self, require(PyUnicode_Concat(head.get(), text.get())));
    }
  } catch (const PyError&) {
    catch_non_safety(self);  // weights that cannot be read as numbers are not reported here
  }
  return none();
}

constexpr FuncTable kEnforceRandomWeightsValues = declare<enforce_random_weights_values>(
    "enforce_random_weights_values",
    "Validate random effect weights: must be finite (NaN allowed, replaced with 0 upstream).",
    {arg("weights_vec"), arg("label", "str")}, "None");

// --- module ------------------------------------------------------------------------------------------------

void exec(ModuleBuilder& m) {
  // These bindings are the module globals that the checks look up at call time, so rebinding one
  // later changes later calls.
  m.import("math", "math");
  m.from_import("typing", "Any");
  m.from_import("typing", "Dict");
  m.from_import("typing", "Iterable");
  m.from_import(".errors", "SafetyError");
  m.from_import(".family", "_normalize_family_spec");
  m.from_import(".response", "_extract_response_array");
  m.from_import(".utils", "_as_float_list");
  m.from_import(".utils", "_infer_observation_count");
  m.from_import(".utils", "_normalize_positive_sequence");

  m.def(kEnforceExposureUsage);
  m.def(kEnforcePoissonExposure);
  m.def(kEnforceNbinomialExposure);
  m.def(kEnforceBinomialTrials);
  m.def(kEnforceScaleUsage);
  m.def(kEnforceOffsetValues);
  m.def(kEnforceWeightsValues);
  m.def(kEnforceRandomWeightsValues);
}

}  // namespace

VEXIL_MODULE(exposure, "Exposure, trials, scale, and weights validation.", exec)
