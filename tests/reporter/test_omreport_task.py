"""The task reporter: task start and stop records and the details handler."""
import logging
import types

import pytest

from tarnis.ombril.parameters import ParameterDict, ParameterMap

from .omfakes import Client, item, omreport, root as make_root


class Calls(object):
    """Stand-ins for the hash and git functions that note their calls."""

    def __init__(self, hashes=None, git=None):
        self.hashes = hashes or {}
        self.git = {'repository': '/r'} if git is None else git
        self.hash_calls = []
        self.git_calls = []

    def source_hash(self, x):
        self.hash_calls.append(x)
        return self.hashes.get(x if isinstance(x, str) else id(x), 'h(%s)' % (x,))

    def get_git_info(self, *args):
        self.git_calls.append(args)
        return self.git


@pytest.fixture
def calls(monkeypatch):
    c = Calls()
    monkeypatch.setattr(omreport, 'source_hash', c.source_hash)
    monkeypatch.setattr(omreport, 'get_git_info', c.get_git_info)
    monkeypatch.setattr(omreport, 'cfg', {})
    return c


def script(path='/s/my_script.py', doc='Checks things.', **attrs):
    module = types.ModuleType('m', doc)
    return item(source=path, module=module, **attrs)


def run_task(tmp_path, section, client=None):
    client = client or Client()
    root = make_root(tmp_path, client)
    task = root.child(section)
    task.start()
    task.stop()
    return client, root


def test_start_and_stop_records_in_order(tmp_path, calls):
    s = script(datafile='/d/data.yaml', script_type='sanity',
               parameters=ParameterMap(ParameterDict({'ledra_folder': 'f', 'other': 1}),
                                        ParameterDict({'ledra': 'l', 'ledra_folder': 'up'})))
    client, root = run_task(tmp_path, s)
    start = client.last('start_task')
    assert list(start) == ['id', 'name', 'logfile', 'testscript', 'description', 'testscript_hash',
                           'datafile', 'datafile_hash', 'xref', 'script_type']
    assert start == {'id': 't1', 'name': 'my_script', 'logfile': root.logfile,
                     'testscript': '/s/my_script.py', 'description': 'Checks things.',
                     'testscript_hash': 'h(/s/my_script.py)', 'datafile': '/d/data.yaml',
                     'datafile_hash': 'h(/d/data.yaml)', 'xref': {'repository': '/r'},
                     'script_type': 'sanity'}
    assert s.source_hash == 'h(/s/my_script.py)'
    assert calls.git_calls == [('/s/my_script.py', 'h(/s/my_script.py)')]
    # the whole chain, in its order, only the reported names
    assert client.last('stop_task') == {'parameters': {'ledra_folder': 'f', 'ledra': 'l'}}
    assert [c[0] for c in client.calls] == ['start_task', 'stop_task']


@pytest.mark.parametrize('path, name', [
    ('/s/my_script.py', 'my_script'),
    ('/s/suite.final.py', 'suite.final'),
    ('noext', 'noext'),
])
def test_name_is_the_file_name_without_its_last_extension(tmp_path, calls, path, name):
    client, _ = run_task(tmp_path, script(path))
    assert client.last('start_task')['name'] == name


def test_left_out_keys(tmp_path, calls):
    calls.hashes['/s/my_script.py'] = None
    calls.git = {}
    client, _ = run_task(tmp_path, script(doc=None, datafile='', script_type=None))
    assert list(client.last('start_task')) == ['id', 'name', 'logfile', 'testscript']
    # the falsy hash stays on the script and still goes to git
    assert calls.git_calls == [('/s/my_script.py', None)]
    assert client.last('stop_task') == {}


def test_a_datafile_that_is_not_text_gives_only_its_hash(tmp_path, calls):
    data = {'a': 1}
    client, _ = run_task(tmp_path, script(datafile=data))
    start = client.last('start_task')
    assert 'datafile' not in start and start['datafile_hash'] == 'h(%s)' % (data,)


def test_git_information_switched_off(tmp_path, calls, monkeypatch):
    monkeypatch.setattr(omreport, 'cfg', {'report.git_info': False})
    client, _ = run_task(tmp_path, script())
    assert 'xref' not in client.last('start_task') and calls.git_calls == []


def test_parameters_without_reported_names_and_without_parameters(tmp_path, calls):
    client, _ = run_task(tmp_path, script(parameters=ParameterMap(ParameterDict({'x': 1}))))
    assert client.last('stop_task') == {'parameters': {}}


def test_a_missing_module_fails_start(tmp_path, calls):
    root = make_root(tmp_path)
    with pytest.raises(AttributeError):
        root.child(item(source='/s/x.py')).start()
    assert root.client.calls == []


# -- the details handler's window

def handlers():
    return list(logging.getLogger().handlers)


def test_details_come_between_start_and_stop(tmp_path, calls):
    client = Client()
    root = make_root(tmp_path, client)
    task = root.child(script())
    log = logging.getLogger('tests.reporter.window')
    log.warning('before')
    task.start()
    assert root.detail_handler in handlers()
    log.info('info')
    log.warning('during %d', 1)
    client.stop_task = lambda **kw: (log.error('while stopping'), client.calls.append(('stop_task', kw)))
    task.stop()
    assert root.detail_handler not in handlers()
    log.warning('after')
    assert [c for c in client.calls if c[0] == 'add_detail'] == [
        ('add_detail', {'detail': 'during 1'}), ('add_detail', {'detail': 'while stopping'})]


def test_a_failing_start_task_adds_no_handler(tmp_path, calls):
    client = Client()

    def start_task(**kw):
        raise RuntimeError('down')
    client.start_task = start_task
    root = make_root(tmp_path, client)
    with pytest.raises(RuntimeError):
        root.child(script()).start()
    assert root.detail_handler not in handlers()


class Unlisted(object):
    def items(self):
        raise TypeError('no items')


@pytest.mark.parametrize('failing', ['stop_task', 'parameters', 'flush'])
def test_a_failing_stop_still_removes_the_handler(tmp_path, calls, monkeypatch, failing):
    # whatever part of the task's stop fails
    client = Client()
    root = make_root(tmp_path, client)
    task = root.child(script(parameters=Unlisted() if failing == 'parameters' else {}))
    task.start()

    def down(**kw):
        raise RuntimeError('down')
    if failing == 'stop_task':
        client.stop_task = down
    elif failing == 'flush':
        monkeypatch.setattr(omreport.managed_handlers, 'tasklog',
                            types.SimpleNamespace(flush=down, logfile='/x/task.log'))
    with pytest.raises((RuntimeError, TypeError)):
        task.stop(RuntimeError, RuntimeError('x'), None)
    assert root.detail_handler not in handlers()
    logging.getLogger('tests.reporter.window').warning('later')
    assert not [c for c in client.calls if c[0] == 'add_detail']


def test_the_task_log_is_flushed_before_each_record(tmp_path, calls, monkeypatch):
    flushed = []
    monkeypatch.setattr(omreport.managed_handlers, 'tasklog',
                        types.SimpleNamespace(flush=lambda: flushed.append(len(client.calls)),
                                              logfile='/x/task.log'))
    client = Client()
    run_task(tmp_path, script(), client)
    assert flushed == [0, 1]
    assert client.last('start_task')['logfile'] == '/x/task.log'
