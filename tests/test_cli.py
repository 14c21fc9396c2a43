"""The `vexil` command end to end, through a subprocess: input layouts, output formats, errors, warnings."""

import io
import json
import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

pytest.importorskip("vexil._textio")


def run(*args, stdin=None, env=None):
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run(
        [sys.executable, "-m", "vexil", *args], capture_output=True, text=True, input=stdin, env=full_env, timeout=300
    )


def needs_marginal():
    return pytest.importorskip("vexil.marginal")


def gaussian(mu=0.0, n=81, lo=-6.0, hi=6.0):
    x = np.linspace(mu + lo, mu + hi, n)
    return x, np.exp(-0.5 * (x - mu) ** 2)


def rows(x, y, sep=","):
    return "".join(f"{float(a)!r}{sep}{float(b)!r}\n" for a, b in zip(x, y, strict=False))


def long_rows(marginals, sep=","):
    return "".join(
        f"{name}{sep}{float(a)!r}{sep}{float(b)!r}\n"
        for name, (x, y) in marginals.items()
        for a, b in zip(x, y, strict=False)
    )


def write(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return path


def summary_json(*args, **kw):
    done = run("summary", "--format", "json", *args, **kw)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout), done.stderr


def assert_one_error(done, status, *texts):
    assert done.returncode == status, (done.returncode, done.stderr)
    assert "Traceback" not in done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("vexil: error: ")
    for t in texts:
        assert t in lines[0]


# ---------------------------------------------------------------------------------------------------------
# Layouts


def pandas_csv(tmp_path):
    pd = pytest.importorskip("pandas")
    x, y = gaussian(0.5)
    path = tmp_path / "pd.csv"
    pd.DataFrame({"x": x, "y": y}).to_csv(path)  # with its unnamed index column
    return path, {"pd": 0.5}


