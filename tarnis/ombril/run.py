"""Running a test script from the command line.

    python3 -m tarnis.ombril SCRIPT.py [--uids REGEX] [--groups NAMES]
                                       [--max-failures N] [--pdb]
                                       [--testbed FILE] [--datafile FILE]

Loads the script, builds its item tree (a common setup, its testcases, a
common cleanup), runs every container through the package's one executer,
reporting every item to a reporter tree (the standalone tree by default),
then logs the tree's detailed results and summary.  Whatever a script does is
settled at the item it came from (see `tarnis.ombril.runtime.guard`); only
the exit jump, a script's `sys.exit()` and a keyboard interrupt end the run
early.  The exit status is 0 only when nothing that counts failed, errored,
aborted or was blocked; 1 also for a run ended by the exit jump or
`sys.exit()` and for a script without testcases; 130 for a run ended by a
keyboard interrupt; 2 for a bad option or a script that cannot be loaded.
"""

import argparse
import contextlib
import importlib
import importlib.util
import logging
import os
import re
import sys

from tarnis import results
from tarnis.configuration import configuration
from tarnis.ombril.processors.store import ProcessorStore, KINDS as PROCESSOR_KINDS

__all__ = ['UidFilter', 'GroupFilter', 'load_script', 'script_containers',
           'run_script', 'make_reporter', 'report_dir_reporter', 'main']

logger = logging.getLogger(__name__)

# The logger of the standalone summary: the run shows it whatever the log
# level of the terminal.
SUMMARY_LOGGER = 'tarnis.ombril.reporter.default'

BAD_RESULTS = ('failed', 'errored', 'aborted', 'blocked')


def _module(name):
    # the package binds names that hide some submodules (loop, retry,
    # processors, executer): reach the modules themselves by name
    return sys.modules.get(name) or importlib.import_module(name)


class UidFilter(object):
    """Lets an item run when any of the running items' uids (the item's own
    and its containers') matches the regular expression as a whole."""

    def __init__(self, pattern):
        self.pattern = pattern
        self.regex = re.compile(pattern)

    def __call__(self, *uids):
        fullmatch = self.regex.fullmatch
        return any(fullmatch(str(uid)) for uid in uids)

    def __str__(self):
        return 'uids matching %r' % self.pattern


class GroupFilter(object):
    """Lets a testcase run when it is in any of the given groups."""

    def __init__(self, names):
        self.names = tuple(names)

    def __call__(self, *groups):
        return any(group in self.names for group in groups)

    def __str__(self):
        return 'groups %s' % ', '.join(self.names)


class ScriptNotFound(FileNotFoundError):
    """The script file given to the run command does not exist."""


class ScriptNotPython(ValueError):
    """The script file given to the run command is not Python source."""


def load_script(path):
    """Import a script file as a module named after the file.  The module
    is registered under that name unless another module (of another file,
    such as a standard one) already holds it."""
    given = path
    path = os.path.abspath(path)
    if not os.path.isfile(path):
        raise ScriptNotFound('no such script: %s' % path)
    name = os.path.splitext(os.path.basename(path))[0]
    spec = importlib.util.spec_from_file_location(name, path)
    if spec is None or not path.endswith('.py'):
        raise ScriptNotPython('%s is not a Python source file (.py)' % given)
    folder = os.path.dirname(path)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    module = importlib.util.module_from_spec(spec)
    held = sys.modules.get(name)
    register = held is None or getattr(held, '__file__', None) == path
    if register:
        sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        if register:
            sys.modules.pop(name, None)
        raise
    return module


def script_containers(module):
    """The container classes a script defines: common setups first, then
    the testcases in the order the script defines them, common cleanups
    last.  A module value that cannot say what it is counts as none."""
    commons = _module('tarnis.ombril.commons')
    Testcase = _module('tarnis.ombril.testcase').Testcase
    kinds = ((commons.CommonSetup, []), (Testcase, []), (commons.CommonCleanup, []))
    for value in list(vars(module).values()):
        try:
            if not isinstance(value, type) or value.__module__ != module.__name__:
                continue
            for base, found in kinds:
                if issubclass(value, base) and value is not base:
                    found.append(value)
                    break
        except Exception:
            continue
    return [cls for _, found in kinds for cls in found]


