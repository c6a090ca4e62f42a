"""Log handlers the harness manages over a run.

`tasklog` is the task log: a handler that writes the records it is given to
the task's log file, once the run has named one (`set_file`).  Reporters
flush it before every record they send, so that the file named by
`tasklog.logfile` holds all that was logged up to then.
"""

import logging
import os

__all__ = ['TaskLogHandler', 'tasklog']

TASKLOG_FORMAT = '%(asctime)s %(levelname)-7s %(name)s: %(message)s'


class TaskLogHandler(logging.Handler):
    """Writes records to one file at a time.  `logfile` is the path of that
    file (absolute), None while there is none; records that come while there
    is none are dropped."""

    def __init__(self, level=logging.NOTSET):
        super().__init__(level)
        self.setFormatter(logging.Formatter(TASKLOG_FORMAT))
        self.logfile = None
        self.stream = None
        self._pid = None

    def set_file(self, path, new=False):
        """Write from now on to `path` (appending); the previous file is
        closed.  With `new`, the file must not be there yet: it is made,
        and a link planted under its name is refused (FileExistsError).
        Records are written in the process that named the file only."""
        path = os.path.abspath(os.fspath(path))
        if new:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_APPEND
                         | os.O_CLOEXEC, 0o666)
            stream = os.fdopen(fd, 'a', encoding='utf-8', errors='replace')
        else:
            stream = open(path, 'a', encoding='utf-8', errors='replace')
        with self.lock:
            old, self.stream, self.logfile = self.stream, stream, path
            self._pid = os.getpid()
        if old is not None:
            old.close()

    def close_file(self):
        """Stop writing: close the file; `logfile` goes back to None."""
        with self.lock:
            old, self.stream, self.logfile = self.stream, None, None
        if old is not None:
            old.close()

    def emit(self, record):
        stream = self.stream
        if stream is None or os.getpid() != self._pid:
            return
        try:
            stream.write(self.format(record) + '\n')
        except Exception:
            self.handleError(record)

    def flush(self):
        with self.lock:
            if self.stream is not None and os.getpid() == self._pid:
                self.stream.flush()

    def close(self):
        self.close_file()
        super().close()


tasklog = TaskLogHandler()
