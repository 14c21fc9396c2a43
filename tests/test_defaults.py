"""Changed and broken __defaults__ / __kwdefaults__ of the functions of options, kindred, exposure and capture.

A default the user changes is what a direct call binds, as for a Python function; the modules' functions that
call each other pass every argument, so they rely on no default. For broken defaults (the wrong length,
None, a keyword-only default missing) every call must raise exactly what CPython raises for a Python function
with the same signature and the same defaults, and a call that such a function binds must behave as the
native function given those arguments explicitly. Each test works on freshly executed copies of the modules,
or restores what it changes.
"""

import importlib
import importlib.util
import inspect
import sys

import pytest

from helpers import outcome
from vexil.safety import exposure, kindred
from vexil.safety.errors import SafetyError

P = "vexil safety check: "


def fresh_module(name):
    """A new, independent module object built by running the extension module's statements again."""
    found = importlib.util.find_spec(name)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    if name == "vexil.options":
        module.orvo_call_builtin = lambda: "/opt/engine/bin/orvo"
        module.tessor_call_builtin = lambda: None
        module.orvo_remote_script = lambda: None
    return module


# ---------------------------------------------------------------------------------------------------------
# Python functions of the same signatures, returning what they bound

TWIN_SOURCE = """
def _cpu_default_string(): return locals()
def orvo_get_option_default(): return locals()
def orvo_get_option(option=None): return locals()
def orvo_set_option(*args, **kwargs): return locals()
def _set_one(option, value): return locals()
def _post_set_checks(): return locals()
def orvo_enabled_Corvex_features(): return locals()
def enforce_binomial_kindred(kwargs, *, families=None): return locals()
def _validate_single_family_control(family_name, family_block, idx=None): return locals()
def _validate_link_for_family(family_block, family_name, has_family, allowed_links): return locals()
def enforce_exposure_usage(kwargs, *, families=None): return locals()
def enforce_poisson_exposure(kwargs, *, families=None): return locals()
def enforce_nbinomial_exposure(kwargs, *, families=None): return locals()
def enforce_binomial_trials(kwargs, *, families=None): return locals()
def enforce_scale_usage(kwargs, *, families=None): return locals()
def enforce_offset_values(kwargs): return locals()
def enforce_weights_values(kwargs): return locals()
def enforce_random_weights_values(weights_vec, label): return locals()
def capture_user_call(args, kwargs): return locals()
"""


def twin(name, native):
    ns = {}
    exec(TWIN_SOURCE, ns)
    f = ns[name]
    f.__defaults__, f.__kwdefaults__ = native.__defaults__, native.__kwdefaults__
    return f


def explicit_call(native, python, bound):
    """native(...) with every argument that `python` bound given explicitly."""
    code = python.__code__
    n = code.co_argcount + code.co_kwonlyargcount
    names = code.co_varnames[:n]
    args, kwargs = (), {k: bound[k] for k in names}
    if code.co_flags & inspect.CO_VARARGS:
        args = bound[code.co_varnames[n]]
        n += 1
    if code.co_flags & inspect.CO_VARKEYWORDS:
        kwargs.update(bound[code.co_varnames[n]])
    return native(*args, **kwargs)


