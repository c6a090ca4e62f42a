"""Retry protocol: RetryLooper, RetryDecorator, retryable and should_retry."""
import importlib
import itertools
import re
import sys

import pytest

from tarnis import results

R = importlib.import_module('tarnis.ombril.retry')
L = importlib.import_module('tarnis.ombril.loop')
RetryLooper = R.RetryLooper


def uids(obj):
    return [i.uid for i in R.get_retry_iterations(obj)]


def test_module_top_level():
    names = [n for n in vars(R) if not n.startswith('__')]
    defined = ['RETRY_SUFFIX', 'RETRY_PATTERN', 'RetryLooper', 'RetryDecorator', 'retryable',
               'get_retry_iterations', 'should_retry', 'retry']
    assert [n for n in names if n in defined] == defined
    assert R.__ombril_infra__ is True
    assert R.logger.name == 'tarnis.ombril.retry'
    assert R.DefaultLooper is L.DefaultLooper
    assert RetryLooper.__bases__ == (L.DefaultLooper,)
    assert R.retry is R.RetryDecorator
    assert R.RETRY_SUFFIX == '[Retry {}]'
    assert R.RETRY_PATTERN == r'\s*\[Retry \d+\]'
    import tarnis.ombril
    assert tarnis.ombril.retry is R.RetryDecorator
    assert sys.modules['tarnis.ombril.retry'] is R


def test_retry_defaults():
    def test_one():
        pass
    assert R.retry()(test_one) is test_one
    looper = test_one.__retry__
    assert type(looper) is RetryLooper
    assert (looper.retries, looper.retry_wait, looper.prefix) == (3, 10, 'test_one')
    iterations = list(looper)
    assert [i.uid for i in iterations] == ['test_one [Retry 1]', 'test_one [Retry 2]', 'test_one [Retry 3]']
    assert [i.parameters for i in iterations] == [{}, {}, {}]
    assert iterations[0].parameters is not iterations[1].parameters
    data = looper.get_retry_data()
    assert data == {'retries': 3, 'retry_wait': 10} and list(data) == ['retries', 'retry_wait']
    data['retries'] = 0
    assert looper.retries == 3 and looper.get_retry_data() is not data
    looper.retry_wait = 1
    assert looper.get_retry_data()['retry_wait'] == 1


def test_positional_and_keyword_settings_agree():
    by_position, by_keyword = R.retry(2, 5), R.retry(retries=2, retry_wait=5)
    for decorator in (by_position, by_keyword):
        assert (decorator.retries, decorator.retry_wait) == (2, 5)
        assert decorator.generator is RetryLooper
        assert decorator.args == () and decorator.kwargs == {}
        assert not hasattr(decorator, 'prefix')


class Named:
    pass


class WithUid:
    uid = 'tc_uid'


class EmptyName:
    __name__ = ''
    uid = 42


@pytest.mark.parametrize('target, prefix', [
    (Named, 'Named'),
    (WithUid(), 'tc_uid'),
    (EmptyName(), 42),
    (Named(), ''),
])
def test_uid_prefix(target, prefix):
    decorator = R.retry(2)
    decorator(target)
    assert decorator.prefix == prefix
    assert uids(target) == ['%s [Retry 1]' % (prefix,), '%s [Retry 2]' % (prefix,)]


def test_a_target_without_attributes_is_refused():
    decorator = R.retry()
    with pytest.raises(AttributeError):
        decorator(None)
    assert decorator.prefix == 'NoneType'


@pytest.mark.parametrize('retries', [0, -2])
def test_no_retries(retries):
    def test_one():
        pass
    R.retry(retries)(test_one)
    # an empty uid list counts as none given
    assert type(test_one.__retry__.uids) is itertools.repeat
    assert list(test_one.__retry__) == []
    assert R.retryable(test_one) is True


class WithRetry:
    def __init__(self, value):
        self.__retry__ = value


@pytest.mark.parametrize('obj, expected', [
    (WithRetry([1]), True),
    (WithRetry(1), False),
    (WithRetry(None), False),
    (object(), False),
])
def test_retryable(obj, expected):
    assert R.retryable(obj) is expected