def _containers(cls, script):
    """The containers of one class of the script, made one at a time as the
    run reaches them: one per loop iteration of the class, one when it is
    not looped.  What cannot be made is a stand-in container that ends
    errored with the error as its reason: the class's other iterations, or
    after a failing loop source the script's other classes, still run."""
    from tarnis.ombril.runtime import guard
    loop = _module('tarnis.ombril.loop')
    commons = _module('tarnis.ombril.commons')
    name = guard.text(getattr(cls, '__name__', cls))

    def failed(traceback_text):
        return guard.container_stand_in(
            cls, name, guard.loop_failure_reason('loop %s' % name, traceback_text), script)

    try:
        looped = not issubclass(cls, commons.Common) and loop.loopable(cls)
        iterations = loop.get_iterations(cls) if looped else None
    except guard.RUN_ENDERS:
        raise
    except BaseException:
        yield failed(guard.error_text(*sys.exc_info()))
        return
    if not looped:
        yield _container(guard, cls, name, script)
        return
    for iteration in guard.iterate(iterations, failed):
        if isinstance(iteration, guard.StandIn):
            yield iteration
        else:
            yield _container(guard, cls, name, script, iteration)


def _container(guard, cls, name, script, iteration=None):
    uid = name
    try:
        if iteration is None:
            return cls(parent=script)
        uid = guard.text(iteration.uid)
        return cls(uid=iteration.uid, parameters=iteration.parameters, parent=script)
    except guard.RUN_ENDERS:
        raise
    except BaseException:
        reason = 'Could not build %s:\n%s' % (uid, guard.error_text(*sys.exc_info()))
        return guard.container_stand_in(cls, uid, reason, script)


def run_script(module, executer=None, retry_options=None, parameters=None, datafile=None,
               reporter=None, items=None):
    """Run a loaded script module; returns (script item, top-level items,
    ended_early).

    `parameters` are added to the script's own and win over them;
    `datafile` is the script item's, when given.  With `reporter`, the root
    of a reporter tree, every item is reported to it: each runs inside its
    report entry.

    Every container run is appended to `items` (a new list unless one is
    given) as it starts, retries included.  `ended_early` is False for a run
    that reached its end, 'interrupt' for one ended by a keyboard interrupt
    and 'exit' for one ended by the exit jump or a script's `sys.exit()`.
    Whatever else a script does is settled at the item it came from.  The
    run leaves nothing for the next one: the global processors and the
    executer's state are as they were before it."""
    from tarnis.ombril.runtime import guard
    from tarnis.ombril.runtime.retries import retry_looper, execute_with_retries
    package = _module('tarnis.ombril')
    if executer is None:
        executer = package.executer
    if items is None:
        items = []
    script = None
    ended_early = False
    run_pid, guard.RUN_PID = guard.RUN_PID, os.getpid()
    with guard.interrupts.armed():
        state = _RunState(executer)
        try:
            script, problems = _script_item(module, retry_options, parameters, datafile, state)
            if reporter is not None:
                script.reporter_root = reporter
            with _ScriptEntry(script):
                for item in problems:
                    items.append(item)
                    guard.execute(executer, item, script)
                for cls in script_containers(module):
                    looper = retry_looper(cls)
                    for container in _containers(cls, script):
                        if looper is None:
                            items.append(container)
                            guard.execute(executer, container, script)
                        else:
                            execute_with_retries(
                                executer, container, looper,
                                lambda uid, parameters, cls=cls: cls(
                                    uid=uid, parameters=parameters, parent=script),
                                items, script)
        except guard.RUN_ENDERS as e:
            if guard.in_forked_child():
                guard.leave_forked_child()
            ended_early = 'interrupt' if guard.ended_by_interrupt(e) else 'exit'
            # inside an item, the executer and the container loop already
            # aborted the item and said why
            guard.ended_outside_items(executer, e)
        except BaseException:
            if guard.in_forked_child():
                guard.leave_forked_child()
            raise
        finally:
            if guard.in_forked_child():
                # a child forked by the run that came back through none of
                # the places that watch for it: it ends here all the same
                guard.leave_forked_child()
            guard.RUN_PID = run_pid
            with guard.interrupts.deferred():
                state.restore()
    return script, items, ended_early


