"""Running a retried item again while the retry decision asks for it.

The executer settles every run of an item and, through the retry decision,
turns the item's roll-up off when the run is to be repeated.  This module is
the run-time side: it marks each attempt with its `__retry_data__` and builds
and runs the next attempt while the last one's roll-up stays off.

The first attempt carries no retry limit of its own (the limit comes from
the retry looper, set on the item as `__retry__`), so that an item passing
at once reads passed; the later attempts carry the limit, and one that
passes reads passx.
"""

import logging
import sys
import time

__ombril_infra__ = True

__all__ = ['retry_looper', 'retry_options', 'retry_wait', 'execute_with_retries']

logger = logging.getLogger(__name__)


def _retry_module():
    return sys.modules.get('tarnis.ombril.retry') or \
        __import__('importlib').import_module('tarnis.ombril.retry')


def retry_looper(obj):
    """The retry looper of a function or class, or None (also when the mark
    cannot be read)."""
    try:
        looper = getattr(obj, '__retry__', None)
        if looper is None or not _retry_module().retryable(obj):
            return None
    except (SystemExit, KeyboardInterrupt):
        raise
    except BaseException:
        return None
    return looper


def retry_options(item):
    """The retry options of the run an item belongs to: the `retry_options`
    of the nearest enclosing item that has them (the run sets them on its
    script item), else None."""
    while item is not None:
        options = getattr(item, 'retry_options', None)
        if options is not None:
            return options
        item = getattr(item, 'parent', None)
    return None


def retry_wait(looper):
    """The seconds to wait between attempts, as the retry decorator was
    given them; 0 for a value that is not a number of seconds."""
    wait = getattr(looper, 'retry_wait', None)
    if isinstance(wait, bool) or not isinstance(wait, (int, float)):
        return 0
    return wait if wait > 0 else 0


def execute_with_retries(executer, item, looper, build, attempts, parent=None):
    """Run `item` through `executer`, then every retry the decision asks for,
    `retry_wait` seconds apart, each attempt inside its own report entry.

    `build(uid, parameters)` makes the next attempt's item; its parameters
    are the first attempt's own, updated with the retry iteration's.  Every
    attempt is appended to `attempts` as it starts, so that a run ended
    early keeps them.  `parent` is the item the attempts run in (the
    container or the script), where what escapes the executer is settled."""
    from tarnis.ombril.runtime import guard
    retry = _retry_module()
    if parent is None:
        parent = getattr(item, 'parent', None)
    cli_data = retry_options(parent)
    cli_data = {} if cli_data is None else cli_data
    local = dict(item.parameters.local)
    item.__retry__ = looper
    item.__retry_data__ = {'retry_cli_data': cli_data, 'iteration': 0}
    # an attempt's result reaches the parent only once the decision says it
    # is the last one; the executer turns roll-up back on then
    item.result_rollup = False
    attempts.append(item)
    _attempt(guard, executer, item, parent)
    try:
        uids = retry.RetryDecorator.retry_uids(item.uid, getattr(looper, 'retries', 0) or 0)
        retries = looper.retries
        iterations = iter(retry.get_retry_iterations(item))
    except guard.RUN_ENDERS:
        raise
    except BaseException:
        logger.error('Cannot retry %s:\n%s', guard.text(item), guard.error_text(*sys.exc_info()))
        uids, retries, iterations = [], 0, iter(())
    attempt = 0
    while not item.result_rollup:
        if attempt < len(uids):
            uid = uids[attempt]
            try:
                iteration = next(iterations, None)
                if iteration is not None:
                    parameters = dict(local)
                    parameters.update(iteration.parameters)
            except guard.RUN_ENDERS:
                raise
            except BaseException:
                logger.error('Could not produce the next attempt of %s:\n%s',
                             guard.text(item), guard.error_text(*sys.exc_info()))
                iteration = None
        if attempt >= len(uids) or iteration is None:
            # the looper has no attempt left: keep the last result
            item.result_rollup = True
            item.result = item.result
            break
        attempt += 1
        _wait(guard, looper, item)
        try:
            item = build(uid, parameters)
        except guard.RUN_ENDERS:
            raise
        except BaseException:
            item = guard.stand_in_like(item, uid, 'Could not build %s:\n%s' % (
                uid, guard.error_text(*sys.exc_info())), parent)
        item.__retry__ = looper
        item.__retry_data__ = {'retry_cli_data': cli_data,
                               'retries': retries,
                               'iteration': attempt}
        item.result_rollup = False
        attempts.append(item)
        _attempt(guard, executer, item, parent)


def _attempt(guard, executer, item, parent):
    """Run one attempt.  An attempt the run ends in (an interrupt, an exit)
    is the last one: its result reaches the parent."""
    try:
        guard.execute(executer, item, parent)
    except guard.RUN_ENDERS:
        with guard.interrupts.deferred():
            try:
                if not item.result_rollup:
                    item.result_rollup = True
                    if item.result is not None:
                        guard.set_result(item, item.result, parent)
            except guard.RUN_ENDERS:
                raise
            except BaseException:
                logger.error('Could not settle the last attempt of %s', guard.text(item))
        raise


def _wait(guard, looper, item):
    wait = retry_wait(looper)
    if not wait:
        return
    logger.info('Waiting %s seconds before the next attempt of %s', wait, guard.text(item))
    try:
        time.sleep(wait)
    except (OverflowError, ValueError):
        logger.error('Cannot wait %s seconds: retrying at once', wait)
