"""One step of a section: a context manager whose result rolls into the
section (or the enclosing step)."""

import logging
import weakref

from tarnis.results import Passed, Passx, Skipped, Failed, Errored, Aborted
from tarnis.ombril import signals
from tarnis.ombril import base
from tarnis.ombril.base import RolledResult, result_method
# the report entry of a step: open_entry and close_entry, C++ of
# cpp/ombril/reporter/default_driver.hpp
from tarnis.ombril.reporter.default import __ombril_harness__ as _driver

__ombril_infra__ = True

__all__ = ['Step']

logger = logging.getLogger(__name__)

# results after which a step that may not continue does not end its section
_GOOD = (Passed, Passx, Skipped)
# results whose reason is logged at error level
_BAD = (Errored, Failed, Aborted)


def _log_reason(result):
    """The reason line of a step's result, as the executer writes a
    section's: nothing without a reason."""
    reason = result.reason
    if not reason:
        return
    line = '%s reason: %s' % (result.value.capitalize(), str(reason))
    if result in _BAD:
        logger.error(line)
    else:
        logger.info(line)


def _proxy(obj):
    if obj is None or isinstance(obj, weakref.ProxyTypes):
        return obj
    return weakref.proxy(obj)


class Step(object):
    """A step, written as ``with steps.start("name") as step:``.

    Leaving the block normally passes the step; a step signal (its result
    methods) ends the block with that result and, when `continue_` is
    false and the result is not a good one, ends the section too
    (`TerminateStepSignal`); any other exception marks the step and goes on.
    `steps` is None until the step starts sub-steps of its own.

    Reporters see a step as an item: its `uid` ("step_1") goes on from its
    section's or outer step's full uid, its `source` is its section's."""

    __test__ = False
    __context_type__ = 'Step'

    result_rollup = True
    result = RolledResult()
    # the uids of sub-steps go on from this step's
    _uid_in_full = True
    # the step's reporter while it runs
    reporter = None

    def __init__(self, index, name, parent=None, continue_=True, description=None):
        self.index = index
        self.name = name
        self.parent = _proxy(parent)
        # the item base's, read here when called: its module binds it once the
        # modules that build on this one have loaded
        self.uid = base.item_uid('step_%s' % index, self.parent)
        self.continue_ = continue_
        self.description = description
        self.steps = None
        self.__dict__['result'] = Passed

    def start(self, name, continue_=True, description=None):
        if self.steps is None:
            self.steps = []
        step = Step(len(self.steps) + 1, name, parent=self, continue_=continue_,
                    description=description)
        self.steps.append(step)
        return step

    @property
    def source(self):
        """Where the step's code lies: in its section."""
        return self.parent.source

    def __str__(self):
        return 'Step %s: %s' % (self.index, self.name)

    def __repr__(self):
        return '<Step %s: %r>' % (self.index, self.name)

    def __enter__(self):
        # the step's report entry, under its section's or enclosing step's
        above = getattr(self.parent, 'reporter', None)
        if above is not None:
            _driver.open_entry(self, above)
        return self

    def __exit__(self, exc_type, exc_value, exc_traceback):
        if self.reporter is None:
            return self._end(exc_type, exc_value, exc_traceback)
        # the reporter stops once the step has its result, also when the
        # step ends its section
        try:
            return self._end(exc_type, exc_value, exc_traceback)
        finally:
            _driver.close_entry(self, exc_type, exc_value, exc_traceback)

    def _end(self, exc_type, exc_value, exc_traceback):
        if exc_type is None:
            if self.result is Passed:
                self.result = Passed.clone()
            return False
        if issubclass(exc_type, signals.StepSignal):
            self.result = exc_value.result
            _log_reason(self.result)
            if self.continue_ or self.result in _GOOD:
                return True
            raise signals.TerminateStepSignal()
        if issubclass(exc_type, signals.TerminateStepSignal):
            # an inner step ended the section (and said why): this step
            # ends with it
            if self.steps:
                self.result = sum((step.result for step in self.steps), 0)
        elif issubclass(exc_type, signals.ResultSignal):
            # the section's own result, whose reason its executer logs
            self.result = exc_value.result
        elif issubclass(exc_type, (KeyboardInterrupt, SystemExit)):
            # the run ends here, and the step with it
            self.result = Aborted.clone()
        else:
            # the section ends failed or errored with it (a script's own
            # BaseException too)
            kind = Failed if issubclass(exc_type, AssertionError) else Errored
            self.result = kind.clone(reason=str(exc_value) or None)
            _log_reason(self.result)
        return False

    # -- result methods: each ends the step with its result
    aborted = result_method('Step', 'aborted', 'OmbrilStep%sSignal', what='step')
    blocked = result_method('Step', 'blocked', 'OmbrilStep%sSignal', what='step')
    errored = result_method('Step', 'errored', 'OmbrilStep%sSignal', what='step')
    failed = result_method('Step', 'failed', 'OmbrilStep%sSignal', what='step')
    passed = result_method('Step', 'passed', 'OmbrilStep%sSignal', what='step')
    passx = result_method('Step', 'passx', 'OmbrilStep%sSignal', what='step')
    skipped = result_method('Step', 'skipped', 'OmbrilStep%sSignal', what='step')