class _ScriptEntry(object):
    """The script item's report entry around the run.  What its reporter
    raises as it starts or stops (a script may have replaced it) is said
    in the log and ends nothing: the script item has no result of its own
    to error, the items' results stand.  An interrupt or exit from the run
    inside goes on as it was."""

    def __init__(self, script):
        self.script = script

    def __enter__(self):
        from tarnis.ombril.runtime.guard import RUN_ENDERS
        try:
            self.script.__enter__()
        except RUN_ENDERS:
            raise
        except BaseException:
            self._failed('start')
        return self.script

    def __exit__(self, exc_type, exc, tb):
        from tarnis.ombril.runtime.guard import RUN_ENDERS
        try:
            self.script.__exit__(exc_type, exc, tb)
        except RUN_ENDERS:
            if exc_type is None:
                raise
            # the run is ending already: the exception ending it goes on
        except BaseException:
            self._failed('stop')
        return False

    def _failed(self, what):
        from tarnis.ombril.runtime.guard import error_text, text
        logger.error('The reporter of %s could not %s reporting:\n%s', text(self.script), what,
                     error_text(*sys.exc_info()))


def _script_item(module, retry_options, parameters, datafile, state):
    """The run's script item, and the items that say what of the script
    could not be read: a script whose global processors or parameters
    cannot be read runs without them, after an errored item that says
    why."""
    from tarnis.ombril.runtime import guard
    discover_parameters = _module('tarnis.ombril.parameters').discover_parameters
    decorator = _module('tarnis.ombril.processors.decorator')
    TestScript = _module('tarnis.ombril.script').TestScript
    problems = []
    try:
        decorator.discover_global_processors(module)
    except guard.RUN_ENDERS:
        raise
    except BaseException:
        state.restore_processors()
        problems.append(('global_processors', guard.error_text(*sys.exc_info())))
    try:
        found = discover_parameters(module)
    except guard.RUN_ENDERS:
        raise
    except BaseException:
        found = {}
        problems.append(('parameters', guard.error_text(*sys.exc_info())))
    if parameters:
        found.update(parameters)
    script = TestScript(module, parameters=found, datafile=datafile)
    # what the retried items of this run read (a mapping of retry options)
    script.retry_options = retry_options
    # shown and counted as testcases that errored
    Testcase = _module('tarnis.ombril.testcase').Testcase
    return script, [guard.container_stand_in(Testcase, name, 'Could not read the script\'s %s:\n%s' % (
        name, traceback_text), script) for name, traceback_text in problems]


class _RunState(object):
    """What a run changes in the process, set back when it ends: the global
    processor store (a script's global processors serve its own run only),
    the executer's run state, and the failure budget the run counts down."""

    def __init__(self, executer):
        self.executer = executer
        self.max_failures = executer.max_failures
        decorator = _module('tarnis.ombril.processors.decorator')
        store = getattr(decorator, '_global_processors', None)
        self.store = store if isinstance(store, ProcessorStore) else None
        self.saved = None if self.store is None else self.store.copy()
        executer.reset()

    def restore_processors(self):
        if self.store is not None:
            for kind in PROCESSOR_KINDS:
                getattr(self.store, kind)[:] = getattr(self.saved, kind)

    def restore(self):
        self.restore_processors()
        self.executer.reset()
        self.executer.max_failures = self.max_failures


NOTHING_RAN = 'Nothing ran: the script has no testcases.'


def ran_testcases(items):
    """Whether the run had any testcase (one that could not be made
    included)."""
    Testcase = getattr(_module('tarnis.ombril.testcase'), 'Testcase', None)
    if isinstance(Testcase, type):
        return any(isinstance(item, Testcase) for item in items)
    # a script replaced the class: its testcases are still of the real one
    return any(any(cls.__name__ == 'Testcase' and cls.__module__ == 'tarnis.ombril.testcase'
                   for cls in type(item).__mro__) for item in items)


def filters_matched(items, uids=None, groups=None):
    """Whether the filters given (`uids`, `groups`: the run's filter
    objects, None when not given) let any testcase of the run through, as
    the executer asks them of a testcase."""
    Testcase = getattr(_module('tarnis.ombril.testcase'), 'Testcase', None)
    for item in items:
        if isinstance(Testcase, type) and not isinstance(item, Testcase):
            continue
        try:
            if uids is not None and not uids(str(item.uid)):
                continue
            if groups is not None and not groups(*tuple(getattr(item, 'groups', None) or ())):
                continue
        except Exception:
            # what cannot be asked is not said to have been turned away
            return True
        return True
    return False


def nothing_matched_text(args):
    """The line of a run whose --uids or --groups selected no testcase."""
    given = [name for name, value in (('--uids', args.uids), ('--groups', args.groups)) if value is not None]
    return 'Nothing ran: no testcase matched %s.' % '/'.join(given)


