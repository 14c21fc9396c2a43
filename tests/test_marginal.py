"""vexil.marginal.MarginalDensity: answers against scipy.stats truths restricted to the table's range, agreement
with quadra, scipy's conventions at the edges, errors, and the object's behaviour (immutability, pickling, threads)."""

import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest
from scipy import integrate, optimize, stats

from vexil.marginal import MarginalDensity
from vexil.pure import quadra as q

pd = pytest.importorskip("pandas")


class Truncated:
    """A scipy distribution restricted to [lo, hi]: what a table on that range describes."""

    def __init__(self, dist, lo, hi):
        self.d, self.lo, self.hi = dist, lo, hi
        self.z = dist.cdf(hi) - dist.cdf(lo)

    def pdf(self, v):
        return self.d.pdf(v) / self.z

    def cdf(self, v):
        return (self.d.cdf(v) - self.d.cdf(self.lo)) / self.z

    def ppf(self, p):
        return self.d.ppf(self.d.cdf(self.lo) + np.asarray(p) * self.z)

    def moment(self, k):
        return integrate.quad(lambda t: t**k * self.pdf(t), self.lo, self.hi, limit=400, epsrel=1e-13)[0]

    @property
    def sd(self):
        m = self.moment(1)
        return np.sqrt(self.moment(2) - m * m)

    def mode(self):
        return optimize.minimize_scalar(
            lambda t: -self.d.logpdf(t), bounds=(self.lo, self.hi), method="bounded", options={"xatol": 1e-13}
        ).x

    def shortest(self, level):
        """The shortest interval of a unimodal density: equal densities at its ends (or an end of the range)."""
        g = lambda u: self.pdf(self.ppf(u)) - self.pdf(self.ppf(u + level))  # noqa: E731
        span = 1.0 - level
        if g(1e-15) > 0:
            return self.lo, float(self.ppf(level))
        u = optimize.brentq(g, 1e-15, span - 1e-15, xtol=1e-16)
        return float(self.ppf(u)), float(self.ppf(u + level))


def mass(m, a, b):
    """The integral of m.pdf over [a, b], piece by piece between the knots of its log-density (where quad,
    over the whole range, loses accuracy)."""
    k = np.asarray(m._knots)
    pts = np.r_[a, k[(k > a) & (k < b)], b]
    return sum(
        integrate.quad(m.pdf, u, v, epsabs=1e-15, epsrel=1e-13)[0] for u, v in zip(pts[:-1], pts[1:], strict=False)
    )


# name: (distribution, lo, hi, points)
TRUTHS = {
    "normal": (stats.norm(0.3, 1.7), -6.5, 7.1, 75),
    "gamma": (stats.gamma(3.0, scale=0.5), 0.02, 6.0, 75),
    "beta near 0": (stats.beta(2.0, 9.0), 1e-4, 0.7, 100),
    "student t": (stats.t(4, loc=-1.0, scale=0.8), -9.0, 7.0, 101),
}


@pytest.fixture(scope="module", params=list(TRUTHS))
def fitted(request):
    d, lo, hi, n = TRUTHS[request.param]
    x = np.linspace(lo, hi, n)
    return MarginalDensity(x, d.pdf(x)), Truncated(d, lo, hi)


def test_moments_quantiles_and_distribution_against_the_truth(fitted):
    m, t = fitted
    sd = t.sd
    assert abs(m.mean() - t.moment(1)) < 2e-3 * sd
    assert abs(m.std() / sd - 1) < 1e-3
    assert m.var() == pytest.approx(m.std() ** 2, rel=1e-14)
    p = np.array([0.01, 0.1, 0.5, 0.9, 0.99])
    np.testing.assert_allclose(m.ppf(p), t.ppf(p), atol=1e-2 * sd)
    assert m.median() == m.ppf(0.5)
    v = np.linspace(t.lo, t.hi, 41)[1:-1]
    np.testing.assert_allclose(m.cdf(v), t.cdf(v), atol=1e-3)
    np.testing.assert_allclose(m.pdf(v), t.pdf(v), rtol=5e-3)


