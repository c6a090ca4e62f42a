"""Scripts that misbehave, run with the run command as a user runs them.

Each case is a small script with what must come of it: the results of its
items, which prints (cleanups among them) must and must not appear, texts the
log must hold, and the exit status.  Every run must end with the summary and
without a traceback outside the log's reasons (stderr holds none).  The
scripts run in parallel, once, when the first case asks for its run."""
import os
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from .command import run, flat, counts

HEAD = '''
import os, sys, logging, threading
from tarnis.ombril import (Testcase, CommonSetup, CommonCleanup, setup, test, cleanup,
                           subsection, loop, retry, processors, BaseContextProcessor)

class Cancelled(BaseException):
    pass

class Unprintable(object):
    def __str__(self):
        raise ValueError('cannot print me')
'''

# a testcase after the one under test, and the common cleanup: both must run
TAIL = '''
class after(Testcase):
    @test
    def after_test(self):
        print('AFTER-RAN')

class Cleanup(CommonCleanup):
    @subsection
    def tidy(self):
        print('COMMON-CLEANUP-RAN')
'''


# in place of a line TC_CLEANUP: a testcase's cleanup section, which must run
# unless the case says it must not
TC_CLEANUP = '''\
@cleanup
def tidy_tc(self):
    print('CLEANUP-RAN')
'''


# a root logging handler that raises for the summary's last line
SUMMARY_SABOTEUR = '''
class Saboteur(logging.Handler):
    def emit(self, record):
        if 'Success Rate' in record.getMessage():
            raise %s
logging.getLogger().addHandler(Saboteur())
class tc(Testcase):
    @test
    def t(self):
        pass
'''


class Case(object):
    def __init__(self, body, results, status=1, ran=(), not_ran=(), texts=(), options=(),
                 env=None, tail=True, goes_on=True, counts=None, quiet=False):
        body = textwrap.dedent(body)
        if 'TC_CLEANUP' in body and 'CLEANUP-RAN' not in not_ran:
            results = dict(results, tidy_tc='PASSED')
            ran += ('CLEANUP-RAN',)
        body = body.replace('    TC_CLEANUP\n', textwrap.indent(TC_CLEANUP, '    '))
        self.body = HEAD + body + (TAIL if tail else '')
        self.results = results
        self.status = status
        # with the tail, the testcase after and the common cleanup run
        self.ran = ran + (('AFTER-RAN', 'COMMON-CLEANUP-RAN') if tail and goes_on else ())
        self.not_ran = not_ran
        self.texts = texts
        self.options = list(options)
        self.env = env
        self.counts = counts
        # nothing at all on stderr
        self.quiet = quiet


GOES_ON = {'after': 'PASSED', 'after_test': 'PASSED', 'common_cleanup': 'PASSED'}

