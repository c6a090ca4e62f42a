"""The support modules of the report-client tree: hashes, git information,
reportable data, the task log and the folder report client."""
import json
import logging
import os

import pytest

from tarnis import results
from tarnis.log import managed_handlers
from tarnis import ombril
from tarnis.reporter import utils
from tarnis.reporter.client import JsonlReportClient
from tarnis.utils.utils import repr_data

from .gitrepo import git, make_repo


# -- source_hash

class Hashed(ombril.Testcase):
    @ombril.test
    def one(self):
        return 1


def test_source_hash_is_stable_and_empty_when_there_is_nothing(tmp_path):
    path = tmp_path / 'f.py'
    path.write_text('print(1)\n')
    first = utils.source_hash(str(path))
    assert first == utils.source_hash(str(path)) and len(first) == 64
    path.write_text('print(2)\n')
    assert utils.source_hash(str(path)) != first
    for nothing in (None, '', b''):
        assert utils.source_hash(nothing) == ''
    # text that names no file is hashed as text
    assert utils.source_hash('abc') == utils.source_hash('abc') != utils.source_hash('abd')
    # data: the order of a mapping does not matter
    assert utils.source_hash({'a': 1, 'b': [1, 2]}) == utils.source_hash({'b': [1, 2], 'a': 1})


def test_source_hash_of_items_is_the_hash_of_their_code():
    tc = Hashed()
    section = list(tc)[0]
    own = utils.source_hash(section)
    assert own and own == utils.source_hash(Hashed.one)
    assert utils.source_hash(tc) == utils.source_hash(Hashed) != own


# -- get_git_info

def test_git_info_of_a_committed_file(tmp_path):
    repo = tmp_path / 'repo'
    commit = make_repo(repo, {'script.py': 'x = 1\n', 'other.py': 'y = 1\n'})
    (repo / 'other.py').write_text('y = 2\n')
    git(repo, 'commit', '-q', '-am', 'other')
    info = utils.get_git_info(str(repo / 'script.py'), 'somehash')
    assert info == {'repository': str(repo.resolve()), 'remote': 'https://example.invalid/scripts.git',
                    'branch': 'main', 'commit': commit, 'path': 'script.py', 'modified': False}
    (repo / 'script.py').write_text('x = 2\n')
    assert utils.get_git_info(str(repo / 'script.py'))['modified'] is True
    # what the repository says now, not what it said before
    git(repo, 'commit', '-q', '-am', 'script')
    again = utils.get_git_info(str(repo / 'script.py'))
    assert again['modified'] is False and again['commit'] == git(repo, 'rev-parse', 'HEAD') != commit
    git(repo, 'checkout', '-q', '-b', 'topic')
    assert utils.get_git_info(str(repo / 'script.py'))['branch'] == 'topic'


def test_git_info_without_repository_or_git(tmp_path, monkeypatch):
    (tmp_path / 'loose.py').write_text('')
    assert utils.get_git_info(str(tmp_path / 'loose.py')) == {}
    assert utils.get_git_info(None) == {} and utils.get_git_info('') == {}
    assert utils.get_git_info(str(tmp_path / 'missing' / 'x.py')) == {}
    repo = tmp_path / 'repo'
    make_repo(repo, {'s.py': ''})
    monkeypatch.setenv('PATH', str(tmp_path / 'nothing-here'))
    assert utils.get_git_info(str(repo / 's.py')) == {}


def test_git_info_of_a_file_not_committed_yet(tmp_path):
    repo = tmp_path / 'repo'
    make_repo(repo, {'a.py': ''}, remote=None)
    (repo / 'new.py').write_text('')
    info = utils.get_git_info(str(repo / 'new.py'))
    assert info['commit'] is None and info['remote'] is None and info['modified'] is True


def test_a_path_cannot_pass_for_a_git_option(tmp_path):
    repo = tmp_path / 'repo'
    make_repo(repo, {'-p': ''})
    assert utils.get_git_info(str(repo / '-p'))['path'] == '-p'


# -- repr_data

@pytest.mark.parametrize('value, expected', [
    ({}, {}),
    ({'ledra': 'x', 1: (1, 2.5)}, {'ledra': 'x', '1': [1, 2.5]}),
    ([None, True, 'a'], [None, True, 'a']),
    ({3, 1}, [1, 3]),
    (results.Passed, "<TestResult passed>"),
])
def test_repr_data(value, expected):
    assert repr_data(value) == expected
    json.dumps(repr_data(value))


# -- the task log

def test_tasklog_writes_to_the_file_it_is_given(tmp_path):
    handler = managed_handlers.TaskLogHandler()
    log = logging.getLogger('tests.reporter.tasklog')
    log.addHandler(handler)
    log.propagate = False
    try:
        assert handler.logfile is None
        log.warning('dropped')
        handler.set_file(tmp_path / 'one.log')
        assert handler.logfile == str(tmp_path / 'one.log')
        log.warning('first %s', 1)
        handler.flush()
        assert 'first 1' in (tmp_path / 'one.log').read_text()
        handler.set_file(tmp_path / 'two.log')
        log.warning('second')
        handler.close_file()
        assert handler.logfile is None
        assert 'second' in (tmp_path / 'two.log').read_text()
        assert 'dropped' not in (tmp_path / 'one.log').read_text()
    finally:
        log.removeHandler(handler)
        handler.close()


# -- the folder report client

