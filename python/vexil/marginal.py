"""Posterior marginals fitted once and asked anything, and summaries of many marginals at once.

A marginal is a table of points (x, y) of a posterior density, as an inference engine returns it.
:class:`MarginalDensity` cleans and fits such a table once (exactly as :mod:`vexil.pure.quadra` does) and
then answers queries in the style of scipy's frozen distributions; :func:`summarize` and
:func:`summary_arrays` summarise many marginals, spread over threads.

    >>> import numpy as np
    >>> from vexil.marginal import MarginalDensity
    >>> x = np.linspace(-4.0, 4.0, 75)
    >>> m = MarginalDensity(x, np.exp(-0.5 * x * x))
    >>> round(float(m.ppf(0.975)), 3), round(float(m.std()), 3)
    (1.959, 0.999)
"""

from __future__ import annotations

import numbers
import os
import sys
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Callable, List, NamedTuple, Optional, Tuple, Union

import numpy as np

from vexil import _marginal

__all__ = ["MarginalDensity", "SummaryArrays", "summarize", "summary_arrays", "summary_columns"]

DEFAULT_QUANTILES: Tuple[float, ...] = (0.025, 0.5, 0.975)
DEFAULT_HPD: Tuple[float, ...] = (0.95,)

# The transformed marginal is tabulated at the knots of the fitted log-density, at most this many of them.
_TRANSFORM_POINTS = 20001

Table = Any  # an (n, 2) array, a mapping with "x" and "y", or a DataFrame with columns "x" and "y"
Interval = Tuple[float, float]

_TABLE_FORMS = "an (n, 2) array, a mapping with keys 'x' and 'y', or a DataFrame with columns 'x' and 'y'"


# ---------------------------------------------------------------------------------------------------------
# Reading tables


def _column(values: Any, name: str) -> np.ndarray:
    """values as a 1-d float64 array (masked or missing entries as NaN), or ValueError saying what is wrong."""
    if type(values) is np.ndarray and values.dtype == np.float64 and values.ndim == 1:
        return values  # the common case, first
    if isinstance(values, np.ma.MaskedArray):
        try:
            values = np.ma.filled(values.astype(float), np.nan)
        except (TypeError, ValueError) as e:
            raise ValueError(f"{name} must be numeric: {e}") from None
    elif hasattr(values, "to_numpy") and not isinstance(values, np.ndarray):
        try:  # pandas columns, including nullable ones whose missing values become NaN
            values = values.to_numpy(dtype=float, na_value=np.nan)
        except (TypeError, ValueError) as e:
            raise ValueError(f"{name} must be numeric: {e}") from None
    try:
        raw = np.asarray(values)
    except Exception as e:  # an object that numpy cannot read  # noqa: BLE001
        raise ValueError(f"{name} must be a sequence of numbers: {type(e).__name__}: {e}") from e
    if raw.dtype.kind == "c":
        raise ValueError(f"{name} must be real; got complex values")
    if raw.dtype.kind in "mM":
        raise ValueError(f"{name} must be numeric; got {raw.dtype} values")
    try:
        a = raw.astype(np.float64, copy=False) if raw.dtype != np.float64 else raw
    except (TypeError, ValueError) as e:
        raise ValueError(f"{name} must be numeric: {e}") from None
    if a.ndim != 1:
        what = "a scalar" if a.ndim == 0 else f"an array of shape {a.shape}"
        raise ValueError(f"{name} must be a 1-dimensional sequence; got {what}")
    return a


def _is_frame(obj: Any) -> bool:
    return type(obj).__module__.startswith("pandas") and hasattr(obj, "columns")


