"""The `vexil` command: summaries and plots of posterior marginal densities given as tables of points.

    vexil summary FILE...            one row of statistics per marginal (table, CSV or JSON)
    vexil plot FILE... -o OUT.png    each marginal's density with its HPD region, mean and mode
    vexil demo [FILE]                the package's demo (what runs without a subcommand)

Errors are one line on standard error, `vexil: error: FILE[:LINE]: what is wrong, and what to do`; exit
status 0 on success, 1 when a table cannot be used, 2 for a bad command line (options, levels, files that
cannot be opened), 130 when interrupted, 141 when the output pipe closed early.
"""

from __future__ import annotations

import argparse
import os
import sys

from vexil import __version__
from vexil.cli.errors import BROKEN_PIPE, INTERRUPTED, PROG, USAGE, CommandError, Reporter, error_line

__all__ = ["main"]

LAYOUTS = """\
input tables:
  FILE is a delimited text table in UTF-8 (a byte-order mark is fine), or - for standard input.
  Separators: comma, semicolon or tab (detected; with ; or tab a decimal comma is read too).
  Two layouts:
    x,y          two columns: one marginal, named after the file (\"stdin\" for -)
    name,x,y     a long table: the marginals named in the name column (also called
                 parameter or variable), in any column order
  A header line is recognised by its names (x, y, name), in any case; without one the
  table has exactly two columns, x then y. An unnamed first column (the index pandas
  writes with DataFrame.to_csv) is skipped. Blank lines and lines starting with # are
  skipped. An empty or NA y is a missing density (the row is dropped, with a warning).
"""

SUMMARY_EPILOG = (
    LAYOUTS
    + """
output:
  Columns: name, mean, sd, q<P> for each quantile, mode, and for each HPD level L
  hpd<L>_low and hpd<L>_high. With --multimodal each HPD level is one column hpd<L>
  holding the HPD region as a union of intervals: in the table "[a, b] [c, d]", in CSV
  the JSON text [[a, b], [c, d]], in JSON a list of [low, high] pairs.
  JSON output is an object keyed by marginal name.

examples:
  vexil summary my.csv
  vexil summary runs/*.csv --format csv > summaries.csv
  vexil summary long.csv --quantiles 0.05 0.5 0.95 --hpd 0.9 0.5 --format json
  vexil summary bimodal.csv --multimodal
  some-program | vexil summary - --log
"""
)

PLOT_EPILOG = (
    LAYOUTS
    + """
examples:
  vexil plot my.csv -o my.png
  vexil plot long.csv -o all.pdf --hpd 0.9 --multimodal
"""
)

DEMO_EPILOG = """\
examples:
  vexil demo                 a gamma(3, 2) posterior tabulated on 75 points
  vexil demo my.csv          your own marginal (a two-column x,y table)
  vexil demo --level 0.5
"""

