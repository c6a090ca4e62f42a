import importlib
import sys
import types

# Until the reporter base is on this branch: the least of it that the
# report-client tree needs, only for these tests.
try:
    importlib.import_module('tarnis.ombril.reporter.base')
except ImportError:
    base = types.ModuleType('tarnis.ombril.reporter.base')

    class BaseRootReporter(object):
        pass

    class BaseSectionReporter(object):
        def __init__(self, section, parent=None):
            self.section = section
            self.parent = parent

        def __getattr__(self, name):
            if name in ('section', 'parent'):
                raise AttributeError(name)
            return getattr(self.parent, name)

        def start(self):
            pass

        def stop(self, exc_type=None, exc_value=None, traceback=None):
            pass

        def processor(self, section):
            return self.child(section)

    base.BaseRootReporter = BaseRootReporter
    base.BaseSectionReporter = BaseSectionReporter
    sys.modules[base.__name__] = base
