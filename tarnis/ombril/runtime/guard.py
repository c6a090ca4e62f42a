"""Keeping a run going whatever a script does.

The executer settles what a section or a container raises, but some things
still leave `execute` (a script's own BaseException, an error in a
processor's constructor, a reason that cannot be printed, an attribute the
script deleted...).  The run-time code catches them at the item they came
from, errors that item and goes on with the next one.  Only the two ways of
ending a run go through: `SystemExit` (the exit jump, a script's
`sys.exit()`, or the executer's answer to a keyboard interrupt) and
`KeyboardInterrupt`.

Items that cannot even be made (a loop whose source fails, a testcase class
whose constructor raises, a section that is a coroutine function) are
replaced by stand-ins that end errored, with the error as their reason, when
the executer runs them, so that they show in the results like any item.
"""

import contextlib
import logging
import os
import signal
import sys

from tarnis import results

# What runs for every item is the section module's C++:
#   execute(executer, item, parent)  run `item` through the executer inside
#       its report entry; what the executer lets through is settled at the
#       item by `escaped` (`parent` is the item it runs in), before the
#       item's end line is written and its entry closes, so that both give
#       the settled result;
#   iterate(iterable, failed)  iterate `iterable`; when producing the next
#       value fails, yield `failed(error_text)` once and stop;
#   text(obj)  str(obj), or a stand-in naming its type when the object
#       cannot say what it is;
#   exception_result(formatter, exc_type, exc, tb, kind, what)  the
#       executer's (result, log line) for an exception that left an item;
#   counted_result(item), tally(results, item)  see below.
from tarnis.ombril.sections import __ombril_harness__ as _harness
# C++: cpp/ombril/sections_run.hpp, execute_item
execute = _harness.execute
# C++: cpp/ombril/sections_run.hpp, escape_result (caught::exception_result)
exception_result = _harness.exception_result
# C++: cpp/ombril/sections.cpp, GuardedIteration (a native iterator)
iterate = _harness.iterate
# C++: cpp/ombril/sections.cpp, text
text = _harness.text
# C++: cpp/ombril/sections_run.hpp, counted_result
counted_result = _harness.counted_result
# C++: cpp/ombril/sections_run.hpp, tally
tally = _harness.tally

__ombril_infra__ = True

__all__ = ['RUN_ENDERS', 'interrupts', 'ended_by_interrupt', 'exit_pending', 'execute', 'escaped',
           'text', 'set_result', 'error_text', 'exception_result', 'iterate', 'section_stand_in',
           'container_stand_in', 'item_stand_in', 'stand_in_like', 'counted_result', 'tally',
           'section_results', 'RUN_PID', 'in_forked_child', 'leave_forked_child']

logger = logging.getLogger(__name__)

# what ends a run: everything else is settled at the item it came from
RUN_ENDERS = (SystemExit, KeyboardInterrupt)


# -- text that cannot fail --------------------------------------------------

def error_text(exc_type, exc, tb):
    """The exception with its traceback, without the harness's frames."""
    try:
        from tarnis.ombril.utils import format_filter_exception
        return format_filter_exception(exc_type, exc, tb)
    except RUN_ENDERS:
        raise
    except BaseException:
        return '%s: %s' % (getattr(exc_type, '__name__', 'exception'), text(exc))


# -- results ----------------------------------------------------------------

def set_result(item, result, parent=None):
    """Give `item` its result; when the item cannot roll it into its parent
    any more (the script deleted the item's `parent`, say), roll it into
    `parent`, the container the harness knows it ran in."""
    try:
        item.result = result
        return
    except RUN_ENDERS:
        raise
    except BaseException:
        pass
    try:
        item.__dict__['result'] = result
    except RUN_ENDERS:
        raise
    except BaseException:
        logger.error('Could not record the result of %s', text(item))
    if parent is None or not getattr(item, 'result_rollup', True):
        return
    try:
        current = getattr(parent, 'result', None)
        if isinstance(current, results.TestResult) and current is not results.Passed:
            result = current + result
        else:
            result = result.clone()
    except RUN_ENDERS:
        raise
    except BaseException:
        logger.error('Could not roll the result of %s into %s', text(item), text(parent))
        return
    set_result(parent, result)


# -- what finished items leave behind ----------------------------------------
#
# A finished section is freed as soon as its run ends: the container keeps
# only the settled results of its sections that count, by their text, for
# the run's exit status (the reporters keep what they report):
# `counted_result(item)` is that text, None for an attempt a retry
# replaced; `tally(results, item)` counts it.

def section_results(container):
    """The counts its sections' settled results left on a container (see
    `tally`); empty for an item that ran none."""
    try:
        results = getattr(container, 'section_results', None)
        return dict(results) if isinstance(results, dict) else {}
    except RUN_ENDERS:
        raise
    except BaseException:
        return {}


# -- keyboard interrupts ----------------------------------------------------

