"""A report client that keeps a run's report in a folder.

Every record the report-client reporter tree sends (task, section and
detail records) is appended as one JSON line to ``records.jsonl`` in the
folder:

    {"kind": "start_section", "record": {"id": "setup", "xref": {...}, ...}}

Results are written as their text ("passed"); any other value that JSON
cannot hold as its repr text.
"""

import json
import os
import threading

__all__ = ['JsonlReportClient', 'RECORDS_FILE']

RECORDS_FILE = 'records.jsonl'


def _plain(value):
    results = __import__('tarnis.results', fromlist=['TestResult'])
    if isinstance(value, results.TestResult):
        return str(value)
    return repr(value)


class JsonlReportClient(object):
    """The report client of one task, writing to `directory`.

    `get_section()` gives the ids of the items that have started and not yet
    stopped, outermost first: the items enclosing the one about to start,
    below the script (the task is no section), so it is empty for the
    script's direct children."""

    def __init__(self, directory):
        self.directory = directory
        self.path = os.path.join(directory, RECORDS_FILE)
        self._file = open(self.path, 'a', encoding='utf-8')
        # details come from whatever thread logs
        self._lock = threading.Lock()
        self._open = []

    def _write(self, kind, record):
        line = json.dumps({'kind': kind, 'record': record}, default=_plain)
        with self._lock:
            if self._file is None:
                return
            self._file.write(line + '\n')
            self._file.flush()

    def start_task(self, **record):
        self._write('start_task', record)

    def stop_task(self, **record):
        self._write('stop_task', record)

    def get_section(self):
        return {'idlist': list(self._open)}

    def start_section(self, **record):
        self._open.append(str(record.get('id')))
        self._write('start_section', record)

    def stop_section(self, **record):
        ident = str(record.get('id'))
        # the innermost open item of that id: items stop in reverse order
        for index in range(len(self._open) - 1, -1, -1):
            if self._open[index] == ident:
                del self._open[index]
                break
        self._write('stop_section', record)

    def add_detail(self, detail):
        self._write('add_detail', {'detail': detail})

    def close(self):
        with self._lock:
            f, self._file = self._file, None
        if f is not None:
            f.close()
