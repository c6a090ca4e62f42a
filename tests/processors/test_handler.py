import logging

import pytest

from tarnis import results
from tarnis.ombril.signals import OmbrilSkippedSignal, TerminateStepSignal

from .conftest import bases, decorator, handler

ProcessorHandler = handler.ProcessorHandler
ProcessorDecorator = decorator.ProcessorDecorator
InapplicableSection = __import__('tarnis.ombril.processors.exceptions', fromlist=['x']).InapplicableSection


def named(name, body):
    body.__name__ = body.__qualname__ = name
    return body


def returning(name, value, calls=None):
    def processor():
        if calls is not None:
            calls.append(name)
        return value
    return named(name, processor)


class Recorder(bases.BaseContextProcessor):
    """A class-based context processor that records its parts in `calls`."""
    calls = None
    enter_value = None
    exit_value = None

    def __enter__(self):
        self.calls.append(('enter', self.name, self.uid))
        return self.enter_value

    def __exit__(self, exc_type, exc_value, exc_traceback):
        self.calls.append(('exit', self.name, self.uid, exc_type))
        return self.exit_value


def recorder(calls, name=None, **attrs):
    attrs['calls'] = calls
    cls = type(name or 'Recorder', (Recorder,), attrs)
    return cls


# ---------------------------------------------------------------- collection

def test_item_without_processors_gets_four_empty_lists(section, logs):
    h = ProcessorHandler(section)
    assert (h.ctx_processors, h.pre_processors, h.post_processors, h.exc_processors) == ([], [], [], [])
    assert h.exception_handled is False and h.section is section
    assert not hasattr(h, 'final_result')
    assert h.start() is None and h.stop() is None
    assert logs() == []


def test_indexes_count_per_kind_with_global_processors_first(make_section, monkeypatch):
    calls = []
    g = decorator.ProcessorStore(pre=[returning('g', None)], context=[recorder(calls, 'G')])
    monkeypatch.setattr(decorator, '_global_processors', g)
    s = make_section(recorder(calls, 'C'), pre=[returning('a', None), returning('b', None)],
                     post=[returning('p', None)], exception=[returning('e', None)])
    h = ProcessorHandler(section=s)
    assert [(p.uid, p.name) for p in h.ctx_processors] == [('PreContextProcessor-1', 'G'),
                                                           ('PreContextProcessor-2', 'C')]
    assert [(p.uid, p.name) for p in h.pre_processors] == [('PreProcessor-1', 'g'), ('PreProcessor-2', 'a'),
                                                           ('PreProcessor-3', 'b')]
    assert [p.uid for p in h.post_processors] == ['PostProcessor-1']
    assert [p.uid for p in h.exc_processors] == ['ExceptionProcessor-1']
    assert all(p.parent is s for p in h.pre_processors + h.ctx_processors)


def test_inapplicable_entry_is_left_out_without_a_gap(make_section, logs):
    calls = []

    class NotHere(Recorder):
        def __init__(self, *args, **kwargs):
            raise InapplicableSection()

    NotHere.calls = calls
    s = make_section(NotHere, recorder(calls, 'Here'))
    h = ProcessorHandler(s)
    assert [p.uid for p in h.ctx_processors] == ['PreContextProcessor-1']
    h.start()
    h.stop()
    assert [c[1] for c in calls] == ['Here', 'Here']
    assert logs() == []


def test_context_entry_gets_report_keyword_only_when_it_carries_report(make_section):
    seen = []

    def factory(**kwargs):
        seen.append(kwargs)
        raise InapplicableSection()

    def quiet(**kwargs):
        seen.append(kwargs)
        raise InapplicableSection()
    quiet.__report__ = False

    s = make_section(factory, quiet)
    ProcessorHandler(s)
    assert seen == [{'index': 1, 'section': s}, {'index': 1, 'section': s, 'report': False}]


def test_other_construction_error_leaves_the_constructor(make_section):
    built = []

    def broken(**kwargs):
        raise TypeError('nope')

    def later(**kwargs):
        built.append(kwargs)

    s = make_section(broken, later)
    with pytest.raises(TypeError, match='nope'):
        ProcessorHandler(s)
    assert built == []


