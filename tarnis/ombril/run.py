"""Running a test script from the command line.

    python3 -m tarnis.ombril SCRIPT.py [--uids REGEX] [--groups NAMES]
                                       [--max-failures N] [--pdb]
                                       [--testbed FILE] [--datafile FILE]

Loads the script, builds its item tree (a common setup, its testcases, a
common cleanup), runs every container through the package's one executer,
reporting every item to a reporter tree (the standalone tree by default),
then logs the tree's detailed results and summary.  The exit status is 0
only when nothing failed, errored, aborted or was blocked, and the run was
not ended early (by the `exit` goto or an interrupt).
"""

import argparse
import gc
import importlib
import importlib.util
import logging
import os
import re
import sys
import traceback

from tarnis import results
from tarnis.configuration import configuration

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


def load_script(path):
    """Import a script file as a module named after the file."""
    path = os.path.abspath(path)
    if not os.path.isfile(path):
        raise FileNotFoundError('no such script: %s' % path)
    name = os.path.splitext(os.path.basename(path))[0]
    folder = os.path.dirname(path)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(name, None)
        raise
    return module


def script_containers(module):
    """The container classes a script defines: common setups first, then
    the testcases in the order the script defines them, common cleanups
    last."""
    commons = _module('tarnis.ombril.commons')
    Testcase = _module('tarnis.ombril.testcase').Testcase
    kinds = ((commons.CommonSetup, []), (Testcase, []), (commons.CommonCleanup, []))
    for value in list(vars(module).values()):
        if not isinstance(value, type) or value.__module__ != module.__name__:
            continue
        for base, found in kinds:
            if issubclass(value, base) and value is not base:
                found.append(value)
                break
    return [cls for _, found in kinds for cls in found]


def _instances(cls, script):
    """One container per loop iteration of the class (one if not looped)."""
    loop = _module('tarnis.ombril.loop')
    commons = _module('tarnis.ombril.commons')
    if issubclass(cls, commons.Common):
        return [cls(parent=script)]
    if loop.loopable(cls):
        return [cls(uid=it.uid, parameters=it.parameters, parent=script)
                for it in loop.get_iterations(cls)]
    return [cls(parent=script)]


def run_script(module, executer=None, retry_options=None, parameters=None, datafile=None,
               reporter=None):
    """Run a loaded script module; returns (script item, top-level items,
    ended_early).  Every container run is recorded, retries included.
    `parameters` are added to the script's own and win over them;
    `datafile` is the script item's, when given.  With `reporter`, the root
    of a reporter tree, every item is reported to it: each runs inside its
    report entry."""
    from tarnis.ombril.runtime.retries import retry_looper, execute_with_retries
    package = _module('tarnis.ombril')
    if executer is None:
        executer = package.executer
    discover_parameters = _module('tarnis.ombril.parameters').discover_parameters
    decorator = _module('tarnis.ombril.processors.decorator')
    TestScript = _module('tarnis.ombril.script').TestScript

    decorator.discover_global_processors(module)
    script_parameters = discover_parameters(module)
    if parameters:
        script_parameters.update(parameters)
    script = TestScript(module, parameters=script_parameters, datafile=datafile)
    # what the retried items of this run read (a mapping of retry options)
    script.retry_options = retry_options
    if reporter is not None:
        script.reporter_root = reporter
    items = []
    ended_early = False
    collector = _Collector()
    try:
        with script:
            for cls in script_containers(module):
                try:
                    containers = _instances(cls, script)
                except Exception as e:
                    # a container that cannot even be built still shows in
                    # the results, and the rest of the script runs
                    logger.exception('Could not build %s', cls.__name__)
                    unbuilt = _unbuilt(cls, script, e)
                    items.append(unbuilt)
                    with unbuilt:
                        pass
                    continue
                looper = retry_looper(cls)
                for container in containers:
                    if looper is None:
                        items.append(container)
                        with container:
                            executer.execute(container)
                    else:
                        execute_with_retries(
                            executer, container, looper,
                            lambda uid, parameters, cls=cls: cls(uid=uid, parameters=parameters,
                                                                 parent=script),
                            items)
                    collector.settle()
    except SystemExit:
        # the `exit` goto or an interrupt: the executer already aborted
        ended_early = True
    finally:
        collector.close()
    return script, items, ended_early


class _Collector(object):
    """Keeps the cyclic garbage collector from tracing, again and again, the
    items of containers that have finished: a run keeps every item for its
    results, and tracing them all at each full collection made up most of
    the cost of a long run.  After each container what is garbage is
    collected and what is left is set aside (frozen) until the run ends.
    Nothing is done when the collector is off or someone else froze objects
    already: their choice stands."""

    def __init__(self):
        self.active = gc.isenabled() and gc.get_freeze_count() == 0
        if self.active:
            gc.collect()
            gc.freeze()

    def settle(self):
        if self.active:
            gc.collect()
            gc.freeze()

    def close(self):
        if self.active:
            gc.unfreeze()
            self.active = False


