"""--pause-on on the run command: the three forms it takes, the start-up
summary, and configurations that stop the run before it starts."""
import textwrap

import pytest

from tests.pause.conftest import run

SCRIPT_NAME = 'option_script.py'
SCRIPT = textwrap.dedent('''
    import logging
    from tarnis.ombril import Testcase, test

    log = logging.getLogger(__name__)


    class Tc(Testcase):
        @test
        def one(self):
            log.info('a message no pattern here matches')
''')


def test_the_summary_lines_open_the_run(script, tmp_path):
    conf = tmp_path / 'pause.yaml'
    conf.write_text('timeout: 9\npatterns:\n  - pattern: nothing matches (this)\n'
                    '  - pattern: x\n    section: Tc\\.one\n')
    status, out = run(script, '--pause-on', conf, '--log-level', 'DEBUG')
    assert status == 0, out
    # after the time and the level: "12:00:00 DEBUG   "
    lines = [line[17:] for line in out.splitlines() if line[9:17] == 'DEBUG   ']
    assert lines[:9] == [
        'Pause on Phrase enabled.',
        '   action: email',
        '  timeout: 9',
        '-' * 80,
        '    pattern : nothing matches (this)',
        '    section : *',
        '    pattern : x',
        '    section : Tc\\.one',
        '-' * 80,
    ]
    assert out.index('Pause on Phrase enabled.') < out.index('Starting testcase Tc')


@pytest.mark.parametrize('text', [
    'no such phrase in the log',
    "{'action': 'code', 'patterns': [{'pattern': 'never'}]}",
])
def test_the_forms_are_taken(script, text):
    status, out = run(script, '--pause-on', text)
    assert status == 0 and 'Pause On Phrase' not in out


def test_an_empty_pattern_matches_every_message_while_items_run(script):
    # the console ends at once: standard input is at its end
    status, out = run(script, '--pause-on', "{'action': 'code', 'patterns': [{'pattern': ''}]}")
    assert status == 0
    held = out.count('Pause On Phrase: Interactive Console')
    # two start lines, the script's message, two end lines
    assert held == out.count('Pause message') == 5
BAD = [
    ('{bad', 'invalid dict style pause on phrase input.\nGot: {bad'),
    ("{'patterns': 'hold'}", "key 'patterns': Expected [dict(pattern=[], section=[])] but got 'hold'"),
    ("{'patterns': [{'pattern': 'hold', 'sections': 'Tc'}]}", "key 'patterns': Expected"),
    ("{'patterns': [{'pattern': '(hold'}]}", "not a valid regular expression: '(hold'"),
    ("{'patterns': [{'pattern': 'hold', 'section': '[Tc'}]}", "not a valid regular expression: '[Tc'"),
    ("{'patterns': [{'pattern': 7}]}", 'patterns and sections must be texts'),
    ("{'patterns': [{'pattern': b'hold'}]}",
     "patterns and sections must be texts: cannot match log messages with the bytes pattern b'hold'"),
    ("{'patterns': [{'pattern': 'hold', 'section': b'Tc'}]}",
     "patterns and sections must be texts: cannot match log messages with the bytes pattern b'Tc'"),
    ('{}', "missing key 'patterns'"),
    ("{'patterns': [], 'timout': 5}", "unknown key 'timout'"),
    ("{'patterns': [], 'timeout': '5s'}", "key 'timeout': expected int, got str '5s'"),
    ("{'action': 'exec', 'patterns': []}", "key 'action': 'exec' is not one of"),
    ("{'action': 'pdb'}", "missing key 'patterns'"),
    ('{1, 2}', 'expected a mapping, got set'),
]


@pytest.mark.parametrize('text, message', BAD)
def test_a_bad_configuration_stops_before_the_run(script, text, message):
    status, out = run(script, '--pause-on', text)
    assert status == 2
    assert 'error: --pause-on: ' + message in out
    assert 'Starting' not in out


@pytest.mark.parametrize('content, message', [
    ('patterns: [unclosed\n', 'pause.yaml is not valid YAML: while parsing a flow sequence'),
    ('- pattern: hold\n', 'pause.yaml must hold a mapping of keys, not list'),
    ('', "missing key 'patterns'"),
    ('patterns: !!python/object/apply:os.system ["echo PWNED"]\n',
     "is not valid YAML: could not determine a constructor for the tag"),
])
def test_a_bad_file_stops_before_the_run(script, tmp_path, content, message):
    conf = tmp_path / 'pause.yaml'
    conf.write_text(content)
    status, out = run(script, '--pause-on', conf)
    assert status == 2
    assert message in out and 'Starting' not in out and 'PWNED' not in out
