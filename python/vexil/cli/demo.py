"""vexil demo: the package's posterior-marginal toolbox on a skewed posterior, or on the user's table.

Prints the marginal's summary (mean, sd, quantiles, mode), its HPD interval and the summary of a transformed
marginal: the precision-like variable X turned into a standard deviation 1 / sqrt(X).
"""

from __future__ import annotations

import math

import numpy as np

from vexil.cli.errors import DATA, CommandError


def gamma_marginal(shape: float = 3.0, rate: float = 2.0, n: int = 75) -> dict:
    """A gamma(shape, rate) density tabulated on n points between its 0.01% and 99.99% regions."""
    mean = shape / rate
    sd = math.sqrt(shape) / rate
    x = np.linspace(max(mean - 4.0 * sd, 1e-3), mean + 8.0 * sd, n)
    logy = shape * math.log(rate) - math.lgamma(shape) + (shape - 1.0) * np.log(x) - rate * x
    return {"x": x, "y": np.exp(logy)}


def read_marginal(path: str) -> dict:
    """The one marginal of a table (read as `vexil summary` reads it)."""
    from vexil.cli.tables import read_table

    table = read_table(path)
    if len(table) != 1:
        raise CommandError(
            f"{table.label}: {len(table)} marginals: the demo takes one; use vexil summary for several", DATA
        )
    x, y = table.marginal(0)
    return {"x": x, "y": y}


def run(args) -> int:
    from vexil.pure import quadra

    if args.csv:
        marginal, title = read_marginal(args.csv), f"marginal from {args.csv}"
    else:
        marginal, title = gamma_marginal(), "gamma(3, 2) posterior tabulated on 75 points"
    where = args.csv or "demo"

    print(f"== {title} ==", flush=True)
    try:
        quadra.orvo_zmarginal(marginal)
        low, high = quadra.orvo_hpdmarginal(args.level, marginal)[0]
        print(f"HPD {args.level:g}        [{low:.6g}, {high:.6g}]")
        if np.all(marginal["x"] > 0):
            print()
            print("== transformed: 1 / sqrt(X) ==")
            transformed = quadra.orvo_tmarginal(lambda v: 1.0 / np.sqrt(v), marginal, n=400)
            quadra.orvo_zmarginal(transformed)
    except (ValueError, TypeError) as exc:
        from vexil.cli.summary import explain

        raise CommandError(f"{where}: {explain(str(exc))}", DATA) from None
    return 0
