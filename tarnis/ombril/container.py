"""Containers: items whose sections are their marked methods.

Finding, building and running the sections is done by the section module's
C++ (`tarnis.ombril.sections`), bound here."""

from tarnis.ombril.base import Source, TestItem
from tarnis.ombril.sections import __ombril_harness__ as _harness

__ombril_infra__ = True

__all__ = ['TestContainer', 'sections']

# C++: cpp/ombril/sections.cpp, Sections (a native iterator)
sections = _harness.sections
# C++: cpp/ombril/sections_run.hpp, run_container
_run_sections = _harness.run
# C++: cpp/ombril/sections_run.hpp, execute_item
_execute = _harness.execute


class TestContainer(TestItem):
    """An item holding sections.  Without a uid it is named after its class.

    Iterating it gives its sections, built as they are asked for: every
    method marked with a section class (`__testcls__`), in the order the
    class bodies define them (base classes first), once per iteration when
    it carries a loop; what cannot be made gives a stand-in section that ends
    errored with the error as its reason.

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
        _run_sections(self)

    def _discovery_failed(self, traceback_text):
        from tarnis.ombril.runtime import guard
        discoverer = getattr(self, 'discoverer', None)
        name = getattr(discoverer, '__name__', None) or 'sections'
        return guard.section_stand_in(
            self, None, guard.text(name),
            'Could not find the sections of %s:\n%s' % (guard.text(self), traceback_text))


def _run_section(executer, section, container):
    """Run one section of `container` through `executer` inside its report
    entry (the container's call does this for each section while the pause
    module is loaded).  While it runs, this frame's local `section` is the
    running section: pause on phrase's custom action finds it by searching
    the stack for that name, also from code that does not name it."""
    _execute(executer, section, container)


def _run_retried(executer, section, results, container):
    """Run a section marked for retries, each attempt built and run as the
    retry decision asks, and count the attempt that counts into
    `results`."""
    from tarnis.ombril.runtime.retries import retry_looper, execute_with_retries
    from tarnis.ombril.runtime import guard
    looper = retry_looper(section.function)
    if looper is None:
        # a `__retry__` that is no retry looper: one plain run
        guard.execute(executer, section, container)
        guard.tally(results, section)
        return
    function = section.function
    testcls = type(section)
    attempts = []
    try:
        execute_with_retries(
            executer, section, looper,
            lambda uid, parameters: testcls(function, uid=uid, parameters=parameters, parent=container),
            attempts, container)
    finally:
        for attempt in attempts:
            guard.tally(results, attempt)
