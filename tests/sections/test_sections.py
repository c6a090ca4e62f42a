"""Section classes and the section decorators with their loop forms."""

import functools
import importlib

import pytest

sections = importlib.import_module('tarnis.ombril.sections')
function_module = importlib.import_module('tarnis.ombril.function')
loop_module = importlib.import_module('tarnis.ombril.loop')

S = sections

DECORATORS = [
    (S.subsection, S.Subsection, "class_ argument must be a subclass of Subsection. Got'%s'"),
    (S.setup, S.SetupSection, "class_ argument must be a subclass of SetupSection. Got '%s'"),
    (S.test, S.TestSection, "class_ argument must be a subclass of TestSection. Got '%s'"),
    (S.cleanup, S.CleanupSection, "class_ argument must be a subclass of CleanupSection. Got '%s'"),
]
IDS = ['subsection', 'setup', 'test', 'cleanup']


def target():
    pass


def fresh():
    def method(self):
        pass
    return method


def test_module_names_in_order():
    names = [n for n in vars(S) if not n.startswith('__')]
    assert names == ['logging', 'functools', 'TestFunction', 'MultiSectionError', 'loop', 'logger',
                     'Subsection', 'TestcaseSection', 'SetupSection', 'TestSection', 'CleanupSection',
                     'subsection', 'subsection_loop', 'setup', 'test', 'test_loop', 'cleanup']
    assert S.__ombril_infra__ is True
    assert S.loop is loop_module.LoopDecorator
    assert S.subsection.loop is S.subsection_loop and S.test.loop is S.test_loop
    assert not hasattr(S.setup, 'loop') and not hasattr(S.cleanup, 'loop')


@pytest.mark.parametrize('cls, base, context_type, text', [
    (S.Subsection, function_module.TestFunction, 'Subsection', 'subsection u1'),
    (S.TestcaseSection, function_module.TestFunction, None, 'section u1'),
    (S.SetupSection, S.TestcaseSection, 'SetupSection', 'section u1'),
    (S.TestSection, S.TestcaseSection, 'TestSection', 'section u1'),
    (S.CleanupSection, S.TestcaseSection, 'CleanupSection', 'section u1'),
])
def test_section_classes(cls, base, context_type, text):
    assert cls.__bases__ == (base,)
    assert cls.__dict__.get('__context_type__') == context_type
    assert str(cls(target, 'u1')) == text

    class Mine(cls):
        pass
    assert getattr(Mine, '__context_type__', None) == context_type
    assert str(Mine(target, 'u1')) == text


@pytest.mark.parametrize('decorator, default, message', DECORATORS, ids=IDS)
def test_decorator_forms(decorator, default, message):
    assert decorator.__defaults__ == (None, default)

    method = fresh()
    assert decorator(method) is method
    assert method.__testcls__ is default

    class Mine(default):
        pass
    partial = decorator(class_=Mine)
    assert isinstance(partial, functools.partial)
    assert partial.func is decorator and partial.keywords == {'class_': Mine}
    method = fresh()
    assert partial(method) is method and method.__testcls__ is Mine

    method = fresh()
    assert decorator(method, Mine) is method and method.__testcls__ is Mine

    for bare in (decorator(), decorator(None)):
        assert bare.func is decorator and bare.keywords == {'class_': default}


# every section class that is not the decorator's own, nor below it
WRONG = [(decorator, message, wrong)
         for decorator, default, message in DECORATORS
         for wrong in (S.TestcaseSection, S.Subsection, S.SetupSection, S.TestSection,
                       S.CleanupSection, function_module.TestFunction)
         if not issubclass(wrong, default)]


@pytest.mark.parametrize('decorator, message, wrong', WRONG)
def test_wrong_class_is_refused_before_anything_is_marked(decorator, message, wrong):
    method = fresh()
    with pytest.raises(TypeError) as caught:
        decorator(method, wrong)
    assert str(caught.value) == message % wrong
    assert not hasattr(method, '__testcls__')
    # refused at once when only the class is given
    with pytest.raises(TypeError):
        decorator(class_=wrong)


@pytest.mark.parametrize('decorator, default, message', DECORATORS, ids=IDS)
def test_a_class_argument_that_is_no_class(decorator, default, message):
    method = fresh()
    with pytest.raises(TypeError, match='issubclass'):
        decorator(method, 'TestSection')
    assert not hasattr(method, '__testcls__')


def test_subsection_message_has_no_blank_before_the_quote():
    with pytest.raises(TypeError) as caught:
        S.subsection(class_=S.TestSection)
    assert str(caught.value).startswith("class_ argument must be a subclass of Subsection. Got'<class ")


def test_the_outermost_of_stacked_decorators_decides():
    @S.setup
    @S.test
    def method(self):
        pass
    assert method.__testcls__ is S.SetupSection


@pytest.mark.parametrize('loop_form, default', [(S.test.loop, S.TestSection),
                                               (S.subsection.loop, S.Subsection)])
def test_loop_forms_mark_then_loop(loop_form, default):
    assert loop_form.__defaults__ == (None, default)
    uids = ['a', 'b']
    partial = loop_form(uids=uids)
    assert partial.func is loop_form and partial.keywords == {'class_': default, 'uids': uids}
    method = fresh()
    assert partial(method) is method
    assert method.__testcls__ is default
    assert isinstance(method.__loop__, loop_module.DefaultLooper)
    assert method.__loop__.uids is uids
    assert method.__loop__.prefix == 'method'
    assert [i.uid for i in method.__loop__] == ['a', 'b']


def test_loop_form_with_a_generator_and_with_the_function_by_keyword():
    seen = {}

    def generator(*args, loopee, **kwargs):
        seen.update(args=args, loopee=loopee, kwargs=kwargs)
        return ['iteration']

    method = fresh()
    assert S.test.loop(function=method, generator=generator, x=1) is method
    assert seen == {'args': (), 'loopee': method, 'kwargs': {'x': 1}}
    assert method.__loop__ == ['iteration']
    # `function` and `class_` are the loop form's own, never loop arguments
    method = fresh()
    S.test.loop(class_=S.TestSection, function=method, uids=[1])
    assert method.__testcls__ is S.TestSection and 'class_' not in method.__loop__.kwargs


def test_loop_form_without_loop_arguments_marks_and_fails():
    method = fresh()
    with pytest.raises(TypeError, match='^Must provide an argument to loop on.$'):
        S.test.loop(method)
    assert method.__testcls__ is S.TestSection
    assert not hasattr(method, '__loop__')
    method = fresh()
    with pytest.raises(TypeError, match='^Must provide an argument to loop on.$'):
        S.subsection.loop()(method)


def test_loop_form_checks_the_class_only_when_applied():
    partial = S.test.loop(class_=S.SetupSection, uids=['a'])
    method = fresh()
    with pytest.raises(TypeError) as caught:
        partial(method)
    assert str(caught.value) == "class_ argument must be a subclass of TestSection. Got '%s'" % S.SetupSection
    assert not hasattr(method, '__testcls__') and not hasattr(method, '__loop__')


def test_argument_count_errors():
    with pytest.raises(TypeError, match=r'^test_loop\(\) takes from 0 to 2 positional arguments but 3 were given$'):
        S.test.loop(fresh(), S.TestSection, 3)
    with pytest.raises(TypeError, match=r'^setup\(\) takes from 0 to 2 positional arguments but 3 were given$'):
        S.setup(fresh(), S.SetupSection, 3)