def _xy(table: Any) -> Tuple[np.ndarray, np.ndarray]:
    """The x and y columns of a marginal in any of the accepted forms."""
    if type(table) is dict and "x" in table and "y" in table:
        return _column(table["x"], "x"), _column(table["y"], "y")
    if _is_frame(table):
        columns = list(table.columns)
        if "x" not in columns or "y" not in columns:
            raise ValueError(f"a DataFrame marginal needs columns 'x' and 'y'; it has {columns!r}")
        return _column(table["x"], "x"), _column(table["y"], "y")
    if isinstance(table, Mapping):
        missing = [k for k in ("x", "y") if k not in table]
        if missing:
            raise ValueError(
                f"a mapping marginal needs keys 'x' and 'y'; {missing[0]!r} is missing "
                f"(keys: {sorted(map(str, table.keys()))!r})"
            )
        return _column(table["x"], "x"), _column(table["y"], "y")
    # An (n, 2) table: an array, or nested lists/tuples (other objects are not read as arrays: a sequence
    # protocol may lie about its length or answer anything).
    if not isinstance(table, (np.ndarray, list, tuple)):
        raise ValueError(f"a marginal must be {_TABLE_FORMS}; got {type(table).__name__}")
    try:
        a = np.asarray(table)
    except Exception as e:  # noqa: BLE001
        raise ValueError(f"a marginal must be {_TABLE_FORMS}; got {type(table).__name__} ({e})") from e
    if a.ndim != 2 or a.shape[1] != 2:
        raise ValueError(f"a marginal must be {_TABLE_FORMS}; got an array of shape {a.shape}")
    if a.dtype.kind in "cmMSUV" or (a.dtype.kind == "O" and a.size == 0):
        raise ValueError(f"an (n, 2) marginal must hold real numbers; got {a.dtype} values")
    try:
        a = a.astype(np.float64, copy=False)
    except (TypeError, ValueError) as e:
        raise ValueError(f"an (n, 2) marginal must hold real numbers: {e}") from None
    return a[:, 0], a[:, 1]


def _pair(x: Any, y: Any) -> Tuple[np.ndarray, np.ndarray]:
    xa, ya = _column(x, "x"), _column(y, "y")
    if xa.shape != ya.shape:
        raise ValueError(f"x and y must have the same length; got {xa.size} and {ya.size}")
    return xa, ya


def _level(value: Any, what: str = "level") -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{what} must be a real number in [0, 1]; got {type(value).__name__}")
    v = float(value)
    if not 0.0 <= v <= 1.0:
        raise ValueError(f"{what} must lie in [0, 1]; got {value!r}")
    return v


def _levels(values: Any, what: str) -> Tuple[float, ...]:
    if isinstance(values, numbers.Real):
        values = (values,)
    try:
        seq = list(values)
    except TypeError:
        raise TypeError(f"{what} must be a sequence of numbers in [0, 1]; got {type(values).__name__}") from None
    return tuple(_level(v, f"each of the {what}") for v in seq)


# ---------------------------------------------------------------------------------------------------------
# The fitted marginal