LAYOUTS = {
    "header": lambda x, y: "x,y\n" + rows(x, y),
    "no header": lambda x, y: rows(x, y),
    "semicolon, decimal comma": lambda x, y: "x;y\n" + rows(x, y, ";").replace(".", ","),
    "tab, CRLF": lambda x, y: ("X\tY\n" + rows(x, y, "\t")).replace("\n", "\r\n"),
    "byte-order mark, quoted header": lambda x, y: '\ufeff "x" , "Y"\n' + rows(x, y),
    "comments and blank lines": lambda x, y: (
        "# a marginal\n\nx,y\n" + rows(x[:30], y[:30]) + "\n# more\n" + rows(x[30:], y[30:])
    ),
    "unsorted rows": lambda x, y: "x,y\n" + rows(x[::-1], y[::-1]),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_two_column_layouts_give_one_marginal_named_after_the_file(tmp_path, layout):
    needs_marginal()
    x, y = gaussian(1.25)
    path = write(tmp_path, "theta.txt", LAYOUTS[layout](x, y))
    result, _ = summary_json(str(path))
    assert list(result) == ["theta"]
    assert result["theta"]["mean"] == pytest.approx(1.25, abs=1e-4)
    assert result["theta"]["sd"] == pytest.approx(1.0, rel=1e-3)


def test_pandas_index_column_is_skipped(tmp_path):
    needs_marginal()
    path, expected = pandas_csv(tmp_path)
    result, _ = summary_json(str(path))
    assert result["pd"]["mean"] == pytest.approx(expected["pd"], abs=1e-4)


@pytest.mark.parametrize(
    "header, order",
    [
        ("name,x,y", lambda n, a, b: (n, a, b)),
        ("x;Parameter;y", lambda n, a, b: (a, n, b)),
        (",variable,y,x", None),  # pandas' index column first
    ],
)
def test_long_table_gives_one_marginal_per_name(tmp_path, header, order):
    needs_marginal()
    sep = ";" if ";" in header else ","
    mus = {"alpha": -2.0, "beta gamma": 0.0, "delta": 3.5}
    lines = [header]
    k = 0
    for name, mu in mus.items():
        x, y = gaussian(mu)
        for a, b in zip(x, y, strict=False):
            a, b = repr(float(a)), repr(float(b))
            cells = (str(k), name, b, a) if order is None else order(name, a, b)
            lines.append(sep.join(cells))
            k += 1
    path = write(tmp_path, "long.csv", "\n".join(lines) + "\n")
    result, _ = summary_json(str(path))
    assert list(result) == list(mus)
    for name, mu in mus.items():
        assert result[name]["mean"] == pytest.approx(mu, abs=1e-4)


def test_interleaved_long_table_and_standard_input():
    needs_marginal()
    a, b = gaussian(-1.0), gaussian(2.0)
    text = "name,x,y\n" + "".join(
        f"a,{float(a[0][i])!r},{float(a[1][i])!r}\nb,{float(b[0][i])!r},{float(b[1][i])!r}\n" for i in range(81)
    )
    result, _ = summary_json("-", stdin=text)
    assert result["a"]["mean"] == pytest.approx(-1.0, abs=1e-4)
    assert result["b"]["mean"] == pytest.approx(2.0, abs=1e-4)
    result, _ = summary_json("-", stdin=rows(*gaussian(0.5)))
    assert list(result) == ["stdin"]


def test_log_densities(tmp_path):
    needs_marginal()
    x, y = gaussian(0.75)
    path = write(tmp_path, "logd.csv", "x,y\n" + rows(x, np.log(y) - 7.0))
    plain, _ = summary_json(str(write(tmp_path, "logd.csv".replace("logd", "dens"), "x,y\n" + rows(x, y))))
    logged, _ = summary_json(str(path), "--log")
    assert logged["logd"]["sd"] == pytest.approx(plain["dens"]["sd"], rel=1e-6)
    assert logged["logd"]["mean"] == pytest.approx(0.75, abs=1e-4)


def test_files_with_the_same_marginal_names_are_told_apart(tmp_path):
    needs_marginal()
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    p1 = write(tmp_path, "a/m.csv", rows(*gaussian(0.0)))
    p2 = write(tmp_path, "b/m.csv", rows(*gaussian(1.0)))
    result, _ = summary_json(str(p1), str(p2))
    assert list(result) == [str(p1), str(p2)]


# ---------------------------------------------------------------------------------------------------------
# Output formats


@pytest.fixture
def two_marginals(tmp_path):
    x = np.linspace(-7, 7, 121)
    bimodal = np.exp(-0.5 * (x + 2.5) ** 2 / 0.4) + 0.7 * np.exp(-0.5 * (x - 2.5) ** 2 / 0.4)
    marginals = {"normal": gaussian(0.3, n=121, lo=-7, hi=7), "bimodal": (x, bimodal)}
    return write(tmp_path, "two.csv", "name,x,y\n" + long_rows(marginals)), marginals


def test_csv_and_json_round_trip_through_pandas_to_the_in_memory_summary(two_marginals):
    pd = pytest.importorskip("pandas")
    marginal = needs_marginal()
    path, marginals = two_marginals
    opts = ["--quantiles", "0.1", "0.5", "0.9", "--hpd", "0.8", "0.5", "--quiet"]
    csv_out = run("summary", str(path), "--format", "csv", *opts)
    json_out = run("summary", str(path), "--format", "json", *opts)
    assert csv_out.returncode == 0 and json_out.returncode == 0, csv_out.stderr + json_out.stderr
    from_csv = pd.read_csv(io.StringIO(csv_out.stdout), index_col="name", engine="python")
    from_json = pd.read_json(io.StringIO(json_out.stdout), orient="index", precise_float=True)
    expected = marginal.summarize([marginals[k] for k in marginals], quantiles=(0.1, 0.5, 0.9), hpd=(0.8, 0.5))
    assert list(from_csv.columns) == list(expected.columns)
    assert list(from_csv.index) == list(marginals)
    np.testing.assert_array_equal(from_csv.to_numpy(), expected.to_numpy())
    np.testing.assert_array_equal(from_json.loc[from_csv.index, from_csv.columns].to_numpy(), expected.to_numpy())


def test_multimodal_regions_agree_across_formats(two_marginals):
    pd = pytest.importorskip("pandas")
    needs_marginal()
    path, _ = two_marginals
    csv_out = run("summary", str(path), "--format", "csv", "--multimodal", "--hpd", "0.9")
    as_json, _ = summary_json(str(path), "--multimodal", "--hpd", "0.9")
    table = run("summary", str(path), "--multimodal", "--hpd", "0.9")
    from_csv = pd.read_csv(io.StringIO(csv_out.stdout), index_col="name")
    regions = {name: json.loads(cell) for name, cell in from_csv["hpd0.9"].items()}
    assert regions == {name: row["hpd0.9"] for name, row in as_json.items()}
    assert len(regions["normal"]) == 1 and len(regions["bimodal"]) == 2
    (a, b), (c, d) = regions["bimodal"]
    assert a < -2.5 < b < c < 2.5 < d
    assert "hpd0.9_low" not in from_csv.columns
    line = next(ln for ln in table.stdout.splitlines() if ln.startswith("bimodal"))
    assert line.endswith(f"[{a:.6g}, {b:.6g}] [{c:.6g}, {d:.6g}]")


def test_table_format_shows_the_csv_values(two_marginals):
    pd = pytest.importorskip("pandas")
    needs_marginal()
    path, _ = two_marginals
    table = run("summary", str(path), "--quiet")
    csv_out = run("summary", str(path), "--quiet", "--format", "csv")
    header, *lines = table.stdout.splitlines()
    expected = pd.read_csv(io.StringIO(csv_out.stdout), index_col="name")
    assert header.split() == ["name", *expected.columns]
    for line in lines:
        name, *cells = line.split()
        np.testing.assert_allclose([float(c) for c in cells], expected.loc[name].to_numpy(), rtol=1e-5, atol=1e-12)


# ---------------------------------------------------------------------------------------------------------
# Errors


GOOD = rows(*gaussian())
ERRORS = [
    # (file content, extra arguments, exit status, texts in the message)
    ("", [], 1, ["bad.csv: the file is empty"]),
    ("x,y\n", [], 1, ["bad.csv: a header line but no data rows"]),
    ("x,y\n1,2\n", [], 1, ["bad.csv: only 1 data row: need at least 3 rows"]),
    ("x,y\n1,2\n2,oops\n3,4\n", [], 1, ["bad.csv:3: y = 'oops' is not a number"]),
    ("x,y\n1O,2\n" + GOOD, [], 1, ["bad.csv:2: x = '1O' is not a number"]),
    ("theta,density\n" + GOOD, [], 1, ["bad.csv:1: x = 'theta' is not a number", "name its columns x and y"]),
    ("\ufeff1,2x\n" + GOOD, [], 1, ["bad.csv:1: y = '2x' is not a number"]),
    ("1,2,3\n" + GOOD, [], 1, ["bad.csv:1: 3 columns and no header line"]),
    ("x,y,logy\n1,2\n" + GOOD, [], 1, ["bad.csv:2: 2 cells where 3 were expected"]),
    ("1\n2\n3\n", [], 1, ["bad.csv:1: one column: expected two columns"]),
    ("name,y\na,1\n", [], 1, ["bad.csv:1: the header names no 'x' column"]),
    ("x,y\n1,1\n2,2\n2,1\n3,0.5\n", [], 1, ["bad.csv:4: x = 2 appears twice (also at line 3)"]),
    (
        "name,x,y\na,0,1\na,1,2\nb,0,1\nb,1,2\nb,1,3\na,2,1\n",
        [],
        1,
        ["bad.csv:6: marginal 'b': x = 1 appears twice (also at line 5)"],
    ),
    ("x,y\n1,2\n1,3\n1,4\n", [], 1, ["bad.csv:2: all 3 x values are equal (x = 1)"]),
    ("x,y\n0,1\n1,inf\n2,1\n", [], 1, ["bad.csv:3: y is infinite"]),
    ("x,y\n0,1\n1,1e400\n2,1\n", [], 1, ["bad.csv:3: y = '1e400' is too large for a double"]),
    ("x,y\n0,1\n1,1e308\n2,1e308\n", [], 1, ["bad.csv:3: y = 1e+308 is too large to integrate", "rescale"]),
    ("x,y\n0,1\n1,-1e-3\n2,1\n3,1\n", [], 1, ["bad.csv:3: y = -0.001 is negative", "add --log if y holds"]),
    (
        rows(np.arange(5.0), -0.5 * np.arange(5.0) ** 2),
        [],
        1,
        ["bad.csv:2: y = -0.5 is negative (as are 3 other", "look like log-densities: add --log"],
    ),
    ("x,y\n0,inf\n1,1\n2,1\n", ["--log"], 1, ["bad.csv:2: the log-density y is +inf"]),
    ("x,y\nnan,1\n1,1\n2,1\n", [], 1, ["bad.csv:2: x = 'nan' is not a finite number"]),
    ('"x,y\n1,2\n', [], 1, ["bad.csv:1: a quoted cell has no closing quote"]),
    (b"x,y\n0,1\n1,2\n\xe9,1\n", [], 1, ["bad.csv:4: not UTF-8 text (byte 0xE9)"]),
    ("x,y\n0,1\n1,1\n2,1\n".encode("utf-16"), [], 1, ["bad.csv:1: the file is UTF-16 text"]),
    ("x,y\n0,0\n1,0\n2,0\n3,nan\n", [], 1, ["bad.csv: the table has too few points with positive density"]),
    (GOOD, ["--hpd", "1.5"], 2, ["argument --hpd: 1.5 is outside (0, 1)"]),
    (GOOD, ["--quantiles", "0.5", "0"], 2, ["argument --quantiles: 0 is outside (0, 1)"]),
    (GOOD, ["--threads", "0"], 2, ["argument --threads"]),
    (GOOD, ["--format", "xml"], 2, ["argument --format: invalid choice: 'xml'"]),
]


@pytest.mark.parametrize("content, extra, status, texts", ERRORS)
def test_bad_input_gives_one_error_line(tmp_path, content, extra, status, texts):
    path = write(tmp_path, "bad.csv", content)
    if "positive density" in texts[0]:  # found by the fit
        needs_marginal()
    done = run("summary", str(path), *extra)
    assert_one_error(done, status, *(t.replace("bad.csv", str(path)) for t in texts))


@pytest.mark.parametrize(
    "make, texts",
    [
        (lambda p: p / "missing.csv", ["missing.csv: no such file"]),
        (lambda p: p, ["is a directory"]),
    ],
)
def test_unopenable_files_are_usage_errors(tmp_path, make, texts):
    done = run("summary", str(make(tmp_path)))
    assert_one_error(done, 2, *texts)


@pytest.mark.parametrize(
    "args, text",
    [
        (["demo", "--level", "1.5"], "argument --level: 1.5 is outside (0, 1)"),
        (["sumary", "x.csv"], "invalid choice: 'sumary'"),
        (["summary"], "the following arguments are required: FILE"),
        (["plot", "-"], "the following arguments are required: -o/--output"),
        (["plot", "-", "-o", "out.gif"], "'out.gif' must end in .png, .svg or .pdf"),
    ],
)
def test_command_line_errors(args, text):
    assert_one_error(run(*args), 2, text)


@pytest.mark.parametrize("args", [[], ["summary"], ["plot"], ["demo"]])
def test_help_and_version_at_every_level(args):
    done = run(*args, "--help")
    assert done.returncode == 0 and "examples:" in done.stdout
    done = run(*args, "--version")
    assert done.returncode == 0 and done.stdout.strip() == "vexil 0.1.0"


def test_closed_output_pipe_exits_quietly(tmp_path):
    needs_marginal()
    marginals = {f"m{i}": gaussian(i / 10.0, n=40) for i in range(40)}
    path = write(tmp_path, "many.csv", "name,x,y\n" + long_rows(marginals))
    levels = [f"{p:.2f}" for p in np.linspace(0.01, 0.99, 99)]
    proc = subprocess.Popen(
        [sys.executable, "-m", "vexil", "summary", str(path), "--quiet", "--format", "json", "--quantiles", *levels],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read().decode()
    assert proc.wait(timeout=300) == 141
    assert err == ""


def test_interrupt_exits_130_without_a_traceback():
    proc = subprocess.Popen(
        [sys.executable, "-m", "vexil", "summary", "-"],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    # Wait until the command blocks reading its standard input, then interrupt it as Ctrl-C would.
    wchan = f"/proc/{proc.pid}/wchan"
    for _ in range(3000):
        with open(wchan) as fh:
            if fh.read() == "pipe_read":
                break
        time.sleep(0.01)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    proc.stdin.close()
    assert proc.returncode == 130
    assert b"Traceback" not in err and b"KeyboardInterrupt" not in err


# ---------------------------------------------------------------------------------------------------------
# Warnings


WARNINGS = [
    ("dropped", lambda: "x,y\n" + rows(*gaussian()) + "7,\n8,NA\n9,nan\n", "dropped 3 of 84 rows (3 with a missing"),
    (
        "dropped inside",
        lambda: "x,y\n" + rows(*gaussian()).replace("\n0.0,1.0\n", "\n0.0,0.0\n"),
        "1 of them lie inside the table",
    ),
    ("coarse", lambda: rows(*gaussian(n=13)), "table points across its central 95%"),
    ("truncated", lambda: rows(*gaussian(lo=-1.0, hi=6.0)), "the density at the lower end of the table is still"),
    (
        "multimodal",
        lambda: rows(
            np.linspace(-6, 6, 121),
            np.exp(-0.5 * (np.linspace(-6, 6, 121) - 2.5) ** 2 / 0.3)
            + np.exp(-0.5 * (np.linspace(-6, 6, 121) + 2.5) ** 2 / 0.3),
        ),
        "add --multimodal",
    ),
]


@pytest.mark.parametrize("kind, content, text", WARNINGS)
def test_warnings_are_one_line_each_and_quiet_silences_them(tmp_path, kind, content, text):
    needs_marginal()
    path = write(tmp_path, f"{kind}.csv", content())
    done = run("summary", str(path))
    assert done.returncode == 0, done.stderr
    warnings = done.stderr.splitlines()
    assert all(w.startswith(f"vexil: warning: {path}: ") for w in warnings), done.stderr
    assert sum(text in w for w in warnings) == 1, done.stderr
    quiet = run("summary", str(path), "--quiet")
    assert quiet.returncode == 0 and quiet.stderr == "" and quiet.stdout == done.stdout


def test_clean_tables_give_no_warning(tmp_path):
    needs_marginal()
    done = run("summary", str(write(tmp_path, "ok.csv", rows(*gaussian()))))
    assert done.returncode == 0 and done.stderr == ""


def test_warnings_about_many_marginals_of_a_file_come_as_one_line(tmp_path):
    needs_marginal()
    marginals = {f"m{i}": gaussian(i, n=13) for i in range(8)}
    done = run("summary", str(write(tmp_path, "coarse.csv", "name,x,y\n" + long_rows(marginals))))
    assert done.returncode == 0
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"vexil: warning: {tmp_path / 'coarse.csv'}: 8 marginals ('m0', 'm1', 'm2', ...)")


def test_progress_bar_is_drawn_after_the_delay_and_erased(monkeypatch):
    from vexil.cli import progress

    stream = io.StringIO()
    monkeypatch.setattr(progress, "DELAY", -1.0)
    bar = progress.Progress(enabled=True, what="marginals", stream=stream)
    parts = list(bar.chunks(500))
    bar.close()
    assert parts[0][0] == 0 and parts[-1][1] == 500
    assert all(a[1] == b[0] for a, b in zip(parts, parts[1:], strict=False))
    assert "\rvexil: [" in stream.getvalue() and stream.getvalue().endswith("\r\033[K")
    quiet = io.StringIO()
    assert list(progress.Progress(enabled=False, what="m", stream=quiet).chunks(500)) == [(0, 500)]
    assert quiet.getvalue() == ""


# ---------------------------------------------------------------------------------------------------------
# Plots


def png_size(path):
    with open(path, "rb") as fh:
        head = fh.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", head[16:24])


def test_plot_writes_a_grid_of_panels(tmp_path, two_marginals):
    pytest.importorskip("matplotlib")
    needs_marginal()
    import matplotlib.image

    path, _ = two_marginals
    single = write(tmp_path, "one.csv", rows(*gaussian()))
    out1, out3 = tmp_path / "one.png", tmp_path / "three.png"
    done = run("plot", str(single), "-o", str(out1))
    assert done.returncode == 0, done.stderr
    done = run("plot", str(path), str(single), "-o", str(out3), "--multimodal", "--hpd", "0.9")
    assert done.returncode == 0, done.stderr
    (w1, h1), (w3, h3) = png_size(out1), png_size(out3)
    assert w3 > w1 and h3 > h1 * 1.5  # three panels on a 2 x 2 grid
    pixels = matplotlib.image.imread(out3)[..., :3].reshape(-1, 3)
    assert len(np.unique(pixels, axis=0)) > 50  # drawn, not blank
    assert np.mean(np.all(pixels > 0.99, axis=1)) < 0.97


def test_plot_without_matplotlib_says_how_to_get_it(tmp_path):
    blocker = tmp_path / "blocked" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('blocked for the test')\n")
    path = write(tmp_path, "one.csv", rows(*gaussian()))
    done = run(
        "plot",
        str(path),
        "-o",
        str(tmp_path / "x.png"),
        env={"PYTHONPATH": os.pathsep.join([str(tmp_path / "blocked"), os.environ.get("PYTHONPATH", "")])},
    )
    assert_one_error(done, 1)
    assert done.stderr == "vexil: error: plotting needs matplotlib: pip install 'vexil[plot]'\n"


def test_format_rows_writes_each_value_as_repr():
    # The CSV writer's native number formatting against the interpreter's repr: every layout boundary
    # (positional/scientific at 1e-4 and 1e16, exponent digits), signed zeros, non-finite values, the
    # extremes, and random bit patterns (subnormals and all exponents).
    from vexil._textio import format_rows

    edges = [0.0, -0.0, np.inf, -np.inf, np.nan, 1e-4, 9.999999999999999e-05, 1e-5, 1e15, 9999999999999998.0]
    edges += [1e16, 1.5e16, 123456.789, 0.1, 1 / 3, 2.0**53, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308]
    rng = np.random.default_rng(3)
    bits = rng.integers(0, 2**64, size=60_000, dtype=np.uint64).view(np.float64)
    scaled = rng.normal(size=60_000) * 10.0 ** rng.integers(-30, 30, size=60_000)
    values = np.concatenate([edges, -np.array(edges[5:]), bits, scaled])
    values = values[: len(values) // 4 * 4].reshape(-1, 4)
    assert format_rows(values) == [",".join(map(repr, row)) for row in values.tolist()]
    assert format_rows(np.empty((0, 3))) == [] and format_rows(np.array([[1, 2]])) == ["1.0,2.0"]
    with pytest.raises(ValueError, match="2-d"):
        format_rows(np.zeros(3))
