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

import sys

__ombril_infra__ = True

__all__ = ['retry_looper', 'retry_options', 'execute_with_retries']


def _retry_module():
    return sys.modules.get('tarnis.ombril.retry') or \
        __import__('importlib').import_module('tarnis.ombril.retry')


def retry_looper(obj):
    """The retry looper of a function or class, or None."""
    looper = getattr(obj, '__retry__', None)
    if looper is None or not _retry_module().retryable(obj):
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


def execute_with_retries(executer, item, looper, build, attempts):
    """Run `item` through `executer`, then every retry the decision asks for,
    each attempt inside its own report entry.

    `build(uid, parameters)` makes the next attempt's item; its parameters
    are the first attempt's own, updated with the retry iteration's.  Every
    attempt is appended to `attempts` as it starts, so that a run ended
    early keeps them."""
    retry = _retry_module()
    cli_data = retry_options(item.parent)
    cli_data = {} if cli_data is None else cli_data
    local = dict(item.parameters.local)
    item.__retry__ = looper
    item.__retry_data__ = {'retry_cli_data': cli_data, 'iteration': 0}
    # an attempt's result reaches the parent only once the decision says it
    # is the last one; the executer turns roll-up back on then
    item.result_rollup = False
    attempts.append(item)
    with item:
        executer.execute(item)
    uids = retry.RetryDecorator.retry_uids(item.uid, looper.retries or 0)
    iterations = iter(retry.get_retry_iterations(item))
    attempt = 0
    while not item.result_rollup:
        iteration = next(iterations, None)
        if iteration is None or attempt >= len(uids):
            # the looper has no attempt left: keep the last result
            item.result_rollup = True
            item.result = item.result
            break
        attempt += 1
        parameters = dict(local)
        parameters.update(iteration.parameters)
        item = build(uids[attempt - 1], parameters)
        item.__retry__ = looper
        item.__retry_data__ = {'retry_cli_data': cli_data,
                               'retries': looper.retries,
                               'iteration': attempt}
        item.result_rollup = False
        attempts.append(item)
        with item:
            executer.execute(item)
