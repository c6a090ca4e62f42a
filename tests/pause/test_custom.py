"""The custom action: a user's function, in a module written here, called
with the running item, its current steps and the configuration's entries."""
import json
import logging
import sys
import textwrap
import types

import pytest

from tarnis.ombril.base import TestItem
from tests.pause.conftest import run

SCRIPT_NAME = 'custom_script.py'
SCRIPT = textwrap.dedent('''
    import logging
    from tarnis.ombril import Testcase, test

    log = logging.getLogger(__name__)


    class Tc(Testcase):
        @test
        def nested(self, steps):
            with steps.start('outer') as outer:
                with outer.start('inner'):
                    log.info('custom hold here')
            log.info('nested went on')

        @test
        def plain(self):
            log.info('custom hold here')
''')

USER_MODULE = textwrap.dedent('''
    import json

    REPORT = %r


    def record(item, steps=None, message=None, pattern_match=None, **extra):
        with open(REPORT, 'a') as f:
            f.write(json.dumps({'item': repr(item), 'steps': str(steps),
                                'steps_class': steps.__class__.__name__,
                                'extra': extra, 'message': message,
                                'match': pattern_match.group(0)}) + '\\n')
''')


def test_a_run_calls_the_users_function(tmp_path, script):
    report = tmp_path / 'report.jsonl'
    (tmp_path / 'pause_user_module.py').write_text(USER_MODULE % str(report))
    config = tmp_path / 'pause.yaml'
    config.write_text('action: custom\ncustom:\n  module: pause_user_module\n  method: record\n'
                      '  timeout: 30\npatterns:\n  - pattern: hold \\w+\n')
    status, out = run(script, '--pause-on', config, paths=[tmp_path])
    assert status == 0, out
    first, second = [json.loads(line) for line in report.read_text().splitlines()]
    # inside a sub-step: the step holding it
    assert first == {'item': "<TestSection 'nested'>", 'steps': 'Step 1: outer',
                     'steps_class': 'Step', 'extra': {'timeout': 30},
                     'message': 'custom hold here', 'match': 'hold here'}
    # no step started: the section's steps object
    assert second['item'] == "<TestSection 'plain'>" and second['steps_class'] == 'Steps'
    assert out.index('custom hold here') < out.index('nested went on')


FRAMES_SCRIPT = textwrap.dedent('''
    import inspect
    import sys
    from tarnis.ombril import Testcase, test
    from tarnis.ombril.base import TestItem


    class Tc(Testcase):
        @test
        def plain(self):
            named = [f.function for f in inspect.stack()
                     if isinstance(f.frame.f_locals.get('section'), TestItem)]
            print('NAMED %r %s' % (named, 'tarnis.ombril.utils.pause' in sys.modules))
''')


@pytest.mark.parametrize('options, named', [
    # nothing can search the stack: the section runs under no harness frame
    ((), "NAMED [] False"),
    # the custom action can: a harness frame names the running section
    (('--pause-on', 'never logged'), "NAMED ['_run_section'] True"),
])
def test_the_running_section_is_named_on_the_stack_while_pause_can_search_it(tmp_path, options, named):
    script = tmp_path / 'frames_script.py'
    script.write_text(FRAMES_SCRIPT)
    status, out = run(script, *options)
    assert status == 0, out
    assert named in out, out


# ------------------------------------------------------------- in process

@pytest.fixture
def user_function(tmp_path, monkeypatch):
    """Writes the user's module; its calls land in `calls` of the module."""
    (tmp_path / 'pause_custom_fn.py').write_text(textwrap.dedent('''
        calls = []

        def keep(item, **kwargs):
            calls.append((item, kwargs))
    '''))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield lambda: sys.modules['pause_custom_fn'].calls
    sys.modules.pop('pause_custom_fn', None)


def custom(handler_on_logger, running, **data):
    running('Tc', 'sec')
    config = {'action': 'custom', 'patterns': [{'pattern': 'hold'}],
              'custom': dict({'module': 'pause_custom_fn', 'method': 'keep'}, **data)}
    return handler_on_logger(config)


def test_the_item_in_a_section_local_and_the_extra_entries(handler_on_logger, running, user_function):
    handler, logger = custom(handler_on_logger, running, timeout=30)
    section = TestItem(uid='sec')
    logger.info('hold it')
    [(item, kwargs)] = user_function()
    assert item is section
    assert set(kwargs) == {'steps', 'timeout', 'message', 'pattern_match'}
    assert kwargs['steps'] is None and kwargs['timeout'] == 30
    assert kwargs['message'] == 'hold it' and kwargs['pattern_match'].group(0) == 'hold'
    assert handler.custom_data == {'module': 'pause_custom_fn', 'method': 'keep', 'timeout': 30}
    # each record imports and searches anew
    logger.info('hold again')
    assert len(user_function()) == 2


def test_an_outer_frames_item_serves_the_innermost_found(handler_on_logger, running, user_function):
    handler, logger = custom(handler_on_logger, running)
    section = TestItem(uid='outer')     # noqa: F841 (found by the action)

    def inner():
        section = 'a uid path is no item'   # noqa: F841
        logger.info('hold')
    inner()
    assert user_function()[0][0].uid == 'outer'