# Per function: its module, the calls made, and values to use as (positional) defaults, one more than the
# function has positional parameters (the last ones are taken for a tuple of the right length).
EXPOSURE_KWARGS = {
    "E": [0.0],
    "Ntrials": [0],
    "scale": [-1.0],
    "offset": [float("inf")],
    "weights": [0.0],
    "family": "poisson",
}
FUNCTIONS = [
    ("vexil.options", "_cpu_default_string", [((), {}), ((1,), {})], ("x",)),
    ("vexil.options", "orvo_get_option_default", [((), {}), ((), {"option": 1})], ("x",)),
    (
        "vexil.options",
        "orvo_get_option",
        [((), {}), (("keep",), {}), ((), {"option": "safe"}), ((), {"opt": 1}), (("keep", "safe"), {})],
        ("safe", "orvo.mode"),
    ),
    ("vexil.options", "orvo_set_option", [(("keep", True), {}), ((), {})], ("keep",)),
    (
        "vexil.options",
        "_set_one",
        [((), {}), (("keep",), {}), (("keep", True), {}), ((), {"value": 1}), ((1, 2), {})],
        ("debug", "verbose", True),
    ),
    ("vexil.options", "_post_set_checks", [((), {}), ((1,), {})], ("x",)),
    ("vexil.options", "orvo_enabled_Corvex_features", [((), {}), ((1,), {})], ("x",)),
    (
        "vexil.safety.kindred",
        "enforce_binomial_kindred",
        [
            ((), {}),
            (({"control": {"family": {"variant": 1}}},), {}),
            ((), {"kwargs": {}}),
            (({},), {"families": ["binomial"]}),
            (({}, ["binomial"]), {}),
        ],
        ({"control": {"family": {"variant": 2}}}, {"control": {"family": {"variant": 1}}}),
    ),
    (
        "vexil.safety.kindred",
        "_validate_single_family_control",
        [
            ((), {}),
            (("binomial",), {}),
            (("binomial", {"variant": 3}), {}),
            (("binomial", {"variant": 3}, 1), {}),
            ((), {"family_block": {}}),
        ],
        ("poisson", {"hyper": 1}, 7, "extra"),
    ),
    (
        "vexil.safety.kindred",
        "_validate_link_for_family",
        [((), {}), (({"link": "x"}, "n", True), {}), (({"link": "x"}, "n", True, {"a"}), {})],
        ({"link": "C"}, "custom", True, {"a", "b"}, "extra"),
    ),
    *[
        (
            "vexil.safety.exposure",
            name,
            [((), {}), (({"E": [1.0]},), {}), (({},), {"families": ["poisson"]})],
            (EXPOSURE_KWARGS, {"E": [2.0]}),
        )
        for name in (
            "enforce_exposure_usage",
            "enforce_poisson_exposure",
            "enforce_nbinomial_exposure",
            "enforce_binomial_trials",
            "enforce_scale_usage",
        )
    ],
    *[
        ("vexil.safety.exposure", name, [((), {}), (({"offset": [1.0]},), {})], (EXPOSURE_KWARGS, {"weights": [1.0]}))
        for name in ("enforce_offset_values", "enforce_weights_values")
    ],
    (
        "vexil.safety.exposure",
        "enforce_random_weights_values",
        [((), {}), (([1.0],), {}), (([1.0], "s"), {})],
        ([float("inf")], "effect", "extra"),
    ),
    (
        "vexil.safety.capture",
        "capture_user_call",
        [((), {}), (((),), {}), (((), {}), {})],
        (("y ~ 1",), {"family": "poisson", "E": [0.0]}, "extra"),
    ),
]


def settings(values):
    """(attribute, value) pairs: removed, shortened, replaced, lengthened and refused defaults."""
    pairs = [
        ("__defaults__", None),
        ("__defaults__", ()),
        ("__defaults__", values[-1:]),
        ("__defaults__", values[1:]),
        ("__defaults__", values),
        ("__defaults__", list(values[1:])),  # not a tuple: refused when set
        ("__kwdefaults__", None),
        ("__kwdefaults__", {}),
        ("__kwdefaults__", {"other": 1}),  # "families" missing
        ("__kwdefaults__", {"families": ["nbinomial2"]}),
        ("__kwdefaults__", {"families": 5}),
        ("__kwdefaults__", [("families", None)]),  # not a dict: refused when set
    ]
    return [p for i, p in enumerate(pairs) if p not in pairs[:i]]


CASES = [
    (module, name, calls, attr, value) for module, name, calls, values in FUNCTIONS for attr, value in settings(values)
]


def case_id(case):
    module, name, _, attr, value = case
    return "%s-%s=%r" % (name, attr, value)


