import importlib
import logging

import pytest

from tarnis.ombril.base import TestItem

bases = importlib.import_module('tarnis.ombril.processors.bases')
wrappers = importlib.import_module('tarnis.ombril.processors.wrappers')
decorator = importlib.import_module('tarnis.ombril.processors.decorator')
skips = importlib.import_module('tarnis.ombril.processors.skips')
handler = importlib.import_module('tarnis.ombril.processors.handler')

HANDLER_LOGGER = 'tarnis.ombril.processors.handler'


class Section(TestItem):
    """A section item as the processors see it: a uid, a text form, and the
    function it runs (what `unwrap` hands to the processor decorator)."""

    def __init__(self, function, uid='one', parent=None):
        super().__init__(uid=uid, parent=parent)
        self.function = function

    def __str__(self):
        return 'section %s' % self.uid


@pytest.fixture
def section():
    def body():
        pass
    return Section(body)


@pytest.fixture
def make_section():
    """A section running `function` with the processors given to the
    decorator (positional context entries, pre/post/exception keywords)."""
    def make(*context, function=None, uid='one', **kinds):
        if function is None:
            def function():
                pass
        if context or kinds:
            decorator.ProcessorDecorator(*context, **kinds)(function)
        return Section(function, uid=uid)
    return make


@pytest.fixture(autouse=True)
def no_global_processors(monkeypatch):
    # the global store is process-wide: every test starts from an empty one
    monkeypatch.setattr(decorator, '_global_processors', decorator.ProcessorStore())


@pytest.fixture
def logs(caplog):
    """(level name, message) of the handler's log lines."""
    caplog.set_level(logging.DEBUG, logger=HANDLER_LOGGER)

    def lines():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == HANDLER_LOGGER]
    return lines
