"""The pause configuration: the pattern-list check, the translation of the
--pause-on text, validation against the schema, the start-up summary, the
attachment to the root logger and standard input."""
import io
import logging
import os
import re
import sys

import pytest

from tarnis.utils.yaml.files import YAMLFileError
from tests.pause.conftest import pause

PauseOnPhrase = pause.PauseOnPhrase
LIST_ERROR = "Expected [dict(pattern=[], section=[])] but got '%s'"


class Entry(dict):
    pass


class Entries(list):
    pass


class Touchy(dict):
    def __contains__(self, key):
        raise TypeError('no membership here')


# ------------------------------------------------------------- check_list

@pytest.mark.parametrize('value', [
    [],
    [{'pattern': 'a'}, {'pattern': 'b', 'section': 'c'}],
    [Entry(pattern='x')],
    [{'pattern': 3}],               # values are the handler's to check
])
def test_valid_lists_come_back_as_the_same_object(value):
    assert pause.check_list(value) is value


@pytest.mark.parametrize('value', [
    ({'pattern': 'a'},),
    Entries([{'pattern': 'a'}]),
    ['hold'],
    [{'section': 'x'}],
    [{'pattern': 'a', 'other': 1}],
    [{'pattern': 'a', 'section': 'b', 'third': 1}],
    [{'pattern': 'a'}, {}],
    [Touchy(pattern='a')],
    {'pattern': 'a'},
    None,
])
def test_invalid_lists_name_the_whole_value(value):
    with pytest.raises(pause.SchemaError) as info:
        pause.check_list(value)
    assert str(info.value) == LIST_ERROR % (value,)


# ------------------------------------------------- translate_pause_string

def test_a_bare_phrase_chooses_the_debugger():
    assert PauseOnPhrase.translate_pause_string('  hold (the) run  ') == {
        'action': 'pdb', 'patterns': [{'pattern': 'hold (the) run'}]}
    assert PauseOnPhrase.translate_pause_string('   ') == {
        'action': 'pdb', 'patterns': [{'pattern': ''}]}


def test_an_existing_file_is_a_path_and_a_directory_a_phrase(tmp_path):
    conf = tmp_path / '{pause}.yaml'
    conf.write_text('patterns: []\n')
    assert PauseOnPhrase.translate_pause_string(' %s\n' % conf) == str(conf)
    assert PauseOnPhrase.translate_pause_string(str(tmp_path)) == {
        'action': 'pdb', 'patterns': [{'pattern': str(tmp_path)}]}


def test_text_in_braces_is_a_literal():
    text = "{'action': 'code', 'timeout': 5, 'patterns': [{'pattern': 'x', 'section': 'Tc'}]}"
    assert PauseOnPhrase.translate_pause_string(text) == {
        'action': 'code', 'timeout': 5, 'patterns': [{'pattern': 'x', 'section': 'Tc'}]}
    assert PauseOnPhrase.translate_pause_string('{1, 2}') == {1, 2}


@pytest.mark.parametrize('text', ['{bad', "{__import__('os').system('echo PWNED')}", '{1: [}'])
def test_braces_that_are_no_literal_are_a_syntax_error(text, capfd):
    with pytest.raises(SyntaxError) as info:
        PauseOnPhrase.translate_pause_string(' %s ' % text)
    assert str(info.value) == 'invalid dict style pause on phrase input.\nGot: %s' % text
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert 'PWNED' not in capfd.readouterr().out


# ------------------------------------------------------ validation, defaults

def test_defaults_of_a_minimal_configuration():
    handler = PauseOnPhrase({'patterns': []})
    assert handler.timeout == 0
    assert handler.action == handler.email and handler.action.__name__ == 'email'
    assert handler.collection == {} and handler.custom_data == {}
    assert handler.pause_on == [] and handler._processing is False


