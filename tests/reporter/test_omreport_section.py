"""The section reporter: section start and stop records, id paths, marker
files."""
import os

import pytest

from tarnis import results
from tarnis import ombril
from tarnis.ombril.base import Source, item_uid
from tarnis.ombril.parameters import ParameterDict, ParameterMap

from .omfakes import Client, item, omreport, root as make_root
from .test_omreport_task import Calls


@pytest.fixture
def calls(monkeypatch):
    c = Calls(git={})
    monkeypatch.setattr(omreport, 'source_hash', c.source_hash)
    monkeypatch.setattr(omreport, 'get_git_info', c.get_git_info)
    monkeypatch.setattr(omreport, 'cfg', {})
    return c


def source(name='/s/x.py', line=3, **attrs):
    s = Source(None)
    s.name, s.location = name, line
    for k, v in attrs.items():
        setattr(s, k, v)
    return s


class Where(object):
    """A source of another class."""

    def __init__(self, **attrs):
        self.name, self.location = '/s/w.py', 9
        self.__dict__.update(attrs)


def section_item(uid='sec', **attrs):
    attrs.setdefault('source', source())
    attrs.setdefault('__context_type__', 'TestSection')
    attrs.setdefault('result', results.Passed)
    return item(uid=item_uid(uid, None) if isinstance(uid, str) else uid, **attrs)


def report(tmp_path, section, client=None):
    """Start and stop the section's reporter below a task reporter."""
    client = client or Client()
    root = make_root(tmp_path, client)
    reporter = root.child(None).child(section)
    assert type(reporter) is omreport.SectionReporter and reporter.section is section
    reporter.start()
    reporter.stop()
    return client, root


def test_start_record_in_order(tmp_path, calls, monkeypatch):
    calls.git = {'repository': '/r', 'line': 'from git'}
    tc = section_item('TcA', __context_type__='Testcase', ledra_uid=None, testdata={'d': 1},
                      testcase_type='ombril', name='TcA', description=5, continue_=False)
    own = 'h(%s)' % (tc,)
    client, root = report(tmp_path, tc, Client(idlist=['outer']))
    start = client.last('start_section')
    assert list(start) == ['id', 'xref', 'logfile', 'type', 'ledra_uid', 'data_hash',
                           'testcase_signature', 'testcase_type', 'name', 'description',
                           'continue_']
    data = 'h(%s)' % ({'d': 1},)
    assert start['xref'] == {'file': '/s/x.py', 'line': 'from git', 'source_hash': own,
                             'repository': '/r'}
    assert start['testcase_signature'] == 'h(%s)' % (own + data) == tc.testcase_signature
    assert start['description'] == '5' and start['continue_'] is False
    assert tc.source.source_hash == own and tc.uid.list == ['outer', 'TcA']
    assert calls.git_calls == [('/s/x.py', own)]
    assert [c[0] for c in client.calls] == ['get_section', 'start_section', 'stop_section']


@pytest.mark.parametrize('idlist', [None, []])
def test_no_id_path_without_ids(tmp_path, calls, idlist):
    sec = section_item()
    client, _ = report(tmp_path, sec, Client(idlist=idlist))
    assert sec.uid.list is None
    assert list(client.last('start_section')) == ['id', 'xref', 'logfile', 'type']


def test_a_plain_text_uid_takes_no_id_path(tmp_path, calls):
    common = section_item('common_setup', __context_type__='CommonSetup')
    common.uid = 'common_setup'
    client, root = report(tmp_path, common, Client(idlist=['x']))
    assert client.last('start_section')['id'] == 'common_setup'
    assert os.listdir(root.taskresultsDir) == ['t1.common_setup.passed']


def test_bad_section_mappings(tmp_path, calls):
    client = Client()
    client.get_section = lambda: ['no get']
    with pytest.raises(AttributeError):
        report(tmp_path, section_item(), client)
    client.get_section = lambda: {'idlist': ('a',)}
    with pytest.raises(TypeError):
        report(tmp_path, section_item(), client)
    assert client.calls == []


