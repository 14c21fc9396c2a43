"""Fixtures shared by the test suite; plain helper functions are in helpers.py."""

import pytest

# helpers.py holds assertions: have pytest explain them as it does the tests' own.
pytest.register_assert_rewrite("helpers")


@pytest.fixture
def saved_options():
    """The option store of vexil.options, whose contents are put back after the test."""
    from vexil import options

    saved = dict(options._ORVO_OPTIONS)
    yield options._ORVO_OPTIONS
    options._ORVO_OPTIONS.clear()
    options._ORVO_OPTIONS.update(saved)
