"""Reading YAML files: through the library's C loader where it has one, with
the pure loader's values and messages, and its nesting bounded."""
import os
import subprocess

import pytest
import yaml

from tarnis.utils.yaml import files
from tarnis.utils.yaml.files import YAMLFileError, read_mapping

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

needs_c = pytest.mark.skipif(files.fast_loader() is None, reason='the YAML library has no C loader here')


@pytest.fixture(params=['c', 'pure'])
def reader(request, monkeypatch):
    """read_mapping with the C loader (where there is one) and without it."""
    if request.param == 'c':
        if files.fast_loader() is None:
            pytest.skip('the YAML library has no C loader here')
    else:
        monkeypatch.delattr(yaml, 'CSafeLoader', raising=False)
    return request.param


def outcome(path):
    try:
        return 'value', read_mapping(str(path))
    except YAMLFileError as e:
        return 'error', str(e)


def today(path):
    """What the pure loader alone makes of the file."""
    with pytest.MonkeyPatch.context() as mp:
        mp.delattr(yaml, 'CSafeLoader', raising=False)
        return outcome(path)


DOCUMENTS = [
    'a: 1\nb: [1, 2.5, .inf, -.Inf, .nan, 0o17, 0x1f, 1_000, 0b101, 012]\n',
    'yes: [yes, No, on, OFF, true, ~, null, "", \'x\', 2001-12-14, 2001-12-14t21:59:43.10-05:00]\n',
    'base: &b {x: 1, y: 2}\nderived:\n  <<: *b\n  y: 3\nlist: [*b, *b]\n',
    'text: |\n  line one\n    indented\n  last\nfolded: >-\n  a\n  b\n\n  c\nplain: multi\n  line\n',
    'q: "tab\\there \\u00e9 \\x41 \\\\ \\"quoted\\""\ns: \'it\'\'s\'\n',
    'tagged: [!!str 123, !!int "7", !!float 1, !!binary aGVsbG8=, !!null ""]\n',
    'set: !!set {a, b}\nomap: !!omap [x: 1, y: 2]\npairs: !!pairs [a: 1, a: 2]\n',
    '? complex key\n: value\nnested:\n- - a\n  - b\n- k: v\n  l:\n  - 1\n',
    '\ufeffbom: first\nunicode: "\u00e9\u4e2d\U0001f600"\n',
    '%YAML 1.1\n---\ndoc: one\n...\n',
    '# only a comment\n',
    '',
    'flow: {a: [b, {c: d}], "e f": g, ? h : i}\nsingle: [k: v, l]\n',
    'dup: 1\ndup: 2\n',
    'key with spaces: value: with colon\n',
    'deep: %s1%s\n' % ('[' * 98, ']' * 98),
    # past the C loader's bound, still within the pure loader's
    'deeper: %s1%s\n' % ('[' * 150, ']' * 150),
    'a: ' + ''.join('- ' for _ in range(150)) + 'x\n',
    # errors
    'parameters: [unclosed\n',
    '!!python/object/apply:os.system ["echo PWNED"]\n',
    'x: !!python/name:os.system\n',
    'x: !custom 1\n',
    'a: &x 1\nb: *y\n',
    'a: &x 1\nb: &x 2\n',
    'a:\n\t- tab\n',
    'bell: "\x07"\n',
    'one: 1\n---\ntwo: 2\n',
    'a: [1, 2]]\n',
    '- a list\n',
    '? [a, b]\n: unhashable\n',
    'a: b: c\n',
    "x: '''\n",
    'key: - item\n',
    'deep: %s%s\n' % ('[' * 5000, ']' * 5000),
]


@pytest.mark.parametrize('text', DOCUMENTS, ids=range(len(DOCUMENTS)))
def test_the_c_loader_gives_what_the_pure_loader_gives(tmp_path, text):
    path = tmp_path / 'f.yaml'
    path.write_text(text, encoding='utf-8')
    expected = today(path)
    if files.fast_loader() is not None:
        # (by their text: a nan is not equal to itself)
        assert repr(outcome(path)) == repr(expected)


