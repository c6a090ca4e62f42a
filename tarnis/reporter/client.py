"""A report client that keeps a run's report in a folder.

Every record the report-client reporter tree sends (task, section and
detail records) is appended as one JSON line to ``records.jsonl`` in the
folder:

    {"kind": "start_section", "record": {"id": "setup", "xref": {...}, ...}}

Results are written as their text ("passed"); any other value that JSON
cannot hold as its repr text.

The file is made new: the client refuses a folder where it already is, or
where a link stands in its place.  Lines are written in the order the
records come, in the process that made the client only; details that come
after the task's stop record are dropped.  A processor ends before the
retry decision on the item it serves, so its stop line waits for that
item's stop record and takes its `result_rollup` from it (false only for an
attempt a retry discarded); what comes meanwhile waits behind it.
"""

import collections
import json
import os
import sys
import threading

__all__ = ['JsonlReportClient', 'RECORDS_FILE']

RECORDS_FILE = 'records.jsonl'


def _plain(value):
    # a result is of a loaded module: no import machinery for every record
    results = sys.modules.get('tarnis.results')
    if results is not None and isinstance(value, results.TestResult):
        return str(value)
    return repr(value)


def _default(value):
    # looked up at each use, so that `_plain` can be replaced
    return _plain(value)


# made once: `json.dumps` with a `default` builds an encoder at every call
_ENCODER = json.JSONEncoder(default=_default)


def _line(kind, record):
    return _ENCODER.encode({'kind': kind, 'record': record}) + '\n'


def _is_processor(kind):
    # the section types of processor items all end so ("PreProcessor",
    # "PostContextProcessor", ...)
    return isinstance(kind, str) and kind.endswith('Processor')


class _Entry(object):
    """An item that has started and not stopped."""

    __slots__ = ('ident', 'processor', 'serves')

    def __init__(self, ident, processor, serves):
        self.ident = ident
        self.processor = processor
        # the entry of the item a processor runs for
        self.serves = serves


class _Held(object):
    """A line waiting to be written: a processor's stop line waits for
    the stop of the item it serves (`waits`), every other line for the
    lines before it."""

    __slots__ = ('kind', 'record', 'line', 'waits')

    def __init__(self, kind, record, waits=None):
        self.kind = kind
        self.record = record
        self.line = _line(kind, record)
        self.waits = waits


class JsonlReportClient(object):
    """The report client of one task, writing to `directory`.

    `get_section()` gives the ids of the items that have started and not yet
    stopped, outermost first: the items enclosing the one about to start,
    below the script (the task is no section), so it is empty for the
    script's direct children."""

    def __init__(self, directory):
        self.directory = directory
        self.path = os.path.join(directory, RECORDS_FILE)
        # a new file, not one reached through a link planted under its name
        fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_APPEND
                     | os.O_CLOEXEC, 0o666)
        self._file = os.fdopen(fd, 'a', encoding='utf-8')
        # the process the report belongs to: a forked child writes nothing
        self._pid = os.getpid()
        # details come from whatever thread logs
        self._lock = threading.Lock()
        self._open = []
        self._entries = []
        self._held = collections.deque()
        self._task_stopped = False

    def _write(self, kind, record, waits=None):
        if os.getpid() != self._pid:
            return
        held = _Held(kind, record, waits)
        with self._lock:
            if self._file is None:
                return
            if kind == 'add_detail' and self._task_stopped:
                return
            if kind == 'stop_task':
                self._task_stopped = True
            if waits is None and not self._held:
                self._file.write(held.line)
                self._file.flush()
                return
            self._held.append(held)

    def _settle(self, entry, record):
        """The item of `entry` stopped with `record`: the stop lines of its
        processors take its roll-up, and what no longer waits is
        written."""
        if os.getpid() != self._pid:
            return
        with self._lock:
            for held in self._held:
                if held.waits is entry:
                    held.waits = None
                    if 'result_rollup' in record and 'result_rollup' in held.record:
                        held.record['result_rollup'] = record['result_rollup']
                        held.line = _line(held.kind, held.record)
            self._release(all_of_them=False)

    def _release(self, all_of_them):
        # called with the lock held
        while self._held and (all_of_them or self._held[0].waits is None):
            held = self._held.popleft()
            if self._file is not None:
                self._file.write(held.line)
        if self._file is not None:
            self._file.flush()

    def start_task(self, **record):
        self._write('start_task', record)

    def stop_task(self, **record):
        if os.getpid() == self._pid:
            with self._lock:
                self._release(all_of_them=True)
        self._write('stop_task', record)

    def get_section(self):
        return {'idlist': list(self._open)}

    def start_section(self, **record):
        ident = str(record.get('id'))
        processor = _is_processor(record.get('type'))
        serves = self._entries[-1] if processor and self._entries else None
        self._open.append(ident)
        self._entries.append(_Entry(ident, processor, serves))
        self._write('start_section', record)

    def stop_section(self, **record):
        ident = str(record.get('id'))
        entry = None
        # the innermost open item of that id: items stop in reverse order
        for index in range(len(self._open) - 1, -1, -1):
            if self._open[index] == ident:
                del self._open[index]
                entry = self._entries.pop(index)
                break
        if entry is not None and entry.processor and entry.serves is not None:
            self._write('stop_section', record, waits=entry.serves)
            return
        self._write('stop_section', record)
        if entry is not None:
            self._settle(entry, record)

    def add_detail(self, detail):
        self._write('add_detail', {'detail': detail})

    def close(self):
        with self._lock:
            if os.getpid() == self._pid:
                self._release(all_of_them=True)
            f, self._file = self._file, None
        if f is not None:
            f.close()