class MarginalDensity(_marginal.Marginal):
    """A posterior marginal density, fitted once from its table and then queried like a frozen scipy
    distribution.

    ``MarginalDensity(x, y, *, log=False)`` takes abscissae and densities (log-densities with ``log=True``);
    ``MarginalDensity(table)`` takes a marginal in any form ``vexil.pure.quadra`` accepts: an (n, 2) array, a
    mapping with keys "x" and "y", or a DataFrame with columns "x" and "y". The scale of the densities does
    not matter: the fitted density is normalised.

    The table is cleaned as quadra cleans it (rows with a NaN density dropped, sorted by x, densities that
    are not positive or at most 1000 * machine epsilon times the largest dropped; ``n_dropped`` counts the
    dropped rows and ``dropped`` tells them by reason), smoothed as quadra smooths it (onto 15 times as many
    points, monotone in the log-density), and its log-density is the not-a-knot cubic spline through the
    smoothed table. A table that cannot be fitted raises ValueError saying why (too few points with a
    positive density, no finite density, x and y of different lengths, a wrong shape, non-numeric values,
    repeated or non-finite x where the density is positive).

    How each answer is computed:

    * ``mean``, ``var``, ``std``: Simpson's rule on the smoothed table (quadra's ``orvo_emarginal``);
    * ``ppf``, ``isf``, ``median``, ``interval``, ``rvs``: quadra's quantile function (the monotone inverse
      of a 2048-point trapezoid distribution function, as ``orvo_qmarginal``); ``ppf(0)`` and ``ppf(1)``
      are the ends of the support;
    * ``cdf``, ``sf``: quadra's 2048-point distribution function (``orvo_pmarginal``);
    * ``pdf``, ``logpdf``: exp(S) / Z, S the fitted log-density and Z its integral over the support by
      three-point Gauss-Legendre quadrature on every knot interval, so that the density integrates to 1;
    * ``mode``: the maximum of the not-a-knot cubic spline of log y through the cleaned table, next to its
      largest value (the smoothed density is flat across its top; this spline keeps the curvature there);
    * ``hpd``: the region where the density exceeds the threshold whose region holds the asked mass, from
      the accurate (Gauss-Legendre) distribution function, its ends solved to rounding: a single interval
      for a unimodal density, symmetric for a symmetric one.

    Queries follow scipy's conventions: a scalar gives a numpy float64, an array an array of its shape; the
    density is 0 (log-density -inf) outside the support, the distribution function 0 below it and 1 above
    it; ``ppf``/``isf`` give NaN outside [0, 1]; NaN gives NaN.

    The object is immutable (its arrays are read-only), may be queried from many threads at once (array
    work runs without the GIL), pickles, and compares equal to an object fitted from the same table.
    """

    __slots__ = ()

    if TYPE_CHECKING:  # the native methods and attributes (vexil._marginal.Marginal), for type checkers
        x: np.ndarray
        y: np.ndarray
        n_dropped: int
        dropped: Tuple[int, int, int]
        rows: int
        mode_count: int
        _knots: np.ndarray
        _simpson_x: np.ndarray

        def pdf(self, x: Any) -> Any: ...
        def logpdf(self, x: Any) -> Any: ...
        def cdf(self, x: Any) -> Any: ...
        def sf(self, x: Any) -> Any: ...
        def ppf(self, q: Any) -> Any: ...
        def isf(self, q: Any) -> Any: ...
        def mean(self) -> np.float64: ...
        def var(self) -> np.float64: ...
        def std(self) -> np.float64: ...
        def median(self) -> np.float64: ...
        def mode(self) -> np.float64: ...
        def support(self) -> Tuple[float, float]: ...
        def _hpd(self, level: float) -> Interval: ...
        def _region(self, level: float) -> List[Interval]: ...
        def _summary(self, quantiles: np.ndarray, levels: np.ndarray) -> np.ndarray: ...
        def _expect(self, values: np.ndarray) -> np.float64: ...

    def __new__(cls, x: Any, y: Any = None, *, log: bool = False) -> MarginalDensity:
        if y is None:
            if isinstance(x, MarginalDensity):
                if log:
                    raise ValueError("log=True needs a table of log-densities, not a fitted MarginalDensity")
                return x if type(x) is cls else _marginal.restore(cls, x.x, x.y, *x.dropped)
            xa, ya = _xy(x)
        else:
            xa, ya = _pair(x, y)
        return super().__new__(cls, xa, ya, log=bool(log))

    # -- scipy-style extras (the hot queries pdf, logpdf, cdf, sf, ppf, isf are native methods) --------------

    def interval(self, confidence: Any) -> Tuple[Any, Any]:
        """The equal-tailed interval holding ``confidence`` of the mass: ``(ppf((1 - c) / 2), ppf((1 + c) / 2))``
        (NaN for a confidence outside [0, 1]); arrays broadcast."""
        c = np.asarray(confidence, dtype=float)
        lo = (1.0 - c) / 2.0
        hi = (1.0 + c) / 2.0
        bad = ~((c >= 0.0) & (c <= 1.0))
        if np.any(bad):
            lo = np.where(bad, np.nan, lo)
            hi = np.where(bad, np.nan, hi)
        return self.ppf(lo[()] if lo.ndim == 0 else lo), self.ppf(hi[()] if hi.ndim == 0 else hi)

    def rvs(self, size: Union[None, int, Tuple[int, ...]] = None, random_state: Any = None) -> Any:
        """Random draws by inverse-transform sampling: ``ppf`` of uniform draws.

        ``size``: None (one draw, a numpy float64), an int or a shape. ``random_state``: None (fresh
        entropy), an int seed, a ``numpy.random.Generator`` or a ``numpy.random.RandomState``."""
        draw: Callable[..., Any]
        if random_state is None or (isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool)):
            draw = np.random.default_rng(None if random_state is None else int(random_state)).random
        elif isinstance(random_state, np.random.Generator):
            draw = random_state.random
        elif isinstance(random_state, np.random.RandomState):
            draw = random_state.random_sample
        else:
            raise TypeError(
                "random_state must be None, an int, a numpy Generator or a numpy RandomState; "
                f"got {type(random_state).__name__}"
            )
        u = draw(size)
        try:
            a = np.asarray(u, dtype=float)
        except (TypeError, ValueError) as e:
            raise TypeError(f"the random generator returned {type(u).__name__}, not uniform numbers: {e}") from None
        want = () if size is None else tuple(np.atleast_1d(np.asarray(size, dtype=np.int64)).tolist())
        if a.shape != want or not np.all((a >= 0.0) & (a <= 1.0)):
            raise ValueError(
                f"the random generator returned {a.shape}-shaped values outside [0, 1] or of the "
                f"wrong shape (wanted {want})"
            )
        return self.ppf(a[()] if a.ndim == 0 else a)

    def expect(self, func: Optional[Callable[[np.ndarray], Any]] = None) -> np.float64:
        """E[func(X)] by Simpson's rule on the smoothed table (as quadra's ``orvo_emarginal``), func being
        called once with the array of the table's points and returning one value per point (``func=None``:
        the mean)."""
        if func is None:
            return self.mean()
        points = self._simpson_x
        values = func(points)
        try:
            v = np.asarray(values, dtype=float)
        except (TypeError, ValueError) as e:
            raise TypeError(f"func must return numbers; it returned {type(values).__name__}: {e}") from None
        if v.shape not in ((), points.shape):
            raise ValueError(
                f"func must return one value per point: called with shape {points.shape}, it returned shape {v.shape}"
            )
        return self._expect(v.reshape(-1))

    # -- beyond scipy ---------------------------------------------------------------------------------------

    def hpd(self, level: float = 0.95, multimodal: bool = False) -> Union[Interval, List[Interval]]:
        """The highest-density interval holding ``level`` of the mass.

        ``multimodal=False``: the shortest interval holding ``level``, as a pair ``(lo, hi)`` of floats (for
        a unimodal density the region where the density exceeds a threshold; otherwise searched over the
        lower tail). ``multimodal=True``: the region where the density exceeds the threshold whose region
        holds ``level``, as a list of disjoint intervals ``[(lo, hi), ...]`` from left to right. Both come
        from the accurate distribution function (see the class documentation)."""
        p = _level(level)
        return self._region(p) if multimodal else self._hpd(p)

    def summary(self, quantiles: Sequence[float] = DEFAULT_QUANTILES, hpd: Sequence[float] = DEFAULT_HPD) -> dict:
        """The summary as a dict of floats, keyed, in order, as the columns of :func:`summarize`: "mean",
        "sd", one "q<p>" per quantile level, "mode", then "hpd<L>_low" and "hpd<L>_high" per HPD level."""
        q, h = _levels(quantiles, "quantiles"), _levels(hpd, "HPD levels")
        row = self._summary(np.asarray(q, dtype=float), np.asarray(h, dtype=float))
        return dict(zip(summary_columns(q, h), row.tolist(), strict=False))

    def transform(self, func: Callable[[np.ndarray], Any]) -> MarginalDensity:
        """The marginal of Y = func(X), func being strictly monotone on the support.

        func is called once with the array of the knots of the fitted log-density (up to 20001 of them, the
        ends included) and must return one finite value per point. The density of Y at func(x) is
        f(x) / |func'(x)|, func' being the derivative of the not-a-knot cubic spline through (x, func(x))
        (so func is never called outside the support); the table of those points is fitted like any other
        table. ValueError when func is not monotone on the support."""
        x = np.array(self._knots)
        if x.size > _TRANSFORM_POINTS:
            x = x[np.unique(np.linspace(0, x.size - 1, _TRANSFORM_POINTS).round().astype(np.intp))]
        values = func(x.copy())
        try:
            g = np.asarray(values, dtype=float)
        except (TypeError, ValueError) as e:
            raise TypeError(f"func must return numbers; it returned {type(values).__name__}: {e}") from None
        if g.shape != x.shape:
            raise ValueError(
                f"func must return one value per point: called with shape {x.shape}, it returned shape {g.shape}"
            )
        bad = np.flatnonzero(~np.isfinite(g))
        if bad.size:
            raise ValueError(f"func must be finite on the support; func({x[bad[0]]!r}) = {g[bad[0]]!r}")
        d = np.diff(g)
        rising = bool(np.all(d > 0.0))
        if not rising and not np.all(d < 0.0):
            lo, hi = self.support()
            if np.any(d == 0.0) and (np.all(d >= 0.0) or np.all(d <= 0.0)):
                j = int(np.flatnonzero(d == 0.0)[0])
                raise ValueError(
                    f"func must be strictly monotone on the support [{lo!r}, {hi!r}]; it is flat "
                    f"between x = {x[j]!r} and x = {x[j + 1]!r}"
                )
            j = int(np.flatnonzero(np.sign(d) != np.sign(d[0]))[0])
            raise ValueError(
                f"func must be monotone on the support [{lo!r}, {hi!r}]; it "
                f"{'increases' if d[0] > 0 else 'decreases'} and then "
                f"{'decreases' if d[0] > 0 else 'increases'} (it turns near x = {x[j]!r})"
            )
        slope = _marginal.spline_slopes(x, g)
        # Where the spline's derivative has the wrong sign or vanishes (it may overshoot where func bends
        # sharply), the divided difference over the neighbouring points, which cannot.
        wrong = (slope <= 0.0) if rising else (slope >= 0.0)
        if np.any(wrong):
            i = np.flatnonzero(wrong)
            left, right = np.maximum(i - 1, 0), np.minimum(i + 1, x.size - 1)
            slope = slope.copy()
            slope[i] = (g[right] - g[left]) / (x[right] - x[left])
        log_density = self.logpdf(x) - np.log(np.abs(slope))
        return MarginalDensity(g, log_density, log=True)

    # -- object protocol ------------------------------------------------------------------------------------

    def __repr__(self) -> str:
        lo, hi = self.support()
        return (
            f"{type(self).__name__}(support=({lo:.6g}, {hi:.6g}), points={self.x.size}, "
            f"mean={float(self.mean()):.6g}, sd={float(self.std()):.6g})"
        )

    def __reduce__(self):
        return (_marginal.restore, (type(self), np.array(self.x), np.array(self.y)) + tuple(self.dropped))

    def __copy__(self) -> MarginalDensity:
        return self

    def __deepcopy__(self, memo: dict) -> MarginalDensity:
        return self

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, MarginalDensity):
            return NotImplemented
        return self is other or (
            self.dropped == other.dropped and np.array_equal(self.x, other.x) and np.array_equal(self.y, other.y)
        )

    def __hash__(self) -> int:
        return hash((self.x.tobytes(), self.y.tobytes(), self.dropped))


