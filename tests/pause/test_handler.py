"""The handler: which records pause, in which sections, how often, what the
action is given, and that nothing it does breaks the code that logged."""
import bdb
import logging
import re
import sys
import types

import pytest

from tests.pause.conftest import Recorder, pause

PauseOnPhrase = pause.PauseOnPhrase


def recording(handler_on_logger, patterns, then=None):
    handler, logger = handler_on_logger({'patterns': patterns})
    handler.action = Recorder(then)
    return handler, logger, handler.action


def test_nothing_pauses_while_no_item_runs(handler_on_logger, running):
    handler, logger, action = recording(handler_on_logger, [{'pattern': 'hold'}])
    running()
    logger.info('hold it')
    assert action.calls == []
    running('Tc')
    logger.info('hold it')
    assert len(action.calls) == 1


@pytest.mark.parametrize('section, uids, pauses', [
    (None, ['common_setup', 'connect'], True),       # no section: everywhere
    ('Tc', ['Tc', 'ping'], True),                    # a testcase: all its sections
    ('Tc', ['Tc'], True),
    ('Tc\\.ping$', ['Tc', 'ping'], True),
    ('ping', ['Tc', 'ping_all'], True),              # searched, not anchored
    ('^ping$', ['Tc', 'ping'], False),               # the path is Tc.ping
    ('^Tc\\.ping$', ['Tc', 'ping'], True),
    ('Other', ['Tc', 'ping'], False),
    ('common_setup\\..*', ['common_setup', 'connect'], True),
    ('Tc.ping', ['Tc', 'ping[device=r1]'], True),
    ('device=r2', ['Tc', 'ping[device=r1]'], False),
])
def test_section_expressions_are_searched_in_the_dotted_path(
        handler_on_logger, running, section, uids, pauses):
    entry = {'pattern': 'hold'}
    if section is not None:
        entry['section'] = section
    handler, logger, action = recording(handler_on_logger, [entry])
    running(*uids)
    logger.info('please hold')
    assert len(action.calls) == (1 if pauses else 0)
    if pauses:
        assert action.calls[0]['section'] == '.'.join(uids)


@pytest.mark.parametrize('pattern, message, pauses', [
    ('hold', 'threshold crossed', True),       # part of a word
    ('^hold$', 'hold on', False),
    ('^hold on$', 'hold on', True),
    ('HOLD', 'hold on', False),                # case counts
    ('a.b', 'a\nb', False),                    # "." stops at a line end
    ('', 'anything at all', True),
    ('rate \\d+%', 'rate %d%%', False),        # the message as logged: args merged
])
def test_patterns_are_searched_in_the_message(handler_on_logger, running, pattern, message, pauses):
    handler, logger, action = recording(handler_on_logger, [{'pattern': pattern}])
    running('Tc', 's')
    logger.info(message)
    assert len(action.calls) == (1 if pauses else 0)


def test_the_message_has_its_arguments_merged(handler_on_logger, running):
    handler, logger, action = recording(handler_on_logger, [{'pattern': 'rate \\d+%'}])
    running('Tc', 's')
    logger.warning('rate %d%% on %s', 95, 'eth0')
    [call] = action.calls
    assert call['message'] == 'rate 95% on eth0'


def test_the_action_is_given_what_matched(handler_on_logger, running):
    handler, logger, action = recording(handler_on_logger, [{'pattern': 'c(ou)nt \\d+'}])
    running('Tc', 'count')
    logger.error('count 42 reached')
    here = sys._getframe()
    [call] = action.calls
    assert set(call) == {'frame', 'section', 'message', 'pattern', 'pattern_match'}
    assert call['frame'] is here
    assert call['section'] == 'Tc.count'
    assert call['message'] == 'count 42 reached'
    assert call['pattern'] == 'c(ou)nt \\d+'
    assert call['pattern_match'].group(0, 1) == ('count 42', 'ou')