def test_client_lines_and_enclosing_ids(tmp_path):
    client = JsonlReportClient(str(tmp_path))
    client.start_task(id='t', logfile='x')
    assert client.get_section() == {'idlist': []}
    client.start_section(id='TcA')
    client.start_section(id='setup')
    assert client.get_section() == {'idlist': ['TcA', 'setup']}
    client.add_detail(detail='careful')
    client.stop_section(id='setup', result=results.Failed.clone(reason='r'), returned=object())
    client.stop_section(id='TcA', result=results.Passed)
    assert client.get_section() == {'idlist': []}
    client.stop_task()
    client.close()
    lines = [json.loads(line) for line in open(os.path.join(str(tmp_path), 'records.jsonl'))]
    assert [line['kind'] for line in lines] == [
        'start_task', 'start_section', 'start_section', 'add_detail', 'stop_section',
        'stop_section', 'stop_task']
    assert lines[4]['record']['result'] == 'failed'
    assert lines[4]['record']['returned'].startswith('<object object')
    assert lines[3]['record'] == {'detail': 'careful'}


def lines_of(folder):
    with open(os.path.join(str(folder), 'records.jsonl'), encoding='utf-8') as f:
        return [json.loads(line) for line in f]


def test_a_processor_stop_line_waits_for_the_item_it_serves(tmp_path):
    # a processor ends before the retry decision on its item: its line
    # takes that item's roll-up, and nothing is written out of order
    client = JsonlReportClient(str(tmp_path))
    client.start_task(id='t')
    client.start_section(id='flaky', type='TestSection')
    client.start_section(id='PreProcessor-1', type='PreProcessor')
    client.stop_section(id='PreProcessor-1', result=results.Passed, result_rollup=True)
    client.start_section(id='step_1', type='Step')
    assert client.get_section() == {'idlist': ['flaky', 'step_1']}
    client.add_detail(detail='meanwhile')
    client.stop_section(id='step_1', result=results.Failed)
    assert [line['kind'] for line in lines_of(tmp_path)] == ['start_task', 'start_section', 'start_section']
    client.stop_section(id='flaky', result=results.Failed, result_rollup=False)
    client.start_section(id='flaky [Retry 1]', type='TestSection')
    client.start_section(id='PostProcessor-1', type='PostProcessor')
    client.stop_section(id='PostProcessor-1', result=results.Passed, result_rollup=False)
    client.stop_section(id='flaky [Retry 1]', result=results.Passx, result_rollup=True)
    client.stop_task()
    client.close()
    lines = lines_of(tmp_path)
    assert [(line['kind'], line['record'].get('id', line['record'].get('detail'))) for line in lines] == [
        ('start_task', 't'), ('start_section', 'flaky'), ('start_section', 'PreProcessor-1'),
        ('stop_section', 'PreProcessor-1'), ('start_section', 'step_1'), ('add_detail', 'meanwhile'),
        ('stop_section', 'step_1'), ('stop_section', 'flaky'), ('start_section', 'flaky [Retry 1]'),
        ('start_section', 'PostProcessor-1'), ('stop_section', 'PostProcessor-1'),
        ('stop_section', 'flaky [Retry 1]'), ('stop_task', None)]
    assert lines[3]['record']['result_rollup'] is False
    assert lines[10]['record']['result_rollup'] is True


def test_a_line_still_waiting_is_written_when_the_client_closes(tmp_path):
    client = JsonlReportClient(str(tmp_path))
    client.start_section(id='s', type='TestSection')
    client.start_section(id='PreProcessor-1', type='PreProcessor')
    client.stop_section(id='PreProcessor-1', result=results.Passed, result_rollup=False)
    client.close()
    assert [line['record']['id'] for line in lines_of(tmp_path)] == ['s', 'PreProcessor-1', 'PreProcessor-1']


def test_no_detail_after_the_task_stops_and_none_from_another_process(tmp_path):
    client = JsonlReportClient(str(tmp_path))
    client.start_task(id='t')
    client.add_detail(detail='inside')
    client.stop_task()
    client.add_detail(detail='too late')
    (tmp_path / 'other').mkdir()
    other = JsonlReportClient(str(tmp_path / 'other'))
    # as a forked child of the run would find it
    other._pid = -1
    other.start_task(id='t')
    other.add_detail(detail='child')
    other.close()
    client.close()
    assert [line['kind'] for line in lines_of(tmp_path)] == ['start_task', 'add_detail', 'stop_task']
    assert lines_of(tmp_path / 'other') == []


def test_the_records_file_is_made_new_and_never_through_a_link(tmp_path):
    (tmp_path / 'records.jsonl').write_text('earlier\n')
    with pytest.raises(FileExistsError):
        JsonlReportClient(str(tmp_path))
    os.remove(str(tmp_path / 'records.jsonl'))
    os.symlink(str(tmp_path / 'elsewhere'), str(tmp_path / 'records.jsonl'))
    with pytest.raises(FileExistsError):
        JsonlReportClient(str(tmp_path))
    assert not os.path.lexists(str(tmp_path / 'elsewhere'))


def test_a_new_task_log_is_never_reached_through_a_link(tmp_path):
    handler = managed_handlers.TaskLogHandler()
    os.symlink(str(tmp_path / 'elsewhere'), str(tmp_path / 'task.log'))
    with pytest.raises(FileExistsError):
        handler.set_file(tmp_path / 'task.log', new=True)
    assert handler.logfile is None and not os.path.lexists(str(tmp_path / 'elsewhere'))
    handler.set_file(tmp_path / 'new.log', new=True)
    record = logging.LogRecord('x', logging.WARNING, __file__, 1, 'from %s', ('here',), None)
    handler.handle(record)
    # as a forked child of the run would find it: it writes nothing
    handler._pid = -1
    handler.handle(logging.LogRecord('x', logging.WARNING, __file__, 1, 'child', (), None))
    handler.flush()
    handler._pid = os.getpid()
    handler.close_file()
    text = (tmp_path / 'new.log').read_text()
    assert 'from here' in text and 'child' not in text
