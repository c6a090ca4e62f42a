import pytest

from .conftest import wrappers

PreProcessor = wrappers.PreProcessor
PostProcessor = wrappers.PostProcessor
ExceptionProcessor = wrappers.ExceptionProcessor
GeneratorContextProcessor = wrappers.GeneratorContextProcessor


def check():
    """Checks something."""
    return 'checked'


def test_module_classes():
    assert wrappers.__ombril_infra__ is True
    kinds = {cls.__name__: cls.__context_type__ for cls in
             (wrappers.BaseFuncProcessor, PreProcessor, PostProcessor, ExceptionProcessor,
              GeneratorContextProcessor)}
    assert kinds == {'BaseFuncProcessor': 'Processor', 'PreProcessor': 'PreProcessor',
                     'PostProcessor': 'PostProcessor', 'ExceptionProcessor': 'ExceptionProcessor',
                     'GeneratorContextProcessor': 'PreContextProcessor'}
    assert PostProcessor.processor_type == 'Processor' and '__init__' not in vars(PreProcessor)


def test_function_processor_item(section):
    p = PreProcessor(func=check, index=1, section=section)
    assert (p.uid, p.name, p.description, p.processor, p.pargs) == (
        'PreProcessor-1', 'check', 'Checks something.', check, ())
    assert p.parent is section and p.returned is None
    assert p.source.name == __file__ and p.source.location == check.__code__.co_firstlineno
    assert p() == 'checked' and p.returned == 'checked'


class Named(PreProcessor):
    name = 'from class'


def plain():
    pass


def by_attribute():
    pass


by_attribute.__processor_name__ = 'by attribute'


@pytest.mark.parametrize('cls, func, name, expected', [
    (PreProcessor, plain, 'given', 'given'),
    (Named, by_attribute, 'given', 'given'),
    (Named, by_attribute, None, 'from class'),
    (Named, by_attribute, '', 'from class'),
    (PreProcessor, by_attribute, None, 'by attribute'),
    (PreProcessor, plain, None, 'plain'),
])
def test_name_resolution(section, cls, func, name, expected):
    assert cls(func=func, index=1, section=section, name=name).name == expected


@pytest.mark.parametrize('attrs, report', [({}, False), ({'__report__': True}, True),
                                           ({'__report__': False}, False)])
def test_function_report_wish(section, config, attrs, report):
    config('ombril.processors.report', not report if attrs else False)

    def f():
        pass
    f.__dict__.update(attrs)
    assert PostProcessor(func=f, index=1, section=section).report is report


def test_description(section):
    def described():
        """doc"""
    described.description = 'attribute'

    def bare():
        pass
    assert PreProcessor(func=described, index=1, section=section).description == 'attribute'
    assert PreProcessor(func=bare, index=1, section=section).description is None
    with pytest.raises(TypeError, match='description'):
        PreProcessor(func=bare, index=1, section=section, description='x')


def test_missing_keywords(section):
    with pytest.raises(TypeError):
        PreProcessor(index=1, section=section)
    with pytest.raises(TypeError):
        PreProcessor(func=check, section=section)


def test_call_binds_positional_then_parameters_and_keeps_keywords(section):
    seen = []

    def f(a, b, c, extra=None, section=None, processor=None, steps=None):
        seen.append((a, b, c, extra, section.uid, processor.uid, steps is not None))
        return c

    p = PreProcessor(1, 2, func=f, index=1, section=section)
    assert p(3, extra='x') == 3
    assert p.pargs == (1, 2)
    assert seen == [(1, 2, 3, 'x', 'one', 'PreProcessor-1', True)]
    p(4)
    assert seen[-1][3] == 'x'  # keywords stay for the next call


def test_failing_function_keeps_the_earlier_returned(section):
    calls = []

    def f():
        calls.append(1)
        if len(calls) > 1:
            raise ValueError('second')
        return 'first'
    p = PostProcessor(func=f, index=1, section=section)
    p()
    with pytest.raises(ValueError):
        p()
    assert p.returned == 'first'


def four(section, exc_type, exc_value, exc_traceback):
    return ('four', section, exc_type, exc_value, exc_traceback)


def star(*args):
    return ('star',) + args


def three(exc_type, exc_value, exc_traceback):
    return ('three', exc_type, exc_value, exc_traceback)


def five(section, exc_type, exc_value, exc_traceback, more=None):
    return ('five', section, exc_type)


