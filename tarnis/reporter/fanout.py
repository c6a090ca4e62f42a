"""Several reporter trees driven as one: the run reports every item to each
of them (the report-client tree for the records, the standalone tree for
the printed summary).

    root = ReporterFanout(StandaloneReporter(), OMReporter(client, folder, task))

A fan-out asks each tree for the reporter of an item and stands for those
it gets: with one it is that reporter itself, with none the item goes
unreported.  Each member takes its calls as the driver would give them
(`start_reporter`, `stop_reporter`), so a standalone processor reporter
still gets its number.  A member that fails is logged and left out for that
item and those below it; the others go on.
"""

import logging

from tarnis.ombril.reporter.base import start_reporter, stop_reporter
# what ends a run goes on; a script's own base exception from a member is
# that member's failure, like any other
from tarnis.ombril.runtime.guard import RUN_ENDERS

__all__ = ['ReporterFanout']

logger = logging.getLogger(__name__)


def _fan(section, reporters):
    reporters = [r for r in reporters if r is not None]
    if not reporters:
        return None
    if len(reporters) == 1:
        return reporters[0]
    return _Fanout(section, reporters)


def _ask(members, what, section):
    got = []
    for member in members:
        try:
            got.append(getattr(member, what)(section))
        except RUN_ENDERS:
            raise
        except BaseException:
            logger.exception('A reporter could not report %s', section)
    return got


class ReporterFanout(object):
    """The root: `child(script)` fans out to every tree's root.  Its
    `log_summary()` is the summary of each root that has one (the
    report-client root has none: its other names are its client's)."""

    def __init__(self, *roots):
        self.roots = list(roots)

    def child(self, section):
        return _fan(section, _ask(self.roots, 'child', section))

    def log_summary(self):
        for root in self.roots:
            if getattr(type(root), 'log_summary', None) is not None:
                root.log_summary()


class _Fanout(object):
    """Stands for the reporters of one item in several trees."""

    def __init__(self, section, members):
        self.section = section
        self.members = members

    def child(self, section):
        return _fan(section, _ask(self.members, 'child', section))

    def processor(self, section):
        return _fan(section, _ask(self.members, 'processor', section))

    def start(self):
        started = []
        for member in self.members:
            try:
                start_reporter(member, self.section)
            except RUN_ENDERS:
                raise
            except BaseException:
                logger.exception('A reporter could not start reporting %s', self.section)
            else:
                started.append(member)
        self.members = started

    def stop(self, exc_type=None, exc_value=None, traceback=None):
        for member in self.members:
            try:
                stop_reporter(member, exc_type, exc_value, traceback)
            except RUN_ENDERS:
                raise
            except BaseException:
                logger.exception('A reporter could not stop reporting %s', self.section)