CASES = {
    # -- what leaves the executer errors the item it came from
    'own base exception in a test': Case('''
        class tc(Testcase):
            @test
            def boom(self):
                raise Cancelled('stop here')
            @test
            def next_one(self):
                print('NEXT-RAN')
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', boom='ERRORED', next_one='PASSED'),
        ran=('NEXT-RAN',),
        texts=('Caught an exception while executing section boom:\nTraceback',
               'Cancelled: stop here')),
    'generator exit in a test': Case('''
        class tc(Testcase):
            @test
            def boom(self):
                raise GeneratorExit()
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', boom='ERRORED'),
        texts=('GeneratorExit',)),
    'own base exception in a setup blocks the tests': Case('''
        class tc(Testcase):
            @setup
            def prepare(self):
                raise Cancelled()
            @test
            def blocked_one(self):
                print('BLOCKED-RAN')
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', prepare='ERRORED', blocked_one='BLOCKED'),
        not_ran=('BLOCKED-RAN',)),
    'own base exception in the common setup blocks the testcases': Case('''
        class Setup(CommonSetup):
            @subsection
            def connect(self):
                raise Cancelled()
        class tc(Testcase):
            @test
            def t(self):
                print('TC-RAN')
        ''', {'common_setup': 'ERRORED', 'connect': 'ERRORED', 'tc': 'BLOCKED',
              'after': 'BLOCKED', 'common_cleanup': 'PASSED'},
        ran=('COMMON-CLEANUP-RAN',), not_ran=('TC-RAN', 'AFTER-RAN'), goes_on=False),
    'a must-pass testcase that blows up jumps to the common cleanup': Case('''
        class tc(Testcase):
            must_pass = True
            @test
            def boom(self):
                raise Cancelled()
        ''', {'tc': 'ERRORED', 'boom': 'ERRORED', 'after': 'BLOCKED', 'common_cleanup': 'PASSED'},
        ran=('COMMON-CLEANUP-RAN',), not_ran=('AFTER-RAN',), goes_on=False),
    'processor constructor error on a section': Case('''
        class Broken(BaseContextProcessor):
            def __init__(self, *args, **kwargs):
                raise RuntimeError('cannot construct')
        class tc(Testcase):
            @processors(Broken)
            @test
            def guarded(self):
                print('GUARDED-RAN')
            @test
            def next_one(self):
                pass
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', guarded='ERRORED', next_one='PASSED'),
        not_ran=('GUARDED-RAN',), texts=('RuntimeError: cannot construct',)),
    'processor constructor error on a testcase': Case('''
        class Broken(BaseContextProcessor):
            def __init__(self, *args, **kwargs):
                raise RuntimeError('cannot construct')
        @processors(Broken)
        class tc(Testcase):
            @test
            def t(self):
                print('TC-RAN')
        ''', dict(GOES_ON, tc='ERRORED'), not_ran=('TC-RAN',)),
    'a testcase that blows up counts against the failure limit': Case('''
        class tc(Testcase):
            def __str__(self):
                raise Cancelled('no text')
            @test
            def t(self):
                pass
        ''', {'tc': 'ERRORED', 'after': 'BLOCKED', 'common_cleanup': 'PASSED'},
        options=['--max-failures', '1'], ran=('COMMON-CLEANUP-RAN',), not_ran=('AFTER-RAN',),
        goes_on=False, texts=('Max failure reached: aborting script execution',)),
    'base exceptions from processors': Case('''
        def pre(section):
            raise Cancelled('pre')
        def post(section):
            raise GeneratorExit()
        @processors.context
        def around(section):
            yield
            raise Cancelled('context post')
        def on_error(section, exc_type, exc_value, exc_traceback):
            raise Cancelled('exception processor')
        class tc(Testcase):
            @processors(pre=[pre])
            @test
            def in_pre(self):
                print('PRE-GUARDED-RAN')
            @processors(post=[post])
            @test
            def in_post(self):
                pass
            @processors(around)
            @test
            def in_context(self):
                pass
            @processors(exception=[on_error])
            @test
            def in_exception(self):
                raise ValueError('first')
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', in_pre='ERRORED', in_post='ERRORED', in_context='ERRORED',
                  in_exception='ERRORED'),
        not_ran=('PRE-GUARDED-RAN',)),
    'invalid gotos': Case('''
        class tc(Testcase):
            @test
            def number(self):
                self.failed('jump', goto=42)
            @test
            def unhashable(self):
                self.failed('jump', goto=[['cleanup']])
            @test
            def unknown(self):
                self.failed('jump', goto=['nowhere'])
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', number='ERRORED', unhashable='ERRORED', unknown='ERRORED'),
        texts=("TypeError: 'int' object is not iterable",)),
    'reasons that cannot be printed': Case('''
        class BaseUnprintable(object):
            def __str__(self):
                raise Cancelled('no text')
        class tc(Testcase):
            @test
            def value_error(self):
                self.failed(Unprintable())
            @test
            def base_exception(self):
                self.passx(BaseUnprintable())
            @test
            def in_a_step(self, steps):
                with steps.start('step') as step:
                    step.failed(Unprintable())
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', value_error='ERRORED', base_exception='ERRORED'),
        ),
    'deeply nested steps': Case('''
        class tc(Testcase):
            @test
            def nested(self, steps):
                step = steps
                for i in range(3000):
                    step = step.start('level %d' % i)
            @test
            def next_one(self):
                pass
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', nested='ERRORED', next_one='PASSED'),
        texts=('RecursionError',)),
    'attributes deleted by the script': Case('''
        class tc(Testcase):
            @test
            def no_parent(self, section):
                del section.parent
            @test
            def no_steps(self, section):
                del section.steps
            @test
            def next_one(self):
                pass
            TC_CLEANUP
        class wiped(Testcase):
            @test
            def wipe(self):
                self.__dict__.clear()
            @cleanup
            def tidy_wiped(self):
                print('WIPED-CLEANUP-RAN')
        ''', dict(GOES_ON, tc='ERRORED', no_parent='ERRORED', no_steps='PASSED', next_one='PASSED'),
        ran=('WIPED-CLEANUP-RAN',)),
    'a section whose uid cannot be printed': Case('''
        class tc(Testcase):
            @test.loop(uids=[Unprintable(), 'printable'])
            def looped(self):
                print('LOOPED-RAN')
        ''', dict(GOES_ON, tc='ERRORED', looped='ERRORED', printable='PASSED'),
        ran=('LOOPED-RAN',), texts=('cannot print me',)),
    # -- the two ways of ending a run
    'sys.exit in a section ends the run as the exit jump does': Case('''
        class tc(Testcase):
            @test
            def leaves(self):
                sys.exit(0)
            @test
            def never(self):
                print('NEVER-RAN')
            TC_CLEANUP
        ''', {'tc': 'ABORTED', 'leaves': 'ABORTED'},
        not_ran=('NEVER-RAN', 'CLEANUP-RAN', 'AFTER-RAN', 'COMMON-CLEANUP-RAN'),
        texts=('The run was ended early.', 'sys.exit(0)'), tail=False),
    'sys.exit in a pre-processor': Case('''
        def pre(section):
            sys.exit('bye')
        class tc(Testcase):
            @processors(pre=[pre])
            @test
            def leaves(self):
                print('NEVER-RAN')
        ''', {'tc': 'ABORTED', 'leaves': 'ABORTED'}, not_ran=('NEVER-RAN', 'COMMON-CLEANUP-RAN'),
        tail=False),
    'sys.exit while a testcase is made': Case('''
        class tc(Testcase):
            def __init__(self, *args, **kwargs):
                sys.exit(3)
            @test
            def t(self):
                print('NEVER-RAN')
        class Cleanup(CommonCleanup):
            @subsection
            def tidy(self):
                print('COMMON-CLEANUP-RAN')
        ''', {}, not_ran=('NEVER-RAN', 'COMMON-CLEANUP-RAN'),
        texts=('sys.exit(3): aborting script run immediately',), tail=False),
    'the exit jump': Case('''
        class tc(Testcase):
            @test
            def jumps(self):
                self.passed('enough', goto=['exit'])
            @test
            def next_one(self):
                print('NEVER-RAN')
            TC_CLEANUP
        ''', {'tc': 'ABORTED', 'jumps': 'PASSED', 'next_one': 'ABORTED'},
        not_ran=('NEVER-RAN', 'CLEANUP-RAN', 'COMMON-CLEANUP-RAN'), tail=False),
    'a keyboard interrupt raised by a section': Case('''
        class tc(Testcase):
            @test
            def interrupted(self):
                raise KeyboardInterrupt
            TC_CLEANUP
        ''', {'tc': 'ABORTED', 'interrupted': 'ABORTED'}, status=130, goes_on=False,
        not_ran=('CLEANUP-RAN', 'AFTER-RAN', 'COMMON-CLEANUP-RAN'),
        texts=('The run was ended early by a keyboard interrupt.',)),
    # a retried attempt the run ends in is the last: its testcase reads it
    'a retried section that exits the run': Case('''
        class tc(Testcase):
            @retry(retries=2, retry_wait=0)
            @test
            def leaves(self):
                sys.exit(4)
        ''', {'tc': 'ABORTED', 'leaves': 'ABORTED'}, goes_on=False,
        not_ran=('AFTER-RAN', 'COMMON-CLEANUP-RAN'), counts={'ABORTED': 1}),
    'a retried section interrupted': Case('''
        class tc(Testcase):
            @retry(retries=2, retry_wait=0)
            @test
            def leaves(self):
                raise KeyboardInterrupt
        ''', {'tc': 'ABORTED', 'leaves': 'ABORTED'}, status=130, goes_on=False,
        not_ran=('AFTER-RAN', 'COMMON-CLEANUP-RAN'), counts={'ABORTED': 1}),
    # a script that breaks the harness itself: what can go on goes on, else
    # the run ends in one line
    'a section leaves the recursion limit below what the run needs': Case('''
        import inspect
        class tc(Testcase):
            @test
            def lower(self):
                sys.setrecursionlimit(len(inspect.stack(0)) + 12)
            @test
            def next_one(self):
                pass
        ''', {'tc': 'PASSED', 'lower': 'PASSED'}, goes_on=False,
        texts=('The run could not go on: RecursionError',)),
    'a section replaces the core classes': Case('''
        class tc(Testcase):
            @test
            def wipe(self):
                sys.modules['tarnis.ombril.testcase'].Testcase = None
                sys.modules['tarnis.ombril.commons'].CommonCleanup = 'gone'
        ''', {'tc': 'PASSED', 'wipe': 'PASSED'}, status=0,
        texts=('Could not start reporting testcase after',)),
    'a keyboard interrupt raised by a testcase loop': Case('''
        def source():
            yield 1
            raise KeyboardInterrupt
        @loop(n=source)
        class tc(Testcase):
            @test
            def t(self, n):
                pass
        ''', {'tc[n=1]': 'PASSED'}, status=130, goes_on=False, not_ran=('AFTER-RAN', 'COMMON-CLEANUP-RAN')),
    # -- loops that fail while producing their next iteration
    'a section loop source that raises': Case('''
        def source():
            yield 1
            yield 2
            raise ValueError('inventory gone')
        class tc(Testcase):
            @test.loop(n=source)
            def per_n(self, n):
                print('PER-N-RAN', n)
            @test
            def next_one(self):
                pass
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', **{'per_n[n=1]': 'PASSED', 'per_n[n=2]': 'PASSED',
                                           'per_n': 'ERRORED', 'next_one': 'PASSED',}),
        ran=('PER-N-RAN 1', 'PER-N-RAN 2'),
        texts=('Could not produce the next iteration of loop per_n', 'ValueError: inventory gone')),
    'a set changed while a loop iterates it': Case('''
        values = {1, 2, 3}
        class tc(Testcase):
            @test.loop(n=values)
            def grows(self, n):
                values.add(n + 10)
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', **{'grows[n=1]': 'PASSED', 'grows': 'ERRORED',}),
        texts=('Set changed size during iteration',)),
    'a loop over something that is not iterable': Case('''
        class tc(Testcase):
            @test.loop(n=5)
            def over_int(self, n):
                pass
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', over_int='ERRORED'), ),
    'a testcase loop that fails after two values': Case('''
        def devices():
            yield 'r1'
            yield 'r2'
            raise RuntimeError('inventory gone')
        @loop(device=devices)
        class per_device(Testcase):
            @test
            def check(self, device):
                print('CHECK-RAN', device)
        ''', dict(GOES_ON, **{'per_device[device=r1]': 'PASSED', 'per_device[device=r2]': 'PASSED',
                              'per_device': 'ERRORED'}),
        ran=('CHECK-RAN r1', 'CHECK-RAN r2'), texts=('RuntimeError: inventory gone',)),
    'a testcase that cannot be made': Case('''
        class tc(Testcase):
            def __init__(self, *args, **kwargs):
                raise Cancelled('no testcase today')
            @test
            def t(self):
                print('NEVER-RAN')
        ''', dict(GOES_ON, tc='ERRORED'), not_ran=('NEVER-RAN',), texts=('no testcase today',)),
    'reading a mark changes the class being read': Case('''
        class Sneaky(object):
            def __getattr__(self, name):
                if name == '__testcls__':
                    setattr(tc, 'added', 1)
                raise AttributeError(name)
        class tc(Testcase):
            sneaky = Sneaky()
            @test
            def t(self):
                print('NEVER-RAN')
        ''', dict(GOES_ON, tc='ERRORED', sections='ERRORED'), not_ran=('NEVER-RAN',),
        texts=('Could not find the sections of testcase tc',
               'RuntimeError: dictionary changed size during iteration')),
    'a section marked with a class that cannot build it': Case('''
        class tc(Testcase):
            @test
            def t(self):
                pass
            t.__testcls__ = 42
            @test
            def next_one(self):
                pass
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', t='ERRORED', next_one='PASSED'),
        texts=('Could not build section t', "'int' object is not callable")),
    # -- nothing that did not run is reported passed
    'sections that are not plain functions': Case('''
        import asyncio, functools
        def run_async(function):
            @functools.wraps(function)
            def runs(self):
                return asyncio.run(function(self))
            return runs
        class tc(Testcase):
            @test
            @run_async
            async def wrapped(self):
                print('WRAPPED-RAN')
            @test
            async def coroutine(self):
                print('NEVER-RAN')
            @test
            def generator(self):
                print('NEVER-RAN')
                yield
            @test
            async def async_generator(self):
                yield
            @test.loop(n=[1, 2])
            async def looped(self, n):
                pass
            # their marks stay on the wrappers: they must not vanish
            @test
            @staticmethod
            def static():
                print('NEVER-RAN')
            @test
            @classmethod
            def of_class(cls):
                print('NEVER-RAN')
            TC_CLEANUP
        ''', dict(GOES_ON, tc='ERRORED', wrapped='PASSED', coroutine='ERRORED', generator='ERRORED',
                  async_generator='ERRORED', static='ERRORED', of_class='ERRORED',
                  **{'looped[n=1]': 'ERRORED', 'looped[n=2]': 'ERRORED'}),
        ran=('WRAPPED-RAN',), not_ran=('NEVER-RAN',),
        texts=('Sections must be plain functions: coroutine is a coroutine function',
               'Sections must be plain functions: generator is a generator function',
               'Sections must be plain functions: static is a static method',
               'Sections must be plain functions: of_class is a class method')),
    # -- exit status and summary follow the settled results
    'a section puts its testcase back to passed after another failed': Case('''
        from tarnis.results import Passed
        class tc(Testcase):
            @test
            def fails(self):
                self.failed('counts')
            @test
            def hides(self):
                # a section method runs bound to its testcase
                self.result = Passed.clone()
        ''', dict(GOES_ON, tc='PASSED', fails='FAILED', hides='PASSED'), status=1),
    'a retried testcase that passes on its second attempt': Case('''
        attempts = []
        @retry(retries=2, retry_wait=0.01)
        class tc(Testcase):
            @test
            def flaky(self):
                attempts.append(1)
                if len(attempts) == 1:
                    self.failed('not yet')
        ''', dict(GOES_ON, **{'tc': 'FAILED', 'tc [Retry 1]': 'PASSX'}), status=0,
        counts={'PASSED': 2, 'PASSX': 1}, texts=('Waiting 0.01 seconds',)),
    'a script without testcases': Case('''
        class Setup(CommonSetup):
            @subsection
            def connect(self):
                pass
        ''', {'common_setup': 'PASSED'}, tail=False,
        texts=('Nothing ran: the script has no testcases.',)),
    'an empty script': Case('', {}, tail=False),
    'global processors that cannot be read': Case('''
        global_processors = {'pre': 5}
        class tc(Testcase):
            @test
            def t(self):
                pass
        ''', dict(GOES_ON, global_processors='ERRORED', tc='PASSED')),
    # -- output never crashes the run
    'uids and reasons the terminal cannot encode': Case('''
        log = logging.getLogger('script')
        class tc(Testcase):
            @test.loop(uids=['snow\\u2603', 'bytes\\udcff'])
            def odd(self):
                print('printing \\u2603 \\udcff')
                self.failed('reason \\u2603 \\udcff')
        ''', dict(GOES_ON, tc='FAILED', **{'snow?': 'FAILED', 'bytes?': 'FAILED'}),
        env={'PYTHONIOENCODING': 'ascii', 'LANG': 'C', 'LC_ALL': 'C'}, quiet=True,
        options=['--report-dir', '{tmp}/odd-report'], texts=('printing ? ?', 'reason ? ?')),
    'what no one can catch': Case('''
        log = logging.getLogger('script')
        class Dying(object):
            def __del__(self):
                raise ValueError('in __del__')
        class tc(Testcase):
            @test
            def noisy(self):
                log.info('%s and %s', 'one')
                Dying()
                thread = threading.Thread(target=lambda: 1 / 0)
                thread.start()
                thread.join()
        ''', dict(GOES_ON, tc='PASSED', noisy='PASSED'), status=0,
        options=['--report-dir', '{tmp}/noisy-report'],
        texts=('Exception ignored in', 'ZeroDivisionError')),
    'a script that closes stdout': Case('''
        class tc(Testcase):
            @test
            def closes(self):
                sys.stdout.close()
            @test
            def prints(self):
                print('cannot')
        ''', {'tc': 'ERRORED', 'closes': 'PASSED', 'prints': 'ERRORED'}, tail=False),
    # -- what a script makes the reporting or the summary raise ends nothing
    'a logging handler raises a base exception in the summary': Case(
        SUMMARY_SABOTEUR % 'Cancelled()', dict(GOES_ON, tc='PASSED'), status=0,
        texts=('Could not log the summary of the run: Cancelled',)),
    'a logging handler raises a keyboard interrupt in the summary': Case(
        SUMMARY_SABOTEUR % 'KeyboardInterrupt()', dict(GOES_ON, tc='PASSED'), status=130,
        texts=('The summary of the run was interrupted',)),
    'a logging handler calls sys.exit in the summary': Case(
        SUMMARY_SABOTEUR % 'SystemExit(0)', dict(GOES_ON, tc='PASSED'), status=1,
        texts=('Could not log the summary of the run: SystemExit',)),
    "a section gives the script a reporter whose stop raises a base exception": Case('''
        class Bad(object):
            def start(self, *args, **kwargs):
                pass
            def stop(self, *args, **kwargs):
                raise Cancelled('from stop')
            def child(self, section):
                return None
        class tc(Testcase):
            @test
            def swap(self, section):
                section.parent.parent.reporter = Bad()
        ''', {'tc': 'PASSED', 'swap': 'PASSED'}, status=0,
        texts=('could not stop reporting', 'Cancelled: from stop')),
    'a description that raises a base exception, reported to a folder': Case('''
        class tc(Testcase):
            @property
            def description(self):
                raise Cancelled('no description')
            @test
            def t(self):
                pass
        ''', dict(GOES_ON, tc='PASSED', t='PASSED'), status=0,
        options=['--report-dir', '{tmp}/description-report'],
        texts=('A reporter could not start reporting testcase tc', 'Cancelled: no description')),
    'a section closes the report files': Case('''
        class tc(Testcase):
            @test
            def close_report(self):
                folder = os.path.realpath(sys.argv[sys.argv.index('--report-dir') + 1])
                for fd in os.listdir('/proc/self/fd'):
                    try:
                        if os.readlink('/proc/self/fd/' + fd).startswith(folder + os.sep):
                            os.close(int(fd))
                    except OSError:
                        pass
        ''', dict(GOES_ON, tc='PASSED', close_report='PASSED'), status=0,
        options=['--report-dir', '{tmp}/closed-report'],
        texts=('Could not close the report: OSError',)),
    # -- bad options are usage errors
    'a --uids pattern the engine cannot hold': Case('''
        class tc(Testcase):
            @test
            def t(self):
                pass
        ''', {}, status=2, options=['--uids', 'a{99999999999}'], tail=False),
    'an unknown --retry-results name': Case('''
        class tc(Testcase):
            @test
            def t(self):
                pass
        ''', {}, status=2, options=['--retry-results', 'failed,bogus'], tail=False),
    # -- what the filters select, as the README says
    'a --uids pattern naming only a section': Case('''
        class tc(Testcase):
            @test
            def t(self):
                print('TC-RAN')
        ''', {'tc': 'SKIPPED', 'after': 'SKIPPED', 'common_cleanup': 'SKIPPED'}, status=1,
        options=['--uids', 'after_test'], goes_on=False, not_ran=('AFTER-RAN', 'TC-RAN'),
        # it selects no testcase: nothing ran, which is not a pass
        texts=('python3 -m tarnis.ombril: Nothing ran: no testcase matched --uids.',)),
    '--groups and a testcase without groups': Case('''
        class tc(Testcase):
            groups = ['sanity']
            @test
            def t(self):
                print('TC-RAN')
        ''', {'tc': 'PASSED', 'after': 'SKIPPED', 'common_cleanup': 'PASSED'}, status=0,
        options=['--groups', 'sanity'], goes_on=False, ran=('TC-RAN', 'COMMON-CLEANUP-RAN'),
        not_ran=('AFTER-RAN',)),
    # -- scripts that cannot be loaded
    'sys.exit while the script loads': Case('sys.exit(0)\n', {}, status=2, tail=False),
    'own base exception while the script loads': Case('raise Cancelled()\n', {}, status=2, tail=False),
}