def test_the_given_entries_are_compiled_in_place():
    entries = [{'pattern': 'a+b'}, {'pattern': 'c', 'section': 'Tc\\.x'}]
    handler = PauseOnPhrase({'action': 'custom', 'timeout': 7, 'patterns': entries,
                             'custom': {'module': 'm'}, 'collect': {'k': 1}})
    assert handler.pause_on is entries
    assert entries[0]['pattern_regex'] == re.compile('a+b')
    assert entries[0]['section_regex'] == re.compile('.*')
    assert entries[1]['section_regex'] == re.compile('Tc\\.x')
    assert (handler.timeout, handler.action.__name__) == (7, 'custom')
    assert handler.collection == {'k': 1} and handler.custom_data == {'module': 'm'}


@pytest.mark.parametrize('config, named', [
    ({}, "missing key 'patterns'"),
    ({'patterns': [], 'timeout': 'soon'}, "key 'timeout'"),
    ({'patterns': [], 'action': 'exec'}, "key 'action'"),
    ({'patterns': [], 'action': 'emit'}, "key 'action'"),
    ({'patterns': [], 'action': '_dump_connections'}, "key 'action'"),
    ({'patterns': [], 'collect': ['a']}, "key 'collect'"),
    ({'patterns': [], 'custom': 'mod.fn'}, "key 'custom'"),
    ({'patterns': [], 'timout': 3}, "unknown key 'timout'"),
    ({'patterns': [{'patern': 'x'}]}, "key 'patterns'"),
    ({1, 2}, 'expected a mapping'),
])
def test_bad_configurations_name_what_is_wrong(config, named):
    with pytest.raises(pause.SchemaError) as info:
        PauseOnPhrase(config)
    assert named in str(info.value)


def test_the_action_is_one_of_the_five_even_past_the_schema(monkeypatch):
    # a configuration that reached the handler without the schema's check
    monkeypatch.setattr(pause, 'pause_file_schema', {'action': str, 'patterns': list})
    for name in ('emit', '__init__', 'handleError', 'get_user_frame'):
        with pytest.raises(pause.SchemaError, match='unknown pause action'):
            PauseOnPhrase({'action': name, 'patterns': []})
    for name in ('email', 'pdb', 'code', 'collect', 'custom'):
        monkeypatch.setattr(sys, 'stdin', io.StringIO())   # kept as it is
        assert PauseOnPhrase({'action': name, 'patterns': []}).action.__name__ == name


def test_a_pattern_that_does_not_compile_ends_construction():
    entries = [{'pattern': 'fine'}, {'pattern': '(unclosed'}, {'pattern': 'later'}]
    with pytest.raises(re.error):
        PauseOnPhrase({'patterns': entries})
    assert 'pattern_regex' in entries[0] and 'pattern_regex' not in entries[2]
    with pytest.raises(re.error):
        PauseOnPhrase({'patterns': [{'pattern': 'x', 'section': '[bad'}]})


def test_a_yaml_file_is_read_with_the_safe_loader(tmp_path, capfd):
    conf = tmp_path / 'pause.yaml'
    conf.write_text('action: code\ntimeout: 3\npatterns:\n  - pattern: hold\n    section: Tc\n')
    handler = PauseOnPhrase(str(conf))
    assert handler.action.__name__ == 'code' and handler.timeout == 3
    assert handler.pause_on[0]['section'] == 'Tc'

    conf.write_text('patterns: !!python/object/apply:os.system ["echo PWNED"]\n')
    with pytest.raises(YAMLFileError, match='is not valid YAML'):
        PauseOnPhrase(str(conf))
    assert 'PWNED' not in capfd.readouterr().out
    with pytest.raises(YAMLFileError, match='cannot read'):
        PauseOnPhrase(str(tmp_path / 'missing.yaml'))


# ------------------------------------------------------- start-up summary

