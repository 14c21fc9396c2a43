"""Fuzzing vexil.marginal: MarginalDensity built from hostile tables in every form, queried with hostile points
and levels, transformed with hostile callables, sampled with hostile generators; summary_arrays and summarize
over lists of such tables on several threads.

What may come out by the documented behaviour: ValueError and TypeError (the module's texts, numpy's for
what it cannot read), OverflowError (an int beyond a float), MemoryError (a grid beyond the machine), whatever
a user's callable, generator or hostile object raises, and numpy's warnings or floating-point errors when
those are turned into errors. Never a SystemError, an internal error or a crash; and any answer keeps the
conventions (shapes, ranges, ordering).
"""

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from vexil.marginal import MarginalDensity, summarize, summary_arrays

from .hostile import JUNK_FACTORIES, Ctx, Hostile, Named, array_recipes, build, callables, named, numeric_sequences
from .marginals import any_marginal, make, marginal_recipes
from .oracle import STRICTNESS, Raised, attempt, examples, extra_allowed, strictness

ALLOWED = (ValueError, TypeError, OverflowError, MemoryError, Hostile)
# What user callables from `callables()` may raise on top: arithmetic on junk, wrong arities, ...
CALLABLE_RAISES = (ArithmeticError, AttributeError, KeyError, IndexError)


def _allowed(mode, *more):
    return ALLOWED + extra_allowed(mode) + tuple(more)


def points():
    return st.one_of(
        st.floats(-5, 5),
        st.floats(allow_nan=True, allow_infinity=True),
        st.integers(-10, 10),
        st.sampled_from([10**400, -(10**400), True, 1 + 2j]),
        st.lists(st.floats(-5, 5), max_size=6),
        hnp.arrays(np.float64, hnp.array_shapes(min_dims=0, max_dims=3, max_side=4), elements=st.floats(-5, 5)),
        array_recipes(),
        numeric_sequences(),
        named(JUNK_FACTORIES),
    )


def levels():
    return st.one_of(
        st.floats(0, 1),
        st.floats(allow_nan=True, allow_infinity=True),
        st.integers(-1, 2),
        st.just(True),
        named(JUNK_FACTORIES),
    )


def _check_fitted(m):
    x, y = m.x, m.y
    assert x.dtype == np.float64 and y.shape == x.shape and x.size >= 3
    assert np.all(np.diff(x) > 0) and np.all(y > 0) and np.all(np.isfinite(x))
    assert m.n_dropped == sum(m.dropped) and m.rows == m.n_dropped + x.size
    # the smoothed grid's ends: within the table's, to rounding (the smoothing may lose an end point)
    lo, hi = m.support()
    slack = 1e-12 * (abs(x[0]) + abs(x[-1]))
    assert x[0] - slack <= lo < hi <= x[-1] + slack
    with strictness("quiet"):
        assert lo <= m.ppf(0.5) <= hi and lo <= m.mode() <= hi and m.std() >= 0
        a, b = m.hpd(0.9)
        assert lo <= a <= b <= hi
        region = m.hpd(0.9, multimodal=True)
        assert all(lo <= u <= v <= hi for u, v in region)
        assert all(region[i][1] < region[i + 1][0] for i in range(len(region) - 1))


def _check_query(name, m, arg, r):
    if isinstance(r, Raised):
        return
    shape = np.shape(np.asarray(arg, dtype=float)) if not isinstance(arg, (float, int)) else ()
    if shape == ():
        assert type(r) is np.float64, (name, type(r))
    else:
        assert isinstance(r, np.ndarray) and r.dtype == np.float64 and r.shape == shape, (name, r)
    v = np.asarray(r)
    finite = v[~np.isnan(v)]
    if name in ("cdf", "sf"):
        assert np.all((finite >= 0) & (finite <= 1))
    elif name == "pdf":
        assert np.all(finite >= 0)
    elif name in ("ppf", "isf"):
        lo, hi = m.support()
        assert np.all((finite >= lo) & (finite <= hi))


