"""The steps of one item: ``with steps.start("name") as step: ...``."""

import logging
from weakref import ProxyTypes as _PROXY_TYPES, proxy as _weakproxy

from tarnis.results import Passed
from tarnis.ombril.steps.implementation import Step

__ombril_infra__ = True

__all__ = ['Steps', 'Step']

logger = logging.getLogger(__name__)


class Steps(object):
    """The steps of an item (`parent`, held weakly so that the item and its
    steps make no reference cycle).  `result` rolls up the steps' results;
    `details` is true when there are steps to report, and `report()` logs
    them.  Assigning `report = False` switches the reporting off."""

    __test__ = False

    def __init__(self, parent=None):
        # a weak proxy of the parent, unless it is one already; made here
        # without a helper call, as every section makes its steps
        self.parent = parent if parent is None or type(parent) in _PROXY_TYPES else _weakproxy(parent)
        self.steps = []

    def start(self, name, continue_=True, description=None):
        """A new step, numbered after the ones already started."""
        step = Step(len(self.steps) + 1, name, parent=self.parent, continue_=continue_,
                    description=description)
        self.steps.append(step)
        return step

    @property
    def result(self):
        if not self.steps:
            return Passed.clone()
        return sum((step.result for step in self.steps), 0)

    @property
    def details(self):
        return bool(self.steps) and bool(self.report)

    def report(self):
        """Log the steps and their results, sub-steps indented."""
        lines = ['Steps summary:']
        _lines(self.steps, '', 1, lines)
        logger.info('\n'.join(lines))


def _lines(steps, prefix, depth, out):
    for step in steps:
        number = '%s%s' % (prefix, step.index)
        out.append('%sSTEP %s - %s => %s' % ('  ' * depth, number, step.name,
                                             str(step.result).upper()))
        if step.steps:
            _lines(step.steps, number + '.', depth + 1, out)