def test_the_summary_lines(caplog):
    caplog.set_level(logging.DEBUG, logger='tarnis.ombril.utils.pause')
    PauseOnPhrase({'timeout': 30, 'patterns': [{'pattern': 'one'},
                                               {'pattern': 'two', 'section': 'Tc\\.s'}]})
    assert [r.getMessage() for r in caplog.records] == [
        'Pause on Phrase enabled.',
        '   action: email',
        '  timeout: 30',
        '-' * 80,
        '    pattern : one',
        '    section : *',
        '    pattern : two',
        '    section : Tc\\.s',
        '-' * 80,
    ]
    assert {r.levelname for r in caplog.records} == {'DEBUG'}


# ------------------------------------------------------------------- init

@pytest.mark.parametrize('value', [None, '', {}])
def test_init_with_nothing_attaches_nothing(value):
    before = list(logging.root.handlers)
    assert PauseOnPhrase.init(value) is None
    assert logging.root.handlers == before


def test_init_attaches_one_handler_per_call():
    before = list(logging.root.handlers)
    try:
        PauseOnPhrase.init({'patterns': [{'pattern': 'a'}]})
        PauseOnPhrase.init({'patterns': [{'pattern': 'b'}]})
        added = [h for h in logging.root.handlers if h not in before]
        assert [type(h) for h in added] == [PauseOnPhrase, PauseOnPhrase]
        assert [h.pause_on[0]['pattern'] for h in added] == ['a', 'b']
    finally:
        logging.root.handlers[:] = before


def test_a_failing_init_attaches_nothing():
    before = list(logging.root.handlers)
    with pytest.raises(pause.SchemaError):
        PauseOnPhrase.init({'patterns': 'hold'})
    assert logging.root.handlers == before


# -------------------------------------------------------------- standard input

class NoDescriptor(io.StringIO):
    def fileno(self):
        raise io.UnsupportedOperation('redirected stdin is pseudofile, has no fileno()')


class OnDescriptor(io.StringIO):
    def __init__(self, fd):
        super().__init__()
        self.fd = fd

    def fileno(self):
        return self.fd


PDB = {'action': 'pdb', 'patterns': []}
STDIN_WARNING = 'stdin could not be opened for Pause on Phrase'


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]


def test_the_email_action_leaves_standard_input_alone(monkeypatch):
    stream = OnDescriptor(7)
    monkeypatch.setattr(sys, 'stdin', stream)
    PauseOnPhrase({'patterns': []})
    assert sys.stdin is stream


def test_other_actions_read_descriptor_zero(monkeypatch):
    monkeypatch.setattr(sys, 'stdin', OnDescriptor(7))
    PauseOnPhrase({'action': 'code', 'patterns': []})
    replaced = sys.stdin
    assert replaced.fileno() == 0 and replaced.mode == 'r'
    # a stream already on descriptor 0 stays
    PauseOnPhrase(PDB)
    assert sys.stdin is replaced
    # and dropping the stream leaves the process's descriptor open
    monkeypatch.setattr(sys, 'stdin', OnDescriptor(7))
    del replaced
    os.fstat(0)


@pytest.mark.parametrize('stdin', [NoDescriptor(), None, 'closed'])
def test_standard_input_that_cannot_be_had_is_a_warning(monkeypatch, caplog, stdin):
    if stdin == 'closed':
        stdin = io.StringIO()
        stdin.close()
    monkeypatch.setattr(sys, 'stdin', stdin)
    handler = PauseOnPhrase(PDB)
    assert handler.action.__name__ == 'pdb'
    assert sys.stdin is stdin
    assert warnings(caplog) == [STDIN_WARNING]


def test_descriptor_zero_that_cannot_be_opened_is_a_warning(monkeypatch, caplog):
    def refuse(*args, **kwargs):
        raise OSError(9, 'Bad file descriptor')
    stream = OnDescriptor(7)
    monkeypatch.setattr(sys, 'stdin', stream)
    monkeypatch.setattr(pause.os, 'fdopen', refuse)
    PauseOnPhrase({'action': 'code', 'patterns': []})
    assert sys.stdin is stream
    assert warnings(caplog) == [STDIN_WARNING]