def test_get_retry_iterations():
    def test_one():
        pass
    R.retry(2)(test_one)
    first, second = R.get_retry_iterations(test_one), R.get_retry_iterations(test_one)
    assert next(first).uid == 'test_one [Retry 1]'
    assert [i.uid for i in second] == ['test_one [Retry 1]', 'test_one [Retry 2]']
    assert [i.uid for i in first] == ['test_one [Retry 2]']
    with pytest.raises(TypeError) as info:
        R.get_retry_iterations(3)
    assert str(info.value) == "object '3' is not retryable"


def test_retry_pattern_finds_every_suffix():
    for made in R.RetryDecorator.retry_uids('tc', 120)[::7] + R.RetryDecorator.retry_uids(prefix='a b', retries=3):
        match = re.search(R.RETRY_PATTERN + '$', made)
        assert match and match.group(0).startswith(' [Retry ')
        assert made[:match.start()] in ('tc', 'a b')


def test_retry_suffix_is_read_at_each_call(monkeypatch):
    def test_one():
        pass
    R.retry(1)(test_one)
    monkeypatch.setattr(R, 'RETRY_SUFFIX', '(again {})')
    assert R.RetryDecorator.retry_uids('x', 2) == ['x (again 1)', 'x (again 2)']

    def test_two():
        pass
    R.retry(1)(test_two)
    assert uids(test_two) == ['test_two (again 1)']
    assert uids(test_one) == ['test_one [Retry 1]']  # an attached looper keeps its uids


def test_further_keywords_become_loop_parameters():
    def test_one():
        pass
    R.retry(retries=2, a=[1, 2])(test_one)
    assert [(i.uid, i.parameters) for i in test_one.__retry__] == [
        ('test_one [Retry 1]', {'a': 1}), ('test_one [Retry 2]', {'a': 2})]
    R.retry(retries=0, a=[1, 2])(test_one)
    assert uids(test_one) == ['test_one[a=1]', 'test_one[a=2]']
    R.retry(retries=1, args=['x'], argvs=[], filler='f')(test_one)
    assert [(i.uid, i.parameters) for i in test_one.__retry__] == [('test_one [Retry 1]', {'x': 'f'})]


def test_decorator_hooks_can_be_replaced():
    class Numbered(R.RetryDecorator):
        @staticmethod
        def retry_uids(prefix, retries):
            return ['%s#%d' % (prefix, n) for n in range(retries)]

    def test_one():
        pass
    Numbered(2)(test_one)
    assert uids(test_one) == ['test_one#0', 'test_one#1']

    made = []
    decorator = R.retry(1, 2, x=3)
    decorator.generator = lambda **kwargs: made.append(kwargs) or []
    decorator(test_one)
    assert made == [{'uids': ['test_one [Retry 1]'], 'loopee': test_one, 'retries': 1, 'retry_wait': 2, 'x': 3}]


@pytest.mark.parametrize('make', [
    lambda: R.retry(None),
    lambda: R.retry(1.5),
    lambda: R.retry('3'),
    lambda: R.retry(1, 1, 'extra'),
    lambda: R.retry(1, uids=['u']),
    lambda: R.retry(1, loopee=None),
])
def test_faulty_decorators_attach_nothing(make):
    def test_one():
        pass
    decorator = make()
    with pytest.raises(TypeError):
        decorator(test_one)
    assert not hasattr(test_one, '__retry__')


def test_retry_has_no_bare_form():
    def test_one():
        pass
    decorator = R.retry(test_one)
    assert type(decorator) is R.RetryDecorator and decorator.retries is test_one
    assert not hasattr(test_one, '__retry__')


def test_retry_looper_directly():
    looper = RetryLooper(['a'], retries=1, retry_wait=2, b=[5])
    assert (looper.retries, looper.retry_wait, looper.kwargs) == (1, 2, {'b': [5]})
    assert [(i.uid, i.parameters) for i in looper] == [('a', {'b': 5})]
    assert RetryLooper(uids=['a']).get_retry_data() == {'retries': None, 'retry_wait': None}
    with pytest.raises(TypeError) as info:
        RetryLooper(retries=1)
    assert str(info.value) == 'Must provide an argument to loop on.'


