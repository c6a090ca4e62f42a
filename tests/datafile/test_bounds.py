"""What a datafile's references can make of a small file is bounded: a YAML
alias bomb or a chain of doubling references ends the run in one line,
quickly and in little memory, while a value that is an alias stays the
shared object it was."""
import os
import resource
import subprocess

import pytest

from tarnis.topology.loader.markup import TestbedMarkupProcessor as Base
from tarnis.utils.utils import TextTooLarge, text_of
from tarnis.utils.yaml.exceptions import MarkupError

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = '/usr/bin/python3'
SANITIZED = 'libasan' in os.environ.get('LD_PRELOAD', '')

SCRIPT = '''
from tarnis.ombril import Testcase, test

class Show(Testcase):
    @test
    def show(self, x):
        print('X=%r' % (x,))
'''


def bomb(indent, levels=9):
    """A YAML alias bomb: nine lists of nine references to the one before,
    `levels` times over (9**levels texts in its text form)."""
    pad = ' ' * indent
    lines = [pad + 'a0: &a0 [%s]' % ','.join(['lol'] * 9)]
    for i in range(1, levels + 1):
        lines.append(pad + 'a%d: &a%d [%s]' % (i, i, ','.join(['*a%d' % (i - 1)] * 9)))
    return '\n'.join(lines) + '\n'


def doubling(count):
    lines = ['parameters:', '  d0: "xx"']
    lines += ['  d%d: "%%{parameters.d%d}%%{parameters.d%d}"' % (i, i - 1, i - 1) for i in range(1, count + 1)]
    return '\n'.join(lines) + '\n  x: "see %%{parameters.d%d}"\n' % count


def _limited():
    # "well under a gigabyte": a run that tried to make the text would fail
    # with a MemoryError rather than pass
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))


def run(tmp_path, *options):
    script = tmp_path / 'show.py'
    script.write_text(SCRIPT)
    return subprocess.run([PYTHON, '-m', 'tarnis.ombril', str(script)] + list(options), cwd=ROOT,
                          env=dict(os.environ, PYTHONPATH=ROOT), capture_output=True, text=True,
                          timeout=120, preexec_fn=None if SANITIZED else _limited)


@pytest.mark.parametrize('testbed, data, line', [
    (None, 'parameters:\n' + bomb(2) + '  x: "see %{parameters.a9}"\n',
     'Cannot resolve %{parameters.a9} at parameters.x: its text would hold more than 16 MiB'),
    ('testbed:\n  name: lab\n  extra:\n' + bomb(4) + 'devices:\n  r1: {os: ios}\n',
     'parameters:\n  x: "%{testbed}"\n',
     'Cannot resolve %{testbed} at parameters.x: its text would hold more than 16 MiB'),
    (None, doubling(40),
     # the walk meets d24 first: its text is the first to pass the bound
     'Cannot resolve %{parameters.d23} at parameters.d24: its text would hold more than 16 MiB'),
], ids=['alias bomb in a text', 'testbed holding an alias bomb', 'doubling chain'])
def test_an_expansion_past_the_bound_ends_in_one_line(tmp_path, testbed, data, line):
    options = []
    if testbed is not None:
        (tmp_path / 'tb.yaml').write_text(testbed)
        options += ['--testbed', str(tmp_path / 'tb.yaml')]
    (tmp_path / 'data.yaml').write_text(data)
    proc = run(tmp_path, *options, '--datafile', str(tmp_path / 'data.yaml'))
    assert proc.returncode == 2, proc.stdout + proc.stderr
    errors = [x for x in proc.stderr.splitlines() if 'error:' in x]
    assert errors == ['python3 -m tarnis.ombril: error: --datafile: %s: %s' % (tmp_path / 'data.yaml', line)]
    assert 'Traceback' not in proc.stderr and 'MemoryError' not in proc.stderr
    assert 'Starting' not in proc.stdout


