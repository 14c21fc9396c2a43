"""vexil.marginal.summarize and summary_arrays: the input forms, the columns, values equal to
MarginalDensity(m).summary(), the same result for every thread count, errors naming the marginal, the
diagnostics for the command line, progress bars, and the computation without pandas."""

import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

import vexil
from vexil.marginal import MarginalDensity, SummaryArrays, summarize, summary_arrays, summary_columns

pd = pytest.importorskip("pandas")


def _tables(n=24, seed=0):
    rng = np.random.default_rng(seed)
    out = []
    for i in range(n):
        x = np.linspace(-4.0, 4.0, 40 + i % 7) * rng.uniform(0.5, 2.0) + rng.normal()
        y = stats.skewnorm(rng.uniform(-3, 3), loc=x.mean(), scale=np.ptp(x) / 8).pdf(x)
        out.append((x, y))
    return out


def _forms(x, y):
    return [{"x": x, "y": y}, np.column_stack([x, y]), pd.DataFrame({"x": x, "y": y}), (x, y), MarginalDensity(x, y)]


def test_every_input_form_gives_the_rows_of_marginaldensity_summary():
    tables = _tables(5)
    q, h = (0.05, 0.5, 0.95), (0.5, 0.9)
    expected = np.array([list(MarginalDensity(x, y).summary(q, h).values()) for x, y in tables])
    by_name = summarize({f"m{i}": _forms(*t)[i % 5] for i, t in enumerate(tables)}, quantiles=q, hpd=h)
    assert list(by_name.columns) == [
        "mean",
        "sd",
        "q0.05",
        "q0.5",
        "q0.95",
        "mode",
        "hpd0.5_low",
        "hpd0.5_high",
        "hpd0.9_low",
        "hpd0.9_high",
    ]
    assert list(by_name.index) == [f"m{i}" for i in range(5)]
    np.testing.assert_array_equal(by_name.to_numpy(), expected)
    by_position = summarize([_forms(*t)[(i + 2) % 5] for i, t in enumerate(tables)], quantiles=q, hpd=h)
    assert list(by_position.index) == list(range(5))
    np.testing.assert_array_equal(by_position.to_numpy(), expected)
    r = summary_arrays([_forms(*t)[(i + 1) % 5] for i, t in enumerate(tables)], quantiles=q, hpd=h)
    assert r.columns == list(by_name.columns) == summary_columns(q, h)
    np.testing.assert_array_equal(r.values, expected)
    assert r.values.dtype == np.float64 and r.values.shape == (5, 10)


def test_a_long_frame_groups_by_name_in_order_of_first_appearance():
    tables = _tables(3)
    names = ["beta", "alpha", "gamma"]
    long = pd.concat([pd.DataFrame({"name": n, "x": x, "y": y}) for n, (x, y) in zip(names, tables, strict=False)])
    long = long.sample(frac=1.0, random_state=1).reset_index(drop=True)  # rows in any order
    first = list(dict.fromkeys(long["name"]))
    df = summarize(long)
    assert list(df.index) == first and df.index.name == "name"
    for n, (x, y) in zip(names, tables, strict=False):
        assert list(df.loc[n]) == list(MarginalDensity(x, y).summary().values())


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
def test_the_same_result_for_every_thread_count(threads):
    tables = _tables(40, seed=4)
    one = summary_arrays(tables, threads=1, multimodal=True, hpd=(0.5, 0.95))
    r = summary_arrays(tables, threads=threads, multimodal=True, hpd=(0.5, 0.95))
    np.testing.assert_array_equal(r.values, one.values)
    np.testing.assert_array_equal(r.dropped, one.dropped)
    np.testing.assert_array_equal(r.modes, one.modes)
    assert r.intervals == one.intervals
    pd.testing.assert_frame_equal(summarize(tables, threads=threads), summarize(tables, threads=1))


def test_multimodal_intervals_and_diagnostics():
    x = np.linspace(-6, 7, 120)
    bimodal = 0.4 * stats.norm.pdf(x, -2.5, 0.7) + 0.6 * stats.norm.pdf(x, 3.0, 0.9)
    ripple = stats.norm.pdf(x, 0.5, 2.0) * (1 + 0.002 * np.sin(9 * x))  # wiggles below 1%: one mode
    y = stats.gamma(2.0).pdf(np.linspace(0, 8, 50))
    y[[0, 3]], y[7] = np.nan, -1.0
    y[-1] = 1e-300  # relatively tiny
    decreasing = (np.linspace(0, 5, 30), np.exp(-np.linspace(0, 5, 30)))
    tables = [(x, bimodal), (x, ripple), (np.linspace(0, 8, 50), y), decreasing]
    r = summary_arrays(tables, hpd=(0.95, 0.5), multimodal=True)
    assert isinstance(r, SummaryArrays)
    assert r.modes.tolist() == [2, 1, 1, 1] and r.modes.dtype == np.int64
    assert r.dropped.tolist() == [[0, 0, 0], [0, 0, 0], [2, 1, 1], [0, 0, 0]] and r.dropped.dtype == np.int64
    m = MarginalDensity(x, bimodal)
    assert r.intervals[0] == [m.hpd(0.95, multimodal=True), m.hpd(0.5, multimodal=True)]
    assert len(r.intervals[0][0]) == 2
    # the HPD columns hold the outermost ends of the region
    low, high = r.columns.index("hpd0.95_low"), r.columns.index("hpd0.95_high")
    assert (r.values[0, low], r.values[0, high]) == (r.intervals[0][0][0][0], r.intervals[0][0][-1][1])
    assert all(len(iv[0]) == 1 for iv in r.intervals[1:])
    # without multimodal: the shortest interval, no intervals list; mode counts are still given
    plain = summary_arrays(tables)
    assert plain.intervals is None and plain.modes.tolist() == [2, 1, 1, 1]
    assert tuple(plain.values[0, -2:]) == m.hpd(0.95)
    # without counting the modes: the same numbers, no counts
    uncounted = summary_arrays(tables, count_modes=False)
    np.testing.assert_array_equal(uncounted.values, plain.values)
    assert uncounted.modes.tolist() == [0, 0, 0, 0]
    # log-densities passed through
    logs = summary_arrays([(x, np.log(bimodal))], log=True)
    np.testing.assert_allclose(logs.values, plain.values[:1], rtol=1e-12, atol=1e-13)


