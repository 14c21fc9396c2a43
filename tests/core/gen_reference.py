"""Writes the reference data of the core model's C++ test: tests/core/data/model.bin.

Usage: python tests/core/gen_reference.py [OUTFILE]

Every value comes from the numpy/scipy transcriptions of the module's algorithms (tests/quadra_reference.py,
tests/quadra_queries_reference.py), on a few dozen random marginals of 3 to 500 points: both backends,
smoothing variants (extrapolation, log mode, other factors, none), ties, NaN densities, tiny densities,
unsorted tables, and tables that fail.

exp and log: numpy's own loops round differently from the C library's in the last bit, and the C++ test
has no numpy. So the transcriptions run here with the C library's exp and log (through ctypes), which is
what the test hands the model (Numerics::exp / log). Every other step is numpy's and scipy's own. The
model can then be held to the last bit wherever the algorithms are numpy's arithmetic and scipy's monotone
cubic (cleaning, smoothing, expectations, and every query under the linear fallback), and to rounding
where they pass through scipy's banded spline solve, which the core reorders for long tables.

Records (read by tests/core/testing.hpp): b"A" u32 keylen, key, u64 count, count float64 (little endian);
b"S" u32 keylen, key, u32 textlen, text. A text record "case" starts a case. The long smoothed grids are
stored as their length, a sample of at most 64 points and numpy's sum, to keep the file small.
"""

import ctypes
import ctypes.util
import os
import sys

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from reference_writer import Writer  # noqa: E402

import quadra_queries_reference as qref  # noqa: E402
import quadra_reference as sref  # noqa: E402

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("exp", "log"):
    getattr(_libm, _name).restype = ctypes.c_double
    getattr(_libm, _name).argtypes = [ctypes.c_double]
_exp = numpy.frompyfunc(_libm.exp, 1, 1)
_log = numpy.frompyfunc(_libm.log, 1, 1)


class _CMathNumpy:
    """numpy, with the C library's exp and log."""

    def __getattr__(self, name):
        return getattr(numpy, name)

    @staticmethod
    def exp(a):
        return numpy.asarray(_exp(numpy.asarray(a, dtype=float)), dtype=float)

    @staticmethod
    def log(a):
        return numpy.asarray(_log(numpy.asarray(a, dtype=float)), dtype=float)


sref.np = _CMathNumpy()
qref.np = _CMathNumpy()
np = numpy
NAN = float("nan")


class Variant(qref.Ref):
    """The transcription with the model's smoothing fixed: smarginal(m) always smooths (or cleans only) as
    the model was built, and sfmarginal is that model's log-density."""

    def __init__(self, scipy, smoothing):
        super().__init__(scipy=scipy)
        self.smoothing = smoothing  # None: no smoothing; else (log, extrapolate, factor)
        self.expect = False

    def smarginal(self, marginal, log=False, extrapolate=0.0, keep_type=False, factor=15):
        if self.smoothing is None:
            # Without smoothing the model's table is the cleaned one; its log-density is sfmarginal of it.
            return self.fix(marginal) if self.expect else marginal
        lg, e, f = self.smoothing
        return super().smarginal(marginal, log=lg, extrapolate=e, keep_type=keep_type, factor=f)


def record(w, key, fn):
    """fn()'s values, or the text of the error it raises."""
    try:
        with np.errstate(all="ignore"):
            w.arr(key, fn())
        w.text(key + "!", "")
    except (ValueError, IndexError, np.linalg.LinAlgError) as e:
        w.text(key + "!", str(e))


