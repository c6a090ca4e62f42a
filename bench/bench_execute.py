"""Benchmark of the path of one item through the executer.

Generates a script of trivial sections (by default 100 testcases x 100
tests, every tenth test looped over 3 values, a pre-processor on every
testcase), runs it through the core as the run command does (every item
reported to the standalone reporter, whose summary ends the run), and
prints, all measured in this run:

  1. per-section time with logging at INFO to a file, against a pure-Python
     loop doing the unavoidable work (call the method, write the start and
     end lines, keep a result record, and at the end log a row per record);
  2. per-section time with logging off, against the same count of trivial
     unittest tests and of trivial pytest tests;
  3. peak memory, and resident memory growth from the 2nd to the 10th of
     ten repeated runs in this process.

    ./dev bench [--testcases N] [--tests N] [--repeat N]
"""
import argparse
import contextlib
import gc
import importlib
import io
import logging
import os
import resource
import statistics
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

TARGET_INFO = 1.5      # core with INFO logging, against the reference loop
TARGET_GROWTH = 1.0    # MiB of resident growth across repeated runs


def script_source(testcases, tests):
    lines = [
        'from tarnis.ombril import Testcase, test, processors',
        '',
        'def ready():',
        '    return None',
        '',
    ]
    for t in range(testcases):
        lines += ['', '@processors.pre(ready)', 'class tc_%d(Testcase):' % t]
        for s in range(tests):
            if s % 10 == 9:
                lines += ['    @test.loop(value=[1, 2, 3])',
                          '    def test_%d(self, value):' % s,
                          '        pass']
            else:
                lines += ['    @test', '    def test_%d(self):' % s, '        pass']
    return '\n'.join(lines) + '\n'


def section_count(testcases, tests):
    looped = tests // 10
    return testcases * (tests - looped + 3 * looped)


def load(path):
    from tarnis.ombril.run import load_script
    return load_script(path)


def run_core(module):
    from tarnis.ombril.run import run_script
    Executer = importlib.import_module('tarnis.ombril.executer.implementation').Executer
    StandaloneReporter = importlib.import_module('tarnis.ombril.reporter.default').StandaloneReporter
    executer = Executer()
    package = sys.modules['tarnis.ombril']
    package.executer = executer
    # the previous run's items are freed before the clock starts, as every
    # reference below frees its own outside the timing
    gc.collect()
    start = time.perf_counter()
    reporter = StandaloneReporter()
    script, items, _ = run_script(module, executer, reporter=reporter)
    reporter.log_summary()
    elapsed = time.perf_counter() - start
    bad = [i for i in items if str(i.result) != 'passed']
    assert not bad, 'benchmark script did not pass: %s' % bad[:3]
    return elapsed


def run_reference(count):
    """The unavoidable work of one section, in Python: the start line, the
    call, the end line and a record of the result; at the end, one row per
    record logged at once and the count."""
    log = logging.getLogger('bench.reference')

    class Case(object):
        def method(self):
            pass
    case = Case()
    names = ['section test_%d' % i for i in range(count)]
    start = time.perf_counter()
    records = []
    for name in names:
        log.info('Starting %s', name)
        case.method()
        log.info('The result of %s is => %s', name, 'PASSED')
        records.append({'name': name, 'result': 'passed', 'sections': []})
    log.info('\n'.join('%-66s%10s' % (r['name'], r['result'].upper()) for r in records))
    log.info('Total Number %d', len(records))
    return time.perf_counter() - start


def run_unittest(count):
    body = {'test_%d' % i: (lambda self: None) for i in range(count)}
    case = type('Trivial', (unittest.TestCase,), body)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    runner = unittest.TextTestRunner(stream=io.StringIO(), verbosity=0)
    gc.collect()
    start = time.perf_counter()
    result = runner.run(suite)
    elapsed = time.perf_counter() - start
    assert result.wasSuccessful() and result.testsRun == count
    return elapsed


