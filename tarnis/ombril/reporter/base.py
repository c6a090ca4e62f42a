"""What every reporter tree derives from, and the driver that walks a tree
along a run.

A tree mirrors the item tree.  Its root (`BaseRootReporter`) gives the
reporter of the test script through `child`; every other reporter
(`BaseSectionReporter`) reports one item, its `section`, and was made by the
reporter of the item's parent, its `parent`.  What a reporter lacks is looked
up through its parents up to the root, so a tree keeps what all its
reporters share on its root.

The driver: the item base's report entry hooks call `open_entry` when an
item starts and `close_entry` when it ends.  An item whose parent has no
reporter, or whose parent's reporter gives none, runs unreported.  The
driver's calls (`open_entry`, `close_entry`, `start_reporter`,
`stop_reporter`) are the standalone reporter module's C++; what they share
is kept here.
"""

import inspect
import logging

from tarnis.ombril.utils import HarnessMember, harness_names

__ombril_infra__ = True

__all__ = ['BaseRootReporter', 'BaseSectionReporter', 'open_entry', 'close_entry',
           'start_reporter', 'stop_reporter']

logger = logging.getLogger(__name__)

# the standalone reporter's module, whose C++ holds the driver and the
# reporters' constructor
_DRIVER_MODULE = 'tarnis.ombril.reporter.default'


class BaseRootReporter(object):
    """The root of a reporter tree: the driver asks its `child` for the
    reporter of the test script.  Roots keep their state in constructors of
    their own, which need not call this one: the base keeps none."""


class BaseSectionReporter(object):
    """The reporter of one item (`section`), made by the reporter of the
    item's parent (`parent`) as ``Class(section, parent=reporter)``."""

    # __init__(self, section, parent=None): keeps both.  Made for every item:
    # C++ of the standalone reporter module, which builds on this module,
    # bound at its first use.  C++: cpp/ombril/reporter/default.cpp,
    # reporter_init
    __init__ = HarnessMember(_DRIVER_MODULE, 'reporter_init')

    # __getattr__(self, name): what ordinary lookup did not find.  The
    # parents are asked one by one, each without its own __getattr__, and
    # `parent` is read from the instance dict: the first that holds the name
    # (its own dict or a class along its type's __mro__) gives it, a root
    # answers as it answers anyone; a reporter that has none (a bare copy)
    # or a chain that comes back on itself raises AttributeError rather than
    # asking itself again.  C++ of the standalone reporter module: every
    # reporter below a root reads the root's attributes through it, several
    # times per item.  C++: cpp/ombril/reporter/default_driver.hpp, reporter_getattr
    __getattr__ = HarnessMember(_DRIVER_MODULE, 'reporter_getattr')

    def start(self):
        """The item starts."""

    def stop(self, exc_type=None, exc_value=None, traceback=None):
        """The item ended, by the exception given if any."""

    def child(self, section):
        """The reporter of a child item: none, unless the tree reports it."""
        return None

    def processor(self, section):
        """The reporter of a processor item run for this item: as a child."""
        return self.child(section)


# -- the driver

# The driver's module builds on the items, which build on this module: its
# calls are bound here when first asked for.  C++: cpp/ombril/reporter/default_driver.hpp,
# open_entry, close_entry, start_reporter and stop_reporter
__getattr__ = harness_names(globals(), _DRIVER_MODULE,
                            ('open_entry', 'close_entry', 'start_reporter', 'stop_reporter'))


# The items whose entry is open, outermost first.  Closing an entry first
# closes the ones opened inside it and left open (a processor whose run an
# interrupt cut short never closes its own), so no reporter stops before
# its children and none stays on its item after the item's run.
_open = []

# How the reporters of a class take the driver's calls, by class.
_calls = {}


def _learn(reporter):
    """(start requires an argument, stop takes the exception triple) for
    the reporter's class, worked out from the two methods and kept."""
    required, _ = _positionals(reporter.start)
    _, takes = _positionals(reporter.stop)
    calls = _calls[type(reporter)] = (required > 0, takes)
    return calls


def _positionals(method):
    """(required positional parameters, whether it takes any positional
    argument) of a bound method; (0, True) when it does not tell."""
    try:
        params = list(inspect.signature(method).parameters.values())
    except (TypeError, ValueError):
        return 0, True
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    required = sum(1 for p in positional if p.default is p.empty)
    varargs = any(p.kind is p.VAR_POSITIONAL for p in params)
    return required, bool(positional) or varargs
