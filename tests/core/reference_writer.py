"""The binary stream of reference values that the C++ core tests read (tests/core/testing.hpp), shared by
gen_cases.py and gen_reference.py. Records, little endian:
    b"A" u32 keylen, key, u64 count, count float64    an array
    b"S" u32 keylen, key, u32 textlen, text (utf-8)   a string
A record with key "case" (a string: the case's label) starts a new case."""

import struct

import numpy as np


class Writer:
    def __init__(self, path):
        self.f = open(path, "wb")  # noqa: SIM115 - closed by close()

    def case(self, label):
        self.text("case", label)

    def arr(self, key, values):
        a = np.ascontiguousarray(np.asarray(values, dtype="<f8")).ravel()
        k = key.encode()
        self.f.write(b"A" + struct.pack("<I", len(k)) + k + struct.pack("<Q", a.size) + a.tobytes())

    def num(self, key, value):
        self.arr(key, [float(value)])

    def text(self, key, value):
        k, v = key.encode(), value.encode()
        self.f.write(b"S" + struct.pack("<I", len(k)) + k + struct.pack("<I", len(v)) + v)

    def long(self, key, values):
        """A long array as [length, numpy's sum, then at most 64 evenly spaced samples]."""
        a = np.asarray(values, dtype=float)
        step = max(1, -(-a.size // 64))
        self.arr(key, np.concatenate([[a.size, np.sum(a)], a[::step]]))

    def close(self):
        self.f.close()
