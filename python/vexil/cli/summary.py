"""vexil summary: one row of summary statistics per marginal, as a table, CSV or JSON."""

from __future__ import annotations

import csv
import json
import math
import sys
from dataclasses import dataclass

import numpy as np

from vexil._textio import format_rows
from vexil.cli.errors import DATA, CommandError, Reporter
from vexil.cli.progress import Progress
from vexil.cli.tables import Table

# Checks of a table's fitness (see warn_quality).
COARSE_POINTS = 20  # fewer table points than this across the central 95% is too coarse to trust
TRUNCATION = 0.01  # the density at an end of the table still above this fraction of its peak
WARN_EACH = 5  # more marginals of one file than this with one warning: a single line for them all

CENTRAL = (0.025, 0.975)


@dataclass
class Result:
    """The summary of every marginal of a batch, in input order."""

    names: list[str]
    columns: list[str]  # the scalar columns, in output order
    values: np.ndarray  # (marginals, columns)
    regions: dict[float, list[list[tuple[float, float]]]] | None  # multimodal HPD regions by level
    hpd: tuple[float, ...]
    dropped: list[dict[str, int]]  # rows each marginal's cleaning dropped, by reason
    modes: np.ndarray | None  # each marginal's number of modes


def hpd_name(level: float) -> str:
    return f"hpd{level:g}"


def quantile_name(p: float) -> str:
    return f"q{p:g}"


# ---------------------------------------------------------------------------------------------------------
# Computing


# The reasons of vexil.marginal.summary_arrays' `dropped` columns.
DROP_REASONS = ("missing density", "zero density", "density too small to matter")


def compute(tables: list[Table], *, quantiles, hpd, multimodal, threads, log, progress: Progress, count_modes=True):
    """The summaries of every marginal of the tables, in order: all the columns computed (the quality checks
    need the central quantiles) and the columns to show."""
    from vexil.marginal import summary_arrays

    pairs, owners = [], []
    for ti, t in enumerate(tables):
        off = t.offsets
        pairs.extend((t.x[off[i] : off[i + 1]], t.y[off[i] : off[i + 1]]) for i in range(len(t)))
        owners.extend((ti, i) for i in range(len(t)))
    asked = tuple(sorted(set(quantiles) | set(CENTRAL)))
    parts = []
    try:
        for a, b in progress.chunks(len(pairs)):
            parts.append(
                (
                    a,
                    summary_arrays(
                        pairs[a:b],
                        quantiles=asked,
                        hpd=hpd,
                        multimodal=multimodal,
                        log=log,
                        threads=threads,
                        count_modes=count_modes,
                    ),
                )
            )
    except ValueError as exc:
        # "marginal <index in the part>: why"
        head, _, why = str(exc).partition(": ")
        try:
            index = parts_start(parts) + int(head.split()[-1])
        except ValueError:
            raise exc from None
        ti, k = owners[index]
        raise CommandError(f"{tables[ti].label}: {marginal_label(tables[ti], k)}{explain(why)}", DATA) from None
    finally:
        progress.close()
    columns = list(parts[0][1].columns)
    values = np.concatenate([r.values for _, r in parts])
    dropped_counts = np.concatenate([r.dropped for _, r in parts])
    dropped = [{DROP_REASONS[j]: int(row[j]) for j in range(len(DROP_REASONS)) if row[j]} for row in dropped_counts]
    modes = np.concatenate([r.modes for _, r in parts])
    regions = None
    if multimodal:
        intervals = [iv for _, r in parts for iv in r.intervals]
        regions = {L: [[(float(a), float(b)) for a, b in iv[j]] for iv in intervals] for j, L in enumerate(hpd)}
    names = [n for t in tables for n in t.names]
    full = Result(names, columns, values, regions, hpd, dropped, modes)
    # The central quantiles were computed for the quality checks: show the quantiles the user asked, and in
    # multimodal mode the regions instead of their outermost ends.
    shown = [
        c
        for c in columns
        if (not c.startswith("q") or float(c[1:]) in quantiles) and not (multimodal and c.startswith("hpd"))
    ]
    idx = [columns.index(c) for c in shown]
    return full, Result(names, shown, values[:, idx], regions, hpd, dropped, modes)


def parts_start(parts) -> int:
    """The index of the first marginal of the part being computed when it failed."""
    if not parts:
        return 0
    a, r = parts[-1]
    return a + len(r.values)


def explain(message: str) -> str:
    """The computation's refusal, worded for the command's user."""
    if "too small after filtering" in message:
        return (
            "fewer than 3 rows with a positive density remain after dropping missing and negligible "
            "densities: check the y column"
        )
    return message


def marginal_label(table: Table, i: int) -> str:
    return f"marginal {table.names[i]!r}: " if table.info.get("long") else ""


# ---------------------------------------------------------------------------------------------------------
# Warnings