def exit_status(items, ended_early=False):
    """130 for a run ended by a keyboard interrupt, 1 for one ended by the
    exit jump or a script's `sys.exit()`, for a script without testcases,
    and when a result that counts failed, errored, aborted or was blocked;
    0 otherwise.  An attempt that a retry replaced does not count."""
    if ended_early == 'interrupt':
        return 130
    if ended_early or not ran_testcases(items):
        return 1
    from tarnis.ombril.runtime.guard import counted_result, section_results
    for item in items:
        text = counted_result(item)
        if text is None:
            continue
        if text in BAD_RESULTS or any(kind in BAD_RESULTS for kind in section_results(item)):
            return 1
    return 0


class ConfigError(Exception):
    """A configuration file that cannot be used."""


def load_config(path):
    """The mapping of a configuration file (YAML, read with the safe
    loader)."""
    from tarnis.utils.yaml.files import YAMLFileError, read_mapping
    try:
        return read_mapping(path)
    except YAMLFileError as e:
        raise ConfigError(str(e))


# The settings whose kind the run checks as it starts: read later by their
# truth or with float(), a wrong kind would act otherwise than meant ("no" is
# true) or fail in the middle of the run.  Others are left as they are.
NUMBER_KEYS = ('interaction.timeout.time', 'interaction.server.port', 'email.smtp.port',
               'email.smtp.timeout')
BOOLEAN_KEYS = ('ombril.log.banners', 'interaction.email.disable', 'report.git_info',
                'ombril.processors.report')
RESULT_KEYS = ('interaction.timeout.result',)

_ABSENT = object()


def _is_number(value):
    if isinstance(value, bool):
        return False
    if isinstance(value, (int, float)):
        return True
    if isinstance(value, str):
        try:
            float(value)
        except ValueError:
            return False
        return True
    return False


def _is_boolean(value):
    return isinstance(value, bool) or (type(value) is int and value in (0, 1))


def _is_result(value):
    names = [str(r) for r in results.RESULTS]
    if isinstance(value, results.TestResult):
        return True
    return isinstance(value, str) and value.lower() in names


def configuration_problem(config):
    """What is wrong with the kinds of the checked settings of `config`, in
    one line, or None."""
    from tarnis.ombril.runtime.guard import text
    checks = ([(key, _is_number, 'a number (an int or a float, or a text that float() converts)')
               for key in NUMBER_KEYS]
              + [(key, _is_boolean, 'a boolean (true or false, or 0 or 1)') for key in BOOLEAN_KEYS]
              + [(key, _is_result, 'a result name (one of %s, in any case)' % ', '.join(
                  str(r) for r in results.RESULTS)) for key in RESULT_KEYS])
    for key, check, expected in checks:
        value = config.get(key, _ABSENT)
        if value is not _ABSENT and not check(value):
            shown = repr(value) if isinstance(value, (str, bool, int, float, type(None))) else text(value)
            return '%s is %s; expected %s' % (key, shown, expected)
    return None


def load_testbed(path):
    """The testbed a YAML file describes (YAMLFileError, naming the file,
    when it cannot be used)."""
    from tarnis.topology import loader
    return loader.load(path)


def load_datafile(path, testbed=None):
    """The script parameters of a datafile: its `parameters` mapping, with
    every reference markup resolved (those to the testbed from `testbed`).
    YAMLFileError or MarkupError when it cannot be used."""
    from tarnis.utils.yaml import datafile
    markup = _module('tarnis.ombril.datafile.markup')
    data = datafile.load(path, markup.DatafileMarkupProcessor(testbed=testbed))
    return data.get('parameters') or {}


def describe_markup_error(path, error):
    """The text of a MarkupError met in the file `path`, with its cause."""
    text = '%s: %s' % (path, str(error).rstrip('\n'))
    cause = error.__cause__
    if cause is not None:
        text += '\ncaused by %s: %s' % (type(cause).__name__, cause)
    return text


def _script_data(parser, args):
    """The script parameters and the datafile path that --testbed and
    --datafile give; a file that cannot be used ends the command."""
    parameters = {}
    testbed = datafile = None
    if args.testbed is None and args.datafile is None:
        # a run without them loads no YAML reader
        return parameters, datafile
    from tarnis.utils.yaml.files import YAMLFileError
    from tarnis.utils.yaml.exceptions import MarkupError
    if args.testbed is not None:
        try:
            testbed = load_testbed(args.testbed)
        except YAMLFileError as e:
            parser.error('--testbed: %s' % e)
    if args.datafile is not None:
        try:
            parameters = load_datafile(args.datafile, testbed)
        except YAMLFileError as e:
            parser.error('--datafile: %s' % e)
        except MarkupError as e:
            parser.error('--datafile: %s' % describe_markup_error(args.datafile, e))
        datafile = os.path.abspath(args.datafile)
    if testbed is not None:
        # the testbed given on the command line wins over a datafile's
        parameters['testbed'] = testbed
    return parameters, datafile


