"""Fakes for the report-client tree: a client that records its calls and
plain items."""
import importlib
import types

omreport = importlib.import_module('tarnis.ombril.reporter.omreport')


class Client(object):
    """Records every call; `get_section` answers with `idlist` (no key at
    all when it is None)."""

    def __init__(self, idlist=None):
        self.calls = []
        self.idlist = idlist

    def _record(self, name, kwargs):
        self.calls.append((name, dict(kwargs)))

    def start_task(self, **kwargs):
        self._record('start_task', kwargs)

    def stop_task(self, **kwargs):
        self._record('stop_task', kwargs)

    def get_section(self):
        self._record('get_section', {})
        return {} if self.idlist is None else {'idlist': list(self.idlist)}

    def start_section(self, **kwargs):
        self._record('start_section', kwargs)

    def stop_section(self, **kwargs):
        self._record('stop_section', kwargs)

    def add_detail(self, **kwargs):
        self._record('add_detail', kwargs)

    def last(self, name):
        return [kw for n, kw in self.calls if n == name][-1]


def item(**attrs):
    return types.SimpleNamespace(**attrs)


def root(tmp_path, client=None, task_id='t1'):
    (tmp_path / 'taskresults').mkdir(exist_ok=True)
    return omreport.OMReporter(client or Client(), str(tmp_path), task_id)
