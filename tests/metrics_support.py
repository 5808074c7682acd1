"""What the task logger and metrics tests share: a recording log handler, duration shorthands and an
upload pool that only answers its two size queries."""

import logging
import time
from datetime import timedelta


class Recorder(logging.Handler):
    """Keeps every record; `lines(level)` gives the formatted messages, of one level or of all."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def lines(self, level=None):
        return [r.getMessage() for r in list(self.records) if level is None or r.levelno == level]


def recording_logger(prefix):
    """A fresh logger that keeps its records to itself: returns (logger, its Recorder)."""
    logger = logging.getLogger(f"{prefix}-{time.monotonic_ns()}")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    recorder = Recorder()
    logger.addHandler(recorder)
    return logger, recorder


def ms(n):
    return timedelta(milliseconds=n)


def sec(n):
    return timedelta(seconds=n)


class Pool:
    """The two size queries of the upload pool."""

    def __init__(self, pending=0, in_progress=0):
        self.pending = pending
        self.in_progress = in_progress

    def get_pending_queue_size(self):
        return self.pending

    def get_in_progress_size(self):
        return self.in_progress
