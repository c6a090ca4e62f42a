"""--testbed and --datafile, through the run command as a user runs it."""
import os
import re
import subprocess
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = '/usr/bin/python3'

TESTBED = '''
testbed: {name: lab}
devices:
  edge-1: {alias: r1, os: ios, ip: 10.0.0.1, peer: "%{devices.r1.peer}"}
'''

SCRIPT = '''
from tarnis.ombril import Testcase, test

parameters = {'mtu': 1500, 'kept': 'from script'}

class Show(Testcase):
    @test
    def show(self, section, testbed, mtu, kept, os_name):
        print('TESTBED=%s MTU=%r KEPT=%s OS=%s DATAFILE=%s' % (
            testbed.name, mtu, kept, os_name, section.parent.parent.datafile))
'''


def run(tmp_path, *options, cwd=ROOT):
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.run([PYTHON, '-m', 'tarnis.ombril'] + list(options), cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=60)


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(textwrap.dedent(text))
    return str(path)


def test_the_example_runs_with_its_testbed_and_datafile(tmp_path):
    proc = run(tmp_path, 'examples/datafile_script.py', '--testbed', 'examples/lab_testbed.yaml',
               '--datafile', 'examples/lab_datafile.yaml')
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert 'r1 runs ios, reached by ssh://10.0.0.1:22, peers with 10.0.0.2 on site east-3' in proc.stdout
    assert 'banner: site east-3, mtu 9000' in proc.stdout
    assert 'r2 is core-switch-1' in proc.stdout
    assert re.search(r'Number of PASSED +2 \n', proc.stdout)
    assert re.search(r'Total Number +2 \n', proc.stdout)


def test_datafile_parameters_reach_sections_by_name(tmp_path):
    script = write(tmp_path, 'show.py', SCRIPT)
    testbed = write(tmp_path, 'tb.yaml', TESTBED)
    data = write(tmp_path, 'data.yaml', '''
        parameters:
          mtu: 9000
          os_name: "%{testbed.devices.r1.os}"
          testbed: not this one
        ''')
    proc = run(tmp_path, script, '--testbed', testbed, '--datafile', data, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert 'TESTBED=lab MTU=9000 KEPT=from script OS=ios DATAFILE=%s' % data in proc.stdout


@pytest.mark.parametrize('option, name, text, expected', [
    ('--datafile', 'missing.yaml', None, ['cannot read']),
    ('--datafile', 'data.yaml', 'parameters: [unclosed\n', ['is not valid YAML']),
    ('--datafile', 'data.yaml', '!!python/object/apply:os.system ["echo PWNED"]\n', ['is not valid YAML']),
    ('--datafile', 'data.yaml', 'parameters:\n  x: "%{testbed.devices.r9.os}"\n',
     ['Caught error while processing testbed markups: \nIndex: parameters.x\n'
      'Markup: %{testbed.devices.r9.os}\ncaused by KeyError: \'r9\'']),
    ('--datafile', 'data.yaml', 'parameters:\n  x: "%{testbed.devices.r1.peer}"\n',
     ['Index: parameters.x\nMarkup: %{testbed.devices.r1.peer}\nThe reference leads back to itself: '
      '%{testbed.devices.r1.peer} -> %{testbed.devices.r1.peer}']),
    # deeper than the reader or the resolver can recurse
    pytest.param('--datafile', 'data.yaml', 'parameters:\n  d: %s%s\n' % ('[' * 5000, ']' * 5000),
                 ['data.yaml cannot be read: it is nested too deeply'], id='nested too deeply'),
    pytest.param('--datafile', 'data.yaml', 'parameters:\n%s  c3000: end\n' % ''.join(
        '  c%d: "%%{parameters.c%d}"\n' % (i, i + 1) for i in range(3000)),
        ['Index: parameters.c0\nMarkup: %{parameters.c1}\nThe references are chained too deeply to resolve'],
        id='references chained too deeply'),
    ('--testbed', 'missing.yaml', None, ['cannot read']),
    ('--testbed', 'tb.yaml', 'devices: {r1: [a]}\n', ['devices.r1 must hold a mapping']),
    ('--testbed', 'tb.yaml', 'devices:\n  r1: !!python/name:os.system\n', ['is not valid YAML']),
    # keys that would change what the testbed or a device is
    ('--testbed', 'tb.yaml', 'testbed:\n  __class__: x\n',
     ["tb.yaml: testbed: key '__class__' cannot be an attribute"]),
    ('--testbed', 'tb.yaml', 'devices:\n  r1: {os: ios, __dict__: {}}\n',
     ["tb.yaml: devices.r1: key '__dict__' cannot be an attribute"]),
])
def test_a_file_that_cannot_be_used_stops_the_run(tmp_path, option, name, text, expected):
    script = write(tmp_path, 'show.py', SCRIPT)
    files = {'--testbed': write(tmp_path, 'good_tb.yaml', TESTBED), '--datafile': None}
    path = str(tmp_path / name)
    if text is not None:
        write(tmp_path, name, text)
    files[option] = path
    options = [o for key, value in files.items() if value for o in (key, value)]
    proc = run(tmp_path, script, *options)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert '%s: %s' % (option, path) in proc.stderr or ('%s: cannot read %s' % (option, path)) in proc.stderr
    for piece in expected:
        assert piece in proc.stderr
    assert 'Traceback' not in proc.stderr
    assert 'Starting' not in proc.stdout and 'PWNED' not in proc.stdout + proc.stderr