MAIN_EPILOG = """\
examples:
  vexil summary my.csv                   mean, sd, quantiles, mode and 95% HPD interval
  vexil summary a.csv b.csv --format json
  vexil plot my.csv -o my.png            the density, its HPD region, mean and mode
  vexil demo                             the demo (also what runs with no subcommand)

Run `vexil COMMAND --help` for the input layouts and each command's options.
"""


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line and exit status 2."""

    def error(self, message):
        raise CommandError(f"{message} (see {self.prog} --help)", USAGE)


def level(text: str) -> float:
    """A probability strictly between 0 and 1."""
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number: give a level in (0, 1) such as 0.95") from None
    if not 0.0 < v < 1.0:
        raise argparse.ArgumentTypeError(f"{text} is outside (0, 1): give a level such as 0.95")
    return v


def threads(text: str) -> int:
    try:
        v = int(text)
    except ValueError:
        v = 0
    if v < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive whole number of threads")
    return v


def build_parser() -> Parser:
    formatter = argparse.RawDescriptionHelpFormatter
    version = f"{PROG} {__version__}"
    parser = Parser(prog=PROG, description=__doc__.split("\n\n")[0], epilog=MAIN_EPILOG, formatter_class=formatter)
    parser.add_argument("--version", action="version", version=version)
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)

    s = sub.add_parser(
        "summary",
        help="summary statistics of each marginal",
        epilog=SUMMARY_EPILOG,
        formatter_class=formatter,
        description="One row of summary statistics per marginal.",
    )
    s.add_argument("files", nargs="+", metavar="FILE", help="a table of marginal densities, or - for standard input")
    s.add_argument("--format", choices=["table", "csv", "json"], default="table", help="output format (default: table)")
    s.add_argument(
        "--quantiles",
        nargs="+",
        type=level,
        default=[0.025, 0.5, 0.975],
        metavar="P",
        help="quantile levels (default: 0.025 0.5 0.975)",
    )
    s.add_argument("--hpd", nargs="+", type=level, default=[0.95], metavar="L", help="HPD levels (default: 0.95)")
    s.add_argument("--multimodal", action="store_true", help="HPD regions as unions of intervals")
    s.add_argument("--threads", type=threads, metavar="N", help="threads to use (default: all cores)")
    s.add_argument("--log", action="store_true", help="y holds log-densities")
    s.add_argument("--quiet", action="store_true", help="no warnings")
    s.add_argument("--version", action="version", version=version)

    p = sub.add_parser(
        "plot",
        help="plot each marginal's density with its HPD region, mean and mode",
        epilog=PLOT_EPILOG,
        formatter_class=formatter,
        description="Plots each marginal's density with its HPD region shaded and its mean and mode "
        "marked; several marginals on a grid of panels. Needs matplotlib.",
    )
    p.add_argument("files", nargs="+", metavar="FILE", help="a table of marginal densities, or - for standard input")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="the image to write: .png, .svg or .pdf")
    p.add_argument("--hpd", type=level, default=0.95, metavar="L", help="HPD level (default: 0.95)")
    p.add_argument("--multimodal", action="store_true", help="shade the HPD region as a union of intervals")
    p.add_argument("--log", action="store_true", help="y holds log-densities")
    p.add_argument("--quiet", action="store_true", help="no warnings")
    p.add_argument("--version", action="version", version=version)

    d = sub.add_parser(
        "demo",
        help="the package's demo",
        epilog=DEMO_EPILOG,
        formatter_class=formatter,
        description="Summarises a skewed posterior (or your two-column x,y table), its HPD interval "
        "and the transformed variable 1/sqrt(X).",
    )
    d.add_argument("csv", nargs="?", metavar="FILE", help="a two-column x,y table of a marginal density")
    d.add_argument("--level", type=level, default=0.95, help="HPD level (default: 0.95)")
    d.add_argument("--version", action="version", version=version)
    return parser


COMMANDS = ("summary", "plot", "demo")


def _run(argv: list[str]) -> int:
    parser = build_parser()
    # No subcommand: the demo (with the demo's own arguments, e.g. `vexil my.csv --level 0.5`).
    if not argv or (
        argv[0] not in COMMANDS
        and argv[0] not in ("-h", "--help", "--version")
        and (argv[0].startswith("-") or os.path.isfile(argv[0]))
    ):
        argv = ["demo", *argv]
    args = parser.parse_args(argv)
    reporter = Reporter(quiet=getattr(args, "quiet", False))
    if args.command == "summary":
        from vexil.cli import summary

        return summary.run(args, reporter)
    if args.command == "plot":
        from vexil.cli import plot

        return plot.run(args, reporter)
    from vexil.cli import demo

    return demo.run(args)


def main(argv: list[str] | None = None) -> int:
    """Runs the command; returns its exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        return _run(argv)
    except CommandError as exc:
        _flush_quietly()
        print(error_line(str(exc)), file=sys.stderr)
        return exc.status
    except KeyboardInterrupt:
        _flush_quietly()
        return INTERRUPTED
    except BrokenPipeError:
        _silence_stdout()
        return BROKEN_PIPE


def _flush_quietly() -> None:
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        _silence_stdout()


def _silence_stdout() -> None:
    # The reader went away: point standard output at /dev/null so that the interpreter's own flush at exit
    # does not fail again.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def entry_point() -> None:
    """The console script."""
    # SIGPIPE keeps Python's default (ignored, surfacing as BrokenPipeError), handled in main.
    sys.exit(main())


if __name__ == "__main__":  # pragma: no cover
    entry_point()