# ----------------------------------------------------------- the decision

class Item:
    """An item as the executer hands it over: result, name, uid, kind."""

    def __init__(self, result=results.Failed, **attrs):
        if result is not None:
            self.result = result
        for name, value in attrs.items():
            setattr(self, name, value)


class Named(Item):
    """An item whose class gives its name, hiding what the instance holds."""

    __name__ = property(lambda self: 'tc_b', lambda self, value: vars(self).__setitem__('__name__', value))


class Asking(Item):
    """An item whose kind comes from its class's __getattr__."""

    def __getattr__(self, name):
        if name == '__context_type__':
            return 'TestSection'
        raise AttributeError(name)


def looper(retries):
    return RetryLooper([], retries=retries)


BOOK = {'iteration': 0, 'retries': 2}
SELECTED = {'testcases': {'tc_b': None}}

DECISIONS = [
    # passed and passx are never retried on the executer's road
    (Item(results.Passed, __retry_data__=BOOK), None, {}, False),
    (Item(results.Passx, __retry_data__=BOOK), {'section_results': ['passx']}, {}, False),
    # retries left or not
    (Item(__retry_data__={'iteration': 0, 'retries': 2}), {}, {}, True),
    (Item(__retry_data__={'iteration': 1, 'retries': 2}), None, {}, True),
    (Item(__retry_data__={'iteration': 2, 'retries': 2}), {}, {}, False),
    (Item(__retry_data__={'iteration': 3, 'retries': 2}), {}, {}, False),
    # the allowed count falls back to the looper's, then to 0
    (Item(__retry_data__={'iteration': 0}, __retry__=looper(1)), {}, {}, True),
    (Item(__retry_data__={'iteration': 1}, __retry__=looper(1)), {}, {}, False),
    (Item(__retry_data__={}), {}, {}, False),
    # no bookkeeping: no retry, even with a looper
    (Item(__retry__=looper(3)), {}, {}, False),
    # result texts
    (Item(results.Errored, __retry_data__=BOOK), {}, {}, False),
    (Item(results.Errored, __retry_data__=BOOK), {'section_results': ['failed', 'errored']}, {}, True),
    (Item(None, __retry_data__=BOOK), {}, {}, False),
    # skip_results with empty options: passed items are judged by the count
    (Item(results.Passed, __retry_data__=BOOK), {}, {'skip_results': True}, False),
    (Item(__retry_data__=BOOK), {}, {'skip_results': True}, True),
    # skip_results with options and no retry_cli: always
    (Item(results.Passed), {'x': 1}, {'skip_results': True}, True),
    (Item(None), {'x': 1}, {'skip_results': True, 'retry_cli': 0}, True),
    # selected testcases, by uid for unnamed items
    (Item(results.Passed, uid='tc_b'), SELECTED, {'skip_results': True, 'retry_cli': True}, True),
    (Item(uid='tc_a', __retry_data__=BOOK), SELECTED, {'skip_results': True, 'retry_cli': True}, False),
    (Item(), SELECTED, {'skip_results': True, 'retry_cli': True}, False),
    # ... and by name or uid for named ones
    (Item(__name__='tc_b'), SELECTED, {'skip_results': True, 'retry_cli': True}, True),
    (Item(__name__='tc_c', uid='tc_b'), SELECTED, {'skip_results': True, 'retry_cli': True}, True),
    (Item(__name__='tc_c', uid='tc_c'), SELECTED, {'skip_results': True, 'retry_cli': True}, False),
    # selected section kinds, in any case
    (Item(results.Passed, __context_type__='TestSection'), {'sections': ['TestSection']},
     {'skip_results': True, 'retry_cli': True}, True),
    (Item(__context_type__='testsection'), {'sections': ['TESTSECTION']},
     {'skip_results': True, 'retry_cli': True}, True),
    (Item(__context_type__='SetupSection', __retry_data__=BOOK), {'sections': ['TestSection']},
     {'skip_results': True, 'retry_cli': True}, False),
    # only section_results: listed result, else a testcase, else the count
    (Item(results.Errored), {'section_results': ['errored']}, {'skip_results': True, 'retry_cli': True}, True),
    (Item(results.Passed, __context_type__='Testcase'), {'section_results': ['errored']},
     {'skip_results': True, 'retry_cli': True}, True),
    (Item(results.Passed, __context_type__='TestSection', __retry_data__=BOOK), {'section_results': ['passed']},
     {'skip_results': True, 'retry_cli': True}, True),
    (Item(results.Failed, __context_type__='TestSection'), {'section_results': ['errored']},
     {'skip_results': True, 'retry_cli': True}, False),
    # read as the item's class gives them
    (Named(__name__='tc_c'), SELECTED, {'skip_results': True, 'retry_cli': True}, True),
    (Asking(), {'sections': ['TestSection']}, {'skip_results': True, 'retry_cli': True}, True),
    # other keywords change nothing
    (Item(__retry_data__=BOOK), {}, {'other': False}, True),
    (Item(results.Passed, __retry_data__=BOOK), {}, {'other': True, 'retry_cli': True}, False),
]