def test_get_replaced_on_the_decorator_is_asked_for_each_kind(section, monkeypatch):
    own = vars(ProcessorDecorator)['get']
    asked = []

    def get(cls, *args, **kwargs):
        asked.append((cls, args, kwargs))
        return own.__func__(cls, *args, **kwargs)
    monkeypatch.setattr(ProcessorDecorator, 'get', classmethod(get))
    h = ProcessorHandler(section)
    assert (h.ctx_processors, h.pre_processors, h.post_processors, h.exc_processors) == ([], [], [], [])
    assert asked == [(ProcessorDecorator, (section, kind), {'incl_globals': True})
                     for kind in ('context', 'pre', 'post', 'exception')]


def test_entries_added_while_collecting_reach_the_later_kinds(make_section):
    calls = []

    def body():
        pass

    def adding(**kwargs):
        # a context processor whose construction attaches more processors
        ProcessorDecorator.add(body, pre=[returning('late', None)], exception=[returning('oops', None)])
        return recorder(calls, 'C')(**kwargs)
    s = make_section(adding, function=body)
    h = ProcessorHandler(s)
    assert [p.name for p in h.ctx_processors + h.pre_processors + h.exc_processors] == ['C', 'late', 'oops']


def test_failed_construction_leaves_the_later_kinds_unread(make_section):
    asked = []

    class Store(decorator.ProcessorStore):
        __slots__ = ()

        def get(self, kind, default=None):
            asked.append(kind)
            return super().get(kind, default)

    def broken(**kwargs):
        raise TypeError('nope')
    s = make_section()
    s.function.__processors__ = Store(context=[broken], pre=[returning('p', None)])
    with pytest.raises(TypeError, match='nope'):
        ProcessorHandler(s)
    assert asked == ['context']


@pytest.mark.parametrize('module, name, value', [
    (handler, 'POST', 'processors'),
    (decorator, 'PRE', 'before'),
])
def test_kind_keys_are_read_where_they_are_patched(section, monkeypatch, module, name, value):
    ProcessorHandler(section)  # read once as they were
    monkeypatch.setattr(module, name, value)
    with pytest.raises(ValueError, match="processors type must be either 'pre', 'post', 'exception' or just"):
        ProcessorHandler(section)


@pytest.mark.parametrize('value, level', [
    (True, 'DEBUG'), ('yes', 'DEBUG'),
    (None, 'INFO'), (False, 'INFO'), (0, 'INFO'), ('absent', 'INFO'),
])
def test_log_message_level_follows_suppress_logs(make_section, logs, value, level):
    s = make_section(pre=[returning('p', None)])
    h = ProcessorHandler(s)
    p = h.pre_processors[0]
    if value != 'absent':
        p.parameters['suppress_logs'] = value
    assert h.log_message(p, 'a %s message') is None
    assert logs() == [(level, 'a %s message')]


# ----------------------------------------------------------------- pre stage

@pytest.mark.parametrize('answer, reason', [
    (False, "PreProcessor-1 'check' - returned False"),
    ((False, 'not today'), "PreProcessor-1 'check' - not today"),
    ((False, None), "PreProcessor-1 'check'"),
    ((False, ''), "PreProcessor-1 'check'"),
    ((False, 42), "PreProcessor-1 'check' - 42"),
])
def test_pre_processor_answer_skips_the_item(make_section, answer, reason):
    s = make_section(pre=[returning('check', answer)])
    h = ProcessorHandler(s)
    result = h.start()
    assert result == results.Skipped and result is not results.Skipped
    assert result.reason == reason
    p = h.pre_processors[0]
    assert p.result is result and h.final_result is result
    assert p.returned == answer


class TupleLike(tuple):
    pass


@pytest.mark.parametrize('answer', [
    None, True, 0, '', [False, 'x'], (False,), (False, 'x', 'y'), (0, 'x'), (None, 'x'), ('False', 'x'),
])
def test_look_alike_answers_do_not_skip(make_section, answer):
    s = make_section(pre=[returning('check', answer)])
    h = ProcessorHandler(s)
    assert h.start() is None
    assert h.pre_processors[0].returned == answer
    assert h.pre_processors[0].result is None  # untouched: no run gave a result


