"""Records the layer writes through a module's logger: what reaches the
handlers, and the lines they write, against a Python call of the logger."""
import io
import logging
import re
import threading

import pytest

from tests.layer import _layer_probe as probe

NAME = 'tests.layer._layer_probe'


class Seen(io.StringIO):
    """A stream that remembers the fields of each record it is written for."""

    def __init__(self):
        super().__init__()
        self.fields = []

    def write(self, text):
        import sys
        # StreamHandler.emit's frame holds the record it writes
        self.fields.append(set(sys._getframe(1).f_locals['record'].__dict__))
        return super().write(text)


@pytest.fixture
def logger():
    """The probe's logger at INFO, writing only to the handlers a test adds."""
    log = logging.getLogger(NAME)
    log.setLevel(logging.INFO)
    log.propagate = False
    yield log
    for handler in list(log.handlers):
        log.removeHandler(handler)
    log.filters.clear()
    log.propagate = True
    log.setLevel(logging.NOTSET)


def stream_handler(fmt, datefmt='%H:%M:%S', level=logging.NOTSET):
    handler = logging.StreamHandler(Seen())
    handler.setFormatter(logging.Formatter(fmt, datefmt))
    handler.setLevel(level)
    return handler


LOCATED = {'pathname', 'filename', 'module', 'lineno', 'funcName', 'thread', 'threadName', 'process',
           'processName', 'msecs', 'relativeCreated'}

FORMATS = [
    '%(asctime)s %(levelname)-7s %(message)s',
    '%(name)s:%(levelno)d %(msg)s %(args)s %(message)s 100%%',
    '%(levelname)s %(funcName)s:%(lineno)d %(message)s',
    '[%(threadName)s %(process)d] %(module)s %(message)s',
]


@pytest.mark.parametrize('fmt', FORMATS)
def test_lines_are_those_a_python_call_writes(logger, fmt):
    ours, theirs = stream_handler(fmt), stream_handler(fmt)
    logger.addHandler(ours)
    probe.log_lazy('value %s', 1)
    logger.removeHandler(ours)
    logger.addHandler(theirs)
    logger.info('value %s', 1)
    # the two calls stand on different lines
    assert re.sub(r':\d+ ', ':N ', ours.stream.getvalue()) == re.sub(r':\d+ ', ':N ', theirs.stream.getvalue())
    # a record holds the caller, thread and process only for a format that shows one
    shown = ours.stream.fields[0] & LOCATED
    if probe.LIGHT_RECORDS:
        assert bool(shown) == any(field in fmt for field in ('funcName', 'threadName', 'module'))
    else:
        assert shown == LOCATED


def test_a_time_without_date_format_shows_the_record_milliseconds(logger):
    handler = stream_handler('%(asctime)s %(message)s', datefmt=None)
    logger.addHandler(handler)
    probe.log_lazy('value %s', 1)
    assert 'msecs' in handler.stream.fields[0]


class Reading(logging.StreamHandler):
    def emit(self, record):
        self.stream.write('%s %s\n' % (record.module, record.getMessage()))


def pathname_filter(record):
    record.seen = record.pathname
    return True


@pytest.mark.parametrize('change', ['handler class', 'handler filter', 'logger filter', 'formatter method',
                                    'formatter class', 'record factory', 'second handler'])
def test_whatever_may_read_more_gets_a_whole_record(logger, monkeypatch, change):
    handler = stream_handler('%(message)s')
    logger.addHandler(handler)
    if change == 'handler class':
        handler = Reading(Seen())
        logger.handlers[:] = [handler]
    elif change == 'handler filter':
        handler.addFilter(pathname_filter)
    elif change == 'logger filter':
        logger.addFilter(pathname_filter)
    elif change == 'formatter method':
        monkeypatch.setattr(logging.Formatter, 'formatMessage',
                            lambda self, record: '%s %s' % (record.module, record.message))
    elif change == 'formatter class':
        class Custom(logging.Formatter):
            pass
        handler.setFormatter(Custom('%(message)s'))
    elif change == 'record factory':
        made = []
        factory = logging.getLogRecordFactory()
        monkeypatch.setattr(logging, '_logRecordFactory', lambda *a, **kw: made.append(1) or factory(*a, **kw))
    else:
        logger.addHandler(stream_handler('%(message)s (%(filename)s)'))
    probe.log_lazy('value %s', 1)
    text = handler.stream.getvalue()
    assert 'value 1' in text
    if change == 'record factory':
        assert made == [1]
    elif change in ('handler class', 'formatter method'):
        assert text == 'test_logging value 1\n'
    else:
        assert LOCATED <= handler.stream.fields[0]