def test_mode_and_shortest_interval_against_the_truth(fitted):
    m, t = fitted
    sd = t.sd
    assert abs(m.mode() - t.mode()) < 2e-3 * sd
    for level in (0.5, 0.9, 0.95):
        lo, hi = m.hpd(level)
        tl, th = t.shortest(level)
        assert abs(lo - tl) < 2e-2 * sd and abs(hi - th) < 2e-2 * sd, (level, (lo, hi), (tl, th))
        assert type(lo) is float and type(hi) is float
        # the interval holds the level, by the accurate integral of the fitted density
        assert mass(m, lo, hi) == pytest.approx(level, abs=1e-10)


@pytest.mark.parametrize("scale", [1.0, 10.0, 1e-250, 1e250])
def test_the_density_integrates_to_one_whatever_the_scale_of_y(scale):
    x = np.linspace(0.05, 8.0, 60)
    m = MarginalDensity(x, scale * stats.gamma(2.5).pdf(x))
    assert mass(m, 0.05, 8.0) == pytest.approx(1.0, abs=1e-10)
    assert float(m.logpdf(1.3)) == pytest.approx(np.log(float(m.pdf(1.3))), rel=1e-13)


def test_the_mode_is_where_quadra_is_coarse():
    # quadra's mode of N(0, 1) on 50 points lands on the flat top left by the smoothing (about -0.076)
    x = np.linspace(-4, 4, 50)
    y = np.exp(-0.5 * x * x)
    assert abs(q.orvo_mmarginal({"x": x, "y": y})) > 0.01
    assert abs(MarginalDensity(x, y).mode()) < 2e-3


@pytest.mark.parametrize("n", [75, 1000, 1_000_001])
def test_the_hpd_interval_of_a_symmetric_density_is_symmetric(n):
    x = np.linspace(-5.0, 5.0, n)
    m = MarginalDensity(x, np.exp(-0.5 * x * x))
    lo, hi = m.hpd(0.95)
    assert abs(lo + hi) < 1e-3 * m.std()
    assert hi == pytest.approx(stats.norm.ppf(0.975), abs=1e-4)


def _mixture():
    w, a, b = 0.4, stats.norm(-2.0, 0.6), stats.norm(2.5, 0.9)
    return lambda v: w * a.pdf(v) + (1 - w) * b.pdf(v)


def _true_region(f, lo, hi, level):
    """The ends of {f > t} with mass `level` (f normalised on [lo, hi]), by root finding on a fine grid."""
    z = integrate.quad(f, lo, hi, limit=400)[0]
    grid = np.linspace(lo, hi, 20001)

    def ends(t):
        s = np.sign(f(grid) - t)
        roots = [
            optimize.brentq(lambda u: f(u) - t, grid[i], grid[i + 1], xtol=1e-14) for i in np.flatnonzero(np.diff(s))
        ]
        return ([lo] if s[0] > 0 else []) + roots + ([hi] if s[-1] > 0 else [])

    def mass(t):
        e = ends(t)
        return sum(integrate.quad(f, e[i], e[i + 1])[0] for i in range(0, len(e), 2)) / z

    t = optimize.brentq(lambda t: mass(t) - level, 1e-8, f(grid).max() * 0.999, xtol=1e-15)
    e = ends(t)
    return [(e[i], e[i + 1]) for i in range(0, len(e), 2)]


@pytest.mark.parametrize("n", [75, 200])
def test_the_multimodal_region_of_a_mixture_finds_both_intervals(n):
    f = _mixture()
    x = np.linspace(-5.0, 6.5, n)
    m = MarginalDensity(x, f(x))
    sd = m.std()
    for level in (0.8, 0.95):
        got = m.hpd(level, multimodal=True)
        want = _true_region(f, -5.0, 6.5, level)
        assert len(got) == 2 == len(want)
        assert all(type(v) is float for iv in got for v in iv)
        assert np.max(np.abs(np.subtract(got, want))) < 0.01 * sd
        assert sum(mass(m, a, b) for a, b in got) == pytest.approx(level, abs=1e-10)
    # a single interval: the shortest one, which here spans the dip
    lo, hi = m.hpd(0.95)
    assert lo < -2.0 and hi > 2.5
    width = lambda u: m.ppf(u + 0.95) - m.ppf(u)  # noqa: E731
    assert hi - lo <= min(width(u) for u in np.linspace(0, 0.05, 501)) + 1e-6
    assert m.mode_count == 2


