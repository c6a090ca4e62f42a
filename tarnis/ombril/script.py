"""The script item: the root of a run's item tree."""

from tarnis.ombril.base import TestItem
from tarnis.ombril.reporter.default import __ombril_harness__ as _driver

__ombril_infra__ = True

__all__ = ['TestScript']


class TestScript(TestItem):
    """The item of one test script module.  `source` is the script's file
    path; `datafile` and `script_type` are set only when given.

    The script is the top item: its report entry asks `reporter_root`, the
    root of the reporter tree its run reports to, for its reporter."""

    reporter_root = None

    # full uids begin at the top containers
    _uid_in_full = False

    def __init__(self, module, uid=None, datafile=None, script_type=None, **kwargs):
        super().__init__(uid=module.__name__ if uid is None else uid, **kwargs)
        self.module = module
        self.source = getattr(module, '__file__', None)
        if datafile is not None:
            self.datafile = datafile
        if script_type is not None:
            self.script_type = script_type

    def __enter__(self):
        if self.reporter_root is not None:
            # C++: cpp/ombril/reporter/default_driver.hpp, open_entry
            _driver.open_entry(self, self.reporter_root)
        return self
