"""The standalone results summary: the tree renderer, the rows that
build_tree adds at each level, and the lines that log_summary logs,
column by column."""

import importlib
import logging

import pytest

from tarnis import results
from tarnis.datastructures import TreeNode
from tarnis.log.utils import banner

default = importlib.import_module('tarnis.ombril.reporter.default')


def rec(name, result=results.Passed, *sections):
    return {'name': name, 'result': result, 'sections': list(sections)}


def rows(root):
    """The rendered tree's lines below the root's own."""
    lines = str(root).splitlines()
    assert lines[0] == '.'
    return lines[1:]


def test_tree_node_draws_each_level_four_characters_deeper():
    root = TreeNode('.')
    first = root.add_child(TreeNode('first'))
    first.add_child(TreeNode('first.a'))
    first.add_child(TreeNode('first.b')).add_child(TreeNode('first.b.x'))
    root.add_child(TreeNode('second')).add_child(TreeNode('second.a'))
    assert str(root) == '\n'.join([
        '.',
        '|-- first',
        '|   |-- first.a',
        '|   `-- first.b',
        '|       `-- first.b.x',
        '`-- second',
        '    `-- second.a',
    ])
    assert str(TreeNode('alone')) == 'alone'


def test_rows_end_at_column_80_on_every_level():
    root = TreeNode('.')
    tree = rec('tc', results.Failed,
               rec('section', results.Passx, rec('Step 1: one', None)),
               rec('Processor-1 check', results.Skipped))
    default.build_tree(tree, root)
    lines = rows(root)
    assert lines == [
        '`-- tc' + ' ' * 64 + '    FAILED',
        '    |-- section' + ' ' * 55 + '     PASSX',
        '    |   `-- Step 1: one' + ' ' * 47 + '      NONE',
        '    `-- Processor-1 check' + ' ' * 45 + '   SKIPPED',
    ]
    # widths 76, 72 and 68 after 4, 8 and 12 characters of branches
    assert all(len(line) == 80 for line in lines)
    assert default.RESULT_ROW.format(name='x', result='PASSED', max_len=66) == 'x' + ' ' * 69 + 'PASSED'


def test_records_below_level_2_follow_as_siblings():
    root = TreeNode('.')
    step_in_step = rec('Step 1: outer', results.Passed,
                       rec('Step 1: inner', results.Failed, rec('Step 1: innermost')))
    default.build_tree(rec('tc', results.Failed, rec('sec', results.Failed, step_in_step,
                                                      rec('Step 2: after'))), root)
    names = rows(root)
    assert [n[:32].rstrip() for n in names] == [
        '`-- tc',
        '    `-- sec',
        '        |-- Step 1: outer',
        '        |-- Step 1: inner',
        '        |-- Step 1: innermost',
        '        `-- Step 2: after',
    ]
    assert all(len(line) == 80 for line in names)
    node = root.children[0].children[0]
    assert len(node.children) == 4 and not any(child.children for child in node.children)


@pytest.mark.parametrize('level,max_len', [(0, 66), (1, 62), (2, 58)])
def test_long_names_are_shortened_to_their_levels_width(level, max_len):
    parent = TreeNode('.')
    default.build_tree(rec('n' * 100, results.Errored), parent, level)
    row = parent.children[0].value
    assert len(row) == max_len + 10 and row.endswith('   ERRORED')
    assert row[:max_len].startswith('nnn') and '...' in row[:max_len]


def test_an_outside_shortener_is_what_cuts_names(monkeypatch):
    seen = []

    def shortener(text, max_len):
        seen.append((text, max_len))
        return text[:3]
    monkeypatch.setattr(default, 'str_shortener', shortener)
    parent = TreeNode('.')
    default.build_tree(rec('abcdef', results.Passed, rec('ghijkl')), parent)
    assert seen == [('abcdef', 66), ('ghijkl', 62)]
    assert parent.children[0].value == 'abc'.ljust(66) + '    PASSED'


class Odd(results.TestResult):
    """A result whose text is longer than the result column."""

    def __str__(self):
        return 'much too long'


@pytest.mark.parametrize('name,result,level', [
    ('x', results.Passed, 0), ('n' * 66, results.Failed, 0), ('n' * 70, None, 1), ('ünï ✓ 名前', results.Passx, 2),
    ('', results.Skipped, 0), ('tc', Odd('passed'), 1), ('tc', results.Passed, 20),
], ids=['short', 'exact width', 'longer', 'non-ASCII', 'empty', 'long result', 'no width left'])
def test_rows_are_the_row_format_filled(name, result, level, monkeypatch):
    monkeypatch.setattr(default, 'str_shortener', lambda text, max_len: text)
    max_len = 66 - 4 * level

    def row():
        parent = TreeNode('.')
        default.build_tree(rec(name, result), parent, level)
        return parent.children[0].value
    try:
        expected = default.RESULT_ROW.format(name=name, result=str(result).upper(), max_len=max_len)
    except ValueError as e:
        with pytest.raises(ValueError, match=str(e)):
            row()
        return
    assert row() == expected
    # a row format of a test's own is the one filled
    monkeypatch.setattr(default, 'RESULT_ROW', '{result}|{name}|{max_len}')
    assert row() == '%s|%s|%d' % (str(result).upper(), name, max_len)


