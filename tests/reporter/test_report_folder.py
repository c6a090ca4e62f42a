"""The report folder as the run command leaves it: what its records and
markers say, that it takes no second report and is never written through a
link, and that only the run's own process writes it."""
import json
import os
import textwrap

import pytest

from ..run.command import run


def write(path, text):
    path.write_text(textwrap.dedent(text), encoding='utf-8')
    return str(path)


def records_of(folder):
    with open(str(folder / 'records.jsonl'), encoding='utf-8') as f:
        return [json.loads(line) for line in f]


def of(records, kind):
    return [r['record'] for r in records if r['kind'] == kind]


def markers(folder):
    return sorted(os.listdir(str(folder / 'taskresults')))


def assert_nested(records):
    """Every stop closes the innermost open item: the records nest."""
    open_ids = []
    for line in records:
        if line['kind'] == 'start_section':
            open_ids.append(line['record']['id'])
        elif line['kind'] == 'stop_section':
            assert open_ids and open_ids.pop() == line['record']['id'], line
    assert open_ids == []


def report_run(tmp_path, script, *options, config=None):
    path = write(tmp_path / 'my_script.py', script)
    folder = tmp_path / 'report'
    if config is not None:
        options += ('--config', write(tmp_path / 'config.yaml', config))
    proc, table = run(path, '--report-dir', str(folder), *options)
    return proc, table, folder


# -- what the records and markers say

PROCESSORS = '''
    from tarnis.ombril import Testcase, processors, retry, test

    attempts = []

    def look(section):
        pass

    class Tc(Testcase):
        @processors(pre=[look], post=[look])
        @test
        def plain(self):
            pass

        @retry(retries=2, retry_wait=0)
        @processors(pre=[look], post=[look])
        @test
        def flaky(self, steps):
            attempts.append(1)
            if len(attempts) < 2:
                with steps.start('link') as step:
                    step.failed('Gi0/0/2 is down')
'''


def test_processors_show_their_result_and_whether_the_item_they_serve_counts(tmp_path):
    proc, table, folder = report_run(tmp_path, PROCESSORS, config='ombril.processors.report: true\n')
    assert proc.returncode == 0, proc.stdout + proc.stderr
    records = records_of(folder)
    assert_nested(records)
    serving, stops = [], []
    for line in records:
        record = line['record']
        if line['kind'] == 'start_section' and 'Processor' not in record['type']:
            serving.append(record['id'])
        elif line['kind'] == 'stop_section':
            if record['id'].startswith(('PreProcessor', 'PostProcessor')):
                stops.append((serving[-1], record['id'], record['result'], record['result_rollup']))
            else:
                serving.remove(record['id'])
    # false only for the processors of the attempt a retry discarded
    assert stops == [
        ('plain', 'PreProcessor-1', 'passed', True), ('plain', 'PostProcessor-1', 'passed', True),
        ('flaky', 'PreProcessor-1', 'passed', False), ('flaky', 'PostProcessor-1', 'passed', False),
        ('flaky [Retry 1]', 'PreProcessor-1', 'passed', True),
        ('flaky [Retry 1]', 'PostProcessor-1', 'passed', True)]
    names = markers(folder)
    assert not [n for n in names if n.endswith('.None')]
    assert 'my_script.Tc-flaky-PreProcessor-1.passed' in names
    assert 'my_script.Tc-flaky [Retry 1]-PostProcessor-1.passed' in names


def test_stop_records_carry_the_reason_of_their_result(tmp_path):
    proc, table, folder = report_run(tmp_path, PROCESSORS)
    stops = {r['id']: r for r in of(records_of(folder), 'stop_section')}
    assert stops['step_1']['result'] == 'failed'
    assert stops['step_1']['reason'] == 'Gi0/0/2 is down'
    assert stops['flaky']['reason'] == 'Ignoring the result because of retry'
    assert 'reason' not in stops['plain'] and 'reason' not in stops['flaky [Retry 1]']
    # the markers stay as they were
    assert 'my_script.Tc-flaky-step_1.failed' in markers(folder)


