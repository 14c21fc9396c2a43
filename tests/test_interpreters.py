"""The extension modules run in the main interpreter of CPython 3.11 only: they keep process-wide state
(interned names, numpy's C API and loops), so an import in a subinterpreter is refused with ImportError
rather than sharing that state unsafely."""

import subprocess
import sys
import textwrap

import pytest

from helpers import MODULES, NATIVE_HALVES


@pytest.mark.parametrize("name", MODULES + NATIVE_HALVES)
def test_a_subinterpreter_import_is_refused(name):
    code = textwrap.dedent(f"""
        import _xxsubinterpreters as interpreters
        i = interpreters.create()
        try:
            interpreters.run_string(i, "import {name}")
        except interpreters.RunFailedError as e:
            print(e)
        else:
            print("imported")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    short = name.rsplit(".", 1)[-1]
    assert r.stdout.strip() == f"<class 'ImportError'>: vexil's {short} module runs in the main interpreter only"