def kwonly(*args, exc_type):
    return ('kwonly', args, exc_type)


def varkw(section, exc_type, exc_value, exc_traceback, **kw):
    return ('varkw', section, exc_type)


def test_exception_processor_positional_forms(section):
    for func in (four, star):
        p = ExceptionProcessor(func=func, index=1, section=section)
        out = p(KeyError, 'v', 'tb', unused=1)
        assert out[1:] == (section, KeyError, 'v', 'tb')
        assert p.returned is out
        assert 'exc_type' not in p.parameters and 'unused' not in p.parameters


@pytest.mark.parametrize('func, expected', [
    (three, ('three', KeyError, 'v', 'tb')),
    (kwonly, ('kwonly', (), KeyError)),
])
def test_exception_processor_by_name_forms(section, func, expected):
    p = ExceptionProcessor(func=func, index=1, section=section)
    assert p(exc_type=KeyError, exc_value='v', exc_traceback='tb', unused=1) == expected
    assert (p.parameters['exc_type'], p.parameters['exc_value'], p.parameters['exc_traceback']) == \
        (KeyError, 'v', 'tb')
    assert 'unused' not in p.parameters and p.returned == expected


@pytest.mark.parametrize('func, first', [(five, 'five'), (varkw, 'varkw')])
def test_exception_processor_by_name_finds_section_in_parameters(section, func, first):
    p = ExceptionProcessor(func=func, index=1, section=section)
    out = p(KeyError, 'v', 'tb')
    assert out[0] == first and out[1].uid == section.uid and out[2] is KeyError


def test_exception_processor_needs_the_triple(section):
    p = ExceptionProcessor(func=four, index=1, section=section)
    with pytest.raises(TypeError):
        p(KeyError, 'v')


# ------------------------------------------------------- generator processors

def make_gen(log, catch=False):
    def gen(value='default'):
        log.append(('pre', value))
        try:
            yield value
        except ValueError as e:
            log.append(('caught', e))
            if not catch:
                raise
        else:
            log.append('post')
    return gen


def test_generator_context_processor_roles(section):
    log = []
    p = GeneratorContextProcessor(func=make_gen(log), index=3, section=section, name='g', value='v')
    assert (p.uid, p.name, p._pre_call, p.parameters['value']) == ('PreContextProcessor-3', 'g', True, 'v')
    assert p(value='w') == 'w'
    assert p.parameters['value'] == 'w'
    assert p.post_context() is p
    assert (p.uid, p.result, p._pre_call) == ('PostContextProcessor-3', None, False)
    assert not p(None, None, None, value='ignored')
    assert log == [('pre', 'w'), 'post']
    assert p.parameters['value'] == 'w' and p.returned is None


@pytest.mark.parametrize('catch', [True, False])
def test_generator_post_part_with_an_exception(section, catch):
    log = []
    p = GeneratorContextProcessor(func=make_gen(log, catch), index=1, section=section)
    p()
    p.post_context()
    error = ValueError('x')
    # a generator that lets the exception go answers false, raising nothing
    assert p(ValueError, error, None) is catch
    assert log[-1] == ('caught', error)


def test_post_context_needs_a_pre_part(section):
    p = GeneratorContextProcessor(func=make_gen([]), index=2, section=section)
    p.result = 'kept'
    with pytest.raises(RuntimeError, match='^Must run PreContextProcessor before PostContextProcessor$'):
        p.post_context()
    assert (p.uid, p.result, p._pre_call) == ('PreContextProcessor-2', 'kept', True)


def test_generator_failing_before_its_yield_still_gets_a_post_part(section):
    def gen():
        raise KeyError('early')
        yield
    p = GeneratorContextProcessor(func=gen, index=1, section=section)
    with pytest.raises(KeyError):
        p()
    assert p.post_context() is p


def test_generator_items_built_without_parameters_share_nothing(section):
    a = GeneratorContextProcessor(func=make_gen([]), index=1, section=section)
    b = GeneratorContextProcessor(func=make_gen([]), index=2, section=section)
    a(value='only a')
    assert 'value' not in b.parameters
    assert a.parameters.local is not b.parameters.local


def test_generator_arguments_bound_through_the_context_manager(section):
    seen = []

    def gen(first, section, steps):
        seen.append((first, section.uid, steps is not None))
        yield

    p = GeneratorContextProcessor('positional', func=gen, index=1, section=section)
    p()
    assert seen == [('positional', 'one', True)]