# ---------------------------------------------------------------------------------------------------------
# Many marginals


def summary_columns(quantiles: Sequence[float] = DEFAULT_QUANTILES, hpd: Sequence[float] = DEFAULT_HPD) -> List[str]:
    """The column names of a summary: "mean", "sd", f"q{p:g}" per quantile level, "mode", then
    f"hpd{L:g}_low", f"hpd{L:g}_high" per HPD level."""
    names = ["mean", "sd"] + [f"q{p:g}" for p in quantiles] + ["mode"]
    for level in hpd:
        names += [f"hpd{level:g}_low", f"hpd{level:g}_high"]
    return names


class SummaryArrays(NamedTuple):
    """What :func:`summary_arrays` returns (see there)."""

    columns: List[str]
    values: np.ndarray
    intervals: Optional[List[List[List[Interval]]]]
    dropped: np.ndarray
    modes: np.ndarray


class _Progress:
    """A progress bar on stderr: tqdm's when it is installed, else a line rewritten in place."""

    def __init__(self, total: int, desc: str):
        self.total = total
        self.shown = 0
        try:
            from tqdm import tqdm  # type: ignore[import-untyped]
        except ImportError:
            self.bar = None
            self._line(0)
        else:
            self.bar = tqdm(total=total, desc=desc, unit="marginal", file=sys.stderr)
        self.desc = desc

    def _line(self, done: int) -> None:
        pct = 100.0 * done / self.total if self.total else 100.0
        sys.stderr.write(f"\r{getattr(self, 'desc', 'summarize')}: {done}/{self.total} ({pct:.0f}%)")
        sys.stderr.flush()

    def __call__(self, done: int) -> None:
        if self.bar is not None:
            self.bar.update(done - self.shown)
        elif done != self.shown:
            self._line(done)
        self.shown = done

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _threads(threads: Any) -> int:
    if threads is None:
        return os.cpu_count() or 1
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or threads < 1:
        raise ValueError(f"threads must be a positive int or None; got {threads!r}")
    return int(threads)


