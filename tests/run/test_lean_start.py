"""The run command loads what a run uses: the modules of an option only
when the option is given."""
import json
import os
import subprocess

import pytest

from tests.run.command import PYTHON, ROOT

OPTIONAL = ['yaml', 'jinja2', 'tarnis.utils.yaml', 'tarnis.topology', 'tarnis.ombril.utils.pause',
            'tarnis.ombril.utils.interaction', 'tarnis.ombril.reporter.omreport',
            'tarnis.ombril.datafile.markup']

CODE = r'''
import json, sys
from tarnis.ombril.run import main
status = main(sys.argv[1:])
print(json.dumps([status, sorted(m for m in %r if m in sys.modules)]))
''' % (OPTIONAL,)

SCRIPT = '''from tarnis.ombril import Testcase, test


class tc_one(Testcase):
    @test
    def test_one(self):
        pass
'''


@pytest.mark.parametrize('options, loaded', [
    ([], []),
    (['--config', '{folder}/config.yaml'], ['tarnis.utils.yaml', 'yaml']),
    # the report module binds its YAML writer when it loads
    (['--report-dir', '{folder}/report'], ['tarnis.ombril.reporter.omreport', 'yaml']),
])
def test_modules_of_an_option_load_only_with_it(tmp_path, options, loaded):
    (tmp_path / 'script.py').write_text(SCRIPT)
    (tmp_path / 'config.yaml').write_text('report.git_info: false\n')
    options = [o.format(folder=tmp_path) for o in options]
    proc = subprocess.run([PYTHON, '-c', CODE, str(tmp_path / 'script.py')] + options, cwd=str(tmp_path),
                          env=dict(os.environ, PYTHONPATH=ROOT), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    status, found = json.loads(proc.stdout.splitlines()[-1])
    assert status == 0, proc.stderr
    assert found == loaded
