"""Containers: items whose sections are their marked methods."""

import sys
from collections.abc import Iterable
from types import MethodType

from tarnis.ombril.base import Source, TestItem

__ombril_infra__ = True

__all__ = ['TestContainer', 'sections']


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
        # a bound method reads every name its type lacks on its function:
        # read there directly, a missing mark raises nothing to be caught
        marks = function.__func__ if type(function) is MethodType else function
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
    Calling it runs each section through the package's executer, looked up
    at each section so that a harness or a test can bind its own."""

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
            children.append(section)
            # marks read as sections() reads them
            marks = section.function
            if type(marks) is MethodType:
                marks = marks.__func__
            looper = getattr(marks, '__retry__', None)
            if looper is None:
                package.executer.execute(section)
            else:
                _run_retried(package.executer, section, looper, children)


def _run_retried(executer, section, looper, children):
    from tarnis.ombril.runtime.retries import retry_looper, execute_with_retries
    if retry_looper(section.function) is None:
        executer.execute(section)
        return
    local = dict(section.parameters.local)
    testcls, function, parent = type(section), section.function, section.parent

    def rebuild(uid, parameters):
        merged = dict(local)
        merged.update(parameters)
        attempt = testcls(function, uid=uid, parameters=merged, parent=parent)
        children.append(attempt)
        return attempt
    execute_with_retries(executer, section, looper, rebuild,
                         getattr(parent, 'retry_options', None))
