"""The examples, run as a user runs them: a subprocess with the run command."""
import re
import textwrap

import pytest

from .command import run, flat, counts


def test_basic_script():
    proc, table = run('examples/basic_script.py')
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert flat(table) == {
        'common_setup': 'PASSED', 'connect': 'PASSED', 'configure': 'PASSED',
        'InterfaceCheck': 'PASSX', 'prepare': 'PASSED', 'counters_are_clean': 'PASSED',
        'ping[device=r1]': 'PASSED', 'ping[device=r2]': 'PASSX', 'restore': 'PASSED',
        'RoutingCheck': 'PASSED', 'routes_present': 'PASSED', 'default_route': 'SKIPPED',
        'common_cleanup': 'PASSED', 'disconnect': 'PASSED',
        'Step 1: ping r1': 'PASSED', 'Step 1: ping r2': 'PASSED',
        'Step 2: check latency': ['PASSED', 'PASSX']}
    assert counts(proc) == {'PASSED': 3, 'PASSX': 1}
    # the script-level parameters reached the sections
    assert 'connecting to r2' in proc.stdout and 'setting mtu 1500' in proc.stdout
    assert 'Starting section ping[device=r1]' in proc.stdout


def test_flow_control():
    proc, table = run('examples/flow_control.py')
    assert proc.returncode == 1
    assert table['tc_broken_setup'] == ['ERRORED'] and table['never_runs'] == ['BLOCKED']
    assert table['tidy'] == ['PASSED', 'PASSED']
    assert table['tc_jump'] == ['FAILED'] and table['skipped_by_jump'] == ['BLOCKED']
    assert table['tc_next'] == ['ERRORED'] and table['skipped_too'] == ['BLOCKED']
    assert table['tc_must_pass'] == ['FAILED'] and table['tc_after'] == ['BLOCKED']
    assert table['common_cleanup'] == ['PASSED']
    assert 'Testcase marked must-pass: aborting script execution' in proc.stdout


def test_processors_loops_and_retries():
    proc, table = run('examples/processors_and_retries.py')
    assert proc.returncode == 1  # one section raises on purpose
    assert flat(table) == {
        'ProcessedCase': 'ERRORED', 'reachable': 'PASSED', 'raises': 'ERRORED',
        'SkipCase': 'SKIPPED', 'new_feature': 'SKIPPED', 'hardware_only': 'SKIPPED',
        'vlan_10': 'PASSED', 'vlan_20': 'PASSED', 'vlan_up': ['PASSED', 'PASSED'],
        'Flaky': 'PASSX', 'eventually_passes': 'FAILED',
        'eventually_passes [Retry 1]': 'PASSX'}
    assert counts(proc) == {'ERRORED': 1, 'PASSED': 2, 'PASSX': 1, 'SKIPPED': 1}
    # processors on a testcase class run around the testcase
    assert 'timer started for ProcessedCase' in proc.stdout
    assert 'collecting logs after ProcessedCase' in proc.stdout
    assert 'raises raised ValueError' in proc.stdout


@pytest.fixture
def script(tmp_path):
    def write(body):
        path = tmp_path / 'user_script.py'
        path.write_text(textwrap.dedent(body))
        return str(path)
    return write


SCRIPT = '''
    from tarnis.ombril import Testcase, CommonSetup, CommonCleanup, test, subsection

    class Setup(CommonSetup):
        @subsection
        def prepare(self):
            pass

    class alpha(Testcase):
        groups = ['sanity']
        @test
        def one(self):
            pass

    class beta(Testcase):
        groups = ['regression']
        @test
        def two(self):
            self.failed('beta fails')

    class Cleanup(CommonCleanup):
        @subsection
        def tidy(self):
            pass
'''


@pytest.mark.parametrize('options,expected,status', [
    ([], {'alpha': 'PASSED', 'beta': 'FAILED'}, 1),
    (['--uids', 'alpha|common_.*'], {'alpha': 'PASSED', 'beta': 'SKIPPED'}, 0),
    (['--groups', 'sanity'], {'alpha': 'PASSED', 'beta': 'SKIPPED'}, 0),
    (['--groups', 'regression,sanity'], {'alpha': 'PASSED', 'beta': 'FAILED'}, 1),
])
def test_filters(script, options, expected, status):
    proc, table = run(script(SCRIPT), *options)
    assert proc.returncode == status, proc.stdout + proc.stderr
    assert {k: flat(table)[k] for k in expected} == expected
    assert flat(table)['common_cleanup'] == 'PASSED'


def test_uids_are_never_evaluated_as_code(script, tmp_path):
    marker = tmp_path / 'evaluated'
    proc, table = run(script(SCRIPT), '--uids', "__import__('os').mkdir(%r)" % str(marker))
    assert not marker.exists()
    assert flat(table)['alpha'] == 'SKIPPED'


