"""Reading tables of marginal densities from delimited text files."""

from typing import Any

import numpy as np

class TableError(ValueError):
    """A table that cannot be read as marginal densities: args are (message, line), line being 0 when the
    failure has no line of its own."""

def read_table(fd: int, *, log: bool = False) -> tuple[np.ndarray, np.ndarray, np.ndarray, list[str], dict[str, Any]]:
    """Reads a table of marginal densities from an open file descriptor to its end."""

def format_rows(values: np.ndarray) -> list[str]:
    """The rows of a 2-d float64 array as text: a list with, for each row, its values written as repr writes
    them (the shortest text that reads back as the same double), separated by commas."""
