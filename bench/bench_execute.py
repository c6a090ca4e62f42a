"""Benchmark of the core: the path of one item, flatness, start-up.

Every figure is a ratio measured in this run from repeats interleaved with
its reference (core, reference, core, reference, ...); each line gives the
median of the repeats' ratios, their spread (lowest .. highest), the median
time of each side and whether the target is met.

  off      logging off, per section: the core running a script (N
           testcases x M tests, every tenth test looped over three values,
           a pre-processor on every testcase) against as many trivial
           unittest tests.  Target: below 1.
  info     logging at INFO to a file: the same script against a plain
           Python loop doing, per item, the call and the same two lines
           (start and end); the core's file is checked to hold, before its
           summary, the same lines as the loop's, two per item.
           Target: at most 1.5.
  flat     per section, a testcase of 100,000 sections against one of
           1,000, and one section looped 100,000 times against 1,000
           times (target: at most 1.2); resident growth over ten repeated
           runs of the script (target: below 1 MiB).
  pause    pause on phrase: the script of 20 testcases x 25 tests at INFO
           to a file, with `--pause-on` given a phrase never logged,
           against the same run without it.  Target: at most 1.15.
  startup  whole processes: `python3 -m tarnis.ombril` on a one-testcase
           script against `python3 -m unittest` on a one-test file.
           Guard: at most 1.5 (start-up must not grow: the imports the
           core binds at load already cost about unittest's whole start,
           so no lower target stands).  Also printed, without a target: a process
           that only imports the standard modules the core's run leaves
           loaded, against unittest (the floor no core can go below) and
           the core against it (what the package and the run add).
  report   logging at INFO to a file, a script of 20 testcases x 25
           sections: the run with a report folder (--report-dir: the
           records, the task log and the markers) against the same run
           without one, for the script in no git repository and in one
           (target: at most 1.5); and, with a report folder, the cost per
           section of 160 testcases against 20 (target: at most 1.3).

Each timed run goes from building the tests to freeing them: the core
builds its items inside its run, unittest's suite is built inside the
timing, and each run ends, inside its timing, by a full collection that
frees what it left; the same collection repeated at once (with nothing of
the run left, only the process's other objects to trace) is taken off.
The core runs as the run command runs it: the script through the package's
executer, every item reported to the standalone reporter, whose summary
ends the run.  Nothing here is a test: a missed target is printed, not
raised.

    ./dev bench [--quick] [--only off,info,flat,pause,startup,report] [--repeat N]
"""
import argparse
import gc
import importlib
import io
import logging
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

PARTS = ('off', 'info', 'flat', 'pause', 'startup', 'report')


# ------------------------------------------------------------------ scripts

def script_source(testcases, tests):
    lines = ['from tarnis.ombril import Testcase, test, processors', '',
             'def ready():', '    return None', '']
    for t in range(testcases):
        lines += ['', '@processors.pre(ready)', 'class tc_%d(Testcase):' % t]
        for s in range(tests):
            if s % 10 == 9:
                lines += ['    @test.loop(value=[1, 2, 3])',
                          '    def test_%d(self, value):' % s, '        pass']
            else:
                lines += ['    @test', '    def test_%d(self):' % s, '        pass']
    return '\n'.join(lines) + '\n'


def script_plan(testcases, tests):
    """The testcases of script_source and the names of their sections, in
    the order they run."""
    plan = []
    for t in range(testcases):
        names = []
        for s in range(tests):
            if s % 10 == 9:
                names += ['test_%d[value=%d]' % (s, v) for v in (1, 2, 3)]
            else:
                names.append('test_%d' % s)
        plan.append(('tc_%d' % t, names))
    return plan


def wide_source(sections):
    lines = ['from tarnis.ombril import Testcase, test', '', 'class tc_wide(Testcase):']
    for s in range(sections):
        lines += ['    @test', '    def test_%d(self):' % s, '        pass']
    return '\n'.join(lines) + '\n'


def looped_source(times):
    return '\n'.join(['from tarnis.ombril import Testcase, test', '', 'class tc_looped(Testcase):',
                      '    @test.loop(value=range(%d))' % times,
                      '    def test_looped(self, value):', '        pass']) + '\n'


class Scripts(object):
    """Script files written to a temporary folder and loaded once."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix='ombril-bench-')

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, text):
        with open(self.path(name), 'w') as f:
            f.write(text)
        return self.path(name)

    def load(self, name, text=None):
        """The script `name`, written first when its text is given."""
        from tarnis.ombril.run import load_script
        return load_script(self.write(name, text) if text is not None else self.path(name))


# ------------------------------------------------------------------ timing

def timed(work):
    """Seconds of work(), the freeing of what it made included: a full
    collection ends the timing; the same collection done again at once,
    which has only the process's other objects to trace, is taken off."""
    start = time.perf_counter()
    work()
    gc.collect()
    end = time.perf_counter()
    gc.collect()
    return (end - start) - (time.perf_counter() - end)