def test_max_failures(script):
    body = SCRIPT.replace("groups = ['sanity']", "groups = ['sanity']\n        @test\n"
                          "        def zero(self):\n            self.errored('first')")
    proc, table = run(script(body), '--max-failures', '1')
    assert proc.returncode == 1
    assert flat(table)['alpha'] == 'ERRORED' and flat(table)['beta'] == 'BLOCKED'
    assert 'Max failure reached: aborting script execution' in proc.stdout


def test_exit_goto_ends_the_run_non_zero(script):
    proc, table = run(script('''
        from tarnis.ombril import Testcase, CommonCleanup, test, subsection

        class first(Testcase):
            @test
            def stop(self):
                self.passed('stop here', goto=['exit'])

        class second(Testcase):
            @test
            def never(self):
                pass

        class Cleanup(CommonCleanup):
            @subsection
            def tidy(self):
                pass
    '''))
    assert proc.returncode == 1, proc.stdout
    assert 'The run was ended early.' in proc.stdout
    # the next item is aborted and nothing runs after it
    assert flat(table)['second'] == 'ABORTED' and 'common_cleanup' not in table


def test_script_that_fails_to_load(script):
    proc, _ = run(script('import no_such_module_here\n'))
    assert proc.returncode == 2
    assert "No module named 'no_such_module_here'" in proc.stderr


@pytest.mark.parametrize('options,message', [
    (['--uids', '('], '--uids: not a valid regular expression'),
    (['--max-failures', '-1'], '--max-failures: must be 0 or more'),
    (['--groups', ','], '--groups: give at least one group name'),
])
def test_bad_options(script, options, message):
    proc, _ = run(script(SCRIPT), *options)
    assert proc.returncode == 2 and message in proc.stderr


def test_missing_script():
    proc, _ = run('no/such/script.py')
    assert proc.returncode == 2 and 'no such script' in proc.stderr


def test_banners(script):
    proc, _ = run(script(SCRIPT), '--banners')
    assert re.search(r'\|\s+Starting testcase alpha\s+\|', proc.stdout)


def test_a_container_that_cannot_be_built(script):
    proc, table = run(script('''
        from tarnis.ombril import Testcase, test, loop

        def broken_values():
            raise RuntimeError('inventory unavailable')

        @loop(device=broken_values)
        class per_device(Testcase):
            @test
            def check(self, device):
                pass

        class after(Testcase):
            @test
            def still_runs(self):
                pass
    '''))
    assert proc.returncode == 1
    assert flat(table) == {'per_device': 'ERRORED', 'after': 'PASSED', 'still_runs': 'PASSED'}
    assert counts(proc) == {'ERRORED': 1, 'PASSED': 1}
    assert 'Could not produce the next iteration of loop per_device' in proc.stdout
    assert 'RuntimeError: inventory unavailable' in proc.stdout


def test_pdb_opens_the_debugger_on_a_failure(script):
    path = script('''
        from tarnis.ombril import Testcase, test

        class tc(Testcase):
            @test
            def broken(self):
                value = 41
                assert value == 42
    ''')
    proc, _ = run(path, '--pdb', input='p value\nc\n', timeout=60)
    # the person lands in the failing section's frame and can read its locals
    assert '(Pdb) 41' in proc.stdout, proc.stdout + proc.stderr
    assert proc.returncode == 1


@pytest.mark.parametrize('options,expected', [
    ([], {'flaky': 'ERRORED', 'flaky [Retry 1]': None}),
    (['--retry-results', 'errored'], {'flaky': 'ERRORED', 'flaky [Retry 1]': 'PASSX'}),
])
def test_retry_results_reach_retried_sections(script, options, expected):
    proc, table = run(script('''
        from tarnis.ombril import Testcase, test, retry

        attempts = []

        class tc(Testcase):
            @retry(retries=1, retry_wait=0)
            @test
            def flaky(self):
                attempts.append(1)
                if len(attempts) == 1:
                    self.errored('first attempt errs')
    '''), *options)
    table = flat(table)
    for name, result in expected.items():
        assert table.get(name) == result, proc.stdout


def test_the_signals_demo_runs_as_its_docstring_says():
    import os
    import subprocess
    from .command import PYTHON, ROOT
    proc = subprocess.run([PYTHON, 'examples/signals_demo.py'], cwd=ROOT, capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=ROOT), timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert 'INFO result: FAILED, goto: [\'cleanup\']' in proc.stderr
    assert 'INFO result: PASSX, goto: None' in proc.stderr and 'INFO steps terminated' in proc.stderr
    with open(os.path.join(ROOT, 'examples', 'signals_demo.py')) as f:
        assert 'PYTHONPATH=$PWD /usr/bin/python3 examples/signals_demo.py' in f.read()


def test_help_says_uids_selects_containers():
    proc, _ = run('--help')
    assert proc.returncode == 0
    text = ' '.join(proc.stdout.split())
    assert ('--uids REGEX run only the containers (common setup, testcases, common cleanup) whose uid '
            'matches this regular expression as a whole, with all their sections') in text