def _launch(tmp, name, case):
    path = os.path.join(tmp, 'script_%d.py' % sorted(CASES).index(name))
    with open(path, 'w') as f:
        f.write(case.body)
    options = [option.replace('{tmp}', tmp) for option in case.options]
    return run(path, *options, env=case.env, timeout=60)


@pytest.fixture(scope='module')
def runs(tmp_path_factory):
    tmp = str(tmp_path_factory.mktemp('hostile'))
    with ThreadPoolExecutor(max_workers=max(4, os.cpu_count() or 1)) as pool:
        futures = {name: pool.submit(_launch, tmp, name, case) for name, case in CASES.items()}
        return {name: future.result() for name, future in futures.items()}


@pytest.mark.parametrize('name', sorted(CASES))
def test_hostile_script(runs, name):
    case = CASES[name]
    proc, table = runs[name]
    output = proc.stdout + '\n--- stderr ---\n' + proc.stderr
    assert proc.returncode == case.status, output
    assert 'Traceback' not in proc.stderr, output
    assert not case.quiet or proc.stderr == '', output
    if case.status != 2:
        # the summary is always shown
        assert 'Total Number' in proc.stdout or 'No Results To Show' in proc.stdout, output
    got = flat(table)
    assert {uid: got.get(uid) for uid in case.results} == case.results, output
    for text in case.ran:
        assert text in proc.stdout, text
    for text in case.not_ran:
        assert text not in proc.stdout, text
    for text in case.texts:
        assert text in proc.stdout or text in proc.stderr, text
    if case.counts is not None:
        assert counts(proc) == case.counts, output