def test_an_item_whose_stop_record_cannot_be_made_is_closed_in_the_client(tmp_path):
    proc, table, folder = report_run(tmp_path, '''
        from tarnis.ombril import Testcase, processors, test

        class Unprintable(object):
            def __str__(self):
                raise ValueError('no text')

        def holds_itself(section):
            found = []
            found.append(found)
            return found

        class TcA(Testcase):
            swversion = Unprintable()

            @test
            def one(self):
                pass

        class TcB(Testcase):
            @processors(pre=[holds_itself])
            @test
            def two(self, steps):
                with steps.start('after'):
                    pass

            @test
            def three(self):
                pass
        ''', config='ombril.processors.report: true\n')
    assert proc.returncode == 0, proc.stdout + proc.stderr
    records = records_of(folder)
    assert_nested(records)
    stops = {r['id']: r for r in of(records, 'stop_section')}
    assert stops['TcA'] == {'id': 'TcA', 'result': 'passed', 'error': 'no text'}
    closed = stops['PreProcessor-1']
    assert closed['result'] == 'passed' and 'recursion' in closed['error']
    # the items after them are inside their own containers only
    starts = [r['record']['id'] for r in records if r['kind'] == 'start_section']
    assert starts == ['TcA', 'one', 'TcB', 'two', 'PreProcessor-1', 'step_1', 'three']
    names = markers(folder)
    assert 'my_script.TcA.passed' not in names and 'my_script.TcA-one.passed' in names
    assert 'my_script.TcB-two-PreProcessor-1.passed' not in names
    assert 'my_script.TcB-two-step_1.passed' in names
    assert table['TcA'] == ['PASSED'] and table['Processor-1 holds_itself'] == ['PASSED']


def test_nothing_is_recorded_after_the_task_stops(tmp_path):
    script = '''
        import logging, threading, time
        from tarnis.ombril import Testcase, test

        class Unrepresentable(object):
            def __repr__(self):
                raise ValueError('no repr')

        parameters = %s

        def chatter():
            while True:
                logging.getLogger('noisy').warning('still here')
                time.sleep(0.0002)

        class Tc(Testcase):
            @test
            def talks(self):
                threading.Thread(target=chatter, daemon=True).start()
                time.sleep(0.02)
        '''
    for parameters in ('{}', "{'ledra': Unrepresentable()}"):
        folder = tmp_path / ('report' + str(len(parameters)))
        path = write(tmp_path / 'my_script.py', script % parameters)
        proc, table = run(path, '--report-dir', str(folder))
        records = records_of(folder)
        kinds = [line['kind'] for line in records]
        assert kinds.count('add_detail') > 1
        if parameters == '{}':
            assert kinds[-1] == 'stop_task' and kinds.count('stop_task') == 1
        else:
            # the task's stop failed: the handler came off all the same, so
            # the error saying so is no detail of the task
            assert 'stop_task' not in kinds
            assert 'A reporter could not stop reporting my_script' in proc.stdout
            assert not [r for r in of(records, 'add_detail') if 'could not' in r['detail']]


# -- what the folder takes

TINY = '''
    import os, sys
    from tarnis.ombril import Testcase, test

    class Tc(Testcase):
        @test
        def one(self):
            pass
'''


def snapshot(folder):
    found = {}
    for top, dirs, files in os.walk(str(folder)):
        for name in dirs + files:
            path = os.path.join(top, name)
            found[path] = (os.readlink(path) if os.path.islink(path) else
                           None if os.path.isdir(path) else open(path, 'rb').read())
    return found


def test_a_folder_holding_a_report_is_refused_untouched(tmp_path):
    proc, table, folder = report_run(tmp_path, TINY)
    assert proc.returncode == 0
    before = snapshot(folder)
    proc, table = run(str(tmp_path / 'my_script.py'), '--report-dir', str(folder))
    assert proc.returncode == 2 and proc.stdout == ''
    assert proc.stderr.splitlines()[-1].endswith(
        '--report-dir: %s already holds a report; give a new or empty folder' % folder)
    assert snapshot(folder) == before


@pytest.mark.parametrize('name', ['records.jsonl', 'task.log', 'taskresults'])
def test_a_link_under_a_report_name_is_refused(tmp_path, name):
    script = write(tmp_path / 'my_script.py', TINY)
    folder = tmp_path / 'report'
    folder.mkdir()
    (folder / 'notes.txt').write_text('mine')
    outside = tmp_path / 'outside'
    os.symlink(str(outside), str(folder / name))
    proc, table = run(script, '--report-dir', str(folder))
    assert proc.returncode == 2 and 'already holds a report' in proc.stderr
    assert not os.path.lexists(str(outside))
    assert sorted(os.listdir(str(folder))) == sorted(['notes.txt', name])