def interleaved(sides, repeats):
    """Times of each side, run in turn `repeats` times: a list per side."""
    times = [[] for _ in sides]
    for _ in range(repeats):
        for measure, into in zip(sides, times):
            into.append(measure())
    return times


class Report(object):
    """Prints the ratios and remembers which targets were missed."""

    def __init__(self):
        self.missed = []

    def title(self, text):
        print()
        print(text)

    def ratio(self, label, core, reference, per, unit, target, strict=False):
        """core and reference: times of the interleaved repeats, each for
        `per` units; target: the highest ratio that meets it (below it
        when strict), or None for a ratio printed for reading only."""
        ratios = sorted(c / r for c, r in zip(core, reference))
        median = statistics.median(ratios)
        if target is None:
            verdict = ''
        else:
            met = median < target if strict else median <= target
            if not met:
                self.missed.append(label)
            verdict = '  target %s %g: %s' % ('<' if strict else '<=', target, 'met' if met else 'MISSED')
        scale, name = (1e3, 'ms') if unit == 'process' else (1e6, 'us')
        print('  %-34s %5.2fx  (%.2f .. %.2f)   %s %s%s' % (
            label, median, ratios[0], ratios[-1],
            '%7.1f / %-7.1f' % (scale * statistics.median(core) / per,
                                scale * statistics.median(reference) / per),
            '%s per %s' % (name, unit), verdict))

    def value(self, label, value, unit, target):
        met = value < target
        if not met:
            self.missed.append(label)
        print('  %-34s %5.2f %s   target < %.1f %s: %s' % (
            label, value, unit, target, unit, 'met' if met else 'MISSED'))

    def note(self, text):
        print('  ' + text)


# ------------------------------------------------------------------ the core

def run_core(module):
    """One run of a loaded script, as the run command runs it."""
    from tarnis.ombril.run import run_script
    StandaloneReporter = importlib.import_module('tarnis.ombril.reporter.default').StandaloneReporter
    reporter = StandaloneReporter()
    _, items, ended_early = run_script(module, reporter=reporter)
    reporter.log_summary()
    if ended_early or any(str(item.result) != 'passed' for item in items):
        raise RuntimeError('the benchmark script did not pass')


# ------------------------------------------------------------ the references

def unittest_case(count):
    body = {'test_%d' % i: (lambda self: None) for i in range(count)}
    return type('Trivial', (unittest.TestCase,), body)


def run_unittest(case, count):
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(stream=io.StringIO(), verbosity=0).run(suite)
    if not result.wasSuccessful() or result.testsRun != count:
        raise RuntimeError('the unittest tests did not pass')


def reference_plan(plan):
    """The plan with a function of its own to call for every section."""
    return [(testcase, [(name, (lambda self: None)) for name in names]) for testcase, names in plan]


def run_reference(plan):
    """A plain loop doing, for every item, what no core can avoid: the
    call and its two lines, the start line and the end line."""
    log = logging.getLogger('bench.reference')
    case = object()
    for testcase, sections in plan:
        log.info('Starting testcase %s', testcase)
        for name, function in sections:
            log.info('Starting section %s', name)
            function(case)
            log.info('The result of section %s is => %s', name, 'PASSED')
        log.info('The result of testcase %s is => %s', testcase, 'PASSED')


# ------------------------------------------------------------------ parts

class logging_off(object):
    def __enter__(self):
        logging.disable(logging.CRITICAL)

    def __exit__(self, *exc):
        logging.disable(logging.NOTSET)


def part_off(report, module, sections, repeats):
    case = unittest_case(sections)
    report.title('logging off (%d sections)' % sections)
    with logging_off():
        run_core(module)
        run_unittest(case, sections)
        core, ut = interleaved([lambda: timed(lambda: run_core(module)),
                                lambda: timed(lambda: run_unittest(case, sections))], repeats)
    report.ratio('core / unittest', core, ut, sections, 'section', 1.0, strict=True)


# the run command's terminal format
LOG_FORMAT = '%(asctime)s %(levelname)-7s %(message)s'
LOG_DATE_FORMAT = '%H:%M:%S'


