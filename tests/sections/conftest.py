import importlib
import sys

import pytest

from tarnis.ombril.script import TestScript
from tests.sections import script_fixture


signals = importlib.import_module('tarnis.ombril.signals')


class FakeExecuter(object):
    """Runs each item it is given by calling it, as the real one does at its
    core (a result signal gives the item its result), and records the order."""

    def __init__(self):
        self.executed = []

    def execute(self, item):
        self.executed.append(item)
        try:
            item()
        except signals.ResultSignal as signal:
            item.result = signal.result
        return item.result


@pytest.fixture
def script():
    """The fixture script's item, with its script-level parameters."""
    script_fixture.CALLS.clear()
    return TestScript(script_fixture, parameters=dict(script_fixture.parameters))


@pytest.fixture
def fake_executer(monkeypatch):
    executer = FakeExecuter()
    monkeypatch.setattr(sys.modules['tarnis.ombril'], 'executer', executer)
    return executer