def test_hpd_levels_at_the_ends():
    x = np.linspace(-3, 3, 61)
    m = MarginalDensity(x, np.exp(-0.5 * x * x))
    assert m.hpd(1.0) == (-3.0, 3.0) and m.hpd(1.0, multimodal=True) == [(-3.0, 3.0)]
    lo, hi = m.hpd(0.0)
    assert lo == hi and abs(lo) < 1e-6


# ---------------------------------------------------------------------------------------------------------
# Agreement with quadra


def _quadra_cases():
    rng = np.random.default_rng(3)
    x = np.linspace(-4, 6, 75)
    y = stats.skewnorm(4, loc=-1).pdf(x)
    messy_x, messy_y = x.copy(), y.copy()
    messy_y[[3, 40]] = np.nan
    messy_y[[0, 70]] = 0.0
    p = rng.permutation(75)
    return {
        "dict": {"x": x, "y": y},
        "matrix": np.column_stack([x, 3.0 * y]),
        "frame": pd.DataFrame({"x": x, "y": y}),
        "unsorted with NaN and zeros": {"x": messy_x[p], "y": messy_y[p]},
        "few points": {"x": np.array([0.0, 1.0, 2.5, 3.0]), "y": np.array([0.2, 1.0, 0.6, 0.1])},
    }


@pytest.mark.parametrize("name", list(_quadra_cases()))
def test_mean_sd_and_quantiles_equal_quadras(name):
    table = _quadra_cases()[name]
    m = MarginalDensity(table)
    z = q.orvo_zmarginal(table, silent=True)
    assert m.mean() == pytest.approx(z["mean"], rel=1e-12, abs=1e-300)
    assert m.std() == pytest.approx(z["sd"], rel=1e-12)
    p = np.linspace(0.001, 0.999, 37)
    np.testing.assert_allclose(m.ppf(p), q.orvo_qmarginal(p, table), rtol=1e-12, atol=0)
    np.testing.assert_allclose(m.cdf(m.x), q.orvo_pmarginal(m.x, table), rtol=1e-12, atol=1e-15)


def test_log_densities_give_the_same_fit():
    x = np.linspace(0.1, 9, 70)
    d = stats.gamma(4.0)
    a, b = MarginalDensity(x, d.pdf(x)), MarginalDensity(x, d.logpdf(x), log=True)
    np.testing.assert_allclose(b.ppf([0.1, 0.5, 0.9]), a.ppf([0.1, 0.5, 0.9]), rtol=1e-12)
    assert b.std() == pytest.approx(a.std(), rel=1e-12)
    # log-densities far below what exp can represent still fit
    c = MarginalDensity(x, d.logpdf(x) - 2000.0, log=True)
    assert c.mean() == pytest.approx(a.mean(), rel=1e-12)


# ---------------------------------------------------------------------------------------------------------
# scipy's conventions


@pytest.fixture(scope="module")
def normal():
    x = np.linspace(-4.0, 4.0, 75)
    return MarginalDensity(x, np.exp(-0.5 * x * x))


