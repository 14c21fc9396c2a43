"""The package's type stubs, as a user's type checker sees them: mypy accepts the calls of
typical_calls.py and reports each mistake marked there, and the accepted calls run."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import vexil

HERE = Path(__file__).resolve().parent
CALLS = HERE / "typical_calls.py"


def _environment():
    """The environment for a child process that must see the vexil this test imported, stubs included."""
    env = dict(os.environ)
    root = str(Path(vexil.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([root, env["PYTHONPATH"]]) if env.get("PYTHONPATH") else root
    return env


def test_mypy_accepts_typical_calls_and_reports_each_mistake(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (it comes with the package's test extra)")
    # Run from an empty directory: mypy looks for modules in the working directory first.
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--config-file",
            str(HERE / "mypy.ini"),
            "--warn-unused-ignores",
            "--cache-dir",
            str(tmp_path / "cache"),
            str(CALLS),
        ],
        cwd=tmp_path,
        env=_environment(),
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_typical_calls_run(tmp_path):
    pytest.importorskip("pandas", reason="the calls build a pandas DataFrame")
    result = subprocess.run(
        [sys.executable, str(CALLS)], cwd=tmp_path, env=_environment(), capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