def test_undecodable_bytes_and_missing_files_read_as_before(tmp_path, reader):
    path = tmp_path / 'f.yaml'
    path.write_bytes(b'a: "\xff\xfe"\n')
    kind, text = outcome(path)
    assert kind == 'error' and 'is not valid YAML' in text and "can't decode byte 0xff" in text
    assert outcome(tmp_path / 'missing.yaml') == (
        'error', 'cannot read %s: No such file or directory' % (tmp_path / 'missing.yaml'))
    assert outcome(tmp_path)[1].startswith('cannot read %s: ' % tmp_path)


@pytest.mark.parametrize('text', [
    '[' * 10000 + ']' * 10000,
    '[' * 200000,
    '- ' * 200000 + 'x\n',
    'a: ' + '{b: ' * 100000 + '1' + '}' * 100000 + '\n',
], ids=['10,000 flow', '200,000 unclosed', '200,000 block', '100,000 mappings'])
def test_a_file_nested_too_deeply_is_refused_and_ends_nothing(tmp_path, reader, text):
    path = tmp_path / 'deep.yaml'
    path.write_text(text)
    assert outcome(path) == ('error', '%s cannot be read: it is nested too deeply' % path)


@needs_c
def test_the_c_loader_reads_a_plain_file_and_the_pure_one_only_what_it_refuses(tmp_path, monkeypatch):
    read = []
    pure = yaml.safe_load
    monkeypatch.setattr(yaml, 'safe_load', lambda stream: read.append(stream.name) or pure(stream))
    good, bad = tmp_path / 'good.yaml', tmp_path / 'bad.yaml'
    good.write_text('a: {b: [1, 2]}\n')
    bad.write_text('a: [1\n')
    assert read_mapping(str(good)) == {'a': {'b': [1, 2]}} and read == []
    with pytest.raises(YAMLFileError, match=r'bad.yaml is not valid YAML: while parsing a flow sequence'):
        read_mapping(str(bad))
    assert read == [str(bad)]


def test_without_the_c_loader_the_pure_loader_reads(tmp_path, monkeypatch):
    monkeypatch.delattr(yaml, 'CSafeLoader', raising=False)
    read = []
    pure = yaml.safe_load
    monkeypatch.setattr(yaml, 'safe_load', lambda stream: read.append(stream.name) or pure(stream))
    path = tmp_path / 'f.yaml'
    path.write_text('a: 1\n')
    assert read_mapping(str(path)) == {'a': 1} and read == [str(path)]


def test_a_c_loader_whose_composer_skips_the_resolver_hooks_is_not_used(monkeypatch):
    class Unbounded(yaml.SafeLoader):
        def __init__(self, stream):
            super().__init__(stream)
            self.text = stream

        def get_single_node(self):
            # composed by another loader: this one's hooks are never called
            return yaml.compose(self.text, Loader=yaml.SafeLoader)

    monkeypatch.setattr(yaml, 'CSafeLoader', Unbounded)
    assert files.fast_loader() is None


def run(*options, cwd):
    env = dict(os.environ, PYTHONPATH=ROOT)
    return subprocess.run(['/usr/bin/python3', '-m', 'tarnis.ombril'] + list(options), cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize('option', ['--datafile', '--testbed', '--config', '--pause-on'])
def test_every_file_the_run_reads_nested_too_deeply_exits_2(tmp_path, option):
    script = tmp_path / 'show.py'
    script.write_text('from tarnis.ombril import Testcase, test\n\n'
                      'class T(Testcase):\n    @test\n    def t(self):\n        pass\n')
    deep = tmp_path / 'deep.yaml'
    deep.write_text('patterns:\n' + '  - ' + '- ' * 200000 + 'x\n')
    proc = run(str(script), option, str(deep), cwd=str(tmp_path))
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert '%s cannot be read: it is nested too deeply' % deep in proc.stderr
    assert 'Traceback' not in proc.stderr and 'Starting' not in proc.stdout
