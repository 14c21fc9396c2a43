"""vexil plot: each marginal's density with its HPD region shaded and its mean and mode marked."""

from __future__ import annotations

import math
import os

import numpy as np

from vexil.cli.errors import DATA, USAGE, CommandError, Reporter
from vexil.cli.summary import explain, marginal_label

FORMATS = (".png", ".svg", ".pdf")
POINTS = 400  # density evaluations per panel


def _pyplot():
    try:
        import matplotlib
    except ImportError:
        raise CommandError("plotting needs matplotlib: pip install 'vexil[plot]'", DATA) from None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def run(args, reporter: Reporter) -> int:
    from vexil.cli.tables import read_tables

    ext = os.path.splitext(args.output)[1].lower()
    if ext not in FORMATS:
        raise CommandError(f"argument -o/--output: {args.output!r} must end in .png, .svg or .pdf", USAGE)
    folder = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(folder):
        raise CommandError(f"{args.output}: the folder {folder} does not exist: create it or write elsewhere", USAGE)
    plt = _pyplot()
    tables = read_tables(args.files, log=args.log)
    from vexil.marginal import MarginalDensity

    panels = []
    for t in tables:
        for i in range(len(t)):
            try:
                m = MarginalDensity(*t.marginal(i), log=args.log)
                lo, hi = m.support()
                grid = np.linspace(lo, hi, POINTS)
                panels.append(
                    (
                        t.names[i],
                        grid,
                        np.asarray(m.pdf(grid), dtype=float),
                        m.mean(),
                        m.mode(),
                        m.hpd(args.hpd, multimodal=args.multimodal),
                    )
                )
            except ValueError as exc:
                raise CommandError(f"{t.label}: {marginal_label(t, i)}{explain(str(exc))}", DATA) from None

    n = len(panels)
    cols = min(n, 3 if n > 4 else 2 if n > 1 else 1)
    rows = math.ceil(n / cols)
    fig, axes = plt.subplots(rows, cols, figsize=(4.5 * cols, 3.2 * rows), squeeze=False, constrained_layout=True)
    for ax in axes.flat[n:]:
        ax.set_visible(False)
    for ax, (name, grid, dens, mean, mode, region) in zip(axes.flat, panels, strict=False):
        intervals = region if args.multimodal else [region]
        ax.plot(grid, dens, color="C0", lw=1.5, label="density")
        for k, (a, b) in enumerate(intervals):
            inside = (grid >= a) & (grid <= b)
            ax.fill_between(
                grid, 0, dens, where=inside, color="C0", alpha=0.25, lw=0, label=f"{args.hpd:g} HPD" if k == 0 else None
            )
        ax.axvline(mean, color="C3", ls="--", lw=1, label=f"mean {mean:.4g}")
        ax.axvline(mode, color="C2", ls=":", lw=1.2, label=f"mode {mode:.4g}")
        ax.set_title(name)
        ax.set_xlabel("x")
        ax.set_ylabel("density")
        ax.set_ylim(bottom=0)
        ax.legend(fontsize="small", frameon=False)
    try:
        fig.savefig(args.output, dpi=100)
    except OSError as exc:
        raise CommandError(f"{args.output}: cannot write: {exc.strerror or exc}", USAGE) from None
    finally:
        plt.close(fig)
    return 0