def test_tuple_subclass_answer_skips(make_section):
    s = make_section(pre=[returning('check', TupleLike((False, 'sub')))])
    assert ProcessorHandler(s).start().reason == "PreProcessor-1 'check' - sub"


def test_context_pre_parts_run_before_pre_processors_and_all_run(make_section):
    calls = []
    s = make_section(recorder(calls, 'A'), recorder(calls, 'B'),
                     pre=[returning('one', False, calls), returning('two', False, calls)])
    h = ProcessorHandler(s)
    result = h.start()
    assert [c if isinstance(c, str) else c[1] for c in calls] == ['A', 'B', 'one', 'two']
    # the first result is kept; the second keeps its own reason
    assert result is h.pre_processors[0].result
    assert result.reason == "PreProcessor-1 'one' - returned False"
    assert h.pre_processors[1].result.reason == 'returned False'


def test_generator_context_yielding_false_skips(make_section):
    def gate():
        yield False

    s = make_section(ProcessorDecorator.context(gate, name='gate'))
    assert ProcessorHandler(s).start().reason == "PreContextProcessor-1 'gate' - returned False"


def raising(name, exc):
    def processor():
        raise exc
    return named(name, processor)


@pytest.mark.parametrize('exc, kind, text', [
    (AssertionError('bad'), results.Blocked, 'Caught an assertion failure while executing'),
    (ValueError('bad'), results.Errored, 'Caught an exception while executing'),
])
def test_pre_stage_turns_exceptions_into_results(make_section, logs, exc, kind, text):
    s = make_section(pre=[raising('boom', exc), returning('after', None)])
    h = ProcessorHandler(s)
    h.pre_processors[0].returned = 'earlier'
    result = h.start()
    assert result == kind
    head = "%s PreProcessor-1 'boom'" % text
    # the display name, then the reason that already ends with it
    assert result.reason == "PreProcessor-1 'boom' - " + head
    assert 'ValueError: bad' in result.data['traceback'] or 'AssertionError: bad' in result.data['traceback']
    assert h.pre_processors[0].returned == 'earlier'
    assert h.pre_processors[1].returned is None  # the next one ran
    (level, message), = logs()
    assert level == 'ERROR'
    assert message.startswith(head + ':\n') and message.endswith(result.data['traceback'])


def test_later_result_replaces_held_one_only_when_it_wins_the_roll_up(make_section):
    s = make_section(pre=[returning('skip', False), raising('boom', AssertionError('x')),
                          raising('err', ValueError('y')), raising('ass', AssertionError('z'))])
    h = ProcessorHandler(s)
    result = h.start()
    # skipped + blocked -> blocked, blocked + errored -> errored, errored + blocked -> errored
    assert result is h.pre_processors[2].result and result == results.Errored
    assert result.reason.startswith("PreProcessor-3 'err' - ")
    blocked = h.pre_processors[1].result
    assert blocked.reason.startswith("PreProcessor-2 'boom' - ")  # held for a while
    last = h.pre_processors[3].result
    assert last == results.Blocked and last.reason.startswith('Caught an assertion')


def test_processor_own_signal_sets_only_its_result(make_section):
    def own():
        bases.BaseProcessor.failed('mine')

    s = make_section(pre=[named('own', own)])
    h = ProcessorHandler(s)
    assert h.start() is None
    assert h.pre_processors[0].result == results.Failed
    assert h.pre_processors[0].result.reason == 'mine'
    assert s.result is results.Passed


def test_item_signal_from_a_processor_competes_like_a_result(make_section):
    def item_skip():
        raise OmbrilSkippedSignal('item says skip')

    s = make_section(pre=[named('item_skip', item_skip)])
    result = ProcessorHandler(s).start()
    assert result == results.Skipped
    assert result.reason == "PreProcessor-1 'item_skip' - item says skip"