@pytest.mark.parametrize("module, name, calls, attr, value", CASES, ids=[case_id(c) for c in CASES])
def test_broken_defaults_bind_as_in_python(module, name, calls, attr, value):
    native = getattr(fresh_module(module), name)
    python = twin(name, native)
    # Setting the attribute: accepted or refused alike.
    assert outcome(lambda: setattr(native, attr, value)) == outcome(lambda: setattr(python, attr, value))
    assert getattr(native, attr) == getattr(python, attr)

    for args, kwargs in calls:
        expected = outcome(python, *args, **kwargs)
        got = outcome(native, *args, **kwargs)
        if expected[0] == "raise":
            assert got == expected, (args, kwargs)
        else:
            assert got == outcome(explicit_call, native, python, expected[1]), (args, kwargs)
        assert got[0] == "ok" or not issubclass(got[1], SystemError)

    # No reference to the (container) defaults is gained or lost, whatever the outcome.
    held = [
        v
        for v in [*(native.__defaults__ or ()), *(native.__kwdefaults__ or {}).values()]
        if type(v) in (dict, list, set, tuple)
    ]
    for args, kwargs in calls:
        outcome(native, *args, **kwargs)
    before = [sys.getrefcount(v) for v in held]
    for _ in range(100):
        for args, kwargs in calls:
            outcome(native, *args, **kwargs)
    assert [sys.getrefcount(v) for v in held] == before


# ---------------------------------------------------------------------------------------------------------
# A changed default is what a direct call binds


def safety_error(text, *values):
    return ("raise", SafetyError, P + text.format(*values))


HONOURED = [
    ("vexil.options", "orvo_get_option", "__defaults__", ("orvo.mode",), (), ("ok", "compact")),
    ("vexil.options", "_set_one", "__defaults__", (None,), ("keep",), ("ok", None)),
    (
        "vexil.safety.kindred",
        "enforce_binomial_kindred",
        "__kwdefaults__",
        {"families": ["nbinomial2"]},
        ({"control": {"family": {"variant": 1}}},),
        safety_error("control['family']['variant'] must be one of [0] for the requested family."),
    ),
    (
        "vexil.safety.kindred",
        "_validate_single_family_control",
        "__defaults__",
        (4,),
        ("poisson", {"hyper": 1}),
        safety_error(
            "control['family'][4] only accepts {{link}} for 'poisson' likelihood; got invalid keys: {{hyper}}."
        ),
    ),
    (
        "vexil.safety.exposure",
        "enforce_exposure_usage",
        "__kwdefaults__",
        {"families": ["poisson"]},
        ({"E": [1.0]},),
        ("ok", None),
    ),
    (
        "vexil.safety.exposure",
        "enforce_poisson_exposure",
        "__kwdefaults__",
        {"families": ["poisson"]},
        ({"E": [0.0]},),
        safety_error("'E' (exposure) must be strictly positive; found invalid values: {}.", [0.0]),
    ),
    (
        "vexil.safety.exposure",
        "enforce_nbinomial_exposure",
        "__kwdefaults__",
        {"families": ["nbinomial"]},
        ({"E": [0.0]},),
        safety_error("'E' (exposure) must be strictly positive for nbinomial; found invalid values: {}.", [0.0]),
    ),
    (
        "vexil.safety.exposure",
        "enforce_binomial_trials",
        "__kwdefaults__",
        {"families": ["binomial"]},
        ({"Ntrials": [0]},),
        safety_error("'Ntrials' must be positive; found invalid values: {}.", [0.0]),
    ),
    (
        "vexil.safety.exposure",
        "enforce_scale_usage",
        "__kwdefaults__",
        {"families": ["gaussian"]},
        ({"scale": [-1.0]},),
        safety_error(
            "all entries in 'scale' must be strictly positive for gaussian/logistic/t/nbinomial; found "
            "invalid values {}.",
            [-1.0],
        ),
    ),
    (
        "vexil.safety.exposure",
        "enforce_random_weights_values",
        "__defaults__",
        ("effect",),
        ([float("inf")],),
        safety_error(
            "random effect 'effect' weights must be finite; found Inf/-Inf entries (showing up to 5): {}",
            [float("inf")],
        ),
    ),
    (
        "vexil.safety.capture",
        "capture_user_call",
        "__defaults__",
        ({"family": "poisson", "E": [0.0]},),
        ((),),
        safety_error("'E' (exposure) must be strictly positive; found invalid values: {}.", [0.0]),
    ),
]