@examples(3)
@given(table=any_marginal(), at=points(), p=points(), level=levels(), mode=st.sampled_from(STRICTNESS))
def test_tables_in_any_form_and_their_queries(table, at, p, level, mode):
    ctx = Ctx()
    obj, _ = make(table, ctx)
    with strictness(mode):
        m = attempt(MarginalDensity, obj, allowed=_allowed(mode))
    if isinstance(m, Raised):
        return
    _check_fitted(m)
    a, pp, lv = build(at, ctx), build(p, ctx), build(level, ctx)
    with strictness(mode):
        for name, arg in [("pdf", a), ("logpdf", a), ("cdf", a), ("sf", a), ("ppf", pp), ("isf", pp)]:
            _check_query(name, m, arg, attempt(getattr(m, name), arg, allowed=_allowed(mode)))
        attempt(m.hpd, lv, allowed=_allowed(mode))
        attempt(m.hpd, lv, True, allowed=_allowed(mode))
        attempt(m.interval, pp, allowed=_allowed(mode))
        attempt(m.summary, (lv,), (lv, 0.5), allowed=_allowed(mode))


@examples(3)
@given(
    x=st.one_of(array_recipes(), numeric_sequences()),
    y=st.one_of(array_recipes(), numeric_sequences()),
    log=st.booleans(),
    mode=st.sampled_from(STRICTNESS),
)
def test_pairs_of_hostile_arrays(x, y, log, mode):
    ctx = Ctx()
    with strictness(mode):
        m = attempt(MarginalDensity, build(x, ctx), build(y, ctx), log=log, allowed=_allowed(mode))
    if not isinstance(m, Raised):
        _check_fitted(m)


class _HostileGenerator(np.random.Generator):
    """A numpy Generator whose draws are hostile."""

    def __init__(self, how):
        super().__init__(np.random.PCG64(1))
        self.how = how

    def random(self, size=None, dtype=np.float64, out=None):
        if self.how == "raise":
            raise Hostile("random")
        if self.how == "junk":
            return object()
        if self.how == "nan":
            return np.full(size if size is not None else (), np.nan)
        if self.how == "big":
            return np.zeros(10**3)
        return super().random(size)


def random_states():
    return st.one_of(
        st.none(),
        st.integers(-5, 2**70),
        st.just(True),
        st.sampled_from(["raise", "junk", "nan", "big", "fine"]).map(
            lambda h: Named("HostileGenerator(%s)" % h, lambda h=h: _HostileGenerator(h))
        ),
        st.just(Named("RandomState(3)", lambda: np.random.RandomState(3))),
        named(JUNK_FACTORIES),
    )


def sizes():
    return st.one_of(
        st.none(),
        st.integers(-2, 30),
        st.tuples(st.integers(0, 4), st.integers(0, 4)),
        st.sampled_from([2**62, 2.5, "3"]),
        named(JUNK_FACTORIES),
    )


@pytest.fixture(scope="module")
def fitted():
    x = np.linspace(0.05, 6.0, 40)
    return MarginalDensity(x, x * x * np.exp(-x))


@examples(3)
@given(func=callables(), state=random_states(), size=sizes(), mode=st.sampled_from(STRICTNESS))
def test_callables_and_generators(fitted, func, state, size, mode):
    ctx = Ctx()
    f = build(func, ctx)
    with strictness(mode):
        t = attempt(fitted.transform, f, allowed=_allowed(mode, *CALLABLE_RAISES))
        if not isinstance(t, Raised):
            _check_fitted(t)
        attempt(fitted.expect, f, allowed=_allowed(mode, *CALLABLE_RAISES))
        r = attempt(fitted.rvs, build(size, ctx), build(state, ctx), allowed=_allowed(mode))
        if not isinstance(r, Raised):
            lo, hi = fitted.support()
            assert np.all((np.asarray(r) >= lo) & (np.asarray(r) <= hi))


@examples(2)
@given(
    tables=st.lists(st.one_of(marginal_recipes(plain=True, clean=True), any_marginal()), max_size=5),
    threads=st.integers(1, 3),
    multimodal=st.booleans(),
    quantiles=st.one_of(st.just((0.1, 0.9)), levels()),
    mode=st.sampled_from(STRICTNESS),
)
def test_many_marginals(tables, threads, multimodal, quantiles, mode):
    ctx = Ctx()
    objs = [make(t, ctx)[0] for t in tables]
    q = build(quantiles, ctx)
    with strictness(mode):
        r = attempt(summary_arrays, objs, quantiles=q, threads=threads, multimodal=multimodal, allowed=_allowed(mode))
        if not isinstance(r, Raised):
            assert r.values.shape[0] == len(objs) == r.dropped.shape[0] == r.modes.shape[0]
            assert (r.intervals is None) != multimodal
            # one by one, the same rows
            for i, o in enumerate(objs):
                row = MarginalDensity(o).summary(q if not isinstance(q, float) else (q,))
                np.testing.assert_array_equal(r.values[i], list(row.values()))
        attempt(summarize, dict(enumerate(objs)), threads=threads, allowed=_allowed(mode))