@pytest.mark.parametrize('item, retry_data, kwargs, expected', DECISIONS)
def test_should_retry(item, retry_data, kwargs, expected):
    assert R.should_retry(item, retry_data, **kwargs) is expected
    assert R.should_retry(obj=item, retry_data=retry_data, **kwargs) is expected


def test_should_retry_changes_nothing():
    book = {'iteration': 0, 'retries': 1}
    options = {'section_results': ['failed']}
    item = Item(__retry_data__=book)
    assert R.should_retry(obj=item, retry_data=options) is True
    assert R.should_retry(obj=item, retry_data=options) is True
    assert book == {'iteration': 0, 'retries': 1} and options == {'section_results': ['failed']}


class Raising:
    def __init__(self, error):
        self.error = error

    def __get__(self, obj, owner):
        raise self.error


def test_faulty_inputs_fail_even_where_an_early_answer_applies():
    with pytest.raises(AttributeError):
        R.should_retry(Item(results.Passed), {'sections': [1]})
    with pytest.raises(AttributeError):
        R.should_retry(Item(results.Passed, __context_type__=3))
    with pytest.raises(AttributeError):
        R.should_retry(Item(results.Passed), ['not', 'a', 'mapping'])

    class BrokenResult:
        result = Raising(KeyError('result'))
    with pytest.raises(KeyError):
        R.should_retry(BrokenResult())


def test_unreadable_retry_attributes_count_as_absent():
    class Unreadable(Item):
        __retry__ = Raising(RuntimeError('looper'))

    item = Unreadable(__retry_data__={'iteration': 0})
    assert R.should_retry(obj=item) is False  # allowed count 0

    class NoBook(Item):
        __retry_data__ = Raising(RuntimeError('book'))
    assert R.should_retry(obj=NoBook(__retry__=looper(2))) is False

    with pytest.raises(AttributeError):
        R.should_retry(obj=Item(__retry__=object(), __retry_data__={}))


class Asked(dict):
    """Options or bookkeeping that record what they are asked for."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.asked = []

    def get(self, key, default=None):
        self.asked.append((key, default))
        return super().get(key, default)


def test_mappings_are_asked_with_their_defaults():
    options = Asked(x=1)
    book = Asked(iteration=0)
    item = Item(results.Errored, __retry_data__=book, __retry__=looper(2))
    assert R.should_retry(obj=item, retry_data=options) is False
    assert options.asked == [('testcases', {}), ('sections', []), ('section_results', ['failed'])]
    assert book.asked == [('retries', 2), ('iteration', 0)]
    options.asked[:] = book.asked[:] = []
    options['section_results'] = ['errored']
    assert R.should_retry(obj=item, retry_data=options) is True
    assert [key for key, _ in options.asked] == ['testcases', 'sections', 'section_results']