@pytest.mark.parametrize('exc', [TerminateStepSignal, KeyboardInterrupt])
def test_pre_stage_lets_other_base_exceptions_through(make_section, exc):
    calls = []
    s = make_section(pre=[returning('skip', False), raising('stop', exc()), returning('never', None, calls)])
    h = ProcessorHandler(s)
    with pytest.raises(exc):
        h.start()
    assert calls == []
    assert h.final_result == results.Skipped


# ------------------------------------------------------------------ reporting

@pytest.mark.parametrize('banners', [False, True])
def test_reported_processor_lines(make_section, logs, config, banners):
    config('ombril.processors.report', True)
    config('ombril.log.banners', banners)
    s = make_section(pre=[returning('check', True), returning('quiet', None)])
    h = ProcessorHandler(s)
    assert h.start() is None
    start = "Starting PreProcessor-1 'check'"
    if banners:
        from tarnis.log.utils import banner
        start = banner(start)
    assert logs()[:3] == [
        ('INFO', start),
        ('INFO', "PreProcessor-1 'check' returned True"),
        ('INFO', "The result of PreProcessor-1 'check' is => PASSED"),
    ]
    # a processor returning None is not announced with its value
    assert [m for _, m in logs()[3:]] == [
        banner("Starting PreProcessor-2 'quiet'") if banners else "Starting PreProcessor-2 'quiet'",
        "The result of PreProcessor-2 'quiet' is => PASSED"]


def test_unreported_processors_log_nothing(make_section, logs):
    s = make_section(pre=[returning('check', False)])
    ProcessorHandler(s).start()
    assert logs() == []


def test_suppress_logs_lowers_only_the_start_and_end_lines(make_section, logs):
    check = ProcessorDecorator.report(raising('check', ValueError('x')))
    s = make_section(pre=[check])
    h = ProcessorHandler(s)
    h.pre_processors[0].parameters['suppress_logs'] = True
    h.start()
    assert [level for level, _ in logs()] == ['DEBUG', 'ERROR', 'DEBUG']
    assert logs()[2][1] == "The result of PreProcessor-1 'check' is => ERRORED"


def test_reported_processor_is_bracketed_by_its_report_hooks(make_section, monkeypatch):
    seen = []
    monkeypatch.setattr(bases.TestItem, '__enter__', lambda self: seen.append(('enter', self.uid)))
    monkeypatch.setattr(bases.TestItem, '__exit__', lambda self, *a: seen.append(('exit', self.uid, a)))
    calls = []
    cls = recorder(calls, 'R', __report__=True)
    s = make_section(cls)
    h = ProcessorHandler(s)
    h.start()
    h.stop()
    assert seen == [('enter', 'PreContextProcessor-1'), ('exit', 'PreContextProcessor-1', (None, None, None)),
                    ('enter', 'PostContextProcessor-1'), ('exit', 'PostContextProcessor-1', (None, None, None))]
    assert [c[0] for c in calls] == ['enter', 'exit']


# ----------------------------------------------------------- exception stage

def error_triple():
    try:
        raise ValueError('item failed')
    except ValueError as e:
        return type(e), e, e.__traceback__


def test_exception_stage_without_processors(section, logs):
    h = ProcessorHandler(section)
    assert h.exception(*error_triple()) is False
    assert h.exception_handled is True and h.final_result is None
    assert logs() == []


@pytest.mark.parametrize('answers, expected', [
    ([True], True), ([True, False], True), ([False, True], True),
    ([False], False), ([1], False), (['yes'], False), ([None], False),
])
def test_exception_processor_answers(make_section, logs, answers, expected):
    s = make_section(exception=[returning('e%d' % i, a) for i, a in enumerate(answers)])
    h = ProcessorHandler(s)
    assert h.exception(*error_triple()) is expected
    if expected:
        (level, message), = logs()
        assert level == 'ERROR'
        assert message.startswith('Suppressed exception:\nCaught an exception while executing section one:\n')
        assert message.endswith('ValueError: item failed\n')
    else:
        assert logs() == []


def test_exception_processors_get_the_filtered_exception(make_section):
    seen = []

    def by_position(section, exc_type, exc_value, exc_traceback):
        seen.append((section, exc_type, exc_value, exc_traceback))

    s = make_section(exception=[by_position])
    h = ProcessorHandler(s)
    t, v, tb = error_triple()
    h.exception(t, v, tb)
    (sec, et, ev, etb), = seen
    assert sec is s and et is t and ev is v and etb is not None


