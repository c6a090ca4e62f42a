"""A run with --report-dir: records, the task log and marker files, with
the script in a git repository made here."""
import hashlib
import json
import os
import subprocess
import sys

import pytest
import yaml

from .gitrepo import make_repo

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = '/usr/bin/python3' if os.path.exists('/usr/bin/python3') else sys.executable

LONG = 'x' * 300

SCRIPT = '''"""Checks the lab."""
import logging

from tarnis.ombril import (BaseContextProcessor, CommonCleanup, CommonSetup, Testcase,
                           processors, retry, setup, subsection, test)

log = logging.getLogger(__name__)

parameters = {'ledra': 'L1', 'other': 2}
attempts = []


class Setup(CommonSetup):
    @subsection
    def connect(self):
        log.warning('lab is %%s', 'slow')


class TcA(Testcase):
    @setup
    def setup(self):
        pass

    @test.loop(name=['plain', '\\u00e9t\\u00e9', %r])
    def check(self, name, steps):
        with steps.start('look') as look:
            with look.start('closer'):
                pass

    @retry(retries=2, retry_wait=0)
    @test
    def flaky(self):
        attempts.append(1)
        if len(attempts) < 2:
            self.failed('not yet')


def answer(section):
    return {'answer': 42}


class Around(BaseContextProcessor):
    def __enter__(self):
        pass

    def __exit__(self, *exc):
        pass


class TcB(Testcase):
    @setup
    def setup(self):
        self.failed('broken')

    @processors(Around, pre=[answer])
    @test
    def never(self):
        pass


class TcC(Testcase):
    @processors(Around, pre=[answer])
    @test
    def guarded(self):
        pass


class Cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        return 0
''' % (LONG,)