def attach_pause(text):
    """Attach pause on phrase for the --pause-on text; returns what is wrong
    with the configuration, or None."""
    from tarnis.utils.yaml.files import YAMLFileError
    pause = _module('tarnis.ombril.utils.pause')
    handler_class = pause.PauseOnPhrase
    try:
        config = handler_class.translate_pause_string(text)
        if isinstance(config, dict) and not config:
            # init() attaches nothing for an empty mapping; given on the
            # command line it is a configuration that lacks its patterns
            from tarnis.utils.schemaengine import validate
            validate(pause.pause_file_schema, config)
        handler_class.init(config)
    except re.error as e:
        return 'not a valid regular expression: %r: %s' % (e.pattern, e)
    except (YAMLFileError, SyntaxError, pause.SchemaError) as e:
        return str(e)
    except TypeError as e:
        # what compiling a pattern or section that is no text raises
        return 'patterns and sections must be texts: %s' % e
    except Exception as e:
        # anything else the configuration makes fail
        return '%s: %s' % (type(e).__name__, e)
    return None


def _parser():
    parser = argparse.ArgumentParser(
        prog='python3 -m tarnis.ombril',
        description='Run a tarnis.ombril test script.')
    parser.add_argument('script', help='the test script (a .py file)')
    parser.add_argument('--uids', metavar='REGEX',
                        help='run only the containers (common setup, testcases, '
                             'common cleanup) whose uid matches this regular '
                             'expression as a whole, with all their sections')
    parser.add_argument('--groups', metavar='NAMES',
                        help='run only testcases in one of these groups '
                             '(comma separated)')
    parser.add_argument('--max-failures', metavar='N', type=int,
                        help='jump to the common cleanup after N failed or '
                             'errored testcases')
    parser.add_argument('--pdb', action='store_true',
                        help='start the debugger on a failure')
    parser.add_argument('--retry-results', metavar='RESULTS',
                        help='results that make a retried item run again '
                             '(comma separated, default: failed)')
    parser.add_argument('--banners', action='store_true',
                        help='frame the start line of every item')
    parser.add_argument('--config', metavar='FILE',
                        help='a YAML mapping of configuration keys (dotted '
                             'or nested) merged into the run configuration')
    parser.add_argument('--testbed', metavar='FILE',
                        help='a testbed YAML file: the script parameter '
                             '"testbed", and what datafile references to '
                             'the testbed resolve against')
    parser.add_argument('--datafile', metavar='FILE',
                        help='a datafile YAML file: its "parameters" mapping '
                             'becomes script parameters')
    parser.add_argument('--pause-on', metavar='TEXT',
                        help='pause the run when a matching message is logged: '
                             'a phrase (debugger), a literal mapping or a YAML file')
    parser.add_argument('--log-level', default='INFO', type=str.upper,
                        choices=['DEBUG', 'INFO', 'WARNING', 'ERROR'],
                        help='log level of the terminal, in any case (default INFO)')
    parser.add_argument('--report-dir', metavar='DIR',
                        help='also report to this folder (made when missing; '
                             'it must hold no earlier report): '
                             'records.jsonl, the task log and taskresults/')
    return parser


def _retry_results(parser, text):
    names = [r.strip().lower() for r in text.split(',') if r.strip()]
    known = [str(r) for r in results.RESULTS]
    unknown = [n for n in names if n not in known]
    if unknown or not names:
        parser.error('--retry-results: %s (give result names among %s)' % (
            'unknown result %s' % ', '.join(repr(n) for n in unknown) if unknown else 'no result given',
            ', '.join(known)))
    return {'section_results': names}


