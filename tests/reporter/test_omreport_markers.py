"""Task-result marker files: names, limits, content."""
import hashlib
import os
import types

import pytest
import yaml

from tarnis import results
from tarnis.ombril.base import TestItem

from .omfakes import Client, item, omreport, root as make_root


def h8(text):
    return hashlib.sha256(text.encode('utf-8')).hexdigest()[:8]


def nested(*uids, result=results.Passed):
    """The innermost of items nested by their uids."""
    parent = None
    for uid in uids:
        parent = TestItem(uid=uid, parent=parent)
    parent.result = result
    return parent


@pytest.fixture
def root(tmp_path):
    return make_root(tmp_path)


def files(root):
    return sorted(os.listdir(root.taskresultsDir))


def limit_to(monkeypatch, length):
    monkeypatch.setattr(omreport, 'get_max_file_length', lambda folder: length)


def size(path):
    return len(os.fsencode(path))


def test_normal_name_and_empty_file(root):
    root.taskresults(nested('TcA', 'setup', 'a.b c', result=results.Failed))
    assert files(root) == ['t1.TcA-setup-a.b c.failed']
    assert os.path.getsize(root.taskresultsDir + 't1.TcA-setup-a.b c.failed') == 0


def test_the_same_section_name_in_two_testcases_leaves_two_files(root):
    root.taskresults(nested('TcA', 'setup'))
    root.taskresults(nested('TcB', 'setup'))
    assert files(root) == ['t1.TcA-setup.passed', 't1.TcB-setup.passed']


def test_an_existing_file_keeps_its_content(root):
    path = root.taskresultsDir + 't1.x.passed'
    with open(path, 'w') as f:
        f.write('kept')
    root.taskresults(nested('x'))
    root.taskresults(nested('x'))
    assert open(path).read() == 'kept' and files(root) == ['t1.x.passed']


def test_other_results_and_none(root):
    section = nested('x', result=None)
    root.taskresults(section)
    section.result = results.Errored.clone(reason='why')
    root.taskresults(section)
    assert files(root) == ['t1.x.None', 't1.x.errored']


def test_a_common_containers_plain_text_uid(root):
    root.taskresults(item(uid='common_setup', result=results.Passed))
    assert files(root) == ['t1.common_setup.passed']


@pytest.mark.parametrize('task, name', [
    ('a/b', 'a-b.x.passed'),
    ('../../up', '-.-..-up.x.passed'),
    ('.hidden', '-hidden.x.passed'),
    ('/abs', '-abs.x.passed'),
    ('nul\0in', 'nul-in.x.passed'),
    ('two\nlines\r', 'two-lines-.x.passed'),
])
def test_the_task_id_cannot_steer_the_path(tmp_path, task, name):
    root = make_root(tmp_path, task_id=task)
    root.taskresults(nested('x'))
    assert files(root) == [name]
    assert sorted(os.listdir(str(tmp_path))) == ['taskresults']


def test_a_uid_is_one_line_of_a_name_in_the_folder(root):
    root.taskresults(nested('Tc', 'line one\nline two\r\n|-- a/b\0'))
    assert files(root) == ['t1.Tc-line one-line two--|-- a-b-.passed']


def test_a_task_id_that_is_not_text_fails_before_any_file(root, monkeypatch):
    asked = []
    monkeypatch.setattr(omreport, 'get_max_file_length', lambda folder: asked.append(folder) or 255)
    root.task_id = 5
    with pytest.raises(TypeError):
        root.taskresults(nested('x'))
    assert files(root) == [] and asked == []


def test_errors_before_the_file(root, monkeypatch):
    def broken(folder):
        raise OSError('no limit')
    monkeypatch.setattr(omreport, 'get_max_file_length', broken)
    with pytest.raises(OSError):
        root.taskresults(nested('x'))
    assert files(root) == []


def test_a_missing_folder_is_the_error_of_opening(tmp_path):
    root = omreport.OMReporter(Client(), str(tmp_path / 'nowhere'), 't1')
    with pytest.raises(FileNotFoundError):
        root.taskresults(nested('x'))


def test_the_limit_is_read_for_the_folder_at_every_call(root, monkeypatch):
    asked = []
    monkeypatch.setattr(omreport, 'get_max_file_length', lambda folder: asked.append(folder) or 4096)
    root.taskresults(nested('x'))
    root.taskresults(nested('y'))
    assert asked == [root.taskresultsDir] * 2


