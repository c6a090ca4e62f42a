"""Microbenchmarks of one item's own costs: building a section, assigning
a result (with its roll-up), binding and calling a section.

    ./dev build && PYTHONPATH=$PWD /usr/bin/python3 bench/bench_items.py
    ... bench/bench_items.py --callgrind      # instructions per operation

Times are the best of several timeit repeats, in microseconds per
operation.  With --callgrind every case runs under valgrind and prints the
instructions counted inside the timed loop only, divided by its count.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import timeit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

SETUP = '''
import importlib
from tarnis import results
from tarnis.ombril.script import TestScript
from tarnis.ombril.testcase import Testcase
from tarnis.ombril.sections import test, TestSection
from tarnis.ombril.steps import Steps
from tarnis.ombril.base import TestItem
import types

module = types.ModuleType('bench_script')

class tc(Testcase):
    @test
    def plain(self):
        pass

    @test
    def named(self, value, section):
        pass

script = TestScript(module, parameters={'value': 1})
container = tc(parent=script)
plain = container.plain
named = container.named
section = TestSection(plain, parent=container)
section_named = TestSection(named, parent=container)
failed = results.Failed.clone(reason='x')
passed = results.Passed
'''

CASES = [
    ('TestSection(fn, parent=tc)', 'TestSection(plain, parent=container)'),
    ('TestSection(fn with args)', 'TestSection(named, parent=container)'),
    ('Steps(parent=section)', 'Steps(parent=section)'),
    ('section.result = Passed', 'section.result = passed'),
    ('section.result = failed', 'section.result = failed'),
    ('apply_parameters (none)', 'section.apply_parameters(plain, section.parameters)'),
    ('apply_parameters (2 args)', 'section_named.apply_parameters(named, section_named.parameters)'),
    ('section() (no args)', 'section()'),
    ('section() (2 args)', 'section_named()'),
]


# a whole run, logging off, of a script of 10 testcases x 50 tests (600
# sections), as the run command runs it: counted per section
RUN_SETUP = '''
import logging, os, sys
sys.path.insert(0, os.path.join(%r, 'bench'))
import bench_execute
module = bench_execute.Scripts().load('bench_script.py', bench_execute.script_source(10, 50))
logging.disable(logging.CRITICAL)
bench_execute.run_core(module)
''' % ROOT
RUN_SECTIONS = 600


def measure(number, repeat, cases):
    for name, stmt in cases:
        timer = timeit.Timer(stmt, SETUP)
        best = min(timer.repeat(repeat, number)) / number
        print('%-28s %7.3f us' % (name, best * 1e6))


def run_one(stmt, number):
    """Runs inside valgrind: the loop is exec'd so that only it is counted."""
    namespace = {}
    exec(RUN_SETUP if stmt == 'run' else SETUP, namespace)
    if stmt == 'run':
        stmt = 'bench_execute.run_core(module)'
    code = compile('for _ in range(%d):\n    %s\n' % (number, stmt), '<loop>', 'exec')
    exec(code, namespace)


def instructions(stmt, number):
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, 'cg.out')
        cmd = ['valgrind', '--tool=callgrind', '--collect-atstart=no',
               '--toggle-collect=PyEval_EvalCode', '--callgrind-out-file=' + out,
               sys.executable, os.path.abspath(__file__), '--one', stmt, '--number', str(number)]
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, PYTHONHASHSEED='0'))
        with open(out) as f:
            return int(re.search(r'^totals: (\d+)', f.read(), re.M).group(1))


def callgrind(number, cases, whole):
    # the setup runs through exec too: counted in both runs, it cancels out
    for name, stmt in cases:
        total = instructions(stmt, 2 * number) - instructions(stmt, number)
        print('%-28s %9.0f instructions' % (name, total / number))
    if not whole:
        return
    total = instructions('run', 2) - instructions('run', 1)
    print('%-28s %9.0f instructions' % ('whole run, per section', total / RUN_SECTIONS))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--number', type=int, default=20000)
    parser.add_argument('--repeat', type=int, default=7)
    parser.add_argument('--callgrind', action='store_true')
    parser.add_argument('--case', action='append', metavar='STATEMENT',
                        help='measure this statement (with the names of the setup) instead')
    parser.add_argument('--one', help=argparse.SUPPRESS)
    args = parser.parse_args()
    cases = [(c, c) for c in args.case] if args.case else CASES
    if args.one:
        run_one(args.one, args.number)
    elif args.callgrind:
        callgrind(args.number if args.number != 20000 else 1000, cases, not args.case)
    else:
        measure(args.number, args.repeat, cases)


if __name__ == '__main__':
    main()
