"""Fixtures of the executer tests: a fresh executer bound as the package's
`executer` (the containers run their sections through that name), the
executer's log lines, a runner that records every item it executes, and a
processor handler whose stages a test scripts."""

import importlib
import logging
import sys

import pytest

from . import flow_script

IMPL = 'tarnis.ombril.executer.implementation'

# the section classes (the package binds decorators of similar names)
_sections = importlib.import_module('tarnis.ombril.sections')
SetupSection = _sections.SetupSection
TestSection = _sections.TestSection
CleanupSection = _sections.CleanupSection
Subsection = _sections.Subsection


@pytest.fixture(scope='session')
def impl():
    return importlib.import_module(IMPL)


@pytest.fixture
def executer(impl, monkeypatch):
    ex = impl.Executer()
    monkeypatch.setattr(sys.modules['tarnis.ombril'], 'executer', ex)
    return ex


class _Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


@pytest.fixture
def log(impl):
    """The executer's log lines as (level name, message)."""
    logger = logging.getLogger(IMPL)
    capture = _Capture()
    old_level = logger.level
    logger.addHandler(capture)
    logger.setLevel(logging.DEBUG)
    yield capture.lines
    logger.removeHandler(capture)
    logger.setLevel(old_level)


def messages(lines, level=None):
    return [msg for lvl, msg in lines if level is None or lvl == level]


class Runner(object):
    """Runs containers as a harness does, one after the other, until one
    ends the run with SystemExit.  Every item that reaches `execute` is
    recorded with the pending jumps left after it, and the stack must be
    empty after each top-level call."""

    def __init__(self, executer):
        self.executer = executer
        self.items = []
        self.pending = {}
        self.exit = None
        real = executer.execute

        def execute(section):
            self.items.append(section)
            try:
                return real(section)
            finally:
                self.pending[str(section.uid)] = list(executer.goto)

        # the containers find this through the package's executer
        executer.execute = execute

    def __call__(self, *containers):
        for container in containers:
            try:
                self.executer.execute(container)
            except SystemExit as exc:
                self.exit = exc
                break
            finally:
                assert self.executer.stack == []
        return self

    def item(self, uid):
        found = [item for item in self.items if str(item.uid) == uid]
        assert len(found) == 1, (uid, found)
        return found[0]

    @property
    def results(self):
        """uid -> result text of every item that was executed."""
        return {str(item.uid): str(item.result) for item in self.items}

    def reason(self, uid):
        return self.item(uid).result.reason


@pytest.fixture
def actions():
    """What the sections of the flow script do, by section uid."""
    flow_script.ACTIONS.clear()
    yield flow_script.ACTIONS
    flow_script.ACTIONS.clear()


@pytest.fixture
def run(executer):
    return Runner(executer)


class StageHandler(object):
    """A processor handler whose stages answer what the test sets on the
    class, and which records what it was asked."""

    built = []
    calls = []
    answers = {}

    def __init__(self, section):
        type(self).built.append(section)
        self.section = section

    def _stage(self, name, *args):
        type(self).calls.append((name, str(self.section.uid), args))
        answer = type(self).answers.get((name, str(self.section.uid)),
                                        type(self).answers.get(name))
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            return answer(*args)
        return answer

    def start(self):
        return self._stage('start')

    def exception(self, type_, value, traceback):
        return self._stage('exception', type_, value, traceback)

    def stop(self):
        return self._stage('stop')


@pytest.fixture
def stages(impl, monkeypatch):
    """Binds StageHandler as the executer's processor handler; set answers
    as stages.answers[stage] or stages.answers[(stage, uid)]."""
    cls = type('Handler', (StageHandler,), {'built': [], 'calls': [], 'answers': {}})
    monkeypatch.setattr(impl, 'ProcessorHandler', cls)
    return cls
