"""A progress bar on standard error for long batches: drawn only when the terminal is there to show it and
the batch has already taken more than about a second."""

from __future__ import annotations

import sys
import time

DELAY = 1.0  # seconds before the bar appears
PARTS = 50  # a batch is computed in about this many parts when a bar may be drawn


class Progress:
    def __init__(self, *, enabled: bool, what: str, stream=None):
        self.enabled = enabled
        self.what = what
        self.stream = stream if stream is not None else sys.stderr
        self.drawn = False

    def chunks(self, n: int):
        """The slices (start, stop) of a batch of n items; the bar advances after each."""
        if not self.enabled or n < 2:
            yield 0, n
            return
        step = max(1, min(2000, n // PARTS))
        start = time.monotonic()
        for a in range(0, n, step):
            b = min(n, a + step)
            yield a, b
            if time.monotonic() - start > DELAY and b < n:
                self._draw(b, n)

    def _draw(self, done: int, n: int) -> None:
        width = 30
        filled = width * done // n
        bar = "#" * filled + "-" * (width - filled)
        self.stream.write(f"\rvexil: [{bar}] {done}/{n} {self.what}")
        self.stream.flush()
        self.drawn = True

    def close(self) -> None:
        if self.drawn:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self.drawn = False