@pytest.mark.parametrize(
    "method,point,expected",
    [
        ("pdf", -4.5, 0.0),
        ("pdf", 4.5, 0.0),
        ("logpdf", -4.5, -np.inf),
        ("logpdf", np.inf, -np.inf),
        ("cdf", -4.5, 0.0),
        ("cdf", -np.inf, 0.0),
        ("cdf", 4.5, 1.0),
        ("cdf", -4.0, 0.0),
        ("cdf", 4.0, 1.0),
        ("sf", -4.5, 1.0),
        ("sf", 4.5, 0.0),
        ("ppf", 0.0, -4.0),
        ("ppf", 1.0, 4.0),
        ("ppf", -0.1, np.nan),
        ("ppf", 1.1, np.nan),
        ("ppf", np.inf, np.nan),
        ("isf", 0.0, 4.0),
        ("isf", 1.0, -4.0),
        ("isf", 1.5, np.nan),
    ],
)
def test_values_outside_the_support_and_the_unit_interval(normal, method, point, expected):
    got = getattr(normal, method)(point)
    assert type(got) is np.float64
    np.testing.assert_equal(got, expected)
    # the same inside an array
    np.testing.assert_equal(getattr(normal, method)(np.array([point, point]))[1], expected)


@pytest.mark.parametrize("method", ["pdf", "logpdf", "cdf", "sf", "ppf", "isf"])
def test_shapes_types_and_nan(normal, method):
    f = getattr(normal, method)
    v = np.array([[0.1, 0.5], [np.nan, 0.9]])
    out = f(v)
    assert out.shape == (2, 2) and out.dtype == np.float64
    assert np.isnan(out[1, 0]) and not np.isnan(out[0, 0])
    assert type(f(np.float64(0.5))) is np.float64 and type(f(np.array(0.5))) is np.float64
    assert type(f(1)) is np.float64 and f(1) == f(1.0)
    assert f([0.1, 0.5]).shape == (2,) and f([]).shape == (0,)
    np.testing.assert_array_equal(f(v[0]), [f(0.1), f(0.5)])
    np.testing.assert_array_equal(f(v.T), out.T)  # any layout
    np.testing.assert_array_equal(f(np.arange(0.05, 1.0, 0.001)), [f(p) for p in np.arange(0.05, 1.0, 0.001)])
    with pytest.raises((TypeError, ValueError)):
        f("abc")
    with pytest.raises(TypeError):
        f()


def test_sf_isf_and_interval(normal):
    v = np.linspace(-3, 3, 13)
    np.testing.assert_array_equal(normal.sf(v), 1.0 - normal.cdf(v))
    np.testing.assert_array_equal(normal.isf([0.1, 0.7]), normal.ppf(1.0 - np.array([0.1, 0.7])))
    lo, hi = normal.interval(0.9)
    assert (lo, hi) == (normal.ppf(0.05), normal.ppf(0.95)) and type(lo) is np.float64
    lo, hi = normal.interval([0.5, 0.9, 1.2])
    np.testing.assert_array_equal(lo, [normal.ppf(0.25), normal.ppf(0.05), np.nan])
    assert normal.support() == (-4.0, 4.0)


def test_random_draws(normal):
    a = normal.rvs(size=(3, 4), random_state=11)
    assert a.shape == (3, 4)
    np.testing.assert_array_equal(a, normal.rvs(size=(3, 4), random_state=np.random.default_rng(11)))
    assert type(normal.rvs(random_state=1)) is np.float64
    assert normal.rvs(size=5, random_state=np.random.RandomState(2)).shape == (5,)
    big = normal.rvs(size=20000, random_state=5)
    assert stats.kstest(big, normal.cdf).pvalue > 1e-3
    with pytest.raises(TypeError, match="random_state must be"):
        normal.rvs(random_state="seed")


class _Junk(np.random.Generator):
    def __init__(self, how):
        super().__init__(np.random.PCG64(0))
        self.how = how

    def random(self, size=None, dtype=np.float64, out=None):
        if self.how == "raise":
            raise KeyError("from the generator")
        return {"junk": [object()], "shape": np.zeros(3), "range": np.full(size, 2.0)}[self.how]


@pytest.mark.parametrize(
    "how,error", [("raise", KeyError), ("junk", TypeError), ("shape", ValueError), ("range", ValueError)]
)
def test_a_random_generator_that_raises_or_returns_junk(normal, how, error):
    with pytest.raises(error):
        normal.rvs(size=4, random_state=_Junk(how))


