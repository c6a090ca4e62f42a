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