def _emit(reporter: Reporter, table: Table, hits: list[int], one, many) -> None:
    """One warning per marginal, or one for all of a file's marginals when there are many."""
    if not hits:
        return
    if len(hits) > WARN_EACH or (len(hits) > 1 and not table.info.get("long")):
        names = ", ".join(repr(table.names[i]) for i in hits[:3]) + (", ..." if len(hits) > 3 else "")
        reporter.warn(f"{table.label}: {len(hits)} marginals ({names}) {many}")
    else:
        for i in hits:
            reporter.warn(f"{table.label}: {marginal_label(table, i)}{one(i)}")


def interior_drops(table: Table, log: bool) -> np.ndarray:
    """Per marginal, the rows with a zero or negligible density (at most 1000 machine epsilons of the peak,
    as the cleaning drops them) that lie between the lowest and the highest x of a kept row."""
    x, y, starts = table.x, table.y, table.offsets[:-1]
    if len(x) == 0:
        return np.zeros(0, np.int64)
    counts = np.diff(table.offsets)
    yv = np.where(np.isnan(y), -np.inf, y)
    peak = np.repeat(np.maximum.reduceat(yv, starts), counts)
    tiny = 1000.0 * np.finfo(float).eps
    with np.errstate(invalid="ignore", divide="ignore"):
        small = (yv - peak <= np.log(tiny)) if log else (yv <= tiny * peak)
    small &= ~np.isnan(y)
    kept = ~np.isnan(y) & ~small
    lo = np.repeat(np.minimum.reduceat(np.where(kept, x, np.inf), starts), counts)
    hi = np.repeat(np.maximum.reduceat(np.where(kept, x, -np.inf), starts), counts)
    return np.add.reduceat((small & (x > lo) & (x < hi)).astype(np.int64), starts)


def end_fractions(table: Table, log: bool) -> tuple[np.ndarray, np.ndarray]:
    """The density at the lowest and at the highest x of each marginal's table (rows with a missing density
    left out), as a fraction of the marginal's peak (0 where there is no positive peak)."""
    x, y, starts = table.x, table.y, table.offsets[:-1]
    counts = np.diff(table.offsets)
    if len(x) == 0:
        return np.zeros(0), np.zeros(0)
    has = ~np.isnan(y)
    yv = np.where(has, y, -np.inf)
    peak = np.maximum.reduceat(yv, starts)
    if log:
        with np.errstate(invalid="ignore"):
            rel = np.exp(np.minimum(yv - np.repeat(peak, counts), 0.0))
    else:
        with np.errstate(invalid="ignore", divide="ignore"):
            rel = np.where(has, y, 0.0) / np.repeat(np.where(peak > 0, peak, np.inf), counts)
    rel = np.nan_to_num(rel, nan=0.0)
    lo = np.minimum.reduceat(np.where(has, x, np.inf), starts)
    hi = np.maximum.reduceat(np.where(has, x, -np.inf), starts)
    # x is distinct within a marginal, so each end is one row.
    at_lo = has & (x == np.repeat(lo, counts))
    at_hi = has & (x == np.repeat(hi, counts))
    return np.add.reduceat(np.where(at_lo, rel, 0.0), starts), np.add.reduceat(np.where(at_hi, rel, 0.0), starts)


def warn_quality(tables: list[Table], full: Result, *, log: bool, multimodal: bool, reporter: Reporter) -> None:
    if reporter.quiet:
        return
    lo_col, hi_col = full.columns.index(quantile_name(CENTRAL[0])), full.columns.index(quantile_name(CENTRAL[1]))
    base = 0
    for t in tables:
        n = len(t)
        rows = slice(base, base + n)
        counts = np.diff(t.offsets)

        # Rows that cleaning dropped: missing densities always; zero or negligible ones only inside the table
        # (in the tails they carry no probability; inside, the density is interpolated across them).
        dropped = full.dropped[rows]
        inner = interior_drops(t, log)
        hits = [i for i in range(n) if dropped[i].get(DROP_REASONS[0]) or inner[i]]

        def drop_text(i, d=dropped, c=counts, inner=inner):
            why = ", ".join(f"{k} with a {r}" for r, k in d[i].items())
            text = f"dropped {sum(d[i].values())} of {c[i]} rows ({why})"
            if inner[i]:
                text += (
                    f"; {inner[i]} of them lie inside the table, where the density is interpolated across "
                    f"them: check those rows"
                )
            return text

        _emit(reporter, t, hits, drop_text, "had rows dropped for missing, zero or negligible densities")

        # Too coarse: few table points across the central 95%.
        lo = np.repeat(full.values[rows, lo_col], counts)
        hi = np.repeat(full.values[rows, hi_col], counts)
        inside = ((t.x >= lo) & (t.x <= hi)).astype(np.int64)
        across = np.add.reduceat(inside, t.offsets[:-1]) if len(inside) else np.zeros(0, np.int64)
        hits = [i for i in range(n) if across[i] < COARSE_POINTS]
        _emit(
            reporter,
            t,
            hits,
            lambda i, across=across, base=base: (
                f"only {across[i]} table points across its central 95% (x from "
                f"{full.values[base + i, lo_col]:.4g} to {full.values[base + i, hi_col]:.4g}): too coarse "
                f"to trust; tabulate the density on a finer grid"
            ),
            f"have fewer than {COARSE_POINTS} table points across their central 95%: too coarse to trust; "
            f"tabulate them on finer grids",
        )

        # Truncated: the density at an end of the table is still far from zero.
        fa, fb = end_fractions(t, log)
        which = {
            i: [s for s, f in (("lower", fa[i]), ("upper", fb[i])) if f > TRUNCATION]
            for i in range(n)
            if fa[i] > TRUNCATION or fb[i] > TRUNCATION
        }
        _emit(
            reporter,
            t,
            list(which),
            lambda i, which=which, fa=fa, fb=fb: (
                f"the density at the {' and '.join(which[i])} end{'s' if len(which[i]) > 1 else ''} "
                f"of the table is still {max(fa[i], fb[i]):.1%} of its peak: the table looks truncated; "
                f"extend it further into the tail{'s' if len(which[i]) > 1 else ''}"
            ),
            "have a density at an end of their table above 1% of the peak: the tables look truncated; extend "
            "them further into the tails",
        )

        # A single HPD interval of a density with several modes.
        if full.hpd and not multimodal and full.modes is not None:
            modes = full.modes[rows]
            hits = [i for i in range(n) if modes[i] > 1]
            _emit(
                reporter,
                t,
                hits,
                lambda i, modes=modes: (
                    f"the density has {modes[i]} modes, so a single HPD interval also covers the "
                    f"low-density ground between them: add --multimodal for HPD regions"
                ),
                "have densities with several modes, so single HPD intervals also cover the low-density "
                "ground between them: add --multimodal for HPD regions",
            )
        base += n


