"""Measures the `vexil` command's reading against the computation that follows.

    PYTHONPATH=build/dev python scripts/bench_cli.py

1. A two-column table of 1,000,000 rows: the time to parse it (vexil._textio) against the time to smooth the
   marginal it holds (vexil.pure.quadra.orvo_smarginal), and the peak memory the parse adds to the process
   (in a fresh interpreter: its peak resident set after the parse, less its peak before, against the 16 MB
   of the parsed x and y arrays).
2. A long table of 10,000 marginals of 75 points: `vexil summary` run as a command against
   vexil.marginal.summarize on the same marginals already in memory.
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import time

import numpy as np

# The process's resident set and its high-water mark, from /proc (getrusage's maxrss would count the memory
# of the parent that forked this interpreter).
MEMORY_PROBE = r"""
import os, sys
from vexil import _textio
def status(key):
    with open("/proc/self/status") as fh:
        return next(int(line.split()[1]) * 1024 for line in fh if line.startswith(key + ":"))
base = status("VmHWM")
fd = os.open(sys.argv[1], os.O_RDONLY)
x, y, off, names, info = _textio.read_table(fd)
print(base, status("VmHWM"), x.nbytes + y.nbytes)
"""


def best_of(f, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def write_two_column(path, n):
    x = np.linspace(-8.0, 8.0, n)
    y = np.exp(-0.5 * x * x)
    np.savetxt(path, np.column_stack([x, y]), delimiter=",", header="x,y", comments="", fmt="%.17g")
    return x, y


def parse_figures(tmp):
    from vexil import _textio
    from vexil.pure import quadra

    path = os.path.join(tmp, "million.csv")
    x, y = write_two_column(path, 1_000_000)

    def parse():
        fd = os.open(path, os.O_RDONLY)
        try:
            return _textio.read_table(fd)
        finally:
            os.close(fd)

    t_parse = best_of(parse)
    t_smooth = best_of(lambda: quadra.orvo_smarginal({"x": x, "y": y}), repeat=1)
    out = subprocess.run([sys.executable, "-c", MEMORY_PROBE, path], capture_output=True, text=True, check=True)
    base, peak, arrays = (int(v) for v in out.stdout.split())
    size = os.path.getsize(path)
    print(
        f"1,000,000-row table ({size / 1e6:.1f} MB): parse {t_parse:.3f} s, smoothing {t_smooth:.3f} s "
        f"(parse / smoothing = {t_parse / t_smooth:.2f})"
    )
    print(
        f"  peak memory added by the parse: {(peak - base) / 1e6:.1f} MB for {arrays / 1e6:.1f} MB of arrays "
        f"({(peak - base) / arrays:.2f} x)"
    )


def batch_figures(tmp):
    from vexil import marginal

    rng = np.random.default_rng(1)
    n, k = 10_000, 75
    x = np.linspace(-5.0, 5.0, k)
    mus = rng.normal(size=n)
    path = os.path.join(tmp, "long.csv")
    with open(path, "w") as fh:
        fh.write("name,x,y\n")
        for i, mu in enumerate(mus):
            y = np.exp(-0.5 * (x - mu) ** 2)
            fh.write("".join(f"m{i},{a!r},{b!r}\n" for a, b in zip(x.tolist(), y.tolist(), strict=False)))
    tables = [(x, np.exp(-0.5 * (x - mu) ** 2)) for mu in mus]
    t_memory = best_of(lambda: marginal.summarize(tables), repeat=2)
    cmd = [sys.executable, "-m", "vexil", "summary", path, "--quiet", "--format", "csv"]
    t_command = best_of(lambda: subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True), repeat=2)
    print(
        f"10,000 marginals x 75 points: vexil summary {t_command:.2f} s, summarize in memory {t_memory:.2f} s "
        f"(ratio {t_command / t_memory:.2f})"
    )


def main():
    with tempfile.TemporaryDirectory() as tmp:
        parse_figures(tmp)
        try:
            batch_figures(tmp)
        except ImportError as exc:
            print(f"batch: skipped ({exc})")


if __name__ == "__main__":
    main()
