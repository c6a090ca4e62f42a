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
