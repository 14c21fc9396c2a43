"""vexil.pure.quadra: the defaults one function relies on when it calls another are that function's current
ones. Setting `__defaults__` on a module function changes what every caller computes, as with Python
functions; broken defaults raise what the call itself raises."""

import importlib.util

import numpy as np
import pytest

from helpers import quiet_outcome as outcome

N = 20  # smoothed with factor 3: 60 knots, below the length where the spline solve stops being scipy's bit for bit


def fresh_quadra(factor=None):
    """An independent copy of the module (its own functions, its own namespace), optionally smoothing with
    another factor by default."""
    found = importlib.util.find_spec("vexil.pure.quadra")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    if factor is not None:
        module.orvo_smarginal.__defaults__ = (False, 0.0, False, factor)
    return module


def skewed(n=N):
    x = np.sort(np.random.default_rng(3).uniform(0.1, 9.0, n))
    return {"x": x, "y": x**2 * np.exp(-x)}


def calls(q, m):
    """What each caller computes for the marginal (seeded where random)."""
    return {
        "dmarginal": lambda: q.orvo_dmarginal([0.5, 2.0, 4.0], m),
        "pmarginal": lambda: q.orvo_pmarginal([0.5, 2.0, 4.0], m),
        "qmarginal": lambda: q.orvo_qmarginal([0.1, 0.5, 0.9], m),
        "emarginal": lambda: q.orvo_emarginal(lambda v: np.column_stack([v, v * v]), m),
        "hpdmarginal": lambda: q.orvo_hpdmarginal([0.5, 0.95], m),
        "mmarginal": lambda: q.orvo_mmarginal(m),
        "zmarginal": lambda: q.orvo_zmarginal(m, silent=True),
        "rmarginal": lambda: q.orvo_rmarginal(7, m, rng=np.random.default_rng(5)),
        "tmarginal": lambda: q.orvo_tmarginal(np.log, m, n=9),
    }


def same(a, b):
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


@pytest.mark.parametrize("caller", list(calls(None, None)))
def test_a_changed_smoothing_factor_reaches_every_caller(caller):
    m = skewed()
    default = calls(fresh_quadra(), m)[caller]()
    # The native callers follow orvo_smarginal's current defaults ...
    q = fresh_quadra()
    q.orvo_smarginal.__defaults__ = (False, 0.0, False, 3)
    changed = calls(q, m)[caller]()
    # ... exactly as the step-by-step path does when orvo_smarginal is a function passing factor=3 itself.
    p = fresh_quadra()
    real = p.orvo_smarginal
    p.orvo_smarginal = lambda marginal, *a, **k: real(marginal, *a, **{"factor": 3, **k})
    assert same(changed, calls(p, m)[caller]())
    assert not same(changed, default)


@pytest.mark.parametrize("caller", ["rmarginal", "mmarginal", "zmarginal", "tmarginal"])
def test_a_changed_quantile_length_reaches_sampling_mode_summary_and_transforms(caller):
    # (Smoothed with factor 3, so that the step-by-step path's scipy spline and the model's agree to the bit.)
    m = skewed()
    default = calls(fresh_quadra(3), m)[caller]()
    q = fresh_quadra(3)
    q.orvo_qmarginal.__defaults__ = (12,)
    changed = calls(q, m)[caller]()
    p = fresh_quadra(3)
    real = p.orvo_qmarginal
    p.orvo_qmarginal = lambda prob, marginal, length=12: real(prob, marginal, length)
    assert same(changed, calls(p, m)[caller]())
    assert not same(changed, default)


BROKEN = [
    ("orvo_smarginal", None),
    ("orvo_smarginal", ()),
    ("orvo_smarginal", (0.0, False, 15)),  # too short: 'log' becomes required
    ("orvo_smarginal", (False, 0.0, False, "15")),  # a default of the wrong type
    ("orvo_smarginal", (False, "wide", False, 15)),
    ("orvo_smarginal", (True, 0.0, False, 15)),  # log mode: the density callers get log-densities to clean
    ("orvo_smarginal", (False, 0.1, False, 15)),  # extrapolation
    ("orvo_smarginal", (0, 0, 0, 0, 0, 0, 0, 15)),  # too long: the last four are used
    ("orvo_qmarginal", None),
    ("orvo_qmarginal", ("2048",)),
    ("orvo_qmarginal", (1,)),
    ("orvo_qmarginal", (-5,)),
]


@pytest.mark.parametrize("name, defaults", BROKEN, ids=[f"{n}={d!r}" for n, d in BROKEN])
def test_callers_bind_broken_defaults_as_the_call_itself_would(name, defaults):
    """Every caller raises (or computes) what it would if the callee were called through its name with the
    same defaults: the native path and the step-by-step path agree, and nothing crashes or leaks."""
    m = skewed()
    q = fresh_quadra(3)
    p = fresh_quadra(3)
    getattr(q, name).__defaults__ = defaults
    getattr(p, name).__defaults__ = defaults
    real = getattr(p, name)
    setattr(p, name, lambda *a, **k: real(*a, **k))  # step by step, through the name
    for caller, run in calls(q, m).items():
        got = outcome(run)
        want = outcome(calls(p, m)[caller])
        assert got[0] == want[0], (caller, got, want)
        if got[0] == "raise":
            assert got == want, caller
        else:
            assert same(got[1], want[1]), caller


def test_direct_calls_use_the_current_defaults():
    q = fresh_quadra()
    m = skewed()
    q.orvo_smarginal.__defaults__ = (True, 0.0, False, 2)
    r = q.orvo_smarginal(m)
    assert (
        len(r["x"]) == 2 * N and np.nanmax(r["y"]) < 0.0
    )  # log-densities (NaN beyond the points) of a density below 1
    q.orvo_smarginal.__defaults__ = None
    with pytest.raises(TypeError) as e:
        q.orvo_smarginal(m)
    assert str(e.value) == (
        "orvo_smarginal() missing 4 required positional arguments: 'log', 'extrapolate', 'keep_type', and 'factor'"
    )