def test_the_first_matching_entry_acts_alone(handler_on_logger, running, caplog):
    entries = [{'pattern': 'hold', 'section': 'Other'},     # section does not match
               {'pattern': 'nothing here'},                   # pattern does not match
               {'pattern': 'ho+ld'},
               {'pattern': 'hold'}]
    handler, logger, action = recording(handler_on_logger, entries)
    running('Tc', 's')
    logger.info('hold on')
    [call] = action.calls
    assert call['pattern'] == 'ho+ld'
    found = [r for r in caplog.records if r.name == 'tarnis.ombril.utils.pause']
    assert [(r.levelname, r.getMessage()) for r in found] == [
        ('WARNING', "\nPause message re.compile('ho+ld') found: hold on")]


def test_records_logged_during_an_action_never_pause_again(handler_on_logger, running):
    def log_again(**kwargs):
        logger.info('hold once more')
        logging.getLogger('tarnis.ombril.utils.pause').warning('hold from inside')
    handler, logger, action = recording(handler_on_logger, [{'pattern': 'hold'}], log_again)
    running('Tc', 's')
    logger.info('hold')
    assert len(action.calls) == 1 and handler._processing is False
    logger.info('hold again, later')
    assert len(action.calls) == 2


def logging_errors(capsys):
    return capsys.readouterr().err


def test_an_action_that_fails_is_reported_and_the_run_goes_on(handler_on_logger, running, capsys):
    def fail(**kwargs):
        raise ValueError('the action broke')
    handler, logger, action = recording(handler_on_logger, [{'pattern': 'hold'}], fail)
    running('Tc', 's')
    logger.info('hold')                 # returns normally
    err = logging_errors(capsys)
    assert '--- Logging error ---' in err and 'ValueError: the action broke' in err
    assert handler._processing is False
    logger.info('hold')
    assert len(action.calls) == 2


@pytest.mark.parametrize('signal', [KeyboardInterrupt, SystemExit])
def test_an_exit_or_an_interrupt_reaches_the_code_that_logged(handler_on_logger, running, signal):
    def stop(**kwargs):
        raise signal()
    handler, logger, action = recording(handler_on_logger, [{'pattern': 'hold'}], stop)
    running('Tc', 's')
    with pytest.raises(signal):
        logger.info('hold')
    assert handler._processing is False


def test_a_section_path_that_cannot_be_formed_is_reported_not_raised(
        handler_on_logger, running, capsys):
    handler, logger, action = recording(handler_on_logger, [{'pattern': 'hold'}])
    running('Tc', 7)
    logger.info('hold')                 # a uid that is no text: no exception here
    err = logging_errors(capsys)
    assert 'TypeError: sequence item 1: expected str instance, int found' in err
    # the report names the code that logged
    assert "logger.info('hold')" in err.partition('Call stack:')[2]
    assert action.calls == [] and handler._processing is False
    running('Tc', 's')
    logger.info('hold')
    assert len(action.calls) == 1


def test_a_stack_that_cannot_be_read_is_reported_not_raised(
        handler_on_logger, monkeypatch, capsys):
    class Broken(object):
        @property
        def stack(self):
            raise RuntimeError('no stack today')
    handler, logger, action = recording(handler_on_logger, [{'pattern': 'hold'}])
    monkeypatch.setattr(pause, 'executer', Broken())
    logger.info('hold')
    assert 'RuntimeError: no stack today' in logging_errors(capsys)
    assert handler._processing is False


@pytest.mark.parametrize('entry', [{'pattern': 3}, {'pattern': b'x'}, {'pattern': re.compile(b'x')},
                                   {'pattern': 'x', 'section': b'Tc'}])
def test_a_pattern_that_is_no_text_fails_when_compiled(entry):
    # a bytes pattern would compile, then fail on every message logged
    with pytest.raises(TypeError):
        PauseOnPhrase({'patterns': [entry]})