def _unbuilt(cls, script, error):
    """A container that stands for a class whose items could not be made:
    of the kind of the class (a testcase unless it is a common container),
    named after it, errored, with nothing to run."""
    commons = _module('tarnis.ombril.commons')
    kind = _module('tarnis.ombril.testcase').Testcase
    for common in (commons.CommonSetup, commons.CommonCleanup):
        if issubclass(cls, common):
            kind = common
    item = kind(uid=cls.__name__, parent=script)
    item.children = ()
    item.result = results.Errored.clone(
        reason='Could not build %s: %s: %s' % (cls.__name__, type(error).__name__, error))
    return item


def _walk(item, depth=0):
    yield depth, item
    for child in getattr(item, 'children', ()):
        for entry in _walk(child, depth + 1):
            yield entry


def _counts(item):
    # an attempt that a retry replaced kept its result out of its parent
    return getattr(item, 'result_rollup', True) or not hasattr(item, '__retry_data__')


def exit_status(items, ended_early=False):
    bad = any(str(item.result) in BAD_RESULTS
              for top in items for _, item in _walk(top) if _counts(item))
    return 1 if bad or ended_early else 0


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
    from tarnis.utils.yaml.files import YAMLFileError
    from tarnis.utils.yaml.exceptions import MarkupError
    parameters = {}
    testbed = datafile = None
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


def _parser():
    parser = argparse.ArgumentParser(
        prog='python3 -m tarnis.ombril',
        description='Run a tarnis.ombril test script.')
    parser.add_argument('script', help='the test script (a .py file)')
    parser.add_argument('--uids', metavar='REGEX',
                        help='run only items whose uid, or a container uid, '
                             'matches this regular expression as a whole')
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
    parser.add_argument('--log-level', default='INFO',
                        choices=['DEBUG', 'INFO', 'WARNING', 'ERROR'],
                        help='log level of the terminal (default INFO)')
    parser.add_argument('--report-dir', metavar='DIR',
                        help='also report to this folder (made when missing): '
                             'records.jsonl, the task log and taskresults/')
    return parser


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


def report_dir_reporter(directory, script_path, standalone):
    """`standalone` and a report-client tree whose client writes to
    `directory` (records.jsonl, the task log, taskresults/), driven as one.
    The task is named after the script file.  Its `close()` ends the
    writing."""
    from tarnis.log import managed_handlers
    from tarnis.reporter.client import JsonlReportClient
    from tarnis.reporter.fanout import ReporterFanout
    omreport = _module('tarnis.ombril.reporter.omreport')
    directory = os.path.abspath(directory)
    os.makedirs(os.path.join(directory, 'taskresults'), exist_ok=True)
    client = JsonlReportClient(directory)
    tasklog = managed_handlers.tasklog
    tasklog.set_file(os.path.join(directory, TASKLOG_FILE))
    logging.getLogger().addHandler(tasklog)
    task_id = os.path.splitext(os.path.basename(script_path))[0]
    root = ReporterFanout(standalone, omreport.OMReporter(client, directory, task_id))

    def close():
        logging.getLogger().removeHandler(tasklog)
        tasklog.close_file()
        client.close()
    root.close = close
    return root


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    uids = None
    if args.uids is not None:
        try:
            uids = UidFilter(args.uids)
        except re.error as e:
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
    if args.retry_results:
        retry_options = {'section_results': [
            r.strip().lower() for r in args.retry_results.split(',') if r.strip()]}

    if args.config is not None:
        try:
            configuration.load(load_config(args.config))
        except ConfigError as e:
            parser.error('--config: %s' % e)

    script_parameters, datafile = _script_data(parser, args)

    logging.basicConfig(level=getattr(logging, args.log_level),
                        format='%(asctime)s %(levelname)-7s %(message)s',
                        datefmt='%H:%M:%S', stream=sys.stdout)
    logging.getLogger(SUMMARY_LOGGER).setLevel(logging.INFO)
    package = _module('tarnis.ombril')
    if args.banners:
        configuration[package.CFG_LOG_BANNERS] = True

    try:
        module = load_script(args.script)
    except FileNotFoundError as e:
        parser.error(str(e))
    except Exception:
        # the script itself is broken: show where, as the interpreter would
        traceback.print_exc()
        print('%s: error: the script could not be loaded' % parser.prog, file=sys.stderr)
        return 2

    executer = package.executer
    executer.reset()
    executer.uids = uids
    executer.groups = groups
    executer.pdb = args.pdb
    executer.max_failures = args.max_failures

    try:
        reporter = make_reporter(args)
    except OSError as e:
        parser.error('--report-dir: %s' % e)
    try:
        script, items, ended_early = run_script(module, executer, retry_options,
                                                script_parameters, datafile, reporter=reporter)
        if ended_early:
            logger.warning('The run was ended early.')
        try:
            reporter.log_summary()
        except Exception:
            # a summary that cannot be shown does not change how the run went
            logger.exception('Could not log the summary of the run')
    finally:
        close = getattr(reporter, 'close', None)
        if close is not None:
            close()
    sys.stdout.flush()
    return exit_status(items, ended_early)