# -- shortened names

def content(path):
    with open(path) as f:
        return f.read()


def test_a_path_exactly_at_the_limit_keeps_its_name(root, monkeypatch):
    path = root.taskresultsDir + 't1.%s.passed' % ('a' * 60)
    limit_to(monkeypatch, size(path))
    root.taskresults(nested('a' * 60))
    assert os.listdir(root.taskresultsDir) == [os.path.basename(path)]
    assert content(path) == ''


def test_one_over_the_limit_is_shortened_one_short_of_it(root, monkeypatch):
    uid = 'a' * 60
    limit = size(root.taskresultsDir + 't1.%s.passed' % uid) - 1
    limit_to(monkeypatch, limit)
    section = nested(uid, result=results.Failed.clone(reason='r'))
    root.taskresults(section)
    [name] = files(root)
    path = root.taskresultsDir + name
    assert size(path) == limit - 1
    kept = 60 - (1 + 11 + 2 + 9)
    assert name == 't1.%s.%s.(truncated).failed' % ('a' * kept, h8(uid))
    data = yaml.safe_load(content(path))
    assert data == {'uid': uid, 'result': 'failed'}


def test_the_worked_example(root, monkeypatch):
    # a name budget of 85 bytes, as a folder of 15 characters under a
    # limit of 100 has
    folder = size(root.taskresultsDir)
    limit_to(monkeypatch, folder + 85)
    root.taskresults(nested('a' * 100))
    [name] = files(root)
    assert size(name) == 84
    assert name == 't1.%s.%s.(truncated).passed' % ('a' * 53, h8('a' * 100))


def test_a_shortened_file_holds_the_full_uid_and_is_appended_to(root, monkeypatch):
    limit_to(monkeypatch, size(root.taskresultsDir) + 40)
    section = nested('Tc/' + 'b' * 50)
    root.taskresults(section)
    root.taskresults(section)
    [name] = files(root)
    text = content(root.taskresultsDir + name)
    first = yaml.dump({'uid': 'Tc-' + 'b' * 50, 'result': results.Passed})
    assert text == first * 2
    assert yaml.safe_load(first) == {'uid': 'Tc-' + 'b' * 50, 'result': 'passed'}


def test_long_uids_with_the_same_beginning_leave_two_files(root):
    first, second = 'a' * 300 + '1', 'a' * 300 + '2'
    root.taskresults(nested(first))
    root.taskresults(nested(second))
    names = files(root)
    assert len(names) == 2
    assert sorted(yaml.safe_load(content(root.taskresultsDir + n))['uid'] for n in names) == [
        first, second]
    for name in names:
        assert size(name) < 255 and size(root.taskresultsDir + name) < 255


def test_a_uid_shorter_than_the_cut_goes_whole(root, monkeypatch):
    limit_to(monkeypatch, size(root.taskresultsDir) + 10)
    root.taskresults(nested('abc'))
    assert files(root) == ['t1..%s.(truncated).passed' % h8('abc')]
    assert yaml.safe_load(content(root.taskresultsDir + files(root)[0]))['uid'] == 'abc'


def test_lengths_count_bytes(root, monkeypatch):
    uid = '\u00e9' * 40
    name = 't1.%s.passed' % uid
    # the characters would fit, the bytes do not
    limit_to(monkeypatch, len(root.taskresultsDir) + len(name))
    root.taskresults(nested(uid))
    [made] = files(root)
    assert '(truncated)' in made
    assert size(root.taskresultsDir + made) < len(root.taskresultsDir) + len(name)
    assert yaml.safe_load(content(root.taskresultsDir + made))['uid'] == uid


@pytest.mark.parametrize('char', ['\u00e9', '\u6f22', '\U0001f600'])
def test_a_long_non_ascii_uid_fits_the_file_system(root, char):
    uid = char * 200
    root.taskresults(nested('Tc', uid))
    [made] = files(root)
    assert size(made) <= 254 and made.startswith('t1.Tc-' + char)
    assert made.endswith('.%s.(truncated).passed' % h8('Tc/' + uid))
    assert yaml.safe_load(content(root.taskresultsDir + made))['uid'] == 'Tc-' + uid