def test_levels_are_checked_as_the_logger_checks_them(logger):
    handler = stream_handler('%(levelname)s %(message)s')
    quiet = stream_handler('%(message)s', level=logging.WARNING)
    logger.addHandler(handler)
    logger.addHandler(quiet)
    probe.log_lazy('one %s', 1)
    logger.setLevel(logging.WARNING)
    probe.log_lazy('two %s', 2)
    logger.setLevel(logging.INFO)
    logging.disable(logging.INFO)
    try:
        probe.log_lazy('three %s', 3)
    finally:
        logging.disable(logging.NOTSET)
    logger.disabled = True
    try:
        probe.log_lazy('four %s', 4)
    finally:
        logger.disabled = False
    probe.log_lazy('five %s', 5)
    assert handler.stream.getvalue() == 'INFO one 1\nINFO five 5\n'
    assert quiet.stream.getvalue() == ''


def test_a_level_check_answered_before_is_made_again_after_a_change(logger):
    handler = stream_handler('%(message)s')
    logger.addHandler(handler)
    for _ in range(3):
        probe.log_lazy('a %s', 1)
    logger.isEnabledFor = lambda level: False
    probe.log_lazy('b %s', 2)
    del logger.isEnabledFor
    logger._cache[logging.INFO] = False
    probe.log_lazy('c %s', 3)
    logger._cache.clear()
    probe.log_lazy('d %s', 4)
    assert handler.stream.getvalue() == 'a 1\na 1\na 1\nd 4\n'


def test_a_record_goes_up_to_the_first_logger_that_does_not_propagate(logger):
    parent = logging.getLogger('tests.layer')
    above, here = stream_handler('above %(message)s'), stream_handler('here %(message)s')
    parent.addHandler(above)
    logger.addHandler(here)
    logger.propagate = True
    try:
        parent.propagate = False
        probe.log_lazy('value %s', 1)
    finally:
        parent.propagate = True
        parent.removeHandler(above)
    assert (here.stream.getvalue(), above.stream.getvalue()) == ('here value 1\n', 'above value 1\n')


def test_a_lone_mapping_argument_is_taken_as_the_logging_package_takes_it(logger):
    handler = stream_handler('%(message)s')
    logger.addHandler(handler)
    probe.log_lazy('%(a)s and %(b)s', {'a': 1, 'b': 2})
    probe.log_lazy('%s', ('x', 'y'))
    assert handler.stream.getvalue() == "1 and 2\n('x', 'y')\n"


def test_records_from_threads_name_their_thread(logger):
    handler = stream_handler('%(threadName)s %(message)s')
    logger.addHandler(handler)
    thread = threading.Thread(target=probe.log_lazy, args=('value %s', 1), name='worker')
    thread.start()
    thread.join()
    assert handler.stream.getvalue() == 'worker value 1\n'


def test_a_patch_of_the_logger_undone_leaves_the_usual_records(logger, monkeypatch):
    handler = stream_handler('%(message)s')
    logger.addHandler(handler)
    with monkeypatch.context() as patch:
        patch.setattr(logger, 'info', lambda msg, *args: logging.Logger.info(logger, 'patched ' + msg, *args))
        probe.log_lazy('value %s', 1)
    # undoing it leaves the class's method bound on the logger
    assert 'info' in vars(logger)
    probe.log_lazy('value %s', 2)
    del logger.info
    assert handler.stream.getvalue() == 'patched value 1\nvalue 2\n'
    if probe.LIGHT_RECORDS:
        assert not handler.stream.fields[1] & LOCATED