@pytest.mark.parametrize(
    "module, name, attr, value, args, expected", HONOURED, ids=["%s-%s" % (h[1], h[2]) for h in HONOURED]
)
def test_a_changed_default_is_honoured_by_direct_calls(module, name, attr, value, args, expected):
    fn = getattr(fresh_module(module), name)
    before = outcome(lambda: fn(*args))
    setattr(fn, attr, value)
    assert outcome(lambda: fn(*args)) == expected
    assert before != expected


# ---------------------------------------------------------------------------------------------------------
# The functions that call each other pass every argument


def test_options_functions_rely_on_no_default_of_each_other():
    o = fresh_module("vexil.options")
    o.orvo_get_option.__defaults__ = None
    o._set_one.__defaults__ = ("keep", "not stored")
    for f in (o._cpu_default_string, o.orvo_get_option_default, o._post_set_checks):
        f.__defaults__ = ("unused",)
    with pytest.raises(TypeError, match=r"^orvo_get_option\(\) missing 1 required positional argument: 'option'$"):
        o.orvo_get_option()
    o.orvo_set_option(**{"orvo.mode": "experimental", "Corvex.features": 1, "malloc.lib": None})
    assert o._ORVO_OPTIONS == {"orvo.mode": "compact", "Corvex.features": 1, "malloc.lib": "mi"}
    assert o.orvo_enabled_Corvex_features() is True
    assert o.orvo_get_option("num.threads") == o._cpu_default_string()

    # The checks read the keys they name, whatever the reader's default.
    o.orvo_get_option.__defaults__ = ("keep",)
    assert o.orvo_get_option() is False
    with pytest.raises(ValueError, match="Invalid 'orvo.mode'"):
        o.orvo_set_option("orvo.mode", "bad")


def test_kindred_list_form_passes_each_block_index():
    k = fresh_module("vexil.safety.kindred")
    message = P + "control['family'][1] only accepts {link} for 'poisson' likelihood; got invalid keys: {hyper}."
    for defaults in ((9,), None, ("a", {}, 3, 4)):
        k._validate_single_family_control.__defaults__ = defaults
        with pytest.raises(SafetyError) as info:
            k.enforce_binomial_kindred({"control": {"family": [{}, {"hyper": 1}]}}, families=["binomial", "poisson"])
        assert str(info.value) == message
    k._validate_link_for_family.__defaults__ = ({"link": "probit"}, "x", True, set())
    assert k.enforce_binomial_kindred({"control": {"family": {"link": "logit"}}}, families=["binomial"]) is None


@pytest.mark.parametrize("kwdefaults", [None, {}, {"families": ["poisson"]}])
def test_capture_passes_the_family_list_to_the_checks(monkeypatch, kwdefaults):
    from vexil.safety import capture

    monkeypatch.setattr(exposure.enforce_exposure_usage, "__kwdefaults__", kwdefaults)
    monkeypatch.setattr(kindred.enforce_binomial_kindred, "__kwdefaults__", kwdefaults)
    with pytest.raises(SafetyError) as info:
        capture.capture_user_call((), {"family": "gaussian", "E": [1.0]})
    assert str(info.value) == P + "'E' (exposure) is only permitted for poisson or nbinomial likelihoods."
    with pytest.raises(SafetyError, match=r"must be one of \[0, 1, 2\] for the requested family"):
        capture.capture_user_call((), {"family": "nbinomial", "control": {"family": {"variant": 3}}})
