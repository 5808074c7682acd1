"""The platform's shared logger and its per-thread logging context.

`logger` is one `logging.Logger` (named `LOGGER_NAME`) shared by everything that logs for the
platform. `set_logger_context(req_id=..., orig_req_id=...)` puts the two request ids into the
logging context of the calling thread; every record that `logger` emits on that thread carries
them, as record attributes of the same names (unless the record already has such an attribute),
as the mapping `record.logger_context`, and in the printed line. `clear_logger_context()` empties
the context of the calling thread.

The context lives in a context variable, so each thread (and each asyncio task) has its own.
The level comes from the environment variable LOG_LEVEL at import (default INFO); records also
propagate to the root logger, so the host's logging configuration sees them too.
"""

from __future__ import annotations

import contextvars
import logging
import os
import sys
from typing import Any

LOGGER_NAME = "morvane"

_EMPTY: dict[str, Any] = {}
_context: contextvars.ContextVar[dict[str, Any]] = contextvars.ContextVar("morvane_logger_context", default=_EMPTY)

# Attributes every LogRecord has; context keys never overwrite them.
_RECORD_ATTRS = frozenset(logging.LogRecord("", 0, "", 0, "", (), None).__dict__) | {"message", "asctime"}


def set_logger_context(*, req_id: str, orig_req_id: str) -> None:
    """Sets the request ids of the calling thread's logging context."""
    # The mapping is replaced, never changed in place, so a record that kept a reference to the
    # previous one is not affected.
    _context.set({**_context.get(), "req_id": req_id, "orig_req_id": orig_req_id})


def clear_logger_context() -> None:
    """Empties the calling thread's logging context."""
    _context.set(_EMPTY)


def get_logger_context() -> dict[str, Any]:
    """A copy of the calling thread's logging context."""
    return dict(_context.get())


class ContextFilter(logging.Filter):
    """Attaches the calling thread's logging context to every record."""

    def filter(self, record: logging.LogRecord) -> bool:
        if getattr(record, "logger_context", None) is None:
            ctx = _context.get()
            record.logger_context = dict(ctx)
            for key, value in ctx.items():
                if key not in _RECORD_ATTRS and not hasattr(record, key):
                    setattr(record, key, value)
            record.context_text = " ".join(f"{k}={v}" for k, v in ctx.items())
        return True


class _StderrHandler(logging.StreamHandler):
    """Writes to whatever `sys.stderr` is at the time of each record."""

    def __init__(self) -> None:
        super().__init__(sys.stderr)

    @property
    def stream(self):  # type: ignore[override]
        return sys.stderr

    @stream.setter
    def stream(self, value) -> None:  # StreamHandler.__init__ assigns it
        pass


class _Formatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        text = super().format(record)
        context = getattr(record, "context_text", "")
        if context:
            head, sep, tail = text.partition(" | ")
            text = f"{head} [{context}]{sep}{tail}" if sep else f"{text} [{context}]"
        return text


def _level_from_env() -> int:
    name = os.environ.get("LOG_LEVEL", "INFO").strip().upper()
    level = logging.getLevelName(name)
    return level if isinstance(level, int) else logging.INFO


def _make_logger() -> logging.Logger:
    log = logging.getLogger(LOGGER_NAME)
    log.setLevel(_level_from_env())
    context_filter = ContextFilter()
    log.addFilter(context_filter)
    if not any(isinstance(h, _StderrHandler) for h in log.handlers):
        handler = _StderrHandler()
        handler.addFilter(context_filter)
        handler.setFormatter(_Formatter("%(asctime)s %(levelname)s %(threadName)s | %(message)s"))
        log.addHandler(handler)
    return log


logger: logging.Logger = _make_logger()

__all__ = [
    "LOGGER_NAME",
    "ContextFilter",
    "clear_logger_context",
    "get_logger_context",
    "logger",
    "set_logger_context",
]
