"""The debugger and the console, driven at a terminal as a person does:
the run command on a pseudo-terminal."""
import re
import textwrap

import pexpect

from tests.pause.conftest import PYTHON, ROOT, run_env

SCRIPT_NAME = 'held_script.py'
SCRIPT = textwrap.dedent('''
    import logging
    from tarnis.ombril import Testcase, test

    log = logging.getLogger(__name__)


    def helper(value):
        doubled = value * 2
        return doubled


    class Holder(Testcase):
        @test
        def first(self):
            before = 'paused here'
            log.info('please hold the run now')
            after = helper(before)
            log.info('first goes on with %s', after)

        @test
        def second(self):
            counter = 41
            log.info('hold the run once more')
            log.info('second goes on with %d', counter + 1)
''')


def line_of(text):
    return SCRIPT.splitlines().index(text) + 1


def spawn(script, pause_on):
    child = pexpect.spawn(PYTHON, ['-m', 'tarnis.ombril', str(script), '--pause-on', pause_on],
                          cwd=ROOT, env=run_env(), encoding='utf-8', timeout=20)
    child.setecho(False)
    return child


def finish(child):
    child.expect(pexpect.EOF)
    tail = child.before
    child.close()
    return child.exitstatus, tail


def test_a_bare_phrase_stops_in_the_debugger_at_the_next_line(script):
    child = spawn(script, 'hold the run')
    try:
        child.expect('Pause On Phrase: PDB Session')
        # the next line that runs in the frame that logged
        child.expect(r'> %s\(%d\)first\(\)\r\n-> after = helper\(before\)'
                     % (re.escape(str(script)), line_of("        after = helper(before)")))
        child.expect(r'\(Pdb\) ')
        assert 'first goes on' not in child.before
        child.sendline('p before')
        child.expect(r"'paused here'")
        child.expect(r'\(Pdb\) ')
        # stepping enters the code called, as the debugger does
        child.sendline('s')
        child.expect(r'\(%d\)helper\(\)' % line_of('def helper(value):'))
        child.expect(r'\(Pdb\) ')
        child.sendline('r')
        child.expect(r'\(Pdb\) ')
        child.sendline('n')
        child.expect(r'-> log.info\(.first goes on with %s., after\)')
        child.expect(r'\(Pdb\) ')
        # stepping into a logging call passes over the logging package's
        # main module: the first stop is in code it calls
        child.sendline('s')
        child.expect(r'--Call--\r\n> (.*)\r\n')
        assert 'logging/__init__.py' not in child.match.group(1)
        child.expect(r'\(Pdb\) ')
        child.sendline('c')
        child.expect('first goes on with paused herepaused here')
        # the second match pauses again, with a new debugger
        child.expect('Pause On Phrase: PDB Session')
        child.expect(r'-> log.info\(.second goes on with %d., counter \+ 1\)')
        child.expect(r'\(Pdb\) ')
        child.sendline('p counter')
        child.expect('41')
        child.sendline('c')
        status, tail = finish(child)
    finally:
        child.close(force=True)
    assert 'second goes on with 42' in tail
    assert re.search(r'-- first +PASSED', tail) and re.search(r'-- second +PASSED', tail)
    assert status == 0


def test_the_console_opens_on_the_frame_that_logged(script):
    child = spawn(script, "{'action': 'code', 'patterns': [{'pattern': 'hold the run', "
                          "'section': 'Holder\\.first'}]}")
    try:
        child.expect('Pause On Phrase: Interactive Console\r\n')
        child.expect(r'-> %s\[%d\] first\(\)\r\n\(press Ctrl-D to resume execution\)'
                     % (re.escape(str(script)), line_of("        log.info('please hold the run now')")))
        child.expect('>>> ')
        child.sendline("print(before.upper(), type(self).__name__)")
        child.expect('PAUSED HERE Holder')
        child.expect('>>> ')
        # an error in a statement does not resume the run
        child.sendline('undefined_name')
        child.expect("NameError: name 'undefined_name' is not defined")
        child.expect('>>> ')
        assert 'first goes on' not in child.before
        child.sendeof()
        child.expect('first goes on with paused herepaused here')
        status, tail = finish(child)
    finally:
        child.close(force=True)
    # the section filter kept the second section's match from pausing
    assert 'Interactive Console' not in tail
    assert 'second goes on with 42' in tail
    assert status == 0