@pytest.mark.parametrize('ctype', [None, ''])
def test_type_falls_back_to_the_class_name(tmp_path, calls, ctype):
    client, _ = report(tmp_path, section_item(__context_type__=ctype))
    assert client.last('start_section')['type'] == 'SimpleNamespace'


def test_a_source_of_another_class_is_not_hashed(tmp_path, calls):
    client, _ = report(tmp_path, section_item(source=Where(source_hash='kept')))
    assert client.last('start_section')['xref'] == {'file': '/s/w.py', 'line': 9, 'source_hash': 'kept'}
    assert calls.hash_calls == [] and calls.git_calls == [('/s/w.py', 'kept')]
    client, _ = report(tmp_path, section_item(source=Where()))
    assert client.last('start_section')['xref'] == {'file': '/s/w.py', 'line': 9}
    assert calls.git_calls[-1] == ('/s/w.py',)


def test_a_falsy_hash_leaves_the_sources_hash_alone(tmp_path, calls):
    sec = section_item(source=source(source_hash='before'))
    calls.hashes[id(sec)] = ''
    client, _ = report(tmp_path, sec)
    assert sec.source.source_hash == 'before'
    assert client.last('start_section')['xref']['source_hash'] == 'before'


@pytest.mark.parametrize('ctype, own, data, signed', [
    ('Testcase', '', 'D', 'D'),
    ('Testcase', None, 'D', 'D'),
    ('Testcase', 'S', None, 'S'),
    ('Testcase', None, None, None),
    ('Testcase', '', '', None),
    ('TestSection', 'S', 'D', None),
])
def test_testcase_signature(tmp_path, calls, ctype, own, data, signed):
    kwargs = {} if data is None else {'testdata': 'data'}
    sec = section_item(__context_type__=ctype, source=Where(source_hash=own), **kwargs)
    calls.hashes['data'] = data
    client, _ = report(tmp_path, sec)
    start = client.last('start_section')
    if signed is None:
        assert 'testcase_signature' not in start and not hasattr(sec, 'testcase_signature')
    else:
        assert start['testcase_signature'] == 'h(%s)' % signed == sec.testcase_signature


def test_git_information_switched_off(tmp_path, calls, monkeypatch):
    monkeypatch.setattr(omreport, 'cfg', {'report.git_info': False})
    calls.git = {'repository': '/r'}
    client, _ = report(tmp_path, section_item())
    assert list(client.last('start_section')['xref']) == ['file', 'line', 'source_hash']
    assert calls.git_calls == []


def test_stop_record_in_order(tmp_path, calls):
    sec = section_item(result=results.Failed, result_rollup=False, name='n', description='d',
                       returned=(1, 2), swversion=None, tstversion=3,
                       parameters=ParameterMap(ParameterDict({'ledra': 'own', 'x': 1}),
                                               ParameterDict({'ledra_folder': 'up'})))
    client, _ = report(tmp_path, sec)
    stop = client.last('stop_section')
    assert list(stop) == ['id', 'result', 'result_rollup', 'parameters', 'name', 'description',
                          'returned', 'swversion', 'tstversion']
    assert stop['result'] is results.Failed and stop['result_rollup'] is False
    assert stop['parameters'] == {'ledra': 'own'}
    assert stop['returned'] == [1, 2] and stop['swversion'] == 'None' and stop['tstversion'] == '3'


@pytest.mark.parametrize('attrs, present', [
    ({'continue_': None, 'returned': None}, []),
    ({'continue_': False, 'returned': 0}, ['continue_', 'returned']),
    ({'returned': False}, ['returned']),
])
def test_none_is_left_out_false_is_sent(tmp_path, calls, attrs, present):
    client, _ = report(tmp_path, section_item(**attrs))
    sent = list(client.last('start_section')) + list(client.last('stop_section'))
    assert [k for k in ('continue_', 'returned') if k in sent] == present


def test_without_result_rollup_or_parameters(tmp_path, calls):
    client, _ = report(tmp_path, section_item())
    assert client.last('stop_section') == {'id': 'sec', 'result': results.Passed,
                                           'result_rollup': True}