def test_expectations(normal):
    # Simpson's sums on the smoothed table: the mean's (two columns, as orvo_zmarginal sums them) and a single
    # function's (as orvo_emarginal sums one column) agree to rounding
    assert normal.expect(lambda v: v) == pytest.approx(normal.mean(), abs=1e-15)
    m = {"x": normal.x, "y": normal.y}
    assert normal.expect(np.sin) == q.orvo_emarginal(np.sin, m)
    assert normal.expect() == normal.mean()
    assert normal.expect(lambda v: v * v) == pytest.approx(normal.var() + normal.mean() ** 2, rel=1e-12)
    # E[exp(X)] of the truncated normal, by scipy
    t = Truncated(stats.norm(), -4.0, 4.0)
    want = integrate.quad(lambda v: np.exp(v) * t.pdf(v), -4, 4)[0]
    assert normal.expect(np.exp) == pytest.approx(want, rel=1e-4)
    assert normal.expect(lambda v: 2.0) == pytest.approx(2.0, rel=1e-14)
    with pytest.raises(ValueError, match="one value per point"):
        normal.expect(lambda v: v[:3])
    with pytest.raises(TypeError, match="func must return numbers"):
        normal.expect(lambda v: object())
    with pytest.raises(ZeroDivisionError):
        normal.expect(lambda v: 1 / 0)


# ---------------------------------------------------------------------------------------------------------
# Transformed marginals


def test_transform_of_a_normal_by_exp_is_lognormal():
    x = np.linspace(-5, 5, 75)
    m = MarginalDensity(x, stats.norm.pdf(x))
    y = m.transform(np.exp)
    t = Truncated(stats.lognorm(1.0), np.exp(-5), np.exp(5))
    assert abs(y.std() / t.sd - 1) < 5e-3
    assert abs(y.mean() / t.moment(1) - 1) < 5e-3
    np.testing.assert_allclose(y.ppf([0.1, 0.5, 0.9]), t.ppf([0.1, 0.5, 0.9]), rtol=5e-3)
    assert y.support() == pytest.approx((np.exp(-5), np.exp(5)), rel=1e-12)


def test_transform_by_a_decreasing_function_mirrors_the_quantiles():
    x = np.linspace(0.05, 7, 80)
    m = MarginalDensity(x, stats.gamma(3).pdf(x))
    y = m.transform(lambda v: 1.0 - 2.0 * v)
    np.testing.assert_allclose(y.ppf([0.1, 0.5, 0.9]), 1.0 - 2.0 * m.ppf([0.9, 0.5, 0.1]), rtol=1e-4)
    assert y.std() == pytest.approx(2.0 * m.std(), rel=1e-4)


@pytest.mark.parametrize(
    "func,match",
    [
        (np.cos, "must be monotone on the support"),  # rises then falls on [-4, 4]
        (lambda v: v * v, "must be monotone on the support"),
        (lambda v: np.minimum(v, 1.0), "strictly monotone"),
        (lambda v: np.log(v), "must be finite on the support"),
        (lambda v: v[:-1], "one value per point"),
        (lambda v: 3.0, "one value per point"),
    ],
)
def test_transform_errors(normal, func, match):
    with np.errstate(all="ignore"), pytest.raises(ValueError, match=match):
        normal.transform(func)


def test_transform_propagates_what_func_raises(normal):
    def boom(v):
        raise KeyError("boom")

    with pytest.raises(KeyError):
        normal.transform(boom)
    with pytest.raises(TypeError, match="func must return numbers"):
        normal.transform(lambda v: [object()] * len(v))


# ---------------------------------------------------------------------------------------------------------
# Construction and errors


def test_the_forms_of_a_table_give_one_fit():
    x = np.linspace(-3, 3, 31)
    y = np.exp(-0.5 * x * x)
    fits = [
        MarginalDensity(x, y),
        MarginalDensity({"x": x, "y": y}),
        MarginalDensity(np.column_stack([x, y])),
        MarginalDensity(pd.DataFrame({"y": y, "x": x, "other": 1})),
        MarginalDensity(list(x), tuple(y)),
        MarginalDensity(pd.Series(x), pd.Series(y)),
    ]
    assert all(f == fits[0] for f in fits)
    assert MarginalDensity(fits[0]) is fits[0]