def test_a_failing_marginal_is_named_and_no_frame_is_returned():
    good = _tables(3)
    bad = {"x": [0.0, 1.0], "y": [1.0, 1.0]}
    with pytest.raises(ValueError, match=r"^marginal 'broken': the table has too few points"):
        summarize({"a": good[0], "broken": bad, "b": good[1]})
    with pytest.raises(ValueError, match=r"^marginal 2: x and y must have the same length"):
        summary_arrays([good[0], good[1], ([0.0, 1.0, 2.0], [1.0, 2.0])])
    # the first failing marginal in input order, whatever the threads
    tables = [good[0]] * 30 + [bad] + [good[1]] * 10 + [([0.0, 1.0, 2.0], [np.nan] * 3)]
    for threads in (1, 2, 4):
        with pytest.raises(ValueError, match=r"^marginal 30: "):
            summary_arrays(tables, threads=threads)
    with pytest.raises(ValueError, match=r"^marginal 'z': a mapping marginal needs keys 'x' and 'y'"):
        summarize({"z": {"x": [1.0, 2.0, 3.0]}})
    with pytest.raises(ValueError, match=r"^marginal 0: a marginal must be"):
        summary_arrays(["not a table"])


@pytest.mark.parametrize(
    "kwargs,error,match",
    [
        (dict(quantiles=(0.5, 1.5)), ValueError, "quantiles must lie in"),
        (dict(hpd=(-0.1,)), ValueError, "HPD levels must lie in"),
        (dict(hpd="0.9"), TypeError, "HPD levels must be a real number"),
        (dict(threads=0), ValueError, "threads must be a positive int"),
        (dict(threads=1.5), ValueError, "threads must be a positive int"),
    ],
)
def test_bad_arguments(kwargs, error, match):
    with pytest.raises(error, match=match):
        summary_arrays(_tables(2), **kwargs)


def test_bad_containers():
    with pytest.raises(TypeError, match="marginals must be"):
        summarize(42)
    with pytest.raises(ValueError, match="needs columns 'name', 'x' and 'y'"):
        summarize(pd.DataFrame({"x": [1.0], "y": [1.0]}))
    with pytest.raises(TypeError, match="tables must be a sequence"):
        summary_arrays({"a": _tables(1)[0]})


def test_empty_input():
    r = summary_arrays([])
    assert r.values.shape == (0, 8) and r.dropped.shape == (0, 3) and r.modes.shape == (0,)
    assert summarize({}).shape == (0, 8)


def test_progress_bar_fallback_without_tqdm(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm fails
    summary_arrays(_tables(3), progress=True)
    err = capsys.readouterr().err
    assert err.endswith("summarize: 3/3 (100%)\n") and err.startswith("\rsummarize: 0/3")


def test_progress_bar_with_tqdm(capsys):
    pytest.importorskip("tqdm")
    summarize(_tables(5), progress=True)
    err = capsys.readouterr().err
    assert "summarize" in err and "5/5" in err


def test_a_progress_bar_that_fails_stops_the_run(monkeypatch):
    import vexil.marginal as vm

    class Broken(vm._Progress):
        def __call__(self, done):
            raise RuntimeError("bar broke")

    monkeypatch.setattr(vm, "_Progress", Broken)
    for threads in (1, 2):
        with pytest.raises(RuntimeError, match="bar broke"):
            summary_arrays(_tables(200), progress=True, threads=threads)


def test_summary_arrays_and_the_lazy_names_work_without_pandas():
    code = """
import sys
sys.modules["pandas"] = None                      # pandas cannot be imported
import numpy as np
import vexil
from vexil.marginal import summary_arrays
x = np.linspace(-3, 3, 40)
r = summary_arrays([(x, np.exp(-0.5 * x * x))], threads=2)
print(r.columns[:2], r.values.shape, vexil.MarginalDensity(x, np.exp(-x * x)).support())
try:
    vexil.summarize([(x, np.exp(-0.5 * x * x))])
except ImportError as e:
    print("ImportError:", e)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.splitlines()
    assert out[0] == "['mean', 'sd'] (1, 8) (-3.0, 3.0)"
    assert out[1].startswith("ImportError: summarize returns a pandas DataFrame and needs pandas; summary_arrays")


def test_vexil_summarize_is_the_same_function():
    assert vexil.summarize is summarize and vexil.MarginalDensity is MarginalDensity