def run_pytest(count, folder):
    import pytest
    path = os.path.join(folder, 'test_trivial_bench.py')
    with open(path, 'w') as f:
        for i in range(count):
            f.write('def test_%d():\n    pass\n' % i)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        code = pytest.main([path, '-q', '-p', 'no:cacheprovider', '-p', 'no:warnings'])
    elapsed = time.perf_counter() - start
    assert code == 0
    return elapsed


def rss_mib():
    with open('/proc/self/statm') as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf('SC_PAGE_SIZE') / 2.0 ** 20


def best(measure, times):
    return min(measure() for _ in range(times))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--testcases', type=int, default=100)
    parser.add_argument('--tests', type=int, default=100)
    parser.add_argument('--repeat', type=int, default=3,
                        help='timed runs per measurement (the best counts)')
    args = parser.parse_args(argv)

    import tarnis.ombril  # noqa: F401  (loads the core)
    folder = tempfile.mkdtemp(prefix='ombril-bench-')
    path = os.path.join(folder, 'bench_script.py')
    with open(path, 'w') as f:
        f.write(script_source(args.testcases, args.tests))
    module = load(path)
    n = section_count(args.testcases, args.tests)
    items = n + args.testcases  # sections and their testcases
    print('script: %d testcases, %d sections (%d items)' % (args.testcases, n, items))

    root = logging.getLogger()
    for h in list(root.handlers):
        root.removeHandler(h)
    log_path = os.path.join(folder, 'run.log')

    # 1. logging at INFO to a file
    handler = logging.FileHandler(log_path, mode='w')
    handler.setFormatter(logging.Formatter('%(asctime)s %(levelname)s %(name)s %(message)s'))
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    run_core(module)  # warm-up
    core_info = best(lambda: run_core(module), args.repeat)
    ref_info = best(lambda: run_reference(items), args.repeat)
    root.removeHandler(handler)
    handler.close()

    # 2. logging off
    logging.disable(logging.CRITICAL)
    core_off = best(lambda: run_core(module), args.repeat)
    # how much of it is the collector's, tracing the items a run keeps
    gc.collect()
    gc.disable()
    try:
        core_nogc = best(lambda: run_core(module), args.repeat)
    finally:
        gc.enable()
    ut = best(lambda: run_unittest(n), args.repeat)
    pt = run_pytest(n, folder)
    logging.disable(logging.NOTSET)

    # 3. memory over ten runs, logging off
    logging.disable(logging.CRITICAL)
    rss = []
    for _ in range(10):
        run_core(module)
        gc.collect()
        rss.append(rss_mib())
    logging.disable(logging.NOTSET)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    growth = rss[9] - rss[1]

    us = lambda seconds, count: 1e6 * seconds / count  # noqa: E731
    print()
    print('logging at INFO to a file (per item, %d items)' % items)
    print('  core        %8.1f us' % us(core_info, items))
    print('  reference   %8.1f us   (call + start and end lines + result row, pure Python)'
          % us(ref_info, items))
    ratio_info = core_info / ref_info
    print('  ratio       %8.2f x   target < %.1f x: %s' % (
        ratio_info, TARGET_INFO, 'met' if ratio_info < TARGET_INFO else 'MISSED'))
    print()
    print('logging off (per section, %d sections)' % n)
    print('  core        %8.1f us' % us(core_off, n))
    print('  core, no gc %8.1f us   (the same with the cyclic collector off)' % us(core_nogc, n))
    print('  unittest    %8.1f us   ratio core/unittest %.2f x: %s' % (
        us(ut, n), core_off / ut, 'met' if core_off < ut else 'MISSED'))
    print('  pytest      %8.1f us   ratio core/pytest   %.2f x' % (us(pt, n), core_off / pt))
    print()
    print('memory')
    print('  peak resident        %8.1f MiB' % peak)
    print('  resident, runs 1-10  %s MiB' % ' '.join('%.1f' % r for r in rss))
    print('  growth run 2 -> 10   %8.2f MiB   target < %.1f MiB: %s' % (
        growth, TARGET_GROWTH, 'met' if growth < TARGET_GROWTH else 'MISSED'))
    print('  median per run       %8.2f MiB' % statistics.median(
        b - a for a, b in zip(rss, rss[1:])))


if __name__ == '__main__':
    main()