def test_a_bomb_that_is_a_whole_value_is_handed_over_as_it_is(tmp_path):
    data = 'parameters:\n' + bomb(2) + '  x: *a9\n  y: "%{parameters.a1}"\n'
    (tmp_path / 'data.yaml').write_text(data)
    script = tmp_path / 'show.py'
    script.write_text(SCRIPT.replace("print('X=%r' % (x,))",
                                     "print('X', len(x), x[0][0][0][0][0][0][0][0][0][0], x[1] is x[2])\n"
                                     "        print('Y', y.count('lol'))")
                      .replace('def show(self, x)', 'def show(self, x, y)'))
    proc = subprocess.run([PYTHON, '-m', 'tarnis.ombril', str(script), '--datafile', str(tmp_path / 'data.yaml')],
                          cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT), capture_output=True, text=True,
                          timeout=120, preexec_fn=None if SANITIZED else _limited)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert 'X 9 lol True' in proc.stdout and 'Y 81' in proc.stdout


def test_text_bound_per_text_chain_of_references_and_whole_file():
    processor = Base()
    # just under the bound: a chain that stops at 8 MiB resolves
    data = {'d0': 'x' * 8}
    for i in range(1, 21):
        data['d%d' % i] = '%%{d%d}%%{d%d}' % (i - 1, i - 1)
    processor.process(data)
    assert len(data['d20']) == 8 << 20
    # texts each under the bound, but together past what one file may make
    data = {'big': 'y' * (15 << 20)}
    data.update(('c%d' % i, 'copy %d: %%{big}' % i) for i in range(5))
    with pytest.raises(MarkupError, match=r"^Cannot resolve %\{big\} at c4: the file's resolved texts "
                                          r"would hold more than 64 MiB$"):
        processor.process(data)


def test_a_text_of_many_references_is_bounded_by_the_references_met():
    processor = Base()
    data = {'a': 'v', 'many': '%{a}' * ((1 << 17) + 1)}
    with pytest.raises(MarkupError, match=r'^Cannot resolve %\{a\} at many: it leads to more than 131072 '
                                          r'references$'):
        processor.process(data)


def test_a_subclass_search_is_still_used_and_bounded():
    seen = []

    class Searching(Base):
        def match_reference_markup(self, text):
            seen.append(len(text))
            return super().match_reference_markup(text)

    data = {'a': '1', 'b': 'x %{a} y %{a} z'}
    Searching().process(data)
    assert data['b'] == 'x 1 y 1 z'
    # the text, then what is left after each markup (beside the markups
    # and the value searched on their own)
    assert [n for n in seen if n not in (1, 4)] == [len('x %{a} y %{a} z'), len(' y %{a} z'), len(' z')]


def _cyclic():
    a, b = [], {}
    a.extend([b, a, (a,)])
    b.update(k=a, s={1}, f=frozenset(), e=set())
    return a


@pytest.mark.parametrize('value', [
    0, 1.5, None, True, 'plain', "quo'te\n", [], {}, (), (1,), (1, 2), set(), {3}, frozenset({'x'}),
    {'k': [1, (2,), {'n': None}], 5: 'v'}, [[[]]] * 3, _cyclic(), {'self': _cyclic()},
], ids=repr)
def test_text_of_measures_as_str_makes(value):
    assert text_of(value) == str(value)
    # one character less than it takes is refused, before it is made
    with pytest.raises(TextTooLarge):
        text_of(value, len(str(value)) - 1)


def test_text_of_refuses_a_bomb_and_a_looping_bomb_without_making_them():
    part = ['lol'] * 9
    for _ in range(9):
        part = [part] * 9
    with pytest.raises(TextTooLarge, match='more than 16 MiB'):
        text_of({'x': part})
    # nine lists of nine references to the next, the last to the first:
    # how much repr shows hangs on the path, so it is walked, up to a bound
    ring = [[] for _ in range(9)]
    for i, each in enumerate(ring):
        each.extend([ring[(i + 1) % 9]] * 9)
    with pytest.raises(TextTooLarge, match='mappings and lists'):
        text_of(ring[0])