def _tolerant_output():
    """Uids, reasons and whatever a script prints that the terminal cannot
    encode are written with replacement characters, never an error."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.reconfigure(errors='replace')
        except Exception:
            pass


class _Terminal(object):
    """Writes to the stream the run command started with; when a script has
    closed it, straight to its file descriptor, so that the log and the
    summary still reach the terminal."""

    def __init__(self, stream):
        self.stream = stream
        try:
            self.fd = stream.fileno()
        except Exception:
            self.fd = None
        self.encoding = getattr(stream, 'encoding', None) or 'utf-8'

    def write(self, text):
        try:
            return self.stream.write(text)
        except (ValueError, OSError):
            if self.fd is None:
                raise
            os.write(self.fd, text.encode(self.encoding, 'replace'))

    def flush(self):
        try:
            self.stream.flush()
        except (ValueError, OSError):
            pass


def _log_error(handler, record):
    """What the run's handlers do with a record they cannot write (a
    script's bad format arguments, a pause action that fails): say so in
    one line, without the traceback the logging package would print."""
    from tarnis.ombril.runtime.guard import text
    error = sys.exc_info()[1]
    try:
        _Terminal(sys.__stderr__).write('Could not write a log message (%s) to %s: %s: %s\n' % (
            text(getattr(record, 'msg', '')), type(handler).__name__, type(error).__name__,
            text(error)))
    except Exception:
        pass


@contextlib.contextmanager
def _terminal_log(level, stream):
    """Log to the terminal while the run command runs."""
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter('%(asctime)s %(levelname)-7s %(message)s', '%H:%M:%S'))
    root, summary = logging.getLogger(), logging.getLogger(SUMMARY_LOGGER)
    previous = root.level, summary.level
    root.addHandler(handler)
    root.setLevel(level)
    summary.setLevel(logging.INFO)
    try:
        yield handler
    finally:
        root.removeHandler(handler)
        root.setLevel(previous[0])
        summary.setLevel(previous[1])


@contextlib.contextmanager
def _quiet_hooks():
    """Exceptions that no one can catch (raised by a script's __del__ or in
    a thread it started) are logged in one line rather than printed with
    their traceback; so is a log record that a handler cannot write."""
    import threading
    from tarnis.ombril.runtime.guard import text

    def unraisable(info):
        logger.warning('Exception ignored in %s: %s: %s', text(info.object),
                       getattr(info.exc_type, '__name__', 'exception'), text(info.exc_value))

    def thread_error(args):
        if args.exc_type is SystemExit:
            return
        logger.error('Exception in thread %s: %s: %s', text(getattr(args.thread, 'name', '?')),
                     getattr(args.exc_type, '__name__', 'exception'), text(args.exc_value))

    saved = sys.unraisablehook, threading.excepthook, logging.Handler.handleError
    sys.unraisablehook, threading.excepthook = unraisable, thread_error
    logging.Handler.handleError = _log_error
    try:
        yield
    finally:
        sys.unraisablehook, threading.excepthook, logging.Handler.handleError = saved


@contextlib.contextmanager
def _root_handlers_kept():
    """Handlers attached to the root logger during the run (pause on
    phrase, a script's own) leave with it."""
    root = logging.getLogger()
    before = list(root.handlers)
    try:
        yield
    finally:
        for handler in list(root.handlers):
            if handler not in before:
                root.removeHandler(handler)


@contextlib.contextmanager
def _configuration_kept():
    """The run's configuration changes stay with the run."""
    saved = dict(configuration)
    try:
        yield
    finally:
        configuration.clear()
        configuration.update(saved)


def make_reporter(args):
    """The root of the reporter tree that the run with these options
    reports every item to, and whose `log_summary()` ends the run: the
    standalone tree; with --report-dir, that tree and the report-client
    tree together (an OSError when the folder cannot be made)."""
    standalone = _module('tarnis.ombril.reporter.default').StandaloneReporter()
    if getattr(args, 'report_dir', None) is None:
        return standalone
    return report_dir_reporter(args.report_dir, args.script, standalone)


TASKLOG_FILE = 'task.log'
TASKRESULTS_FOLDER = 'taskresults'
# what a run's report consists of: a folder holding any of them holds a report
REPORT_NAMES = ('records.jsonl', TASKLOG_FILE, TASKRESULTS_FOLDER)


def report_dir_problem(directory):
    """What keeps `directory` from taking a run's report, or None: it must
    be new, or hold nothing under the report's names (not even a link).
    The folder itself may be a link."""
    for name in REPORT_NAMES:
        if os.path.lexists(os.path.join(directory, name)):
            return '%s already holds a report; give a new or empty folder' % directory
    return None


def report_dir_reporter(directory, script_path, standalone):
    """`standalone` and a report-client tree whose client writes to
    `directory` (records.jsonl, the task log, taskresults/), driven as one.
    The folder is made when missing; the report's files and folder are
    made new, never through a link (FileExistsError for one planted
    there).  The task is named after the script file.  Its `close()` ends
    the writing."""
    from tarnis.log import managed_handlers
    from tarnis.reporter.client import JsonlReportClient
    from tarnis.ombril.reporter.fanout import ReporterFanout
    from tarnis.reporter.utils import git_info_kept
    omreport = _module('tarnis.ombril.reporter.omreport')
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    os.mkdir(os.path.join(directory, TASKRESULTS_FOLDER))
    client = JsonlReportClient(directory)
    tasklog = managed_handlers.tasklog
    try:
        tasklog.set_file(os.path.join(directory, TASKLOG_FILE), new=True)
    except BaseException:
        client.close()
        raise
    logging.getLogger().addHandler(tasklog)
    task_id = os.path.splitext(os.path.basename(script_path))[0]
    reporting = omreport.OMReporter(client, directory, task_id)
    root = ReporterFanout(standalone, reporting)
    # the records of every item of a file carry the same git information:
    # git is asked once in the run
    kept = contextlib.ExitStack()
    kept.enter_context(git_info_kept())

    def close():
        logging.getLogger().removeHandler(tasklog)
        try:
            tasklog.close_file()
        finally:
            try:
                client.close()
            finally:
                try:
                    omreport.close_markers(reporting)
                finally:
                    kept.close()
    root.close = close
    return root


def main(argv=None):
    _tolerant_output()
    parser = _parser()
    args = parser.parse_args(argv)
    uids = None
    if args.uids is not None:
        try:
            uids = UidFilter(args.uids)
        except Exception as e:
            # re.error, but also OverflowError or RecursionError for
            # patterns the engine cannot hold
            parser.error('--uids: not a valid regular expression: %s' % e)
    groups = None
    if args.groups is not None:
        names = [n.strip() for n in args.groups.split(',') if n.strip()]
        if not names:
            parser.error('--groups: give at least one group name')
        groups = GroupFilter(names)
    if args.max_failures is not None and args.max_failures < 0:
        parser.error('--max-failures: must be 0 or more')
    retry_options = None
    if args.retry_results is not None:
        retry_options = _retry_results(parser, args.retry_results)
    if args.report_dir is not None:
        # before anything runs: an earlier run's report is never added to
        problem = report_dir_problem(args.report_dir)
        if problem:
            parser.error('--report-dir: %s' % problem)

    with _configuration_kept():
        if args.config is not None:
            try:
                configuration.load(load_config(args.config))
            except ConfigError as e:
                parser.error('--config: %s' % e)
        problem = configuration_problem(configuration)
        if problem:
            parser.error('%s: %s' % ('--config' if args.config is not None else 'configuration', problem))
        script_data = _script_data(parser, args)
        out, err = _Terminal(sys.stdout), _Terminal(sys.stderr)
        with _root_handlers_kept(), _terminal_log(getattr(logging, args.log_level), out), \
                _quiet_hooks():
            package = _module('tarnis.ombril')
            if args.banners:
                configuration[package.CFG_LOG_BANNERS] = True
            if args.pause_on is not None:
                if args.pause_on.endswith(('.yaml', '.yml')) and not os.path.isfile(args.pause_on):
                    # meant as a file, most likely: a phrase that is not logged
                    # would pause nothing, and say nothing of it
                    print('--pause-on: no file %s; matching it as a phrase' % args.pause_on, file=err)
                # after logging is set up: the run's own handlers show a
                # matching message before the pause holds the run
                problem = attach_pause(args.pause_on)
                if problem:
                    parser.error('--pause-on: %s' % problem)
            executer = package.executer
            executer.uids = uids
            executer.groups = groups
            executer.pdb = args.pdb
            executer.max_failures = args.max_failures
            return _run_command(parser, args, executer, retry_options, script_data, err)


def _run_command(parser, args, executer, retry_options, script_data, err):
    """Load and run the script, print the summary; the exit status."""
    from tarnis.ombril.runtime.guard import interrupts, error_text, text
    items = []
    with interrupts.armed():
        try:
            module = load_script(args.script)
        except (ScriptNotFound, ScriptNotPython) as e:
            parser.error(str(e))
        except KeyboardInterrupt:
            print('%s: interrupted while loading the script' % parser.prog, file=err)
            return 130
        except BaseException as e:
            # the script itself is broken (or ended the process as it
            # loaded): show where in the log, say what in one line
            logger.error('The script could not be loaded:\n%s', _load_error_text(args.script, *sys.exc_info()))
            print('%s: error: the script could not be loaded: %s: %s' % (
                parser.prog, type(e).__name__, text(e)), file=err)
            return 2
        try:
            reporter = make_reporter(args)
        except OSError as e:
            parser.error('--report-dir: %s' % e)
        except KeyboardInterrupt:
            print('%s: interrupted before the run' % parser.prog, file=err)
            return 130
        ended_early = 'interrupt'
        limit = sys.getrecursionlimit()
        # the filters the run is given (a script may change the executer's)
        filters = executer.uids, executer.groups
        unmatched = None
        try:
            try:
                _, _, ended_early = run_script(module, executer, retry_options, *script_data,
                                               reporter=reporter, items=items)
            except KeyboardInterrupt:
                # an interrupt in the run's own last steps: the results stand
                pass
            except Exception as e:
                # the script broke the harness itself (patched a core module,
                # lowered the recursion limit below what running needs): the
                # run cannot go on, the results so far stand
                if sys.getrecursionlimit() < limit:
                    sys.setrecursionlimit(limit)
                _end_problem(err, parser.prog, _error_line('The run could not go on', e))
                ended_early = 'exit'
            with interrupts.deferred():
                before = interrupts.count
                if filters != (None, None) and not ended_early and ran_testcases(items) \
                        and not filters_matched(items, *filters):
                    unmatched = nothing_matched_text(args)
                ended_early = _log_summary(reporter, items, ended_early, err, parser.prog, unmatched)
                if interrupts.count > before:
                    ended_early = 'interrupt'
        finally:
            with interrupts.deferred():
                if _close_reporter(reporter, err, parser.prog):
                    ended_early = 'interrupt'
        status = exit_status(items, ended_early)
        if unmatched and status == 0:
            # filters that select nothing are a mistake, not a pass
            status = 1
        return status


def _load_error_text(script, exc_type, exc, tb):
    """What went wrong as the script loaded, from the script's own frames
    on: the run command's and the import machinery's say nothing to its
    author.  A syntax error in the script itself is its file, line, caret
    and message, as the interpreter shows it."""
    from tarnis.ombril.runtime.guard import error_text
    import traceback
    path = os.path.abspath(script)
    while tb is not None and os.path.abspath(tb.tb_frame.f_code.co_filename) != path:
        tb = tb.tb_next
    if tb is None and isinstance(exc, SyntaxError):
        try:
            return ''.join(traceback.format_exception_only(exc_type, exc)).rstrip('\n')
        except Exception:
            pass
    return error_text(exc_type, exc, tb)


def _end_problem(err, prog, message):
    """Say in one line what went wrong as the run ended: in the log, or
    on the error stream when a script's handler makes logging it fail
    too.  Never raises: the exit status is still to be given."""
    try:
        logger.error(message)
        return
    except BaseException:
        pass
    try:
        print('%s: %s' % (prog, message), file=err)
    except BaseException:
        pass


def _error_line(message, error):
    from tarnis.ombril.runtime.guard import text
    return '%s: %s: %s' % (message, type(error).__name__, text(error))


def _log_summary(reporter, items, ended_early, err, prog, unmatched=None):
    """How the run ended, then the reporter's summary; how the run ended,
    as it stands after the summary.  What a script makes the summary raise
    (its logging handler, its signal handler) cuts the summary short and
    is said in one line: it does not change the results; an interrupt
    among it ends the run as interrupted, a `sys.exit()` as exited."""
    try:
        if ended_early:
            logger.warning('The run was ended early%s.' % (
                ' by a keyboard interrupt' if ended_early == 'interrupt' else ''))
        elif not ran_testcases(items):
            logger.warning(NOTHING_RAN)
            print('%s: %s' % (prog, NOTHING_RAN), file=err)
        elif unmatched:
            logger.warning(unmatched)
            print('%s: %s' % (prog, unmatched), file=err)
        reporter.log_summary()
    except KeyboardInterrupt:
        _end_problem(err, prog, 'The summary of the run was interrupted.')
        return 'interrupt'
    except BaseException as e:
        _end_problem(err, prog, _error_line('Could not log the summary of the run', e))
        if isinstance(e, SystemExit) and ended_early != 'interrupt':
            return 'exit'
    return ended_early


def _close_reporter(reporter, err, prog):
    """End the reporter's writing (the report folder's files); a failure
    (a script closed the files' descriptors, say) is said in one line.
    Whether an interrupt came through."""
    close = getattr(reporter, 'close', None)
    if close is None:
        return False
    try:
        close()
    except KeyboardInterrupt:
        _end_problem(err, prog, 'Closing the report was interrupted.')
        return True
    except BaseException as e:
        _end_problem(err, prog, _error_line('Could not close the report', e))
    return False