HEADING = ' ' + 'SECTIONS/TESTCASES' + ' ' * 52 + '  RESULT  ' + ' '


def reported(*records, counts=()):
    root = default.StandaloneReporter()
    root.section_details.extend(records)
    for key, number in counts:
        root.summary[key] = number
    return root


def messages(records):
    assert all(r.levelno == logging.INFO and r.name == 'tarnis.ombril.reporter.default' for r in records)
    return [r.getMessage() for r in records]


def test_log_summary_lines(summary_log):
    root = reported(
        rec('common_setup', results.Passed, rec('connect')),
        rec('tc', results.Failed, rec('check', results.Failed, rec('Step 1: ping', results.Failed))),
        counts=[('passed', 3), ('failed', 1)])
    root.log_summary()
    lines = messages(summary_log)
    assert lines[0] == banner('Detailed Results')
    assert lines[1] == HEADING and len(HEADING) == 82 and HEADING[73:79] == 'RESULT'
    assert lines[2] == '-' * 80
    assert lines[3] == '\n'.join([
        '.',
        '|-- common_setup' + ' ' * 54 + '    PASSED',
        '|   `-- connect' + ' ' * 55 + '    PASSED',
        '`-- tc' + ' ' * 64 + '    FAILED',
        '    `-- check' + ' ' * 57 + '    FAILED',
        '        `-- Step 1: ping' + ' ' * 46 + '    FAILED',
    ])
    assert lines[4] == banner('Summary')
    counts = lines[5:-3]
    assert counts == [' %-58s%20d ' % ('Number of %s' % key.upper(), root.summary[key])
                      for key in sorted(root.summary.keys())]
    assert ' Number of FAILED' + ' ' * 42 + ' ' * 19 + '1 ' in counts
    assert ' Number of PASSED' + ' ' * 42 + ' ' * 19 + '3 ' in counts
    assert counts.index(' Number of FAILED' + ' ' * 61 + '1 ') < \
        counts.index(' Number of PASSED' + ' ' * 61 + '3 ')
    assert lines[-3] == ' Total Number' + ' ' * 46 + ' ' * 19 + '4 '
    assert lines[-2] == ' Success Rate' + ' ' * 46 + ' ' * 15 + '75.0% '
    assert lines[-1] == '-' * 80
    for line in lines[5:-1]:
        # count and rate rows: 80 characters, the number ending in column 79
        assert len(line) == 80 and line[0] == ' ' and line[79] == ' '
    assert lines[-2][78] == '%'


def test_summary_keys_sort_by_code_point(summary_log):
    root = reported(rec('tc', None), counts=[('None', 1), ('passed', 2)])
    root.log_summary()
    names = [line[1:59].rstrip() for line in messages(summary_log) if line.startswith(' Number of')]
    # "None" before the lower-case result names
    assert names == ['Number of NONE', 'Number of ABORTED', 'Number of BLOCKED', 'Number of ERRORED',
                     'Number of FAILED', 'Number of PASSED', 'Number of PASSX', 'Number of SKIPPED']
    assert messages(summary_log)[3].endswith('      NONE')


def test_no_results_logs_only_the_banner(summary_log):
    default.StandaloneReporter().log_summary()
    assert messages(summary_log) == [banner('No Results To Show')]


def test_log_summary_changes_nothing_and_repeats(summary_log):
    root = reported(rec('tc', results.Passed), counts=[('passed', 1)])
    details = root.section_details
    root.log_summary()
    first = messages(summary_log)
    del summary_log[:]
    root.log_summary()
    assert messages(summary_log) == first
    assert root.section_details is details and root.summary.total == 1


def test_a_broken_record_ends_the_summary_after_what_was_logged(summary_log):
    root = reported({'name': 'tc', 'sections': []})
    with pytest.raises(KeyError):
        root.log_summary()
    assert messages(summary_log) == [banner('Detailed Results'), HEADING, '-' * 80]


def test_a_record_that_holds_itself_is_drawn_once_and_a_deep_chain_whole(monkeypatch):
    monkeypatch.setattr(default, 'str_shortener', lambda text, max_len: text)
    looped = rec('tc', results.Failed, rec('section'))
    looped['sections'][0]['sections'].append(looped)
    looped['sections'].append(looped)
    parent = TreeNode('.')
    default.build_tree(looped, parent)
    assert [row.split()[:2] for row in rows(parent)] == [['`--', 'tc'], ['`--', 'section']]
    # steps nested thousands deep: below the deepest level the records
    # follow as siblings, in order, and the drawing needs no deep C stack
    deep = rec('last')
    for i in range(5000):
        deep = rec('r%d' % i, results.Passed, deep)
    parent = TreeNode('.')
    default.build_tree(deep, parent)
    names = [row.split()[-2] for row in rows(parent)]
    assert len(names) == 5001 and names[0] == 'r4999' and names[-1] == 'last'
