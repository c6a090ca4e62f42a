"""Fixtures of the reporter tests: a fresh executer bound as the package's
`executer`, an empty global processor store, scripts written and run in
this process, and the summary's log lines."""

import importlib
import logging
import sys
import textwrap

import pytest


run_module = importlib.import_module('tarnis.ombril.run')
decorator = importlib.import_module('tarnis.ombril.processors.decorator')
Executer = importlib.import_module('tarnis.ombril.executer.implementation').Executer

SUMMARY_LOGGER = 'tarnis.ombril.reporter.default'


@pytest.fixture(autouse=True)
def fresh_run(monkeypatch):
    # process-wide state a run changes: the global processors, the executer
    monkeypatch.setattr(decorator, '_global_processors', decorator.ProcessorStore())
    executer = Executer()
    monkeypatch.setattr(sys.modules['tarnis.ombril'], 'executer', executer)
    return executer


@pytest.fixture
def ran(fresh_run):
    """The items the executer runs, in order: a container keeps none of
    its sections once they ended."""
    items = []
    execute = fresh_run.execute
    fresh_run.execute = lambda item: items.append(item) or execute(item)
    return items


@pytest.fixture
def run_script(tmp_path, fresh_run):
    """Write a script, load it and run it with a reporter root; returns
    (script item, top-level items, ended_early)."""
    count = [0]

    def run(body, reporter, retry_options=None):
        count[0] += 1
        path = tmp_path / ('reported_script_%d.py' % count[0])
        path.write_text(textwrap.dedent(body))
        module = run_module.load_script(str(path))
        previous = logging.root.manager.disable
        logging.disable(logging.CRITICAL)
        try:
            return run_module.run_script(module, fresh_run, retry_options, reporter=reporter)
        finally:
            logging.disable(previous)
            sys.modules.pop(module.__name__, None)
    return run


class _Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def summary_log():
    """The records the standalone summary logs."""
    logger = logging.getLogger(SUMMARY_LOGGER)
    capture = _Capture()
    old_level, old_propagate = logger.level, logger.propagate
    logger.addHandler(capture)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    yield capture.records
    logger.removeHandler(capture)
    logger.setLevel(old_level)
    logger.propagate = old_propagate