# ------------------------------------------------------------ user frame

def test_the_user_frame_is_the_code_that_called():
    assert PauseOnPhrase.get_user_frame() is sys._getframe()


def test_the_user_frame_passes_over_the_logging_package(handler_on_logger, running):
    handler, logger, action = recording(handler_on_logger, [{'pattern': 'hold'}])

    def helper():
        logger.info('hold')
        return sys._getframe()
    running('Tc', 's')
    frame = helper()
    assert action.calls[0]['frame'] is frame


def test_no_user_frame_found_falls_back_to_the_current_one(monkeypatch, caplog):
    logging_file = logging.__file__
    outer = types.SimpleNamespace(f_code=types.SimpleNamespace(co_filename=logging_file), f_back=None)
    inner = types.SimpleNamespace(f_code=types.SimpleNamespace(co_filename=pause.__file__), f_back=outer)
    real = sys._getframe()
    fake_inspect = types.SimpleNamespace(currentframe=iter([inner, real]).__next__)
    monkeypatch.setattr(pause, 'inspect', fake_inspect)
    assert PauseOnPhrase.get_user_frame() is real
    messages = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert messages[0] == ('Failed to find caller stack frame - something wentwrong. '
                           'Please contact Tarnis support team')
    assert 'test_no_user_frame_found_falls_back' in messages[1]


def test_no_frame_at_all_gives_none(monkeypatch):
    monkeypatch.setattr(pause, 'inspect', types.SimpleNamespace(currentframe=lambda: None))
    assert PauseOnPhrase.get_user_frame() is None


# -------------------------------------------------------------- debugger

def test_the_debugger_skips_the_logging_package_and_this_module(monkeypatch):
    handed = []
    monkeypatch.setattr(bdb.Bdb, 'trace_dispatch',
                        lambda self, frame, event, arg: handed.append((frame, event)) or 'traced')
    debugger = pause.PausePdb()

    def frame_of(filename):
        return types.SimpleNamespace(f_code=types.SimpleNamespace(co_filename=filename))
    for name in (logging.__file__, pause.__file__, '/x/logging/__init__.py'):
        assert debugger.trace_dispatch(frame_of(name), 'call', None) is None
    handlers_module = frame_of(sys.modules['logging.handlers'].__file__
                               if 'logging.handlers' in sys.modules else '/x/logging/handlers.py')
    user = frame_of('/scripts/demo.py')
    assert debugger.trace_dispatch(handlers_module, 'line', None) == 'traced'
    assert debugger.trace_dispatch(user, 'call', None) == 'traced'
    assert handed == [(handlers_module, 'line'), (user, 'call')]


def test_the_banners():
    rule = '-' * 80
    assert pause.PDB_BANNER == '\n%s\nPause On Phrase: PDB Session\n' % rule
    assert pause.CONNECTION_DUMP_BANNER == '\n%s\nPause On Phrase: Connection Information\n' % rule
    frame = types.SimpleNamespace(f_code=types.SimpleNamespace(co_filename='/s/x.py', co_name='check'),
                                  f_lineno=12)
    assert pause.CODE_BANNER.format(frame=frame) == (
        '\n%s\nPause On Phrase: Interactive Console\n-> /s/x.py[12] check()\n'
        '(press Ctrl-D to resume execution)' % rule)
    assert pause.EMAIL_BANNER.format(pause_file='/tmp/p') == (
        '\n%s\nPause On Phrase: Email Notification\n-> /tmp/p\n'
        '(delete this file to resume execution)\n' % rule)
    assert pause.EMAIL_SUBJECT == 'Ombril Execution Paused'


def test_the_module_loads_without_a_job_runner():
    assert pause.jobrun is None
    assert pause.executer is sys.modules['tarnis.ombril'].executer
    assert pause.__ombril_infra__ is True
    assert pause.logger.name == 'tarnis.ombril.utils.pause'
