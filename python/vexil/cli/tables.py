"""Reading the command's input: delimited text tables of marginal densities (see `vexil summary --help`)."""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass, field

import numpy as np

from vexil.cli.errors import DATA, USAGE, CommandError


@dataclass
class Table:
    """One input file: its marginals, grouped (marginal i is x[offsets[i]:offsets[i + 1]])."""

    path: str  # as given on the command line ("-" for standard input)
    x: np.ndarray
    y: np.ndarray
    offsets: np.ndarray
    names: list[str]
    info: dict = field(default_factory=dict)

    @property
    def label(self) -> str:
        """The file as messages name it."""
        return "<stdin>" if self.path == "-" else self.path

    def __len__(self) -> int:
        return len(self.offsets) - 1

    def marginal(self, i: int) -> tuple[np.ndarray, np.ndarray]:
        a, b = int(self.offsets[i]), int(self.offsets[i + 1])
        return self.x[a:b], self.y[a:b]


def default_name(path: str) -> str:
    """The name of the one marginal of a two-column table: the file's stem ("stdin" for standard input)."""
    if path == "-":
        return "stdin"
    base = os.path.basename(os.path.normpath(path))
    stem, _ = os.path.splitext(base)
    return stem or base


def _open(path: str) -> tuple[int, bool]:
    """An open descriptor for `path`, and whether the caller closes it."""
    if path == "-":
        stdin = sys.stdin
        try:
            return stdin.fileno(), False
        except (AttributeError, ValueError, OSError):
            raise CommandError("-: there is no standard input to read: give a file name", USAGE) from None
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file: check the path", USAGE) from None
    except IsADirectoryError:
        raise CommandError(f"{path}: is a directory: give a table file inside it", USAGE) from None
    except PermissionError:
        raise CommandError(f"{path}: permission denied: check the file's permissions", USAGE) from None
    except OSError as exc:
        raise CommandError(f"{path}: cannot open: {exc.strerror}", USAGE) from None
    return fd, True


def read_table(path: str, *, log: bool = False) -> Table:
    """Reads one file (or standard input for "-"); a table that cannot be used raises CommandError."""
    from vexil import _textio

    fd, owned = _open(path)
    label = "<stdin>" if path == "-" else path
    try:
        x, y, offsets, names, info = _textio.read_table(fd, log=log)
    except _textio.TableError as exc:
        message, line = exc.args
        where = f"{label}:{line}" if line else label
        raise CommandError(f"{where}: {message}", DATA) from None
    except IsADirectoryError:
        raise CommandError(f"{label}: is a directory: give a table file inside it", USAGE) from None
    except OSError as exc:
        raise CommandError(f"{label}: cannot read: {exc.strerror}", USAGE) from None
    finally:
        if owned:
            os.close(fd)
    info["long"] = bool(names)
    if not names:
        names = [default_name(path)]
    return Table(path, x, y, offsets, names, info)


def read_tables(paths: list[str], *, log: bool = False) -> list[Table]:
    """Reads every file; the marginals' names are made unique across files (prefixed with the file's path
    where two files use the same name)."""
    if paths.count("-") > 1:
        raise CommandError("standard input (-) can be read only once", USAGE)
    tables = [read_table(p, log=log) for p in paths]
    seen: dict[str, int] = {}
    for t in tables:
        for n in t.names:
            seen[n] = seen.get(n, 0) + 1
    if any(c > 1 for c in seen.values()):
        for t in tables:
            if t.info["long"]:
                t.names = [f"{t.label}:{n}" if seen[n] > 1 else n for n in t.names]
            elif seen[t.names[0]] > 1:
                t.names = [t.label]
        names = [n for t in tables for n in t.names]
        if len(set(names)) != len(names):
            raise CommandError("two files hold marginals of the same name: rename one", DATA)
    return tables
