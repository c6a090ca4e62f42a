"""Containers: items whose sections are their marked methods."""

import sys
from collections.abc import Iterable
from types import MethodType

from tarnis.ombril.base import Source, TestItem

__ombril_infra__ = True

__all__ = ['TestContainer', 'sections']


def _marks(function):
    """Where a section's marks are read: a bound method reads every name its
    type lacks on its function, so read there directly (a missing mark then
    raises nothing to be caught)."""
    return function.__func__ if type(function) is MethodType else function


def sections(container):
    """The container's sections, built on demand: every method marked with a
    section class (`__testcls__`), in the order the class bodies define them
    (base classes first), once per iteration when it carries a loop.

    What cannot be made does not end the iteration: a method whose marks
    cannot be read, a section that cannot be built or is no plain function,
    and a loop that fails to produce its next iteration each give a
    stand-in section that ends errored with the error as its reason; the
    container's other sections follow."""
    from tarnis.ombril.runtime import guard
    names = {}
    for klass in reversed(type(container).__mro__):
        if klass is object:
            # a namespace that cannot change and marks nothing
            continue
        for name, value in vars(klass).items():
            if name not in names and getattr(value, '__testcls__', None) is not None:
                names[name] = None
    for name in names:
        try:
            # the most derived definition decides; an unmarked override drops it
            function = getattr(container, name)
            marks = _marks(function)
            testcls = getattr(marks, '__testcls__', None)
            if testcls is None:
                continue
            looper = getattr(marks, '__loop__', None)
            looped = looper is not None and isinstance(looper, Iterable)
        except guard.RUN_ENDERS:
            raise
        except BaseException:
            yield guard.section_stand_in(
                container, None, name,
                'Could not read section %s:\n%s' % (name, guard.error_text(*sys.exc_info())))
            continue
        problem = guard.plain_problem(marks)
        if not looped:
            yield _section(guard, container, testcls, function, marks, name, problem)
            continue
        failed = _loop_failed(guard, container, testcls, marks, name)
        for iteration in guard.iterate(looper, failed):
            if isinstance(iteration, guard.StandIn):
                yield iteration
            else:
                yield _section(guard, container, testcls, function, marks, name, problem, iteration)


def _section(guard, container, testcls, function, marks, name, problem, iteration=None):
    try:
        if iteration is None:
            section = testcls(function, parent=container)
        else:
            section = testcls(function, uid=iteration.uid,
                              parameters=iteration.parameters, parent=container)
    except guard.RUN_ENDERS:
        raise
    except BaseException:
        return guard.section_stand_in(
            container, testcls, name,
            'Could not build section %s:\n%s' % (name, guard.error_text(*sys.exc_info())),
            source=getattr(marks, 'source', None))
    if problem is None:
        return section
    uid = section.uid
    return guard.section_stand_in(
        container, testcls, uid,
        'Sections must be plain functions: %s is %s' % (guard.text(name), problem),
        source=getattr(marks, 'source', None))


def _loop_failed(guard, container, testcls, marks, name):
    def failed(traceback_text):
        return guard.section_stand_in(
            container, testcls, name, guard.loop_failure_reason('loop %s' % name, traceback_text),
            source=getattr(marks, 'source', None))
    return failed


class TestContainer(TestItem):
    """An item holding sections.  Without a uid it is named after its class.
    Calling it runs each section, inside its report entry, through the
    package's executer, looked up at each section so that a harness or a
    test can bind its own.  A finished section is not kept: the container
    keeps `section_results`, the count of its sections' settled results by
    their text (an attempt a retry replaced is not counted)."""

    def __init__(self, *args, uid=None, **kwargs):
        super().__init__(*args, uid=type(self).__name__ if uid is None else uid, **kwargs)

    @property
    def source(self):
        """Where the container's class is defined: one record per class, so
        that a hash a reporter sets on it stays for every instance."""
        cls = type(self)
        source = cls.__dict__.get('_container_source')
        if source is None:
            source = Source(cls)
            setattr(cls, '_container_source', source)
        return source

    def __iter__(self):
        return sections(self)

    def __call__(self):
        from tarnis.ombril.runtime import guard
        package = sys.modules['tarnis.ombril']
        results = {}
        try:
            for section in guard.iterate(self, self._discovery_failed):
                looper = _retry_of(guard, section)
                executer = package.executer
                if looper is None:
                    guard.execute(executer, section, self)
                    guard.tally(results, section)
                else:
                    _run_retried(executer, section, results, self)
        finally:
            try:
                self.section_results = results
            except Exception:
                pass

    def _discovery_failed(self, traceback_text):
        from tarnis.ombril.runtime import guard
        discoverer = getattr(self, 'discoverer', None)
        name = getattr(discoverer, '__name__', None) or 'sections'
        return guard.section_stand_in(
            self, None, guard.text(name),
            'Could not find the sections of %s:\n%s' % (guard.text(self), traceback_text))


def _retry_of(guard, section):
    """What marks the section for retries; None for one plain run, also
    when the mark cannot be read."""
    try:
        function = getattr(section, 'function', None)
        return None if function is None else getattr(_marks(function), '__retry__', None)
    except guard.RUN_ENDERS:
        raise
    except BaseException:
        return None


def _run_retried(executer, section, results, container):
    from tarnis.ombril.runtime.retries import retry_looper, execute_with_retries
    from tarnis.ombril.runtime import guard
    looper = retry_looper(section.function)
    if looper is None:
        # a `__retry__` that is no retry looper: one plain run
        guard.execute(executer, section, container)
        guard.tally(results, section)
        return
    testcls, function = type(section), section.function
    attempts = []
    try:
        execute_with_retries(
            executer, section, looper,
            lambda uid, parameters: testcls(function, uid=uid, parameters=parameters, parent=container),
            attempts, container)
    finally:
        for attempt in attempts:
            guard.tally(results, attempt)