# ---------------------------------------------------------------------------------------------------------
# Output


def _number(v: float) -> float | None:
    v = float(v)
    return v if math.isfinite(v) else None


def records(result: Result) -> tuple[list[str], list[list]]:
    """The output columns (hpd regions as one column per level in multimodal mode) and rows of values."""
    columns = list(result.columns)
    if result.regions is not None:
        columns += [hpd_name(L) for L in result.hpd]
    rows = []
    for i, name in enumerate(result.names):
        row = [float(v) for v in result.values[i]]
        if result.regions is not None:
            row += [[(float(a), float(b)) for a, b in result.regions[L][i]] for L in result.hpd]
        rows.append([name] + row)
    return columns, rows


def _csv_cell(text: str) -> str:
    """A cell as the csv module writes it (minimal quoting, "excel" dialect)."""
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def write_csv(result: Result, out) -> None:
    w = csv.writer(out, lineterminator="\n")
    if result.regions is None:
        # Numbers only: each row's values as repr writes them (exact round trip), natively; the name quoted
        # as csv does.
        w.writerow(["name", *result.columns])
        out.write(
            "".join(f"{_csv_cell(n)},{row}\n" for n, row in zip(result.names, format_rows(result.values), strict=True))
        )
        return
    columns, rows = records(result)
    w.writerow(["name"] + columns)
    for row in rows:
        w.writerow([row[0]] + [repr(v) if isinstance(v, float) else json.dumps([list(p) for p in v]) for v in row[1:]])


def write_json(result: Result, out) -> None:
    columns, rows = records(result)
    doc = {}
    for row in rows:
        doc[row[0]] = {
            c: (_number(v) if isinstance(v, float) else [[_number(a), _number(b)] for a, b in v])
            for c, v in zip(columns, row[1:], strict=False)
        }
    json.dump(doc, out, indent=2, ensure_ascii=False, allow_nan=False)
    out.write("\n")


def write_table(result: Result, out) -> None:
    columns, rows = records(result)
    cells = [["name"] + columns]
    for row in rows:
        cells.append(
            [row[0]]
            + [f"{v:.6g}" if isinstance(v, float) else " ".join(f"[{a:.6g}, {b:.6g}]" for a, b in v) for v in row[1:]]
        )
    widths = [max(len(r[j]) for r in cells) for j in range(len(cells[0]))]
    for r in cells:
        line = r[0].ljust(widths[0]) + "".join("  " + c.rjust(w) for c, w in zip(r[1:], widths[1:], strict=False))
        out.write(line.rstrip() + "\n")


WRITERS = {"table": write_table, "csv": write_csv, "json": write_json}


def run(args, reporter: Reporter) -> int:
    from vexil.cli.tables import read_tables

    tables = read_tables(args.files, log=args.log)
    for t in tables:
        if t.info.get("ignored_columns"):
            cols = ", ".join(repr(c) for c in t.info["ignored_columns"])
            reporter.warn(f"{t.label}: ignoring column(s) {cols}: only name, x and y are read")
    progress = Progress(enabled=not args.quiet and sys.stderr.isatty(), what="marginals")
    full, shown = compute(
        tables,
        quantiles=tuple(args.quantiles),
        hpd=tuple(args.hpd),
        multimodal=args.multimodal,
        threads=args.threads,
        log=args.log,
        progress=progress,
        # The modes serve only the warning about a single HPD interval of a density with several.
        count_modes=not args.quiet and bool(args.hpd) and not args.multimodal,
    )
    warn_quality(tables, full, log=args.log, multimodal=args.multimodal, reporter=reporter)
    WRITERS[args.format](shown, sys.stdout)
    sys.stdout.flush()
    return 0