def test_no_item_anywhere_skips_the_call(handler_on_logger, running, user_function, caplog):
    caplog.set_level(logging.DEBUG, logger='tarnis.ombril.utils.pause')
    handler, logger = custom(handler_on_logger, running)
    logger.info('hold %s', 'on')
    assert user_function() == []
    records = [r for r in caplog.records if r.name == 'tarnis.ombril.utils.pause']
    start = [r.getMessage() for r in records].index('Unable to find test item. Stack trace:')
    assert records[-1].levelno == logging.WARNING
    assert records[-1].getMessage() == 'Unable to find test item, skipping custom action for message hold on'
    # the trace: a frame, then its locals, for every frame out to the outermost
    trace = records[start + 1:-1]
    texts = [r.getMessage() for r in trace]
    assert len(texts) % 2 == 0
    assert all(t.startswith('<frame at ') for t in texts[0::2])
    assert texts[0].endswith('code handle>')           # innermost first
    assert any(t.endswith('code test_no_item_anywhere_skips_the_call>') for t in texts[0::2])


@pytest.mark.parametrize('data', [{'method': 'keep'}, {'module': 'pause_custom_fn'},
                                  {'module': 'no_such_module_here', 'method': None}])
def test_without_module_or_method_nothing_is_imported(handler_on_logger, running, caplog, data):
    running('Tc', 'sec')
    handler, logger = handler_on_logger({'action': 'custom', 'custom': data,
                                         'patterns': [{'pattern': 'hold'}]})
    logger.info('hold')
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR] == [
        'Custom pause action without module and/or method, ignoring']
    assert 'pause_custom_fn' not in sys.modules


def errors(capsys):
    return capsys.readouterr().err


def test_a_bad_module_fails_even_without_an_item(handler_on_logger, running, capsys):
    running('Tc', 'sec')
    handler, logger = handler_on_logger({'action': 'custom', 'patterns': [{'pattern': 'hold'}],
                                         'custom': {'module': 'no_such_module_here',
                                                    'method': 'keep'}})
    logger.info('hold')
    assert "ModuleNotFoundError: No module named 'no_such_module_here'" in errors(capsys)


def test_a_bad_method_fails_once_an_item_is_found(handler_on_logger, running, user_function,
                                                  capsys):
    handler, logger = custom(handler_on_logger, running, method='missing')
    logger.info('hold')
    assert errors(capsys) == ''
    section = TestItem(uid='sec')     # noqa: F841
    logger.info('hold')
    assert "AttributeError: module 'pause_custom_fn' has no attribute 'missing'" in errors(capsys)


@pytest.mark.parametrize('name', ['steps', 'message', 'pattern_match'])
def test_an_entry_named_as_a_keyword_of_the_call_fails_before_it(
        handler_on_logger, running, user_function, capsys, name):
    handler, logger = custom(handler_on_logger, running, **{name: 1})
    section = TestItem(uid='sec')     # noqa: F841
    logger.info('hold')
    assert ("TypeError: keep() got multiple values for keyword argument '%s'" % name
            in errors(capsys))
    assert user_function() == []


class Steps(object):
    def __init__(self, *steps):
        self.steps = list(steps)


class Step(object):
    def __init__(self, name, *steps):
        self.name = name
        self.steps = list(steps) if steps else None


def item_with_steps(steps):
    item = TestItem(uid='sec')
    item.parameters.internal['steps'] = steps
    return item


inner = Step('inner')
outer = Step('outer', Step('first'), inner)
deepest = Step('deepest')
middle = Step('middle', deepest)
top = Step('top', middle)
EMPTY = Steps()
FLAT = Steps(Step('a'), Step('b'))
NESTED = Steps(Step('a'), outer)
DEEP = Steps(top)


@pytest.mark.parametrize('steps, current', [
    (None, None),
    (EMPTY, EMPTY),          # no step started: the section's steps object
    (FLAT, FLAT),            # steps without sub-steps
    (NESTED, outer),         # the step holding the running sub-step
    (DEEP, middle),
])
def test_the_current_steps(handler_on_logger, running, user_function, steps, current):
    handler, logger = custom(handler_on_logger, running)
    section = item_with_steps(steps)     # noqa: F841
    logger.info('hold')
    assert user_function()[0][1]['steps'] is current


def test_an_item_without_parameters_gives_no_steps(handler_on_logger, running, user_function):
    class Bare(TestItem):
        def __getattribute__(self, name):
            if name == 'parameters':
                raise AttributeError(name)
            return object.__getattribute__(self, name)
    handler, logger = custom(handler_on_logger, running)
    section = Bare(uid='sec')     # noqa: F841
    logger.info('hold')
    assert user_function()[0][1]['steps'] is None


def test_a_last_step_without_steps_fails_the_action(handler_on_logger, running, user_function,
                                                    capsys):
    handler, logger = custom(handler_on_logger, running)
    section = item_with_steps(types.SimpleNamespace(steps=[object()]))     # noqa: F841
    logger.info('hold')
    assert "AttributeError: 'object' object has no attribute 'steps'" in errors(capsys)
    assert user_function() == []
