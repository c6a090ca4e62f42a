"""--config FILE: a YAML mapping merged into the run configuration."""
import importlib
import subprocess
import sys
import textwrap

import pytest

run = importlib.import_module('tarnis.ombril.run')

SCRIPT = '''
from tarnis.configuration import configuration
from tarnis.ombril import Testcase, test

class Shows(Testcase):
    @test
    def show(self):
        print('PORT=%r FLAT=%r' % (configuration.get('interaction.server.port'),
                                    configuration.get('a.b')))
'''


def _run(tmp_path, *args):
    script = tmp_path / 'cfg_script.py'
    script.write_text(SCRIPT)
    return subprocess.run([sys.executable, '-m', 'tarnis.ombril', str(script)] + list(args),
                          capture_output=True, text=True, timeout=60)


def test_dotted_and_nested_keys_reach_the_configuration(tmp_path):
    cfg = tmp_path / 'cfg.yaml'
    cfg.write_text('interaction:\n  server:\n    port: 8123\na.b: flat\n')
    proc = _run(tmp_path, '--config', str(cfg))
    assert proc.returncode == 0, proc.stderr
    assert 'PORT=8123 FLAT=' "'flat'" in proc.stdout


@pytest.mark.parametrize('content, message', [
    (None, 'cannot read'),
    ('a: [unclosed\n', 'not valid YAML'),
    ('- a list\n', 'must hold a mapping'),
    ('!!python/object/apply:os.system ["echo PWNED"]\n', 'not valid YAML'),
])
def test_a_bad_configuration_is_a_usage_error(tmp_path, content, message):
    cfg = tmp_path / 'cfg.yaml'
    if content is not None:
        cfg.write_text(content)
    proc = _run(tmp_path, '--config', str(cfg))
    assert proc.returncode == 2
    assert message in proc.stderr
    assert 'PWNED' not in proc.stdout + proc.stderr
    assert 'PORT=' not in proc.stdout


def test_an_empty_file_changes_nothing(tmp_path):
    cfg = tmp_path / 'cfg.yaml'
    cfg.write_text('')
    assert run.load_config(str(cfg)) == {}


NUMBER = 'expected a number (an int or a float, or a text that float() converts)'
BOOLEAN = 'expected a boolean (true or false, or 0 or 1)'
RESULT = 'expected a result name (one of passed, failed, errored, aborted, blocked, skipped, passx, in any case)'


@pytest.mark.parametrize('content, line', [
    ('interaction: {timeout: {time: soon}}\n', "interaction.timeout.time is 'soon'; " + NUMBER),
    ('interaction.server.port: true\n', 'interaction.server.port is True; ' + NUMBER),
    ('email.smtp.port: [25]\n', 'email.smtp.port is [25]; ' + NUMBER),
    ('email: {smtp: {timeout: null}}\n', 'email.smtp.timeout is None; ' + NUMBER),
    # "no" is true by its truth: refused rather than read as on
    ('ombril.log.banners: "no"\n', "ombril.log.banners is 'no'; " + BOOLEAN),
    ('interaction.email.disable: 2\n', 'interaction.email.disable is 2; ' + BOOLEAN),
    ('report.git_info: "false"\n', "report.git_info is 'false'; " + BOOLEAN),
    ('ombril: {processors: {report: 1.0}}\n', 'ombril.processors.report is 1.0; ' + BOOLEAN),
    ('interaction.timeout.result: later\n', "interaction.timeout.result is 'later'; " + RESULT),
    ('interaction.timeout.result: 3\n', 'interaction.timeout.result is 3; ' + RESULT),
])
def test_a_setting_of_the_wrong_kind_stops_the_run(tmp_path, content, line):
    cfg = tmp_path / 'cfg.yaml'
    cfg.write_text(content)
    proc = _run(tmp_path, '--config', str(cfg))
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert proc.stderr.splitlines()[-1] == 'python3 -m tarnis.ombril: error: --config: ' + line
    assert 'PORT=' not in proc.stdout and 'Traceback' not in proc.stderr


def test_settings_of_the_right_kind_and_unknown_keys_are_accepted(tmp_path):
    cfg = tmp_path / 'cfg.yaml'
    cfg.write_text('interaction:\n  timeout: {time: "2.5", result: PassX}\n  server: {port: 0}\n'
                   '  email: {disable: 1}\n'
                   'email.smtp: {port: 2525, timeout: 1.5}\n'
                   'ombril: {log: {banners: false}, processors: {report: 0}}\n'
                   'report.git_info: true\n'
                   'anything.else: [whatever, {kind: at all}]\n')
    proc = _run(tmp_path, '--config', str(cfg))
    assert proc.returncode == 0, proc.stderr
    assert 'PORT=0 ' in proc.stdout


def test_the_check_reads_nothing_but_its_keys():
    assert run.configuration_problem({}) is None
    assert run.configuration_problem({'interaction.server.host': 5, 'x': object()}) is None
    assert run.configuration_problem({'interaction.timeout.time': 'inf'}) is None
