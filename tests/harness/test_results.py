import functools

import pytest

from tarnis import results
from tarnis.configuration import Configuration
from tarnis.log.utils import banner, str_shortener
from tarnis.ombril import utils


def test_clone_keeps_kind_and_earlier_reason():
    first = results.Failed.clone(reason='r1', data={'a': 1})
    assert first == results.Failed and first is not results.Failed
    assert results.Failed.reason is None
    again = first.clone()
    assert again.reason == 'r1' and again.data == {'a': 1}
    assert first.clone(reason='r2').reason == 'r2'


def test_equality_by_kind_and_text_forms():
    assert results.Passed.clone(reason='x') == results.Passed
    assert results.Passed != results.Failed
    assert results.Failed in (results.Errored, results.Failed)
    assert hash(results.Failed.clone(reason='z')) == hash(results.Failed)
    assert [str(r) for r in results.RESULTS] == [
        'passed', 'failed', 'errored', 'aborted', 'blocked', 'skipped', 'passx']
    assert results.Errored.value.upper() == 'ERRORED'


# What each pair of the seven kinds rolls up to: the stronger of the two, in
# the order aborted, errored, failed, blocked, passx, passed, skipped.
ROLL_UP = """
            passed   failed   errored  aborted  blocked  skipped  passx
passed      passed   failed   errored  aborted  blocked  passed   passx
failed      failed   failed   errored  aborted  failed   failed   failed
errored     errored  errored  errored  aborted  errored  errored  errored
aborted     aborted  aborted  aborted  aborted  aborted  aborted  aborted
blocked     blocked  failed   errored  aborted  blocked  blocked  blocked
skipped     passed   failed   errored  aborted  blocked  skipped  passx
passx       passx    failed   errored  aborted  blocked  passx    passx
"""


def _roll_up_pairs():
    rows = [line.split() for line in ROLL_UP.strip().splitlines()]
    by_name = {str(r): r for r in results.RESULTS}
    columns = rows[0]
    pairs = []
    for row in rows[1:]:
        for column, expected in zip(columns, row[1:]):
            # each unordered pair of kinds once: the test adds both ways
            if columns.index(column) > columns.index(row[0]):
                pairs.append((by_name[row[0]], by_name[column], by_name[expected]))
    return pairs


def test_the_roll_up_table_is_symmetric_and_covers_the_seven():
    rows = [line.split() for line in ROLL_UP.strip().splitlines()]
    names = [str(r) for r in results.RESULTS]
    assert sorted(rows[0]) == sorted(names) and [row[0] for row in rows[1:]] == rows[0]
    table = {(row[0], column): cell for row in rows[1:] for column, cell in zip(rows[0], row[1:])}
    assert all(table[a, b] == table[b, a] for a in names for b in names)


@pytest.mark.parametrize('a,b,expected', _roll_up_pairs(), ids=lambda r: str(r))
def test_roll_up(a, b, expected):
    assert a + b == expected and b + a == expected
    assert (a + b) is not expected


def test_a_sum_of_one_kind_copies_the_left_and_an_unknown_kind_fails():
    left, right = results.Failed.clone(reason='left'), results.Failed.clone(reason='right')
    total = left + right
    assert total.reason == 'left' and total is not left and total == results.Failed
    odd = results.Failed.clone()
    odd.value = 'odd'
    with pytest.raises(KeyError):
        odd + odd


def test_sum_starts_from_zero():
    total = sum([results.Passed, results.Failed])
    assert total == results.Failed
    assert 0 + results.Passed == results.Passed and (0 + results.Passed) is not results.Passed


def test_counter():
    counter = results.ResultCounter()
    counter['passed'] += 1
    counter[results.Failed] += 1
    counter['passed'] += 1
    assert counter['passed'] == 2 and counter['aborted'] == 0 and counter['nothing'] == 0
    assert counter.total == 3
    assert '%.1f%%' % counter.success_rate == '66.7%'


def test_configuration_dotted_keys():
    cfg = Configuration()
    cfg['ombril.log.banners'] = True
    cfg.load({'interaction': {'timeout': {'time': 5}}})
    assert cfg.get('ombril.log.banners', False) is True
    assert cfg.get('interaction.timeout.time', 3600) == 5
    assert cfg.get('interaction.timeout.result', 'blocked') == 'blocked'


def test_banner_and_shortener():
    text = banner('Starting section one')
    lines = text.splitlines()
    assert len(lines) == 3 and 'Starting section one' in lines[1]
    assert len({len(line) for line in lines}) == 1
    assert str_shortener('abcdefghij', 7) == 'ab...ij'
    assert str_shortener('abc', 7) == 'abc'


def _raise_here():
    raise ValueError('deep')


def test_format_filter_exception_drops_infra_frames():
    # a frame whose module marks itself as infrastructure is filtered out
    infra = {'__ombril_infra__': True, '_raise_here': _raise_here}
    exec('def call():\n    _raise_here()\n', infra)
    try:
        infra['call']()
    except ValueError as e:
        text = utils.format_filter_exception(type(e), e, e.__traceback__)
    assert 'in _raise_here' in text and 'in call' not in text
    assert text.endswith('ValueError: deep')


def test_signature_helpers():
    def f(a, b=1, *args, section, **kw):
        pass
    spec = utils.getfullargspec(f)
    assert spec.args == ['a', 'b'] and spec.varargs == 'args'
    assert spec.kwonlyargs == ['section'] and spec.varkw == 'kw'
    assert utils.hasarg(f, 'section') and not utils.hasarg(f, 'other')
    assert utils.hasarg(lambda section: 1, 'section')
    assert utils.getname(f).endswith('f')


class _Callable(object):
    def __call__(self):
        pass


def _named(**attrs):
    obj = _Callable()
    for key, value in attrs.items():
        setattr(obj, key, value)
    return obj


def _plain():
    pass


@pytest.mark.parametrize('func, expected', [
    (_plain, '_plain'),
    (functools.partial(functools.partial(_plain)), '_plain'),
    (_Callable(), '_Callable'),
    (_named(__name__='', __qualname__='Q.q'), 'Q.q'),
    (_named(__name__=3, __qualname__=''), '_Callable'),
    (_named(__name__='n', __qualname__='q'), 'n'),
])
def test_getname(func, expected):
    assert utils.getname(func) == expected


def test_a_member_replaced_on_the_class_is_used_until_it_is_put_back(monkeypatch):
    # results are read and made without an attribute lookup while the class
    # keeps its own members
    calls, stored = [], {}

    class Logged(object):
        def __get__(self, obj, cls=None):
            calls.append('get')
            return stored.get(id(obj)) if obj is not None else self

        def __set__(self, obj, value):
            calls.append('set')
            stored[id(obj)] = value

    first = results.Failed.clone(reason='before', data={'n': 1})
    monkeypatch.setattr(results.TestResult, 'data', Logged())
    second = results.Errored.clone(data='kept')
    rolled = second + first
    assert calls == ['set', 'get', 'set'] and stored[id(rolled)] == 'kept'
    monkeypatch.undo()
    third = results.Errored.clone(reason='after', data={'n': 3})
    assert (first + third).data == {'n': 3} and len(calls) == 3