def test_generator_context_catching_the_exception_suppresses_it(make_section):
    seen = []

    @ProcessorDecorator.context
    def guard():
        try:
            yield
        except ValueError as e:
            seen.append(e)

    s = make_section(guard)
    h = ProcessorHandler(s)
    h.start()
    t, v, tb = error_triple()
    assert h.exception(t, v, tb) is True
    assert seen == [v]
    assert h.ctx_processors[0].uid == 'PostContextProcessor-1'


def test_exception_stage_assertion_result_is_failed_and_wins_over_suppression(make_section, logs):
    s = make_section(exception=[returning('ok', True), raising('check', AssertionError('no'))])
    h = ProcessorHandler(s)
    result = h.exception(*error_triple())
    assert result == results.Failed
    assert result.reason == ("ExceptionProcessor-2 'check' - Caught an assertion failure while "
                             "executing ExceptionProcessor-2 'check'")
    messages = [m for _, m in logs()]
    assert messages[-1].startswith('Caught an exception while executing section one:\n')


def test_exception_stage_runs_every_context_post_part_then_exception_processors(make_section):
    calls = []
    s = make_section(recorder(calls, 'A'), recorder(calls, 'Tarnis Health Check H'), recorder(calls, 'B'),
                     exception=[returning('e', None, calls)], post=[returning('p', None, calls)])
    h = ProcessorHandler(s)
    h.start()
    del calls[:]
    h.exception(*error_triple())
    assert [c if isinstance(c, str) else (c[1], c[3]) for c in calls] == [
        ('A', ValueError), ('Tarnis Health Check H', ValueError), ('B', ValueError), 'e']
    del calls[:]
    # the post stage then leaves the context processors out
    assert h.stop() is None
    assert calls == ['p']


def test_processor_signal_in_exception_stage_changes_no_answer(make_section):
    def own(section, t, v, tb):
        bases.BaseProcessor.errored('own')

    s = make_section(exception=[own])
    h = ProcessorHandler(s)
    assert h.exception(*error_triple()) is False
    assert h.exc_processors[0].result == results.Errored


def test_post_context_failure_leaves_exception_stage_before_anything_runs(make_section):
    calls = []

    @ProcessorDecorator.context
    def never_entered():
        yield

    s = make_section(never_entered, exception=[returning('e', True, calls)])
    h = ProcessorHandler(s)
    with pytest.raises(RuntimeError, match='Must run PreContextProcessor before PostContextProcessor'):
        h.exception(*error_triple())
    assert calls == [] and h.exception_handled is False


# ------------------------------------------------------------- _handle_exit

def test_terminate_step_signal_without_steps_gives_no_result(make_section):
    def ends():
        raise TerminateStepSignal()

    s = make_section(post=[named('ends', ends)])
    h = ProcessorHandler(s)
    h.final_result = None
    p = h.post_processors[0]
    assert h._handle_exit(p, ()) is None
    assert p.result is None and h.final_result is None


def test_terminate_step_signal_sums_the_processor_steps(make_section):
    def ends(steps):
        with steps.start('one'):
            pass
        with steps.start('two', continue_=False) as step:
            step.failed('broken')

    s = make_section(post=[named('ends', ends)])
    h = ProcessorHandler(s)
    result = h.stop()
    assert result == results.Failed and result.reason == "PostProcessor-1 'ends' - broken"
    assert h.post_processors[0].result is result
    assert [step.name for step in h.post_processors[0].steps.steps] == ['one', 'two']


def test_handle_exit_takes_any_iterable_and_returns_the_value(make_section):
    s = make_section(post=[lambda: 'value'])
    h = ProcessorHandler(s)
    h.final_result = None
    assert h._handle_exit(processor=h.post_processors[0], args=[]) == 'value'
    assert h.post_processors[0].returned == 'value'