def test_the_rows_dropped_by_reason():
    x = np.arange(10.0)
    y = np.array([np.nan, 0.0, -1.0, 1e-300, 0.2, 1.0, 0.5, np.nan, 0.3, 0.1])
    m = MarginalDensity(x, y)
    assert m.dropped == (2, 2, 1) and m.n_dropped == 5 and m.rows == 10
    np.testing.assert_array_equal(m.x, [4, 5, 6, 8, 9])
    masked = np.ma.masked_array(np.r_[0.5, 1.0, 0.7, 0.2], mask=[0, 0, 1, 0])
    assert MarginalDensity([0.0, 1.0, 2.0, 3.0], masked).dropped == (1, 0, 0)
    nullable = pd.DataFrame({"x": [0.0, 1.0, 2.0, 3.0], "y": pd.array([0.5, 1.0, None, 0.2], dtype="Float64")})
    assert MarginalDensity(nullable).dropped == (1, 0, 0)


@pytest.mark.parametrize(
    "args,error,match",
    [
        (([0.0, 1.0], [1.0, 2.0]), ValueError, r"too few points with positive density: 2 of its 2 rows"),
        (
            ([0, 1, 2, 3], [1.0, 0.0, np.nan, 2.0]),
            ValueError,
            r"2 of its 4 rows remain after dropping 1 with a NaN density, 1 with a density <= 0 and 0 with",
        ),
        (([0.0, 1.0, 2.0], [np.nan] * 3), ValueError, "no finite density: all 3 values of y are NaN"),
        (([0.0, 1.0, 2.0], [1.0, np.inf, 1.0]), ValueError, r"the density y\[1\] is \+inf"),
        (([0.0, 1.0, 2.0], [0.0, np.inf, 1.0], True), ValueError, r"the log-density y\[1\] is \+inf"),
        (([], []), ValueError, "the table is empty"),
        (([0.0, 1.0, 2.0], [1.0, 2.0]), ValueError, "x and y must have the same length; got 3 and 2"),
        (
            (np.zeros((3, 2)), np.zeros((3, 2))),
            ValueError,
            r"x must be a 1-dimensional sequence; got an array of shape",
        ),
        ((1.0, 2.0), ValueError, "x must be a 1-dimensional sequence; got a scalar"),
        ((["a", "b", "c"], [1.0, 2.0, 1.0]), ValueError, "x must be numeric"),
        (([0.0, 1.0, 2.0], [1j, 2.0, 1.0]), ValueError, "y must be real"),
        (([0.0, np.nan, 2.0, 3.0], [1.0, 2.0, 1.0, 0.5]), ValueError, "x must be finite where the density is positive"),
        (([0.0, 1.0, 1.0, 3.0], [1.0, 2.0, 1.0, 0.5]), ValueError, r"x must not repeat .*; x = 1 appears 2 times"),
        ((np.zeros((4, 3)),), ValueError, r"an \(n, 2\) array, a mapping .*; got an array of shape \(4, 3\)"),
        (({"x": [1.0, 2.0, 3.0]},), ValueError, "a mapping marginal needs keys 'x' and 'y'; 'y' is missing"),
        ((pd.DataFrame({"a": [1.0], "y": [1.0]}),), ValueError, "a DataFrame marginal needs columns 'x' and 'y'"),
        (("table",), ValueError, "a marginal must be .*; got str"),
        ((None,), ValueError, "a marginal must be .*; got NoneType"),
    ],
)
def test_every_error_text(args, error, match):
    log = len(args) == 3 and args[2]
    with pytest.raises(error, match=match):
        MarginalDensity(*args[:2], log=log) if len(args) >= 2 else MarginalDensity(args[0])


@pytest.mark.parametrize(
    "level,error", [(1.5, ValueError), (-0.1, ValueError), (np.nan, ValueError), ("0.9", TypeError), (True, TypeError)]
)
def test_bad_levels(normal, level, error):
    with pytest.raises(error, match="level"):
        normal.hpd(level)
    with pytest.raises(error):
        normal.summary(hpd=(level,))


