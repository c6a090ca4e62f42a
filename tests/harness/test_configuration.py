import pytest

from tarnis.configuration import Configuration

NESTED = {'a': {'b': {'c': 1}, 'n': None}, 'a.b': 'flat', 'x': 5, 1: 'one', 'l': [1]}


@pytest.mark.parametrize('content, key, expected', [
    ({}, 'a', 'dflt'),
    ({}, 'a.b', 'dflt'),
    (NESTED, 'a.b', 'flat'),            # a flat key wins over the walk
    (NESTED, 'a.b.c', 1),
    (NESTED, 'a.n', None),              # a stored None is a value
    (NESTED, 'a.z', 'dflt'),
    (NESTED, 'x.y', 'dflt'),            # the walk stops at a value that is no mapping
    (NESTED, 'l.0', 'dflt'),
    (NESTED, 1, 'one'),                 # any hashable key reads flat
    (NESTED, 2, 'dflt'),
])
def test_get_reads_flat_then_along_dotted_keys(content, key, expected):
    assert Configuration(content).get(key, 'dflt') == expected


def test_get_default_is_none_and_unhashable_keys_fail():
    assert Configuration().get('missing') is None
    with pytest.raises(TypeError):
        Configuration().get(['a'])


def test_load_merges_nested_mappings_key_by_key():
    cfg = Configuration({'email': {'smtp': {'host': 'h', 'port': 25}}, 'k': 1})
    cfg.load({'email': {'smtp': {'port': 2525}}, 'k': {'now': 'a mapping'}})
    assert cfg.get('email.smtp.host') == 'h'
    assert cfg.get('email.smtp.port') == 2525
    assert cfg.get('k.now') == 'a mapping'