def test_a_long_task_id_is_shortened_with_its_own_hash(tmp_path):
    tasks = ['T' * 300 + '1', 'T' * 300 + '2']
    for task in tasks:
        root = make_root(tmp_path, task_id=task)
        root.taskresults(nested('setup'))
    names = files(root)
    hashes = set()
    for name in names:
        assert size(name) <= 254
        kept, task_hash, uid, uid_hash, marker, result = name.split('.')
        assert set(kept) == {'T'}
        assert (uid, uid_hash, marker, result) == ('', h8('setup'), '(truncated)', 'passed')
        hashes.add(task_hash)
    assert hashes == {h8(task) for task in tasks}


def test_a_failing_dump_leaves_no_file_and_an_old_file_as_it_was(root, monkeypatch):
    limit_to(monkeypatch, size(root.taskresultsDir) + 40)
    section = nested('c' * 80)
    root.taskresults(section)
    [name] = files(root)
    before = content(root.taskresultsDir + name)

    def dump(*args, **kwargs):
        raise yaml.YAMLError('cannot')
    monkeypatch.setattr(omreport, 'yaml', types.SimpleNamespace(dump=dump))
    with pytest.raises(yaml.YAMLError):
        root.taskresults(section)
    with pytest.raises(yaml.YAMLError):
        root.taskresults(nested('d' * 80))
    assert files(root) == [name] and content(root.taskresultsDir + name) == before


def test_results_dump_as_their_text():
    assert yaml.dump(results.Failed.clone(reason='x')) == 'failed\n...\n'
    assert yaml.safe_dump({'r': results.Passx}) == 'r: passx\n'


# -- links

def test_a_link_under_a_marker_name_is_refused_and_nothing_written(root, tmp_path, monkeypatch):
    outside = tmp_path / 'outside'
    os.symlink(str(outside), root.taskresultsDir + 't1.x.passed')
    with pytest.raises(OSError):
        root.taskresults(nested('x'))
    assert not os.path.lexists(str(outside))
    # the shortened form too, whose file holds the YAML
    limit_to(monkeypatch, size(root.taskresultsDir) + 40)
    section = nested('c' * 80)
    root.taskresults(section)
    [name] = [n for n in files(root) if '(truncated)' in n]
    os.remove(root.taskresultsDir + name)
    os.symlink(str(outside), root.taskresultsDir + name)
    with pytest.raises(OSError):
        root.taskresults(section)
    assert not os.path.lexists(str(outside))


def test_a_marker_folder_replaced_by_a_link_is_refused(tmp_path):
    elsewhere = tmp_path / 'elsewhere'
    elsewhere.mkdir()
    os.symlink(str(elsewhere), str(tmp_path / 'taskresults'))
    root = omreport.OMReporter(Client(), str(tmp_path), 't1')
    with pytest.raises(OSError):
        root.taskresults(nested('x'))
    assert os.listdir(str(elsewhere)) == []


def test_lone_surrogates_become_dashes(root):
    root.taskresults(nested('Tc', 'odd\ud800name\udfff'))
    assert files(root) == ['t1.Tc-odd-name-.passed']


# -- the folder kept open for the run

def open_fds():
    return len(os.listdir('/proc/self/fd'))


def test_the_folder_is_opened_once_and_closed_with_the_run(root):
    before = open_fds()
    root.taskresults(nested('a'))
    root.taskresults(nested('b'))
    assert open_fds() == before + 1
    omreport.close_markers(root)
    assert open_fds() == before
    root.taskresults(nested('c'))
    assert files(root) == ['t1.a.passed', 't1.b.passed', 't1.c.passed']
    omreport.close_markers(root)
    omreport.close_markers(root)
    assert open_fds() == before


def test_a_folder_made_anew_under_its_name_gets_the_next_markers(root):
    root.taskresults(nested('a'))
    folder = root.taskresultsDir
    os.remove(folder + 't1.a.passed')
    os.rmdir(folder)
    os.mkdir(folder)
    root.taskresults(nested('b'))
    assert files(root) == ['t1.b.passed']
    # gone for good: the error of opening the folder, as for a first marker
    os.remove(folder + 't1.b.passed')
    os.rmdir(folder)
    with pytest.raises(FileNotFoundError) as raised:
        root.taskresults(nested('c'))
    assert raised.value.filename == folder