class InterruptRecord(object):
    """The run's own record of keyboard interrupts: while armed, SIGINT is
    counted and raised as KeyboardInterrupt, as the interpreter does.  The
    executer answers an interrupt inside an item with an argument-less
    `SystemExit`, like the exit jump: this record tells them apart.

    Once the run is over (`raising` false) an interrupt is only counted, so
    that the summary is still printed."""

    def __init__(self):
        self.count = 0
        self.raising = True
        self._depth = 0
        self._previous = None
        self._installed = False

    def _handler(self, signum, frame):
        self.count += 1
        if self.raising:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def armed(self):
        outermost = self._depth == 0
        if outermost:
            self.count = 0
            self.raising = True
            try:
                self._previous = signal.signal(signal.SIGINT, self._handler)
                self._installed = True
            except ValueError:
                # not the main thread: the interpreter's own handling stays
                self._installed = False
        self._depth += 1
        try:
            yield self
        finally:
            self._depth -= 1
            if outermost:
                self.raising = True
                if self._installed:
                    previous = self._previous
                    signal.signal(signal.SIGINT, signal.default_int_handler
                                  if previous is None else previous)
                    self._installed = False

    def counted(self):
        """Whether the run being armed has seen an interrupt."""
        return self._depth > 0 and self.count > 0

    @contextlib.contextmanager
    def deferred(self):
        """Only count interrupts while the block runs."""
        raising, self.raising = self.raising, False
        try:
            yield self
        finally:
            self.raising = raising


interrupts = InterruptRecord()


def ended_by_interrupt(exc):
    """Whether a run-ending exception comes from a keyboard interrupt: a
    KeyboardInterrupt, anywhere in its chain, or one the record counted."""
    seen = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, KeyboardInterrupt):
            return True
        seen.add(id(exc))
        exc = exc.__context__
    return interrupts.counted()


def exit_pending(executer):
    """Whether the executer holds the exit jump."""
    try:
        goto = executer.goto
        return bool(goto) and goto[0][1] is SystemExit
    except RUN_ENDERS:
        raise
    except BaseException:
        return False


# -- what left execute -------------------------------------------------------

def escaped(executer, item, parent):
    """Settle what left `executer.execute(item)`; called while it is the
    exception being handled (by the executer, before the item's end line).

    A run-ending exception goes on, after a script's own `sys.exit()` has
    made its item aborted and left the exit jump pending, so that the run
    ends as that jump ends it.  Anything else errors the item with the
    traceback in its reason, and the run goes on with the next item."""
    exc_type, exc, tb = sys.exc_info()
    if in_forked_child():
        leave_forked_child()
    if isinstance(exc, RUN_ENDERS):
        if isinstance(exc, SystemExit) and not ended_by_interrupt(exc) and not exit_pending(executer):
            _exited(executer, item, parent, exc)
        raise exc
    try:
        settle_escape(executer, item, parent, exc_type, exc, tb)
    finally:
        exc = tb = None


def ended_outside_items(executer, exc):
    """Say why the run ends when what ends it came from no item (a testcase
    being made, between containers)."""
    if isinstance(exc, KeyboardInterrupt):
        logger.warning('Caught keyboard interrupt (ctrl+c): aborting script run immediately.')
    elif isinstance(exc, SystemExit) and not ended_by_interrupt(exc) and not exit_pending(executer):
        logger.warning('The script called sys.exit(%s): aborting script run immediately.', _code(exc))


def _code(exc):
    code = exc.code
    return '' if code is None else text(repr(code) if isinstance(code, str) else code)


def _exited(executer, item, parent, exc):
    reason = 'The script called sys.exit(%s) in %s: aborting script run immediately.' % (
        _code(exc), text(item))
    logger.warning(reason)
    try:
        if getattr(item, 'result', None) != results.Aborted:
            set_result(item, results.Aborted.clone(reason=reason), parent)
        executer.goto = [('exit', SystemExit)]
    except RUN_ENDERS:
        raise
    except BaseException:
        logger.error('Could not abort %s:\n%s', text(item), error_text(*sys.exc_info()))


def settle_escape(executer, item, parent, exc_type, exc, tb):
    """Error `item` for an exception that left the executer, as the executer
    errors an item whose call raised (its reason "Caught an exception while
    executing ...", the traceback in its data and its log line), and draw what
    the items after it depend on, as the executer does for an errored
    item: a failed setup blocks the rest of its testcase or of the run, a
    must-pass item and the failure limit jump to the common cleanup."""
    # the executer's result for an exception, through text that cannot fail
    result, line = exception_result(error_text, exc_type, exc, tb, results.Errored, text(item))
    logger.error(line)
    try:
        # a retried attempt that blew up is the last one
        item.result_rollup = True
    except RUN_ENDERS:
        raise
    except BaseException:
        pass
    set_result(item, result, parent)
    try:
        # the executer's own settlement, so that an escaped item weighs on
        # the items after it exactly as an executed errored one
        from tarnis.ombril.executer.implementation import __ombril_harness__ as executer_harness
        # C++: cpp/ombril/executer/implementation.cpp, apply_consequences
        executer_harness.apply_consequences(executer, item)
    except RUN_ENDERS:
        raise
    except BaseException:
        logger.error('Could not settle %s:\n%s', text(item), error_text(*sys.exc_info()))