def to_file(path, work):
    """work() with the root logger at INFO writing to the file `path`."""
    root = logging.getLogger()
    handler = logging.FileHandler(path, mode='w')
    handler.setFormatter(logging.Formatter(LOG_FORMAT, LOG_DATE_FORMAT))
    level = root.level
    root.addHandler(handler)
    root.setLevel(logging.INFO)
    try:
        return work()
    finally:
        root.removeHandler(handler)
        root.setLevel(level)
        handler.close()


def logged_lines(path):
    with open(path) as f:
        return [re.sub(r'^\d\d:\d\d:\d\d ', '', line) for line in f]


def same_item_lines(report, core_lines, reference_lines, items):
    """Checks that the core wrote, before its summary, the reference's lines:
    the same two lines, start and end, for each of `items` items."""
    count = len(reference_lines)
    summary = core_lines[count:count + 1]
    if count == 2 * items and core_lines[:count] == reference_lines and summary and 'Detailed Results' in \
            ''.join(core_lines[count:count + 2]):
        report.note('the core and the reference wrote the same %d lines for %d items (2 per item), '
                    'the core then its summary' % (count, items))
        return
    first = next((n for n, (a, b) in enumerate(zip(core_lines, reference_lines)) if a != b), count)
    report.missed.append('same lines')
    report.note('the item lines DIFFER from line %d (%d lines for %d items): core %r, reference %r' % (
        first + 1, count, items, core_lines[first:first + 1], reference_lines[first:first + 1]))


def part_info(report, scripts, module, plan, sections, repeats):
    reference = reference_plan(plan)
    items = len(plan) + sum(len(names) for _, names in plan)
    core_log, reference_log = scripts.path('core.log'), scripts.path('reference.log')
    report.title('logging at INFO to a file (%d sections)' % sections)
    to_file(core_log, lambda: run_core(module))
    to_file(reference_log, lambda: run_reference(reference))
    same_item_lines(report, logged_lines(core_log), logged_lines(reference_log), items)
    core, ref = interleaved([lambda: to_file(core_log, lambda: timed(lambda: run_core(module))),
                             lambda: to_file(reference_log, lambda: timed(lambda: run_reference(reference)))],
                            repeats)
    report.ratio('core / plain loop', core, ref, sections, 'section', 1.5)


PAUSE_PHRASE = 'a phrase no line of the run holds'


def part_pause(report, scripts, repeats):
    """The run with pause on phrase attached as `--pause-on PHRASE` attaches
    it, against the same run without it."""
    testcases, tests = 20, 25
    module = scripts.load('bench_pause.py', script_source(testcases, tests))
    sections = sum(len(names) for _, names in script_plan(testcases, tests))
    pause = importlib.import_module('tarnis.ombril.utils.pause')
    log = scripts.path('pause.log')
    root = logging.getLogger()

    def paused():
        before = list(root.handlers)
        pause.PauseOnPhrase.init(pause.PauseOnPhrase.translate_pause_string(PAUSE_PHRASE))
        handler, = [h for h in root.handlers if h not in before]
        try:
            return to_file(log, lambda: timed(lambda: run_core(module)))
        finally:
            root.removeHandler(handler)

    def plain():
        return to_file(log, lambda: timed(lambda: run_core(module)))

    report.title('pause on phrase, a phrase never logged, INFO to a file (%d sections)' % sections)
    paused(), plain()
    with_pause, without = interleaved([paused, plain], repeats)
    report.ratio('with --pause-on / without', with_pause, without, sections, 'section', 1.15)
    del sys.modules[module.__name__], module


def rss_mib():
    with open('/proc/self/statm') as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf('SC_PAGE_SIZE') / 2.0 ** 20


def part_growth(report, module):
    rss = []
    with logging_off():
        for _ in range(10):
            run_core(module)
            gc.collect()
            rss.append(rss_mib())
    report.value('resident growth, runs 2 -> 10', rss[9] - rss[1], 'MiB', 1.0)