# ---------------------------------------------------------------------------------------------------------
# Tables at the edges, one by one.

EDGE_TABLES = {
    "NaN x": ([0.0, np.nan, 2.0, 3.0], [1.0, 2.0, 3.0, 1.0]),
    "NaN x with NaN density": ([0.0, np.nan, 2.0, 3.0], [1.0, np.nan, 3.0, 1.0]),
    "inf x": ([0.0, 1.0, np.inf, 3.0], [1.0, 2.0, 3.0, 1.0]),
    "-inf density": ([0.0, 1.0, 2.0, 3.0], [1.0, -np.inf, 3.0, 1.0]),
    "inf density": ([0.0, 1.0, 2.0, 3.0], [1.0, np.inf, 3.0, 1.0]),
    "ties": ([0.0, 1.0, 1.0, 2.0, 3.0], [1.0, 2.0, 2.5, 3.0, 1.0]),
    "ties in dropped rows": ([0.0, 0.0, 1.0, 2.0, 3.0], [0.0, 0.0, 2.5, 3.0, 1.0]),
    "all ties": ([1.0] * 5, [1.0] * 5),
    "a single point": ([1.0], [1.0]),
    "three points": ([0.0, 1.0, 2.0], [1.0, 3.0, 1.0]),
    "flat": (np.linspace(0, 1, 20), np.ones(20)),
    "subnormal densities": (np.linspace(0, 1, 20), np.full(20, 5e-324)),
    "huge x": (np.linspace(1e300, 1.7e308, 20), np.exp(-(np.linspace(-3, 3, 20) ** 2))),
    "tiny spacing": (1.0 + np.linspace(0, 1e-13, 20), np.exp(-(np.linspace(-3, 3, 20) ** 2))),
    "a spike": (np.linspace(0, 1, 50), np.where(np.arange(50) == 25, 1.0, 1e-200)),
}


@pytest.mark.parametrize("name", list(EDGE_TABLES))
def test_edge_tables(name):
    x, y = EDGE_TABLES[name]
    for log in (False, True):
        with strictness("quiet"):
            yy = np.log(np.asarray(y, dtype=float)) if log else y
        m = attempt(MarginalDensity, x, yy, log=log, allowed=ALLOWED)
        if not isinstance(m, Raised):
            _check_fitted(m)
            with strictness("quiet"):
                m.summary()
                m.transform(lambda v: 3.0 * v + 1.0)
        r = attempt(summary_arrays, [(x, yy)], log=log, allowed=ALLOWED)
        assert isinstance(r, Raised) == isinstance(m, Raised)


def test_ten_million_rows():
    x = np.linspace(-60.0, 60.0, 10_000_000)
    y = np.exp(-0.5 * x * x)  # most rows relatively tiny: about 1.3 million kept
    m = MarginalDensity(x, y)
    assert m.rows == 10_000_000 and m.dropped[0] == 0 and m.n_dropped > 8_000_000  # zero or relatively tiny
    assert abs(m.std() - 1.0) < 1e-9 and abs(m.ppf(0.975) - 1.959964) < 1e-5
    lo, hi = m.hpd(0.95)
    assert abs(lo + hi) < 1e-9
    assert m.transform(np.exp).support()[0] > 0
    r = summary_arrays([(x, y), m], threads=2)
    np.testing.assert_array_equal(r.values[0], r.values[1])


@pytest.mark.slow
def test_ten_million_points_kept():
    x = np.linspace(-7.0, 7.0, 10_000_000)
    m = MarginalDensity(x, np.exp(-0.5 * x * x))
    assert m.n_dropped == 0 and abs(m.std() - 1.0) < 1e-9
    assert abs(sum(m.hpd(0.95))) < 1e-9