# -- stand-ins for items that cannot be made --------------------------------

def _signal(reason, data):
    from tarnis.ombril.signals import OmbrilErroredSignal
    return OmbrilErroredSignal(reason, data=data)


class StandIn(object):
    """Mixed into a stand-in's class: running it ends it errored with its
    reason; it has no sections of its own."""

    stand_in_reason = None
    stand_in_data = None

    def __call__(self, *args, **kwargs):
        raise _signal(self.stand_in_reason, self.stand_in_data)

    def __iter__(self):
        return iter(())


_STAND_IN_CLASSES = {}


def _stand_in(base, reason, data, *args, **kwargs):
    """An item of class `base` that ends errored with `reason` when run;
    None when `base` cannot make one."""
    cls = _STAND_IN_CLASSES.get(base)
    try:
        if cls is None:
            cls = _STAND_IN_CLASSES[base] = type(base)(
                'Unbuilt' + base.__name__, (StandIn, base), {'__module__': __name__})
        item = cls(*args, **kwargs)
    except RUN_ENDERS:
        raise
    except BaseException:
        return None
    item.stand_in_reason = reason
    item.stand_in_data = data
    return item


def item_stand_in(uid, reason, data=None, parent=None):
    """A plain item standing for something of the run that failed."""
    from tarnis.ombril.base import TestItem
    return _stand_in(TestItem, reason, data, uid=uid, parent=parent)


def container_stand_in(cls, uid, reason, parent, data=None):
    """A container of the kind of the script's class `cls` (common setup,
    testcase or common cleanup) standing for containers of it that could
    not be made; a testcase keeps the groups of its class."""
    from tarnis.ombril.testcase import Testcase
    from tarnis.ombril.commons import CommonSetup, CommonCleanup
    for base in (CommonSetup, CommonCleanup, Testcase):
        try:
            if issubclass(cls, base):
                break
        except RUN_ENDERS:
            raise
        except BaseException:
            pass
    else:
        base = Testcase
    if base is not Testcase:
        # the common containers have a fixed uid
        item = _stand_in(base, reason, data, parent=parent)
    else:
        item = _stand_in(base, reason, data, uid=uid, parent=parent)
        try:
            groups = getattr(cls, 'groups', None)
            if item is not None and groups is not None:
                item.groups = groups
        except RUN_ENDERS:
            raise
        except BaseException:
            pass
    return item_stand_in(uid, reason, data, parent) if item is None else item


def section_stand_in(container, testcls, uid, reason, data=None, source=None):
    """A section of class `testcls` standing for one that could not be made
    or cannot run; a plain item when even that class fails."""
    from tarnis.ombril.base import Source

    def stand_in():
        """Never called: the stand-in's own call ends it errored."""
    stand_in.__name__ = stand_in.__qualname__ = text(uid)
    stand_in.source = Source(stand_in) if source is None else source
    item = None
    if testcls is not None:
        item = _stand_in(testcls, reason, data, stand_in, uid=uid, parent=container)
    return item_stand_in(uid, reason, data, container) if item is None else item


def stand_in_like(item, uid, reason, parent):
    """A stand-in of the kind of `item` (a container or a section)."""
    from tarnis.ombril.container import TestContainer
    if isinstance(item, TestContainer):
        return container_stand_in(type(item), uid, reason, parent)
    return section_stand_in(parent, type(item), uid, reason)


def loop_failure_reason(name, traceback_text):
    return 'Could not produce the next iteration of %s:\n%s' % (name, traceback_text)


# -- forked children ---------------------------------------------------------
#
# Only the process that started the run reports: a child that a script
# forked and that comes back into the harness (its section returned, raised
# or called sys.exit()) ends there, without cleanups, summary or report.

# the process of the run going on, None between runs
RUN_PID = None


def in_forked_child():
    """Whether this process is a forked child of the run going on."""
    return RUN_PID is not None and os.getpid() != RUN_PID


def leave_forked_child():
    """End a forked child of the run at once, by the exception being
    handled: the status of a `sys.exit()`, or 1 after printing the
    traceback of any other exception; 0 when there is none."""
    status = 1
    try:
        exc = sys.exc_info()[1]
        if exc is None:
            status = 0
        elif isinstance(exc, SystemExit):
            code = exc.code
            if code is None:
                status = 0
            elif isinstance(code, int):
                # what the system keeps of an exit status
                status = code & 0xFF
            else:
                # as the interpreter says it
                print(code, file=sys.stderr)
        else:
            import traceback
            traceback.print_exception(type(exc), exc, exc.__traceback__)
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except BaseException:
                pass
    finally:
        os._exit(status)