def test_a_missing_result_fails_before_the_stop_record(tmp_path, calls):
    sec = section_item()
    del sec.result
    with pytest.raises(AttributeError):
        report(tmp_path, sec)


def test_the_marker_file_comes_after_the_stop_record(tmp_path, calls):
    client = Client()
    root = make_root(tmp_path, client)

    def stop_section(**kw):
        raise RuntimeError('down')
    client.stop_section = stop_section
    reporter = root.child(None).child(section_item())
    reporter.start()
    with pytest.raises(RuntimeError):
        reporter.stop()
    assert os.listdir(root.taskresultsDir) == []


# -- real items

class Contexted(ombril.BaseContextProcessor):
    pass


class TcA(ombril.Testcase):
    @ombril.test
    def one(self, steps):
        pass


def test_a_class_based_context_processor_reports_its_class(tmp_path):
    tc = TcA()
    section = list(tc)[0]
    processor = Contexted(index=1, section=section)
    client, root = report(tmp_path, processor)
    start = client.last('start_section')
    assert start['type'] == 'PreContextProcessor'
    assert start['xref']['file'] == __file__ and start['xref']['source_hash']
    # a processor that settled nothing passed, in its record and its marker
    assert client.last('stop_section')['result'] is results.Passed
    assert os.listdir(root.taskresultsDir) == ['t1.TcA-one-PreContextProcessor-1.passed']


@pytest.mark.parametrize('served_rollup', [True, False])
def test_a_processor_record_says_whether_the_result_it_serves_counts(tmp_path, served_rollup):
    # the processor's own flag keeps its result out of the section; its
    # record follows the section it serves
    tc = TcA()
    section = list(tc)[0]
    section.result_rollup = served_rollup
    processor = Contexted(index=1, section=section)
    processor.result = results.Failed.clone(reason='down')
    assert processor.result_rollup is False
    client = Client()
    root = make_root(tmp_path, client)
    reporter = root.child(None).child(section).processor(processor)
    reporter.start()
    reporter.stop()
    stop = client.last('stop_section')
    assert stop['result'] == results.Failed and stop['result_rollup'] is served_rollup
    assert stop['reason'] == 'down'
    assert os.listdir(root.taskresultsDir) == ['t1.TcA-one-PreContextProcessor-1.failed']


def test_a_result_with_a_reason_gives_it_last(tmp_path):
    for result, reason in [(results.Failed.clone(reason='Gi0/0/2 is down'), 'Gi0/0/2 is down'),
                           (results.Passed, None), (results.Errored.clone(reason=''), None)]:
        client, _ = report(tmp_path, section_item(result=result))
        stop = client.last('stop_section')
        assert stop.get('reason') == reason
        if reason:
            assert list(stop)[-1] == 'reason'


def test_steps_are_reported_as_items(tmp_path):
    tc = TcA()
    section = list(tc)[0]
    outer = section.steps.start('connect', description='first')
    inner = outer.start('login')
    with inner:
        pass
    with outer:
        pass
    client = Client(idlist=['TcA', 'one'])
    root = make_root(tmp_path, client)
    task = root.child(None)
    for step in (outer, inner):
        reporter = task.child(section).child(step)
        reporter.start()
        reporter.stop()
    starts = [kw for n, kw in client.calls if n == 'start_section']
    assert [s['id'] for s in starts] == ['step_1', 'step_1']
    assert starts[0]['type'] == 'Step' and starts[0]['name'] == 'connect'
    assert starts[0]['description'] == 'first' and starts[0]['continue_'] is True
    assert starts[0]['xref']['file'] == __file__
    assert starts[0]['xref']['source_hash'] == section.source.source_hash
    assert outer.uid.list == ['TcA', 'one', 'step_1']
    assert inner.uid.full == 'TcA/one/step_1/step_1'
    assert sorted(os.listdir(root.taskresultsDir)) == [
        't1.TcA-one-step_1-step_1.passed', 't1.TcA-one-step_1.passed']