@pytest.fixture(scope='module')
def run(tmp_path_factory):
    base = tmp_path_factory.mktemp('run')
    repo = base / 'repo'
    commit = make_repo(repo, {'my_script.py': SCRIPT})
    report = base / 'out' / 'report'
    config = base / 'config.yaml'
    config.write_text('ombril.processors.report: true\n')
    proc = subprocess.run(
        [PYTHON, '-X', 'dev', '-m', 'tarnis.ombril', str(repo / 'my_script.py'),
         '--report-dir', str(report), '--config', str(config)],
        cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    with open(str(report / 'records.jsonl'), encoding='utf-8') as f:
        records = [json.loads(line) for line in f]
    return proc, repo, commit, report, records


def of(records, kind):
    return [r['record'] for r in records if r['kind'] == kind]


def test_the_run_ends_as_usual_and_prints_the_summary(run):
    proc, repo, commit, report, records = run
    assert proc.returncode == 1
    assert proc.stderr == ''
    assert 'Detailed Results' in proc.stdout and 'Success Rate' in proc.stdout


def test_task_records(run):
    proc, repo, commit, report, records = run
    assert records[0]['kind'] == 'start_task' and records[-1]['kind'] == 'stop_task'
    start = records[0]['record']
    assert list(start) == ['id', 'name', 'logfile', 'testscript', 'description',
                           'testscript_hash', 'xref']
    assert start['id'] == start['name'] == 'my_script'
    assert start['testscript'] == str(repo / 'my_script.py')
    assert start['description'] == 'Checks the lab.'
    assert start['testscript_hash'] == hashlib.sha256(SCRIPT.encode()).hexdigest()
    assert start['xref'] == {'repository': str(repo.resolve()),
                             'remote': 'https://example.invalid/scripts.git',
                             'branch': 'main', 'commit': commit, 'path': 'my_script.py',
                             'modified': False}
    assert start['logfile'] == str(report / 'task.log')
    assert records[-1]['record'] == {'parameters': {'ledra': 'L1'}}


def test_section_records_nest_and_follow_their_rules(run):
    proc, repo, commit, report, records = run
    open_ids = []
    for line in records[1:-1]:
        kind, record = line['kind'], line['record']
        if kind == 'start_section':
            open_ids.append(record['id'])
            keys = list(record)
            assert keys[:4] == ['id', 'xref', 'logfile', 'type']
            assert set(keys) <= {'id', 'xref', 'logfile', 'type', 'testcase_signature',
                                 'testcase_type', 'name', 'description', 'continue_'}
            xref = record['xref']
            assert xref['file'] == str(repo / 'my_script.py') and xref['line'] > 0
            assert xref['commit'] == commit and xref['source_hash']
        elif kind == 'stop_section':
            assert open_ids.pop() == record['id']
            assert list(record)[:3] == ['id', 'result', 'result_rollup']
            assert record.get('parameters', {}) == {}
            assert 'returned' not in record or record['id'] == 'PreProcessor-1'
    assert open_ids == []
    starts = of(records, 'start_section')
    types = {r['id']: r['type'] for r in starts}
    assert types['common_setup'] == 'CommonSetup' and types['connect'] == 'Subsection'
    assert types['TcA'] == 'Testcase' and types['setup'] == 'SetupSection'
    assert types['step_1'] == 'Step'
    tca = [r for r in starts if r['id'] == 'TcA'][0]
    assert tca['testcase_type'] == 'ombril' and tca['testcase_signature']
    steps = [r for r in starts if r['type'] == 'Step']
    assert [s['name'] for s in steps[:2]] == ['look', 'closer']
    processors = [r for r in starts if 'Processor' in r['type']]
    assert [(p['id'], p['type'], p['name']) for p in processors] == [
        ('PreContextProcessor-1', 'PreContextProcessor', 'Around'),
        ('PreProcessor-1', 'PreProcessor', 'answer'),
        ('PostContextProcessor-1', 'PostContextProcessor', 'Around')]
    # a class-based context processor is where its class is
    assert processors[0]['xref']['line'] == SCRIPT.splitlines().index(
        'class Around(BaseContextProcessor):') + 1
    stops = {r['id']: r for r in of(records, 'stop_section')}
    assert stops['PreProcessor-1']['returned'] == {'answer': 42}
    assert stops['flaky']['result'] == 'failed' and stops['flaky']['result_rollup'] is False
    assert stops['flaky [Retry 1]']['result'] == 'passx'
    assert stops['flaky [Retry 1]']['result_rollup'] is True


def test_warnings_become_details_inside_the_task(run):
    proc, repo, commit, report, records = run
    details = [i for i, r in enumerate(records) if r['kind'] == 'add_detail']
    assert records[details[0]]['record'] == {'detail': 'lab is slow'}
    assert 0 < details[0] < len(records) - 1
    assert any('broken' in records[i]['record']['detail'] for i in details)


def test_the_task_log(run):
    proc, repo, commit, report, records = run
    text = (report / 'task.log').read_text(encoding='utf-8')
    assert 'lab is slow' in text and 'Starting section setup' in text


def h8(text):
    return hashlib.sha256(text.encode('utf-8')).hexdigest()[:8]


def test_marker_files(run):
    proc, repo, commit, report, records = run
    names = sorted(os.listdir(str(report / 'taskresults')))
    assert len(names) == len(of(records, 'stop_section'))
    for name in [
            'my_script.common_setup.passed',
            'my_script.common_setup-connect.passed',
            'my_script.TcA-setup.passed',
            'my_script.TcB-setup.failed',
            'my_script.TcB-never.blocked',
            'my_script.TcA-check[name=plain].passed',
            'my_script.TcA-check[name=plain]-step_1-step_1.passed',
            'my_script.TcA-check[name=\u00e9t\u00e9].passed',
            'my_script.TcA-flaky.failed',
            'my_script.TcA-flaky [Retry 1].passx',
            'my_script.common_cleanup-disconnect.passed',
            # a reported processor that settled nothing passed
            'my_script.TcC-guarded-PreContextProcessor-1.passed',
            'my_script.TcC-guarded-PreProcessor-1.passed',
            'my_script.TcC-guarded-PostContextProcessor-1.passed']:
        assert name in names
    long_uid = 'TcA/check[name=%s]' % LONG
    [long_name] = [n for n in names if n.startswith('my_script.TcA-check[name=xxx')
                   and 'step' not in yaml.safe_load(
                       (report / 'taskresults' / n).read_text()).get('uid', '')]
    assert long_name.endswith('.%s.(truncated).passed' % h8(long_uid))
    for name in names:
        assert len(os.fsencode(name)) <= 255
        data = yaml.safe_load((report / 'taskresults' / name).read_text())
        if '(truncated)' in name:
            assert set(data) == {'uid', 'result'} and isinstance(data['result'], str)
        else:
            assert data is None


def test_a_report_folder_that_cannot_be_made_is_a_usage_error(tmp_path):
    script = tmp_path / 'tiny.py'
    script.write_text('from tarnis.ombril import Testcase, test\n\n'
                      'class T(Testcase):\n    @test\n    def t(self):\n        pass\n')
    (tmp_path / 'taken').write_text('a file')
    proc = subprocess.run(
        [PYTHON, '-m', 'tarnis.ombril', str(script), '--report-dir', str(tmp_path / 'taken')],
        cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert proc.returncode == 2 and '--report-dir' in proc.stderr


def test_the_datafile_of_the_run_is_in_the_task_record(tmp_path):
    report = tmp_path / 'report'
    datafile = os.path.join(ROOT, 'examples', 'lab_datafile.yaml')
    proc = subprocess.run(
        [PYTHON, '-m', 'tarnis.ombril', 'examples/datafile_script.py',
         '--testbed', 'examples/lab_testbed.yaml', '--datafile', 'examples/lab_datafile.yaml',
         '--report-dir', str(report)],
        cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT), stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    with open(str(report / 'records.jsonl'), encoding='utf-8') as f:
        start = json.loads(f.readline())['record']
    with open(datafile, 'rb') as f:
        assert start['datafile_hash'] == hashlib.sha256(f.read()).hexdigest()
    assert start['datafile'] == datafile