def test_summary_keys_and_values(normal):
    s = normal.summary(quantiles=(0.1, 0.5), hpd=(0.5, 0.95))
    assert list(s) == ["mean", "sd", "q0.1", "q0.5", "mode", "hpd0.5_low", "hpd0.5_high", "hpd0.95_low", "hpd0.95_high"]
    assert all(type(v) is float for v in s.values())
    assert (s["mean"], s["sd"], s["q0.1"], s["mode"]) == (normal.mean(), normal.std(), normal.ppf(0.1), normal.mode())
    assert (s["hpd0.5_low"], s["hpd0.5_high"]) == normal.hpd(0.5)


# ---------------------------------------------------------------------------------------------------------
# The object


def test_immutable_with_read_only_arrays(normal):
    for name, value in [("mean", 1.0), ("x", None), ("n_dropped", 3), ("anything", 1)]:
        with pytest.raises(AttributeError):
            setattr(normal, name, value)
    for arr in (normal.x, normal.y):
        with pytest.raises(ValueError, match="read-only"):
            arr[0] = 1.0
    with pytest.raises(ValueError):
        normal.x.setflags(write=True)


def test_pickle_round_trip_keeps_everything():
    x = np.r_[-1.0, np.linspace(0.1, 5.0, 40), 7.0]
    y = np.r_[np.nan, stats.gamma(2).pdf(np.linspace(0.1, 5.0, 40)), 0.0]
    m = MarginalDensity(x, y)
    assert m.dropped == (1, 1, 0)
    r = pickle.loads(pickle.dumps(m))
    assert r == m and hash(r) == hash(m) and type(r) is MarginalDensity
    assert r.dropped == m.dropped and r.n_dropped == 2 and r.rows == m.rows
    p = np.linspace(0, 1, 11)
    np.testing.assert_array_equal(r.ppf(p), m.ppf(p))
    assert (r.mean(), r.std(), r.mode(), r.hpd(0.9)) == (m.mean(), m.std(), m.mode(), m.hpd(0.9))
    assert r != MarginalDensity(x, 2.0 * y)


def test_repr(normal):
    assert repr(normal) == "MarginalDensity(support=(-4, 4), points=75, mean=%.6g, sd=%.6g)" % (
        normal.mean(),
        normal.std(),
    )


def test_many_threads_query_one_object_at_once():
    x = np.linspace(-4, 6, 200)
    m = MarginalDensity(x, stats.skewnorm(3).pdf(x))  # nothing computed yet: the lazy parts race too
    points = np.linspace(-5, 7, 5001)
    probs = np.linspace(0, 1, 5001)
    calls = [
        lambda: m.pdf(points),
        lambda: m.cdf(points),
        lambda: m.ppf(probs),
        lambda: m.logpdf(0.3),
        lambda: m.hpd(0.9),
        lambda: m.hpd(0.8, multimodal=True),
        lambda: m.mode(),
        lambda: m.summary(),
    ]
    results = [[None] * len(calls) for _ in range(8)]
    start = threading.Barrier(8)

    def work(t):
        start.wait()
        for k in range(len(calls)):
            j = (k + t) % len(calls)
            results[t][j] = calls[j]()

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    serial = [c() for c in calls]
    for r in results:
        for a, b in zip(r, serial, strict=False):
            if isinstance(b, np.ndarray):
                np.testing.assert_array_equal(a, b)
            else:
                assert a == b


def test_import_vexil_stays_cheap_and_resolves_the_names_lazily():
    code = (
        "import sys, vexil; before = sorted(m for m in ('numpy', 'vexil.marginal') if m in sys.modules); "
        "m = vexil.MarginalDensity; s = vexil.summarize; import vexil.marginal as vm; "
        "print(before, m is vm.MarginalDensity, s is vm.summarize, 'summarize' in dir(vexil))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[] True True True"
    with pytest.raises(AttributeError):
        import vexil

        vexil.no_such_name  # noqa: B018
