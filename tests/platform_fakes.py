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


class _Written:
    """An object whose members are exactly the names in `_members` (plus the interpreter's own double-underscore
    names): reading any other raises AttributeError, as the platform's own object may. What it wraps is reached
    only through `object.__getattribute__`."""

    _members = frozenset()
    _settable = frozenset()

    def __getattribute__(self, name):
        if name in type(self)._members or (name.startswith("__") and name.endswith("__")):
            return object.__getattribute__(self, name)
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def __setattr__(self, name, value):
        if name not in type(self)._settable:
            raise AttributeError(f"{type(self).__name__!r} object attribute {name!r} cannot be set")
        object.__setattr__(self, name, value)


class WrittenStub(_Written):
    """An API stub with only the methods named (`members`), each that of the stub it wraps."""

    def __init__(self, stub, members):
        object.__setattr__(self, "_stub", stub)
        object.__setattr__(self, "_names", frozenset(members))

    def __getattribute__(self, name):
        if name in object.__getattribute__(self, "_names"):
            return getattr(object.__getattribute__(self, "_stub"), name)
        if name.startswith("__") and name.endswith("__"):
            return object.__getattribute__(self, name)
        raise AttributeError(f"the stub has no method {name!r}")


class WrittenInputs(_Written):
    """The client library's `Inputs` exactly as its interface is written: constructed with `user_id`, `app_id`,
    `pat` and `base_url`; `upload_annotations(annotations, show_log=True)` returning the annotations that
    failed; `logger` (which its owner may replace); `user_app_id`; and a `STUB` whose one method is
    `PostRunnerReplicaTaskMetrics`. Its calls are those of a stand-in `Inputs` made with the same arguments."""

    _members = frozenset({"upload_annotations", "logger", "user_app_id", "STUB"})
    _settable = frozenset({"logger"})

    def __init__(self, user_id, app_id, pat, base_url):
        from morvane.client.input import Inputs

        inputs = Inputs(user_id=user_id, app_id=app_id, pat=pat, base_url=base_url)
        # The stand-in's own calls use the whole stub, whatever the runners' stubs expose.
        helper = inputs.auth_helper
        helper.get_stub_and_channel = _STUB_AND_CHANNEL.get("made", type(helper).get_stub_and_channel).__get__(helper)
        object.__setattr__(self, "_inputs", inputs)
        self.logger = inputs.logger

    def upload_annotations(self, annotations, show_log=True):
        inputs = object.__getattribute__(self, "_inputs")
        inputs.logger = self.logger
        return inputs.upload_annotations(annotations, show_log=show_log)

    @property
    def user_app_id(self):
        return object.__getattribute__(self, "_inputs").user_app_id

    @property
    def STUB(self):  # noqa: N802 - the platform's name
        return WrittenStub(object.__getattribute__(self, "_inputs").STUB, ["PostRunnerReplicaTaskMetrics"])


def written_inputs(monkeypatch, cls=WrittenInputs):
    """Makes every video task made from now on (in this test) use a client of class `cls`."""
    import morvane_protocol.auto_annotation_task as aat

    monkeypatch.setattr(aat, "Inputs", cls)


RUNNER_STUB_MEMBERS = ("ProcessRunnerItems", "PostRunnerReplicaTaskMetrics")
# The stand-in's own get_stub_and_channel, before written_runner_stub replaced it.
_STUB_AND_CHANNEL = {}


def written_runner_stub(monkeypatch):
    """Makes every runner stub made from now on (in this test) expose only the written methods."""
    from morvane.client.base import ClientAuthHelper

    made = _STUB_AND_CHANNEL.setdefault("made", ClientAuthHelper.get_stub_and_channel)

    def get_stub_and_channel(self):
        stub, channel = made(self)
        return WrittenStub(stub, RUNNER_STUB_MEMBERS), channel

    monkeypatch.setattr(ClientAuthHelper, "get_stub_and_channel", get_stub_and_channel)


class _Setter:
    """monkeypatch's setattr, for a process that keeps what it sets until it ends."""

    @staticmethod
    def setattr(target, name, value):
        setattr(target, name, value)


def written_platform(monkeypatch=_Setter):
    """Video tasks and runners made from now on see the platform's objects as their interface is written: a task's
    client is a WrittenInputs, a runner's stub exposes only ProcessRunnerItems and PostRunnerReplicaTaskMetrics."""
    written_inputs(monkeypatch)
    written_runner_stub(monkeypatch)