def _item(table: Any) -> Any:
    """A MarginalDensity as it is, or the (x, y) pair of any other marginal."""
    if isinstance(table, MarginalDensity):
        return table
    if isinstance(table, (tuple, list)) and len(table) == 2:
        return _pair(*table)
    return _xy(table)


def _run(
    tables: Sequence[Any],
    names: Sequence[Any],
    quantiles: Any,
    hpd: Any,
    multimodal: bool,
    log: bool,
    threads: Any,
    progress: bool,
    prepare: Callable[[Any], Any],
    diagnostics: bool,
) -> SummaryArrays:
    q, h = _levels(quantiles, "quantiles"), _levels(hpd, "HPD levels")
    nthreads = _threads(threads)
    items = []
    for name, table in zip(names, tables, strict=False):
        try:
            items.append(prepare(table))
        except ValueError as e:
            raise ValueError(f"marginal {name!r}: {e}") from None
    bar = _Progress(len(items), "summarize") if progress else None
    try:
        values, dropped, modes, regions, error = _marginal.summary_table(
            items,
            np.asarray(q, dtype=float),
            np.asarray(h, dtype=float),
            bool(multimodal),
            nthreads,
            bar,
            bool(log),
            diagnostics,
        )
        if bar is not None:
            bar(len(items) if error is None else bar.shown)
    finally:
        if bar is not None:
            bar.close()
    if error is not None:
        index, memory, message = error
        raise (MemoryError if memory else ValueError)(f"marginal {names[index]!r}: {message}")
    return SummaryArrays(summary_columns(q, h), values, regions, dropped, modes)