def marginals(rng):
    kinds = ["gamma", "normal", "clustered", "exp", "ties", "unsorted"]
    out = []
    for i in range(20):
        k = int(np.exp(rng.uniform(np.log(3), np.log(500)))) if i >= 4 else [3, 4, 5, 9][i]
        kind = kinds[i % len(kinds)]
        if kind == "gamma":
            x = np.sort(rng.gamma(2.0, 1.5, k)) + rng.uniform(-1, 1)
            y = np.exp((rng.uniform(1.5, 6.0) - 1.0) * np.log(np.maximum(x - x.min() + 0.05, 1e-3)) - x)
        elif kind == "normal":
            x = np.sort(rng.normal(rng.uniform(-5, 5), rng.uniform(0.1, 10), k))
            y = np.exp(-0.5 * ((x - x.mean()) / (x.std() + 1e-9)) ** 2) * rng.uniform(0.01, 100)
        elif kind == "clustered":
            x = np.sort(np.concatenate([rng.normal(0, 0.01, k // 2), rng.uniform(-3, 3, k - k // 2)]))
            y = np.exp(-np.abs(x)) + 1e-3
        elif kind == "exp":
            x = np.cumsum(rng.exponential(1.0, k) * 10.0 ** rng.uniform(-3, 1, k)) * 10.0 ** rng.uniform(-3, 3)
            y = np.exp(-x / x.mean()) * (1.0 + 0.2 * rng.uniform(size=k))
        elif kind == "ties":  # tied abscissae (numpy's argsort decides their order), a NaN and a tiny density
            x = np.round(rng.uniform(0, 8, k), 1)
            y = np.exp(-((x - 4.0) ** 2)) + 1e-3
            y[rng.integers(0, k)] = NAN
            y[rng.integers(0, k)] = np.nanmax(y) * 1e-15
        else:  # unsorted, with a zero and a negative density
            x = rng.uniform(-3, 3, k)
            y = np.exp(-np.abs(x)) * rng.uniform(0.5, 1.5, k)
            if k > 5:
                y[rng.integers(0, k)] = 0.0
                y[rng.integers(0, k)] = -1.0
        out.append((kind, x, y))
    # Tables that fail: no finite density, too few points left, a NaN abscissa the spline refuses.
    out.append(("fails", np.array([0.0, 1.0, 2.0]), np.array([NAN, NAN, NAN])))
    out.append(("fails", np.array([0.0, 1.0, 2.0, 3.0]), np.array([0.0, 1.0, 2.0, 0.0])))
    out.append(("fails", np.array([0.0, 1.0, NAN, 2.0, 3.0]), np.array([1.0, 2.0, 3.0, 2.0, 1.0])))
    return out


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "data", "model.bin")
    rng = np.random.default_rng(2718)
    w = Writer(path)
    variants = [None, (False, 0.1, 15), (True, 0.0, 15), (False, 0.0, 4), (False, 0.013, 1)]
    default = (False, 0.0, 15)
    for i, (kind, x, y) in enumerate(marginals(rng)):
        for scipy in (True, False):
            write_case(w, rng, i, kind, x, y, scipy, default)
            write_case(w, rng, i, kind, x, y, scipy, variants[(2 * i + scipy) % len(variants)])
    w.close()


def write_case(w, rng, i, kind, x, y, scipy, smoothing):
    ref = Variant(scipy, smoothing)
    length = [2048, 2048, 500, 37][i % 4]
    w.case(f"{i} {kind} k={len(x)} scipy={scipy} smoothing={smoothing} length={length}")
    w.arr("x", x)
    w.arr("y", y)
    sm = [-1.0, 0.0, 0.0, 0.0] if smoothing is None else [1.0, float(smoothing[0]), smoothing[1], smoothing[2]]
    w.arr("params", [1.0 if scipy else 0.0, length] + sm)
    keep = ~np.isnan(y)
    w.arr("argsort", np.argsort(x[keep]))  # numpy's permutation, for the cleaning of tied abscissae
    m = {"x": x, "y": y}
    try:
        with np.errstate(all="ignore"):
            c = ref.fix(m)
        w.long("clean_x", c["x"])
        w.long("clean_y", c["y"])
        w.text("clean!", "")
    except ValueError as e:
        w.text("clean!", str(e))
        return
    if smoothing is not None:
        try:
            with np.errstate(all="ignore"):
                g = ref.smarginal(m)
            w.long("grid_x", g["x"])
            w.long("grid_y", g["y"])
            w.text("grid!", "")
        except (ValueError, np.linalg.LinAlgError) as e:
            w.text("grid!", str(e))
            return

    def log_density():
        return ref.sfmarginal(ref.smarginal(m))

    try:
        with np.errstate(all="ignore"):
            f = log_density()
        w.text("fit!", "")
    except (ValueError, np.linalg.LinAlgError) as e:
        w.text("fit!", str(e))
        f = None
    if f is not None:
        lo, hi = float(f["range"][0]), float(f["range"][1])
        w.arr("range", [lo, hi])
        span = hi - lo if np.isfinite(hi - lo) else 1.0
        pts = np.concatenate([rng.uniform(lo - 0.05 * span, hi + 0.05 * span, 40), [lo, hi, NAN]])
        w.arr("pts", pts)
        record(w, "spline", lambda: f["fun"](pts))
        record(w, "density", lambda: ref.dmarginal(pts, m))
        record(w, "log_density", lambda: ref.dmarginal(pts, m, log=True))
        record(w, "probability", lambda: ref.pmarginal(pts, m, length=length))
        probs = np.concatenate([rng.uniform(-0.05, 1.05, 40), [0.0, 1.0, 0.5, NAN]])
        w.arr("probs", probs)
        record(w, "quantiles", lambda: ref.qmarginal(probs, m, length=length))
        record(w, "hpd", lambda: ref.hpdmarginal([0.5, 0.95, 0.0], m, length=length))
        record(w, "mode", lambda: [ref.mmarginal_smoothed_once(m)])

        def summary():
            ref.expect = True  # its moments are taken on the model's table
            z = ref.zmarginal(m)
            ref.expect = False
            return [
                z[k] for k in ("mean", "sd", "quant0.025", "quant0.25", "quant0.5", "quant0.75", "quant0.975", "mode")
            ]

        record(w, "summary", summary)
    ref.expect = True
    record(w, "moments", lambda: ref.emarginal(lambda v: np.column_stack([v, v * v]), m))
    record(w, "expect3", lambda: ref.emarginal(lambda v: np.column_stack([v, np.sin(v), np.ones_like(v)]), m))
    record(w, "expect1", lambda: np.atleast_1d(ref.emarginal(lambda v: np.cos(v), m)))


if __name__ == "__main__":
    main()
