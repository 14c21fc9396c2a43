"""Helpers shared by the test suite and the scripts.

- MODULES: the nine extension modules; CATALOGUE_PACKAGE and CATALOGUE_MODULES: the latent model
  catalogue's four of them.
- outcome / quiet_outcome: what a call gave, a result or an exception, as a comparable tuple.
- assert_close: arrays equal to a tolerance, NaN where the reference has NaN.
- unchanged_refcounts: fails when a block changes the reference count of the given objects.
- rss_kib: the process's resident set.
- run_python: code run by a fresh interpreter that imports the package under test.

The scripts put this directory on sys.path to import it, so it imports nothing beyond the standard library
and numpy; fixtures live in conftest.py.
"""

import contextlib
import os
import subprocess
import sys
import textwrap
import warnings

import numpy as np

# The extension modules, in the order the checks visit them.
MODULES = [
    "vexil.pure.quadra",
    "vexil.options",
    "vexil.safety.exposure",
    "vexil.safety.kindred",
    "vexil.safety.capture",
    "vexil.model_defs.latent.steppe",
    "vexil.model_defs.latent.autoregressive",
    "vexil.model_defs.latent.spatial",
    "vexil.model_defs.latent.plexus",
]
# Extension modules that are the native half of a pure-Python module, which carries the annotations (no
# generated stub of their own): vexil._marginal behind vexil.marginal, vexil._textio (the table reader, with
# a stub written by hand) behind the vexil command.
NATIVE_HALVES = ["vexil._marginal", "vexil._textio"]
CATALOGUE_PACKAGE = "vexil.model_defs.latent."
CATALOGUE_MODULES = [m[len(CATALOGUE_PACKAGE) :] for m in MODULES if m.startswith(CATALOGUE_PACKAGE)]

# The start of every message of the safety checks.
SAFETY_PREFIX = "vexil safety check: "
# vexil.pure.quadra's error for a marginal with fewer than three usable points.
TOO_SMALL = "Marginal too small after filtering. Need >=3 support points."

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


def outcome(fn, *args, **kwargs):
    """("ok", result) or ("raise", exception type, message) of fn(*args, **kwargs)."""
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the outcome itself is compared
        return ("raise", type(e), str(e))


def quiet_outcome(fn, *args, **kwargs):
    """outcome() with every warning silenced (numpy's floating-point warnings, ...)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return outcome(fn, *args, **kwargs)


def assert_close(got, want, rtol=1e-12, atol=0.0):
    """Same shape and dtype, NaN at the same places, the other values within rtol/atol of `want`."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    assert got.dtype == want.dtype
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    ok = ~np.isnan(want)
    np.testing.assert_allclose(got[ok], want[ok], rtol=rtol, atol=atol)


@contextlib.contextmanager
def unchanged_refcounts(*objects):
    """Fails when the block leaves the reference count of any of `objects` changed."""
    before = [sys.getrefcount(o) for o in objects]
    yield
    assert [sys.getrefcount(o) for o in objects] == before


_PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_kib():
    """The resident set of this process in KiB (memory of every kind, native allocations included)."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * _PAGE // 1024


# Makes every import of scipy fail with ImportError in the interpreter that runs it.
_BLOCK_SCIPY = """
import sys, importlib.abc
class _BlockScipy(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name == "scipy" or name.startswith("scipy."):
            raise ImportError("blocked: " + name)
sys.meta_path.insert(0, _BlockScipy())
"""


def run_python(code, timeout=300, extra_path=(), without_scipy=False, cwd=None):
    """Runs `code` (dedented) in a fresh interpreter that imports the package under test and the modules of
    this directory, after those of `extra_path`; with `without_scipy` it cannot import scipy."""
    import vexil

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(vexil.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*extra_path, package_root, TESTS_DIR])
    program = (_BLOCK_SCIPY if without_scipy else "") + textwrap.dedent(code)
    return subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, env=env, timeout=timeout, cwd=cwd
    )
