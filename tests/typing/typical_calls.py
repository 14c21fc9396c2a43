"""Calls a vexil user typically writes, checked with mypy against the package's type stubs.

test_typical_calls.py runs mypy on this file and expects a clean result, and also runs the file, so that
every call the stubs accept here is shown to work at run time. The function ``mistakes`` holds calls the
stubs must reject; it is never called. Each of its lines silences exactly the error code mypy must report
there, and mypy runs with --warn-unused-ignores, so a mistake that the stubs stop catching fails the check.
"""

import math
from typing import Any, Union, assert_type

import numpy as np
import pandas as pd

from vexil import options
from vexil.model_defs.latent import plexus, steppe
from vexil.pure.quadra import (
    orvo_deriv_func,
    orvo_dmarginal,
    orvo_emarginal,
    orvo_hpdmarginal,
    orvo_is_marginal,
    orvo_marginal_fix,
    orvo_mmarginal,
    orvo_pmarginal,
    orvo_qmarginal,
    orvo_rmarginal,
    orvo_smarginal,
    orvo_tmarginal,
    orvo_zmarginal,
)
from vexil.safety.capture import capture_user_call

# What the marginal functions hand back: the matrix or the dict form, never a frame or another mapping.
MarginalResult = Union[np.ndarray, dict[str, np.ndarray]]

xs = [i / 5 for i in range(-20, 21)]
ys = [math.exp(-0.5 * x * x) for x in xs]
grid = np.array(xs)
density = np.exp(-0.5 * grid**2)

# The forms of a marginal.
lists = {"x": xs, "y": ys}
arrays = {"x": grid, "y": density}
matrix = np.column_stack([grid, density])
frame = pd.DataFrame({"x": grid, "y": density})

# Densities, probabilities, quantiles and intervals at plain numbers, lists, tuples and arrays.
assert_type(orvo_dmarginal(0.3, lists), np.ndarray)
orvo_dmarginal(grid, frame, log=True)
assert_type(orvo_pmarginal([-1.0, 0.0, 1.0], matrix), np.ndarray)
orvo_pmarginal(0, arrays)
assert_type(orvo_qmarginal(0.5, frame), np.ndarray)
orvo_qmarginal((0.025, 0.975), lists)
assert_type(orvo_hpdmarginal(0.95, lists), np.ndarray)
orvo_hpdmarginal([0.5, 0.95], matrix)

# Summaries, draws and checks.
mean: float = orvo_zmarginal(lists, silent=True)["mean"]
assert_type(orvo_zmarginal(frame, silent=True)["sd"], float)
assert_type(orvo_mmarginal(matrix), float)
assert_type(orvo_rmarginal(10, lists, rng=np.random.default_rng(0)), np.ndarray)
orvo_rmarginal(10, frame)
assert_type(orvo_is_marginal(frame), bool)
assert_type(orvo_marginal_fix(arrays)["x"], np.ndarray)
second_moment = orvo_emarginal(np.square, matrix)

# Smoothing and transforming; what comes back is a marginal again.
smooth = orvo_smarginal(lists, factor=5)
assert_type(smooth, MarginalResult)
orvo_dmarginal(0.0, smooth)
doubled = orvo_tmarginal(lambda v: 2.0 * np.asarray(v), frame)
assert_type(doubled, MarginalResult)
orvo_qmarginal(0.5, orvo_tmarginal(np.exp, arrays))
slope = orvo_deriv_func(np.sin)
assert_type(slope(0.3), np.ndarray)
slope([0.0, 0.5])

# Options: read, set, and put back.
verbose = options.orvo_get_option("verbose")
options.orvo_get_option(["verbose", "safe"])
options.orvo_set_option(verbose=True)
options.orvo_set_option("verbose", verbose)
defaults: dict[str, Any] = options.orvo_get_option_default()

# The latent model catalogue.
rw1 = steppe.MODELS["rw1"]
hyper = rw1["hyper"]
wishart_models = sorted(plexus.MODELS)

# The safety checks of a user call.
captured = capture_user_call((), {"family": "poisson"})
assert_type(captured, dict[str, Any])
capture_user_call((1.0, 2.0), dict(family="poisson", verbose=False))


def mistakes() -> None:
    # Not a marginal: a list of (x, y) pairs, a file name, an (x, y) tuple.
    orvo_dmarginal(0.3, [[0.0, 1.0], [1.0, 2.0], [2.0, 3.0]])  # type: ignore[arg-type]
    orvo_zmarginal("posterior.csv")  # type: ignore[arg-type]
    orvo_qmarginal(0.5, (grid, density))  # type: ignore[arg-type]
    # A seed where a generator is wanted.
    orvo_rmarginal(10, lists, rng=0)  # type: ignore[arg-type]
    # Results are what their documentation says: a summary holds floats, and a smoothed marginal may come
    # back in the matrix form.
    orvo_zmarginal(lists)["mean"].upper()  # type: ignore[attr-defined]
    smoothed: dict[str, np.ndarray] = orvo_smarginal(lists)  # type: ignore[assignment]
    # The user call is captured as (args, kwargs), not called again; models are looked up by name.
    capture_user_call(family="poisson")  # type: ignore[call-arg]
    steppe.MODELS[0]  # type: ignore[index]