def summary_arrays(
    tables: Sequence[Any],
    *,
    quantiles: Sequence[float] = DEFAULT_QUANTILES,
    hpd: Sequence[float] = DEFAULT_HPD,
    multimodal: bool = False,
    log: bool = False,
    threads: Optional[int] = None,
    progress: bool = False,
    count_modes: bool = True,
) -> SummaryArrays:
    """Summaries of many marginals without pandas: the numbers of :func:`summarize` as arrays.

    ``tables``: a sequence whose items are ``(x, y)`` pairs, fitted ``MarginalDensity`` objects, or any other
    marginal form ``MarginalDensity(table)`` accepts. With ``log=True`` the y of every item that is not a
    MarginalDensity holds log-densities. ``quantiles``,
    ``hpd``: levels in [0, 1]. ``threads``: the number of threads (None: the processor count); the result
    does not depend on it. ``progress``: a progress bar on stderr.

    Returns ``SummaryArrays(columns, values, intervals, dropped, modes)``, a named tuple (``columns, values =
    result[:2]`` for the numbers alone), with n = len(tables):

    * ``columns``: list of str, ``summary_columns(quantiles, hpd)``: "mean", "sd", "q<p>" per quantile
      level (``f"q{p:g}"``), "mode", then "hpd<L>_low", "hpd<L>_high" per HPD level (``f"hpd{L:g}_low"``);
    * ``values``: float64 array of shape (n, len(columns)), row i for tables[i], equal to
      ``MarginalDensity(tables[i]).summary(quantiles, hpd)``'s values when ``multimodal=False``. With
      ``multimodal=True`` the HPD columns hold the outermost ends of the highest-density region (the
      lowest low and the highest high of its intervals);
    * ``intervals``: None unless ``multimodal=True``; then ``intervals[i][j]`` is the list of disjoint
      intervals ``(lo, hi)`` (floats, left to right) of the highest-density region of tables[i] at
      ``hpd[j]``;
    * ``dropped``: int64 array of shape (n, 3): the rows the cleaning dropped from tables[i], by reason:
      column 0 a NaN density, column 1 a density <= 0, column 2 a density positive but at most 1000 * machine
      epsilon times the largest (for a MarginalDensity: its ``dropped``);
    * ``modes``: int64 array of shape (n,): the number of modes of tables[i]'s smoothed density: local
      maxima such that the density falls by at least 1% of its highest value on each side before rising
      again or reaching an end of the support (a monotone density has 1; ripples below 1% are not modes);
      all zero with ``count_modes=False``, which spares the count's work.

    Errors: a marginal that cannot be read or fitted raises ValueError (MemoryError for a table beyond the
    machine's memory) whose message starts with ``marginal <index>: `` (the index in ``tables``); nothing
    is returned then. Bad levels or thread counts raise ValueError/TypeError."""
    if isinstance(tables, (str, bytes, Mapping)) or not isinstance(tables, Sequence):
        raise TypeError(f"tables must be a sequence of marginals; got {type(tables).__name__}")
    return _run(
        tables, range(len(tables)), quantiles, hpd, multimodal, log, threads, progress, _item, bool(count_modes)
    )