def part_flat(report, scripts, big, small, repeats):
    runs = max(1, min(10, big // small))

    def measure(name, times):
        # only the script being measured is loaded: the collections a run
        # makes then trace what it runs, not the other script
        loaded = scripts.load(name)
        spent = sum(timed(lambda: run_core(loaded)) for _ in range(times))
        del sys.modules[loaded.__name__], loaded
        gc.collect()
        return spent

    with logging_off():
        for label, kind, source in (('%d sections / %d' % (big, small), 'wide', wide_source),
                                    ('looped %d times / %d' % (big, small), 'looped', looped_source)):
            large, little = 'flat_%s_%d.py' % (kind, big), 'flat_%s_%d.py' % (kind, small)
            scripts.write(large, source(big))
            scripts.write(little, source(small))
            measure(little, 1)
            # each repeat: the large script once, the small one `runs` times
            core, ref = interleaved([lambda: measure(large, 1), lambda: measure(little, runs)], repeats)
            report.ratio(label, [c / big for c in core], [r / (runs * small) for r in ref], 1, 'section', 1.2)
    report.note('peak resident %.0f MiB' % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))


def report_source(testcases, sections):
    lines = ['from tarnis.ombril import Testcase, test', '']
    for t in range(testcases):
        lines += ['', 'class tc_%d(Testcase):' % t]
        for s in range(sections):
            lines += ['    @test', '    def test_%d(self):' % s, '        pass']
    return '\n'.join(lines) + '\n'


def git_repository(folder, files):
    """`folder` made a git repository holding `files` committed; False
    when git cannot be run."""
    os.makedirs(folder)
    env = dict(os.environ, GIT_AUTHOR_NAME='bench', GIT_AUTHOR_EMAIL='bench@localhost',
               GIT_COMMITTER_NAME='bench', GIT_COMMITTER_EMAIL='bench@localhost')
    try:
        for command in (['init', '-q'], ['add', '.'], ['commit', '-q', '-m', 'scripts']):
            if command[0] == 'add':
                for name, text in files.items():
                    with open(os.path.join(folder, name), 'w') as f:
                        f.write(text)
            subprocess.run(['git', '-C', folder] + command, env=env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError):
        return False
    return True


def run_reported(module, folder):
    """One run of a loaded script as the run command runs it with
    --report-dir `folder`: the standalone tree and the report folder."""
    from tarnis.ombril.run import run_script, report_dir_reporter
    StandaloneReporter = importlib.import_module('tarnis.ombril.reporter.default').StandaloneReporter
    reporter = report_dir_reporter(folder, module.__file__, StandaloneReporter())
    try:
        _, items, ended_early = run_script(module, reporter=reporter)
        reporter.log_summary()
    finally:
        reporter.close()
    if ended_early or any(str(item.result) != 'passed' for item in items):
        raise RuntimeError('the benchmark script did not pass')


def part_report(report, scripts, repeats):
    small, large, sections = 20, 160, 25
    report.title('report folder, logging at INFO to a file (%d testcases x %d sections)' % (small, sections))
    log = scripts.path('report.log')
    counter = [0]

    def new_folder():
        # a new, empty report folder for every run, made and removed
        # outside the timing
        counter[0] += 1
        return scripts.path('report-%d' % counter[0])

    def reported(module):
        def run():
            folder = new_folder()
            try:
                return to_file(log, lambda: timed(lambda: run_reported(module, folder)))
            finally:
                shutil.rmtree(folder, ignore_errors=True)
        return run

    def plain(module):
        return lambda: to_file(log, lambda: timed(lambda: run_core(module)))

    loose = scripts.load('report_loose.py', report_source(small, sections))
    located = [('no repository', loose)]
    repo = scripts.path('repository')
    if git_repository(repo, {'report_kept.py': report_source(small, sections)}):
        from tarnis.ombril.run import load_script
        located.append(('a repository', load_script(os.path.join(repo, 'report_kept.py'))))
    else:
        report.note('git cannot be run: the script in a repository is left out')
    count = small * sections
    for where, module in located:
        reported(module)(), plain(module)()
        with_folder, without = interleaved([reported(module), plain(module)], repeats)
        report.ratio('script in %s / without' % where, with_folder, without, count, 'section', 1.5)

    # growth, per section: a script of eight times the testcases once
    # against the small one eight times, in a repeat
    big = scripts.load('report_large.py', report_source(large, sections))
    runs = large // small
    reported(big)(), reported(loose)()
    grown, base = interleaved([reported(big), lambda: sum(reported(loose)() for _ in range(runs))], repeats)
    report.ratio('per section, %d / %d testcases' % (large, small), [g / (large * sections) for g in grown],
                 [b / (runs * count) for b in base], 1, 'section', 1.3)
    # unloaded only now: a script's source is read through its loaded module
    for _, module in located + [('', big)]:
        del sys.modules[module.__name__]


STARTUP_SCRIPT = '''from tarnis.ombril import Testcase, test


class tc_one(Testcase):
    @test
    def test_one(self):
        pass
'''

STARTUP_TEST = '''import unittest


class One(unittest.TestCase):
    def test_one(self):
        pass
'''


def part_startup(report, scripts, repeats):
    script = scripts.write('startup_script.py', STARTUP_SCRIPT)
    test = scripts.write('test_startup.py', STARTUP_TEST)
    env = dict(os.environ)
    env['PYTHONPATH'] = ROOT + (os.pathsep + env['PYTHONPATH'] if env.get('PYTHONPATH') else '')

    def process(*args):
        def run():
            start = time.perf_counter()
            done = subprocess.run([sys.executable] + list(args), cwd=scripts.folder, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            if done.returncode != 0:
                raise RuntimeError('%s exited with %d' % (' '.join(args), done.returncode))
            return elapsed
        return run

    core, ut = process('-m', 'tarnis.ombril', script), process('-m', 'unittest', os.path.basename(test))
    floor = process('-c', 'for name in %r:\n    __import__(name)' % (standard_modules(script, env),))
    report.title('start-up (whole processes, %d repeats)' % repeats)
    core(), ut(), floor()  # bytecode written, files cached
    times = interleaved([core, ut, floor], repeats)
    report.ratio('tarnis.ombril / unittest', times[0], times[1], 1, 'process', 1.5)
    report.ratio('standard modules alone / unittest', times[2], times[1], 1, 'process', None)
    report.ratio('tarnis.ombril / standard modules', times[0], times[2], 1, 'process', None)


STANDARD_MODULES = r'''import os, runpy, sys
sys.argv = [None, sys.argv[1]]
own = ('tarnis', '__main__', os.path.splitext(os.path.basename(sys.argv[1]))[0])
try:
    runpy.run_module('tarnis.ombril', run_name='__main__', alter_sys=True)
except SystemExit:
    pass
finally:
    sys.stderr.write('\n' + ' '.join(sorted(name for name in sys.modules if name.partition('.')[0] not in own)))
'''


def standard_modules(script, env):
    """The modules outside the package that a start of the core on `script`
    leaves loaded: a process importing only these pays what no core can
    avoid (the imports the package binds at load, the run command's
    parser, the interpreter's own start)."""
    done = subprocess.run([sys.executable, '-c', STANDARD_MODULES, script], cwd=os.path.dirname(script),
                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, universal_newlines=True)
    return tuple(done.stderr.splitlines()[-1].split())


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--quick', action='store_true',
                        help='smaller and fewer runs (20 testcases, flat at 20,000, 3 repeats)')
    parser.add_argument('--only', default=','.join(PARTS),
                        help='the parts to run, among %s (default: all)' % ','.join(PARTS))
    parser.add_argument('--testcases', type=int, help='testcases of the script (default 100)')
    parser.add_argument('--tests', type=int, default=100, help='tests per testcase (default 100)')
    parser.add_argument('--flat', type=int, help='sections of the large flat runs (default 100,000)')
    parser.add_argument('--repeat', type=int, help='interleaved repeats per ratio (default 7)')
    args = parser.parse_args(argv)
    parts = [p.strip() for p in args.only.split(',') if p.strip()]
    unknown = [p for p in parts if p not in PARTS]
    if unknown:
        parser.error('--only: unknown part %s' % ', '.join(unknown))
    testcases = args.testcases or (20 if args.quick else 100)
    repeats = args.repeat or (3 if args.quick else 7)
    flat = args.flat or (20000 if args.quick else 100000)

    import tarnis.ombril  # noqa: F401  (loads the core)
    root = logging.getLogger()
    for handler in list(root.handlers):
        root.removeHandler(handler)
    scripts = Scripts()
    report = Report()
    sections = sum(len(names) for _, names in script_plan(testcases, args.tests))
    print('%d testcases x %d tests: %d sections; %d interleaved repeats; '
          'ratio (lowest .. highest) core / reference' % (testcases, args.tests, sections, repeats))

    if 'startup' in parts:
        # first, while this process is small
        part_startup(report, scripts, 3 * repeats)
    if 'off' in parts or 'info' in parts or 'flat' in parts:
        module = scripts.load('bench_script.py', script_source(testcases, args.tests))
    if 'off' in parts:
        part_off(report, module, sections, repeats)
    if 'info' in parts:
        part_info(report, scripts, module, script_plan(testcases, args.tests), sections, repeats)
    if 'pause' in parts:
        part_pause(report, scripts, repeats)
    if 'flat' in parts:
        report.title('flat (per section, logging off) and memory')
        part_growth(report, module)
        # the flat runs trace no other script
        del sys.modules[module.__name__], module
        part_flat(report, scripts, flat, 1000, max(3, repeats // 2))
    if 'report' in parts:
        part_report(report, scripts, repeats)

    print()
    print('targets: %s' % ('all met' if not report.missed else 'MISSED ' + ', '.join(report.missed)))


if __name__ == '__main__':
    main()
