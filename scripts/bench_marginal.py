#!/usr/bin/env python3
"""Benchmark of vexil.marginal against the quadra calls it replaces, as ratios measured in one run.

    PYTHONPATH=build/dev python scripts/bench_marginal.py [--marginals 10000] [--objects 100000]

- one query on a fitted 75-point MarginalDensity (pdf, cdf, ppf of one value) against the quadra call that
  answers it from the table (orvo_dmarginal, orvo_pmarginal, orvo_qmarginal);
- summarize of many different 75-point marginals on one thread against a Python loop of
  orvo_zmarginal(m, silent=True) and orvo_hpdmarginal(0.95, m);
- the throughput of summarize on two threads against one;
- the resident set before and after building and dropping many MarginalDensity objects.

Timings are the best of a few repeats (the machine may be shared); run it on a quiet machine.
"""

import argparse
import gc
import os
import time

import numpy as np

from vexil.marginal import MarginalDensity, summarize
from vexil.pure import quadra as q

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def best(fn, number, repeat=5):
    """The best time per call over `repeat` runs of `number` calls."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t) / number)
    return min(times)


def marginals(n, points=75, seed=1):
    rng = np.random.default_rng(seed)
    base = np.linspace(-4.0, 4.0, points)
    out = []
    for _ in range(n):
        scale, shift, shape = rng.uniform(0.3, 3.0), rng.normal(0, 5), rng.uniform(2.0, 12.0)
        x = base * scale + shift
        y = (1 + (base / 2) ** 2 / shape) ** (-(shape + 1) / 2) * np.exp(0.3 * rng.uniform(-1, 1) * base)
        out.append({"x": x, "y": y})
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--marginals", type=int, default=10_000, help="marginals summarised (10,000)")
    ap.add_argument("--objects", type=int, default=100_000, help="objects built and dropped (100,000)")
    opts = ap.parse_args(argv)

    x = np.linspace(-4.0, 4.0, 75)
    table = {"x": x, "y": np.exp(-0.5 * x * x)}
    m = MarginalDensity(table)
    m.pdf(0.3), m.cdf(0.3), m.ppf(0.3)  # the parts built on first use
    print("One value on a fitted 75-point marginal (time per call, quadra from the table / MarginalDensity):")
    for name, mine, theirs in [
        ("pdf", lambda: m.pdf(0.3), lambda: q.orvo_dmarginal(0.3, table)),
        ("cdf", lambda: m.cdf(0.3), lambda: q.orvo_pmarginal(0.3, table)),
        ("ppf", lambda: m.ppf(0.3), lambda: q.orvo_qmarginal(0.3, table)),
    ]:
        a, b = best(mine, 20000), best(theirs, 500)
        print("  %-4s %8.3f us  quadra %8.2f us  ratio %7.1fx" % (name, a * 1e6, b * 1e6, b / a))

    ms = marginals(opts.marginals)
    quick = ms[: max(1, len(ms) // 5)]

    def quadra_loop(tables):
        for t in tables:
            q.orvo_zmarginal(t, silent=True)
            q.orvo_hpdmarginal(0.95, t)

    quadra_loop(quick[:50])
    summarize(quick[:50], threads=1)
    t_quadra = best(lambda: quadra_loop(ms), 1, repeat=2)
    t_one = best(lambda: summarize(ms, threads=1), 1, repeat=3)
    t_two = best(lambda: summarize(ms, threads=2), 1, repeat=3)
    n = len(ms)
    print("Summaries of %d different 75-point marginals:" % n)
    print(
        "  quadra loop (orvo_zmarginal + orvo_hpdmarginal)  %7.3f s  (%6.1f us each)" % (t_quadra, t_quadra / n * 1e6)
    )
    print(
        "  summarize, 1 thread                              %7.3f s  (%6.1f us each)  ratio %.2fx"
        % (t_one, t_one / n * 1e6, t_quadra / t_one)
    )
    print(
        "  summarize, 2 threads                             %7.3f s  (%6.1f us each)  throughput %.2fx of 1 thread"
        % (t_two, t_two / n * 1e6, t_one / t_two)
    )

    # Memory: build and drop objects (after a warm-up that fills the allocators' pools).
    xs = [t["x"] for t in ms[:100]]
    ys = [t["y"] for t in ms[:100]]
    for i in range(2000):
        o = MarginalDensity(xs[i % 100], ys[i % 100])
        o.summary()
    del o
    gc.collect()
    before = rss_mib()
    t = time.perf_counter()
    for i in range(opts.objects):
        o = MarginalDensity(xs[i % 100], ys[i % 100])
        if i % 10 == 0:
            o.summary()  # the lazy parts too
    del o
    gc.collect()
    after = rss_mib()
    print(
        "Memory over %d objects built and dropped: resident set %.1f MiB before, %.1f MiB after (%+.1f MiB), %.1f s"
        % (opts.objects, before, after, after - before, time.perf_counter() - t)
    )


if __name__ == "__main__":
    main()