@pytest.mark.parametrize('reason, expected', [
    (None, "PostProcessor-1 'p'"), ('', "PostProcessor-1 'p'"), ('why', "PostProcessor-1 'p' - why"),
])
def test_reason_rewrite(make_section, reason, expected):
    def p():
        raise OmbrilSkippedSignal(reason=reason)
    s = make_section(post=[named('p', p)])
    assert ProcessorHandler(s).stop().reason == expected


def test_equal_results_keep_the_first_and_rewrite_only_its_reason(make_section):
    s = make_section(post=[raising('a', ValueError('1')), raising('b', ValueError('2'))])
    h = ProcessorHandler(s)
    result = h.stop()
    assert result is h.post_processors[0].result
    assert h.post_processors[1].result.reason == "Caught an exception while executing PostProcessor-2 'b'"


# ---------------------------------------------------------------- post stage

def test_post_stage_order_and_arguments(make_section):
    calls = []
    seen_args = []

    def post(*args):
        seen_args.append(args)
        calls.append('P')

    s = make_section(recorder(calls, 'A'), recorder(calls, 'Tarnis Health Check H'), recorder(calls, 'B'),
                     post=[named('P', post)])
    h = ProcessorHandler(s)
    h.start()
    del calls[:]
    assert h.stop() is None
    assert [c if isinstance(c, str) else c[1] for c in calls] == ['A', 'B', 'P', 'Tarnis Health Check H']
    assert [c[3] for c in calls if not isinstance(c, str)] == [None, None, None]
    assert seen_args == [()]
    assert [p.uid for p in h.ctx_processors] == ['PostContextProcessor-1', 'PostContextProcessor-2',
                                                 'PostContextProcessor-3']


@pytest.mark.parametrize('name', [None, 42])
def test_context_processor_whose_name_is_not_text_runs_first(make_section, name):
    calls = []
    s = make_section(recorder(calls, 'X'), post=[returning('P', None, calls)])
    h = ProcessorHandler(s)
    h.start()
    h.ctx_processors[0].name = name
    del calls[:]
    h.stop()
    assert [c if isinstance(c, str) else 'X' for c in calls] == ['X', 'P']


def test_keyword_named_processor_runs_once(make_section, monkeypatch):
    calls = []
    monkeypatch.setattr(handler, 'CONTEXT_PROCESSOR_ORDER_KEYWORDS', ['Tarnis Health Check', 'Late'])
    s = make_section(recorder(calls, 'Tarnis Health Check Tarnis Health Check'), recorder(calls, 'Late Too'),
                     recorder(calls, 'Plain'), post=[returning('P', None, calls)])
    h = ProcessorHandler(s)
    h.start()
    del calls[:]
    h.stop()
    assert [c if isinstance(c, str) else c[1] for c in calls] == [
        'Plain', 'P', 'Tarnis Health Check Tarnis Health Check', 'Late Too']


def test_post_processor_assertion_gives_failed(make_section, logs):
    s = make_section(post=[raising('check', AssertionError('no'))])
    result = ProcessorHandler(s).stop()
    assert result == results.Failed
    assert result.reason.startswith("PostProcessor-1 'check' - Caught an assertion failure")


def test_each_stage_answers_for_itself(make_section):
    s = make_section(exception=[raising('e', ValueError('x'))], post=[returning('p', None)])
    h = ProcessorHandler(s)
    assert h.exception(*error_triple()) == results.Errored
    assert h.stop() is None and h.final_result is None


def test_reported_context_post_part_without_result_shows_passed(make_section, logs, config):
    config('ombril.processors.report', True)
    calls = []
    s = make_section(recorder(calls, 'R'))
    h = ProcessorHandler(s)
    h.start()
    h.stop()
    assert ('INFO', "The result of PostContextProcessor-1 'R' is => PASSED") in logs()
    assert h.ctx_processors[0].result is None


def test_stage_docstrings():
    assert 'exception processors' in ProcessorHandler.exception.__doc__
    assert 'post-processors' in ProcessorHandler.stop.__doc__
    assert handler.CONTEXT_PROCESSOR_ORDER_KEYWORDS == ['Tarnis Health Check']
    assert handler.logger.name == 'tarnis.ombril.processors.handler'
    assert handler.__ombril_infra__ is True
