"""Fixtures of every test: configuration keys set for one test."""

import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tarnis.configuration import configuration  # noqa: E402


@pytest.fixture
def config(monkeypatch):
    """Set configuration keys for one test."""
    def set_(key, value):
        monkeypatch.setitem(configuration, key, value)
    return set_
