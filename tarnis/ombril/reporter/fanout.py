"""Several reporter trees driven as one: the run reports every item to each
of them (the report-client tree for the records, the standalone tree for
the printed summary).

    root = ReporterFanout(StandaloneReporter(), OMReporter(client, folder, task))

A fan-out asks each tree for the reporter of an item and stands for those
it gets: with one it is that reporter itself (unless that one reports to a
report client), with none the item goes unreported.  Each member takes its
calls as the driver would give them (`start_reporter`, `stop_reporter`), so
a standalone processor reporter still gets its number.  A member that fails
is logged and left out for that item and those below it; the others go on.

A report-client reporter whose stop fails (its record could not be built)
leaves the item open in its client: the fan-out then closes it there with
a stop record of its own, the item's id and result and the `error`, so
that the items after it are not taken to be inside it.

The trees are driven in the process that made the fan-out only: a forked
child of the run reports nothing.
"""

import logging
import os

from tarnis.ombril.reporter.base import start_reporter, stop_reporter
# what ends a run goes on; a script's own base exception from a member is
# that member's failure, like any other
from tarnis.ombril.runtime.guard import RUN_ENDERS

__all__ = ['ReporterFanout']

logger = logging.getLogger(__name__)


def _fan(section, reporters, pid):
    reporters = [r for r in reporters if r is not None]
    if not reporters:
        return None
    if len(reporters) == 1 and _client_of(reporters[0]) is None:
        return reporters[0]
    return _Fanout(section, reporters, pid)


def _client_of(reporter):
    """The report client a reporter sends its records to, or None."""
    try:
        return getattr(reporter, 'client', None)
    except RUN_ENDERS:
        raise
    except BaseException:
        return None


def _close_in_client(member, section, error):
    """When the item is still open in the member's report client (the
    innermost item there), close it with a stop record of the item's id
    and result and the error that kept the member from sending its own."""
    from tarnis.ombril.runtime.guard import text
    client = _client_of(member)
    if client is None:
        return
    try:
        ident = str(section.uid)
        idlist = client.get_section().get('idlist', [])
        if not idlist or idlist[-1] != ident:
            return
        result = getattr(section, 'result', None)
        if result is None and _is_processor(section):
            # as the reporters show it: a processor that settled nothing passed
            from tarnis.results import Passed as result
        client.stop_section(id=ident, result=result, error=text(error))
    except RUN_ENDERS:
        raise
    except BaseException:
        logger.exception('Could not close %s in the report', text(section))


def _is_processor(section):
    import sys
    bases = sys.modules.get('tarnis.ombril.processors.bases')
    return bases is not None and isinstance(section, bases.BaseProcessor)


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
        self.pid = os.getpid()

    def child(self, section):
        return _fan(section, _ask(self.roots, 'child', section), self.pid)

    def log_summary(self):
        for root in self.roots:
            if getattr(type(root), 'log_summary', None) is not None:
                root.log_summary()


class _Fanout(object):
    """Stands for the reporters of one item in several trees."""

    def __init__(self, section, members, pid):
        self.section = section
        self.members = members
        self.pid = pid

    def child(self, section):
        return _fan(section, _ask(self.members, 'child', section), self.pid)

    def processor(self, section):
        return _fan(section, _ask(self.members, 'processor', section), self.pid)

    def start(self):
        if os.getpid() != self.pid:
            return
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
        if os.getpid() != self.pid:
            return
        for member in self.members:
            try:
                stop_reporter(member, exc_type, exc_value, traceback)
            except RUN_ENDERS:
                raise
            except BaseException as error:
                logger.exception('A reporter could not stop reporting %s', self.section)
                _close_in_client(member, self.section, error)