def test_the_folder_may_be_a_link_and_hold_other_files(tmp_path):
    script = write(tmp_path / 'my_script.py', TINY)
    real = tmp_path / 'real'
    real.mkdir()
    (real / 'notes.txt').write_text('mine')
    os.symlink(str(real), str(tmp_path / 'report'))
    proc, table = run(script, '--report-dir', str(tmp_path / 'report'))
    assert proc.returncode == 0, proc.stderr
    assert sorted(os.listdir(str(real))) == ['notes.txt', 'records.jsonl', 'task.log', 'taskresults']
    assert (real / 'notes.txt').read_text() == 'mine'


def test_a_link_planted_under_a_marker_name_is_not_followed(tmp_path):
    proc, table, folder = report_run(tmp_path, '''
        import os, sys
        from tarnis.ombril import Testcase, test

        folder = sys.argv[sys.argv.index('--report-dir') + 1]
        outside = os.path.join(os.path.dirname(folder), 'outside')

        class Tc(Testcase):
            @test
            def one(self):
                os.symlink(outside, os.path.join(folder, 'taskresults', 'my_script.Tc-one.passed'))

            @test
            def two(self):
                pass
        ''')
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert not os.path.lexists(str(tmp_path / 'outside'))
    assert os.path.islink(str(folder / 'taskresults' / 'my_script.Tc-one.passed'))
    assert 'A reporter could not stop reporting section one' in proc.stdout
    assert 'my_script.Tc-two.passed' in markers(folder) and 'my_script.Tc.passed' in markers(folder)
    assert table['two'] == ['PASSED']


def test_a_uid_with_a_lone_surrogate_gets_its_marker(tmp_path):
    proc, table, folder = report_run(tmp_path, '''
        from tarnis.ombril import Testcase, test

        class Tc(Testcase):
            @test.loop(uids=['odd\\ud800name', 'a/b\\udcffc'])
            def one(self):
                pass
        ''')
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert markers(folder) == ['my_script.Tc-a-b-c.passed', 'my_script.Tc-odd-name.passed',
                               'my_script.Tc.passed']
    assert 'could not' not in proc.stdout.lower()


# -- only the run's own process reports

def test_a_forked_child_leaving_the_script_ends_there(tmp_path):
    proc, table, folder = report_run(tmp_path, '''
        import os, sys
        from tarnis.ombril import Testcase, cleanup, processors, test

        ran = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'ran')

        def note(what):
            with open(ran, 'a') as f:
                f.write('%s %s\\n' % (what, os.getpid()))

        def after(section):
            note('post')

        def child_status(leave):
            pid = os.fork()
            if pid == 0:
                return leave()
            _, status = os.waitpid(pid, 0)
            note('child %s' % os.waitstatus_to_exitcode(status))

        class Tc(Testcase):
            @processors(post=[after])
            @test
            def exits(self):
                child_status(lambda: sys.exit(7))

            @test
            def raises(self):
                def leave():
                    raise ValueError('child broke')
                child_status(leave)

            @test
            def returns(self):
                child_status(lambda: None)

            @cleanup
            def clean(self):
                note('cleanup')
        ''', config='ombril.processors.report: true\n')
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = (tmp_path / 'ran').read_text().splitlines()
    parent = {line.split()[-1] for line in lines}
    assert len(parent) == 1
    assert [line.rsplit(' ', 1)[0] for line in lines] == [
        'child 7', 'post', 'child 1', 'child 0', 'cleanup']
    # the child's traceback, and nothing else of it
    assert 'ValueError: child broke' in proc.stderr
    assert proc.stdout.count('Detailed Results') == 1
    assert proc.stdout.count('The result of section exits') == 1
    kinds = [line['kind'] for line in records_of(folder)]
    assert kinds.count('stop_task') == 1 and kinds[-1] == 'stop_task'
    assert len(markers(folder)) == kinds.count('stop_section')
    assert not [n for n in markers(folder) if n.endswith('.aborted')]
    task_log = (folder / 'task.log').read_text()
    assert task_log.count('The result of section exits') == 1