def summarize(
    marginals: Any,
    *,
    quantiles: Sequence[float] = DEFAULT_QUANTILES,
    hpd: Sequence[float] = DEFAULT_HPD,
    threads: Optional[int] = None,
    progress: bool = False,
):
    """A pandas DataFrame summarising many marginals, one row each.

    ``marginals``: a mapping name -> marginal (the index holds the names), a sequence (index 0..n-1), or a
    long DataFrame with columns "name", "x" and "y" (one marginal per name; the index holds the names in
    order of first appearance). Each marginal is any form ``MarginalDensity(table)`` accepts, or a
    MarginalDensity.

    Columns, in order: "mean", "sd", ``f"q{p:g}"`` per quantile level, "mode", then ``f"hpd{L:g}_low"``,
    ``f"hpd{L:g}_high"`` per HPD level; the values are those of ``MarginalDensity(m).summary(quantiles,
    hpd)``. The work is spread over ``threads`` threads (None: the processor count) without the GIL, with
    the same result for every thread count; ``progress=True`` draws a progress bar on stderr (tqdm's when
    installed). A marginal that cannot be fitted raises ValueError naming it, and no frame is returned.
    pandas is needed for the frame only: :func:`summary_arrays` computes the same without it."""
    try:
        import pandas as pd  # type: ignore[import-untyped]
    except ImportError:
        raise ImportError(
            "summarize returns a pandas DataFrame and needs pandas; summary_arrays gives the same numbers without it"
        ) from None
    index_name = None
    if _is_frame(marginals):
        columns = list(marginals.columns)
        if not all(c in columns for c in ("name", "x", "y")):
            raise ValueError(f"a DataFrame of marginals needs columns 'name', 'x' and 'y'; it has {columns!r}")
        groups = marginals.groupby("name", sort=False, dropna=False)
        names = list(groups.groups.keys())
        tables = [(g["x"], g["y"]) for _, g in groups]
        index_name = "name"
    elif isinstance(marginals, Mapping):
        names = list(marginals.keys())
        tables = list(marginals.values())
    elif isinstance(marginals, Sequence) and not isinstance(marginals, (str, bytes)):
        tables = list(marginals)
        names = list(range(len(tables)))
    else:
        raise TypeError(
            "marginals must be a mapping name -> marginal, a sequence of marginals, or a DataFrame "
            f"with columns 'name', 'x' and 'y'; got {type(marginals).__name__}"
        )

    def prepare(table: Any) -> Any:
        if isinstance(table, MarginalDensity):
            return table
        return _xy(table) if not isinstance(table, tuple) else _pair(*table)

    r = _run(tables, names, quantiles, hpd, False, False, threads, progress, prepare, False)
    return pd.DataFrame(r.values, index=pd.Index(names, name=index_name, tupleize_cols=False), columns=r.columns)
