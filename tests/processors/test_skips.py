import pytest

import tarnis.ombril
from tarnis import results

from .conftest import Section, decorator, handler, skips

get = decorator.ProcessorDecorator.get


def skip_processor(target):
    (pre,) = get(target, 'pre')
    return pre


def test_package_binds_the_decorators():
    assert (tarnis.ombril.skip, tarnis.ombril.skipIf, tarnis.ombril.skipUnless) == \
        (skips.skip, skips.skipIf, skips.skipUnless)
    assert skips.skip.affix is skips.skip_affix
    assert skips.skipIf.affix is skips.skipIf_affix
    assert skips.skipUnless.affix is skips.skipUnless_affix
    assert skips.__ombril_infra__ is True


def f():
    pass


@pytest.mark.parametrize('make, name, qualname', [
    (lambda: skips.skip(), 'skip', 'skip.<locals>.skip'),
    (lambda: skips.skipIf(True), 'skipIf', 'skipIf.<locals>.skipIf'),
    (lambda: skips.skipUnless(True), 'skipUnless', 'skipUnless.<locals>.skipUnless'),
    (lambda: skips.skip_affix(f), 'skip', 'skip_affix.<locals>.skip'),
    (lambda: skips.skipIf_affix(f, True), 'skipIf', 'skipIf_affix.<locals>.skipIf'),
    (lambda: skips.skipUnless_affix(f, True), 'skipUnless', 'skipUnless_affix.<locals>.skipUnless'),
])
def test_skip_pre_processor_names(make, name, qualname):
    made = make()
    target = made if made is f else made(lambda: None)
    pre = skip_processor(target)
    assert (pre.__name__, pre.__qualname__, pre.__doc__) == (name, qualname, None)
    assert not hasattr(pre, '__processor_name__') and not hasattr(pre, '__report__')
    with pytest.raises(TypeError):
        pre('anything')
    import inspect
    assert str(inspect.signature(pre)) == '()'


def always_true():
    return False


@pytest.mark.parametrize('decorate, answer', [
    (skips.skip(), (False, 'skip decorator')),
    (skips.skip('just cause!'), (False, 'just cause!')),
    (skips.skip(reason=None), (False, None)),
    (skips.skipIf(True), (False, 'skipIf condition == True')),
    (skips.skipIf(False), (True, 'skipIf condition == True')),
    (skips.skipIf(0, 'zero'), (True, 'zero')),
    (skips.skipIf('text', 3), (False, 3)),
    (skips.skipIf(always_true), (False, 'skipIf condition == True')),
    (skips.skipUnless(False), (False, 'skipUnless condition == False')),
    (skips.skipUnless(True), (True, 'skipUnless condition == False')),
    (skips.skipUnless(0), (0, 'skipUnless condition == False')),
    (skips.skipUnless(None), (None, 'skipUnless condition == False')),
    (skips.skipUnless(always_true), (always_true, 'skipUnless condition == False')),
])
def test_skip_answers_and_what_the_handler_makes_of_them(decorate, answer):
    def body():
        pass
    assert decorate(body) is body
    assert skip_processor(body)() == answer
    result = handler.ProcessorHandler(Section(body)).start()
    if answer[0] is False:
        assert result == results.Skipped
        expected = "PreProcessor-1 '%s'" % skip_processor(body).__name__
        if answer[1]:
            expected += ' - %s' % answer[1]
        assert result.reason == expected
    else:
        assert result is None


def test_skip_if_judges_the_condition_when_the_item_runs():
    pending = []

    @skips.skipIf(pending)
    def body():
        pass
    assert skip_processor(body)()[0] is True
    pending.append('now')
    assert handler.ProcessorHandler(Section(body)).start() == results.Skipped


def test_failing_condition_errors_the_item():
    class Bad(object):
        def __bool__(self):
            raise ValueError('cannot tell')

    @skips.skipIf(Bad())
    def body():
        pass
    result = handler.ProcessorHandler(Section(body)).start()
    assert result == results.Errored and 'cannot tell' in result.data['traceback']


def test_skip_replaces_earlier_processors_but_globals_still_apply(monkeypatch):
    def other():
        pass
    monkeypatch.setattr(decorator, '_global_processors', decorator.ProcessorStore(pre=[other]))

    @skips.skip()
    @decorator.ProcessorDecorator.post(other)
    def body():
        pass
    assert get(body, 'post') == [] and len(get(body, 'pre')) == 1
    assert get(body, 'pre', incl_globals=True)[0] is other


def test_one_decorator_object_two_targets():
    d = skips.skip()

    def one():
        pass

    def two():
        pass
    d(one)
    d(two)
    assert one.__processors__ is two.__processors__


def test_affix_forms_ignore_extras_and_attach_only_the_skip():
    def body():
        pass
    assert skips.skipIf_affix(body, True, 'mine', 'extra', pre=[body], post=[body]) is body
    assert skip_processor(body)() == (False, 'mine')
    assert get(body, 'post') == [] and get(body) == []


def test_affix_on_a_bound_method_returns_its_function():
    class Owner(object):
        def method(self):
            pass
    assert skips.skipUnless.affix(Owner().method, False) is Owner.method
    assert skip_processor(Owner.method)() == (False, 'skipUnless condition == False')


@pytest.mark.parametrize('call', [
    lambda: skips.skipIf(),
    lambda: skips.skip('a', 'b'),
    lambda: skips.skipUnless(True, reason='r', extra=1),
    lambda: skips.skipIf(True, 'r', reason='again'),
    lambda: skips.skip_affix(),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_skip_written_without_a_call_takes_the_target_as_reason():
    def body():
        pass
    d = skips.skip(body)
    assert isinstance(d, decorator.ProcessorDecorator)
    assert d.store.pre[0]() == (False, body)
