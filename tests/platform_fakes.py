"""Fakes of the platform client library's callables, each with exactly the parameters its interface writes.

A fake that took `**kwargs` (or answered any attribute) would hide a keyword or an operation that the package
starts to use and that the platform's own library lacks; these fail such a call, as production would.
"""

from __future__ import annotations

import sys


class PlatformLogger:
    """The platform's shared logger: `debug`, `info`, `warning`, `error`, `exception` and `fatal`, each with a
    message and %-style arguments (`debug`, `warning` and `error` also with `exc_info`, true to append the
    traceback of the exception being handled; `exception` always does), and `isEnabledFor(level)`.

    `calls` holds (level, message, arguments, keywords, the exception being handled) for each line, keywords
    being {"exc_info": True} when a traceback was asked for and {} otherwise."""

    def __init__(self):
        self.calls = []

    def record(self, level, message, args, exc_info):
        self.calls.append((level, message, args, {"exc_info": True} if exc_info else {}, sys.exc_info()[1]))

    def isEnabledFor(self, level):  # noqa: N802 - the logging facility's name
        return True

    def debug(self, message, *args, exc_info=False):
        self.record("debug", message, args, exc_info)

    def info(self, message, *args):
        self.record("info", message, args, False)

    def warning(self, message, *args, exc_info=False):
        self.record("warning", message, args, exc_info)

    def error(self, message, *args, exc_info=False):
        self.record("error", message, args, exc_info)

    def exception(self, message, *args):
        self.record("exception", message, args, False)

    def fatal(self, message, *args):
        self.record("fatal", message, args, False)
