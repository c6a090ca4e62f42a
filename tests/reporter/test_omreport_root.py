"""The report-client root reporter and its details handler."""
import copy
import logging
import sys

import pytest

from tarnis.log import managed_handlers

from .omfakes import Client, omreport


def test_module_names_and_class_layout():
    assert omreport.TRUNC_STR == '(truncated)'
    assert omreport.REPORT_PARAMS == ['ledra', 'ledra_folder']
    assert omreport.REPORT_GIT_INFO == 'report.git_info'
    assert omreport.logger.name == 'tarnis.ombril.reporter.omreport'
    assert omreport.__ombril_infra__ is True
    names = [n for n in vars(omreport) if n in (
        'OMReporter', 'TaskReporter', 'SectionReporter', 'OMReportDetails')]
    assert names == ['OMReporter', 'TaskReporter', 'SectionReporter', 'OMReportDetails']

    def own(cls):
        return [n for n in vars(cls) if n not in ('__module__', '__qualname__', '__doc__',
                                                   '__dict__', '__weakref__')]
    assert own(omreport.OMReporter) == ['__init__', '__getattr__', 'logfile', 'taskresults', 'child']
    assert own(omreport.TaskReporter) == ['start', 'stop', 'child']
    assert own(omreport.SectionReporter) == ['start', 'stop', 'child']
    assert own(omreport.OMReportDetails) == ['__init__', 'emit']
    assert issubclass(omreport.OMReporter, omreport.BaseRootReporter)
    assert issubclass(omreport.SectionReporter, omreport.BaseSectionReporter)
    assert issubclass(omreport.OMReportDetails, logging.Handler)
    assert isinstance(vars(omreport.OMReporter)['logfile'], property)


class Watching(object):
    """A client that notes every name asked of it."""

    def __init__(self):
        object.__setattr__(self, 'asked', [])

    def __getattribute__(self, name):
        object.__getattribute__(self, 'asked').append(name)
        return object.__getattribute__(self, name)

    def echo(self, *args, **kwargs):
        return args, kwargs


@pytest.mark.parametrize('folder', ['/tmp/run', '/tmp/run/'])
def test_constructor_stores_and_asks_nothing(folder):
    client = Watching()
    root = omreport.OMReporter(client, folder, 'task-7')
    assert object.__getattribute__(client, 'asked') == []
    assert (root.client, root.runinfo_dir, root.task_id) == (client, folder, 'task-7')
    assert root.taskresultsDir == '/tmp/run/taskresults/'
    handler = root.detail_handler
    assert type(handler) is omreport.OMReportDetails and handler.client is client
    assert handler.level == logging.WARNING
    assert list(vars(root))[:5] == ['client', 'runinfo_dir', 'task_id', 'detail_handler',
                                    'taskresultsDir']
    # by name too
    assert omreport.OMReporter(client=client, runinfo_dir=folder, task_id='x').task_id == 'x'


def test_constructor_refuses_a_folder_the_join_refuses():
    with pytest.raises(TypeError):
        omreport.OMReporter(Client(), 5, 't')


def test_other_names_are_the_clients():
    client = Watching()
    root = omreport.OMReporter(client, '/tmp/run', 't')
    assert root.echo(1, b=2) == ((1,), {'b': 2})
    with pytest.raises(AttributeError) as info:
        root.nothing_of_that_name
    assert 'Watching' in str(info.value)
    assert getattr(root, 'nothing_of_that_name', 'dflt') == 'dflt'
    assert not hasattr(root, 'nothing_of_that_name')
    asked = object.__getattribute__(client, 'asked')
    del asked[:]
    for name in ('client', 'task_id', 'logfile', 'detail_handler', 'taskresults'):
        getattr(root, name)
    assert asked == []


def test_a_copy_without_client_raises_instead_of_recursing():
    root = omreport.OMReporter(Client(), '/tmp/run', 't')
    bare = omreport.OMReporter.__new__(omreport.OMReporter)
    with pytest.raises(AttributeError):
        bare.anything
    assert not hasattr(bare, 'client')
    twin = copy.copy(root)
    assert twin.task_id == 't' and twin.client is root.client


def test_logfile_follows_the_task_log(tmp_path, monkeypatch):
    root = omreport.OMReporter(Client(), str(tmp_path), 't')
    handler = managed_handlers.TaskLogHandler()
    monkeypatch.setattr(managed_handlers, 'tasklog', handler)
    assert root.logfile is None
    handler.set_file(tmp_path / 'a.log')
    assert root.logfile == str(tmp_path / 'a.log')
    handler.set_file(tmp_path / 'b.log')
    assert root.logfile == str(tmp_path / 'b.log')
    handler.close()


def test_child_is_the_task_reporter():
    root = omreport.OMReporter(Client(), '/tmp/run', 't')
    script = object()
    task = root.child(script)
    assert type(task) is omreport.TaskReporter
    assert task.section is script and task.parent is root


# -- details handler

@pytest.fixture
def details():
    client = Client()
    handler = omreport.OMReportDetails(client)
    log = logging.getLogger('tests.reporter.details')
    log.setLevel(logging.DEBUG)
    log.addHandler(handler)
    log.propagate = False
    yield client, handler, log
    log.removeHandler(handler)


def test_warnings_and_above_become_details(details):
    client, handler, log = details
    log.info('not %s', 'this')
    log.warning('disk %s is full', 'sda')
    log.error('error')
    log.critical('critical')
    assert client.calls == [('add_detail', {'detail': 'disk sda is full'}),
                            ('add_detail', {'detail': 'error'}),
                            ('add_detail', {'detail': 'critical'})]


def test_a_failing_client_goes_to_handle_error(details, monkeypatch):
    client, handler, log = details
    seen = []
    monkeypatch.setattr(handler, 'handleError', lambda record: seen.append(
        (record.msg, sys.exc_info()[0])))
    calls = []

    def add_detail(detail):
        calls.append(detail)
        if len(calls) == 1:
            raise RuntimeError('client down')
    client.add_detail = add_detail
    log.warning('one')
    log.warning('two')
    assert calls == ['one', 'two'] and seen == [('one', RuntimeError)]
    # a message that cannot be formatted is the handler's error as well
    log.warning('%d', 'x')
    assert seen[-1] == ('%d', TypeError) and calls == ['one', 'two']


def test_an_interrupt_from_the_client_reaches_the_code_that_logged(details):
    client, handler, log = details

    def add_detail(detail):
        raise KeyboardInterrupt
    client.add_detail = add_detail
    with pytest.raises(KeyboardInterrupt):
        log.warning('x')
