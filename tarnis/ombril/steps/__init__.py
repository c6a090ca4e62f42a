"""The steps of one item: ``with steps.start("name") as step: ...``."""

import logging

from tarnis.results import Passed
from tarnis.ombril.steps.implementation import Step
from tarnis.ombril.utils import HarnessMember

__ombril_infra__ = True

__all__ = ['Steps', 'Step']

logger = logging.getLogger(__name__)


class Steps(object):
    """The steps of an item (`parent`, held weakly so that the item and its
    steps make no reference cycle).  `result` rolls up the steps' results;
    `details` is true when there are steps to report, and `report()` logs
    them.  Assigning `report = False` switches the reporting off."""

    __test__ = False

    # Every section makes its steps and the executer asks them for details:
    # both are C++ of the function module, which builds on this module, bound
    # at their first use.

    # __init__(self, parent=None): a weak proxy of the parent, unless it is
    # one already; no steps yet.  C++: cpp/ombril/function.cpp, steps_init
    __init__ = HarnessMember('tarnis.ombril.function', 'steps_init')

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

    # whether there are steps to report: bool(self.steps) and
    # bool(self.report).  C++: cpp/ombril/function.cpp, define_item_base's
    # "Steps.details" property
    details = HarnessMember('tarnis.ombril.function', 'steps_details')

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
