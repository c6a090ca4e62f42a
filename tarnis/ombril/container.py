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
    (base classes first), once per iteration when it carries a loop."""
    names = {}
    for klass in reversed(type(container).__mro__):
        if klass is object:
            # a namespace that cannot change and marks nothing
            continue
        for name, value in vars(klass).items():
            if name not in names and getattr(value, '__testcls__', None) is not None:
                names[name] = None
    for name in names:
        # the most derived definition decides; an unmarked override drops it
        function = getattr(container, name)
        marks = _marks(function)
        testcls = getattr(marks, '__testcls__', None)
        if testcls is None:
            continue
        looper = getattr(marks, '__loop__', None)
        if looper is not None and isinstance(looper, Iterable):
            for iteration in looper:
                yield testcls(function, uid=iteration.uid,
                              parameters=iteration.parameters, parent=container)
        else:
            yield testcls(function, parent=container)


class TestContainer(TestItem):
    """An item holding sections.  Without a uid it is named after its class.
    Calling it runs each section, inside its report entry, through the
    package's executer, looked up at each section so that a harness or a
    test can bind its own."""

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
        package = sys.modules['tarnis.ombril']
        # every section run, retries included, in run order: the item tree
        # that summaries and reporters walk
        children = self.children = []
        for section in self:
            looper = getattr(_marks(section.function), '__retry__', None)
            if looper is None:
                children.append(section)
                with section:
                    package.executer.execute(section)
            else:
                _run_retried(package.executer, section, children)


def _run_retried(executer, section, children):
    from tarnis.ombril.runtime.retries import retry_looper, execute_with_retries
    looper = retry_looper(section.function)
    if looper is None:
        # a `__retry__` that is no retry looper: one plain run
        children.append(section)
        with section:
            executer.execute(section)
        return
    testcls, function, parent = type(section), section.function, section.parent
    execute_with_retries(
        executer, section, looper,
        lambda uid, parameters: testcls(function, uid=uid, parameters=parameters, parent=parent),
        children)
