"""What the command reports: one line per error or warning on standard error, and its exit statuses."""

from __future__ import annotations

import sys

PROG = "vexil"
OK, DATA, USAGE, INTERRUPTED, BROKEN_PIPE = 0, 1, 2, 130, 141


class CommandError(Exception):
    """A failure the user can act on: its message (one line) and the exit status."""

    def __init__(self, message: str, status: int = DATA):
        super().__init__(message)
        self.status = status


class Reporter:
    """Writes warnings (unless quiet); each one line on standard error."""

    def __init__(self, quiet: bool = False):
        self.quiet = quiet

    def warn(self, message: str) -> None:
        if not self.quiet:
            print(f"{PROG}: warning: {one_line(message)}", file=sys.stderr, flush=True)


def one_line(message: str) -> str:
    return " ".join(str(message).split())


def error_line(message: str) -> str:
    return f"{PROG}: error: {one_line(message)}"
