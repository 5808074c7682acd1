"""What the package touches of the platform's objects, end to end: a runner serves a predict item and starts a
video task from an auto-annotation item; the task annotates a small video to its end and uploads its annotations,
notices and metrics. Proxies around the platform's objects record every member read, set or called; each must be
one that the platform's interface writes, listed below with where this system uses it."""

from __future__ import annotations

import threading

import pytest

from aat_support import output, request
from loopback_api import items, recv, send
from platform_fakes import WrittenInputs
from support import wait_until

import morvane_protocol.auto_annotation_task as aat
from morvane_protocol import base_runner as br

# (object, member): where the system uses it. "object" names the platform's object as the system holds it: the
# runner's own client part, its authentication helper, the API stub that helper makes, a video task's client
# (an `Inputs`), that client's stub, the logger a task logs through, and the logging context functions.
WRITTEN = {
    ("runner", "auth_helper"): "stub creation; the work and control streams' authentication",
    ("runner", "user_app_id"): "the work and control streams' requests",
    ("runner", "base"): "a video task's client is made for the runner's API base",
    ("runner", "logger"): "a video task's log lines",
    ("auth_helper", "get_stub_and_channel"): "stub creation",
    ("auth_helper", "metadata"): "the work and control streams' authentication",
    ("stub", "ProcessRunnerItems"): "work streams and the control stream",
    ("stub", "PostRunnerReplicaTaskMetrics"): "metrics upload",
    ("client", "logger"): "a video task's client logs through the task's logger",
    ("client", "upload_annotations"): "annotation upload",
    ("client", "STUB"): "metrics upload",
    ("client", "user_app_id"): "metrics upload",
    ("client.STUB", "PostRunnerReplicaTaskMetrics"): "metrics upload",
    ("logging", "set_logger_context"): "each polling iteration's log context",
    ("logging", "clear_logger_context"): "each polling iteration's log context",
} | {
    ("logger", name): "a video task's log lines"
    for name in ("debug", "info", "warning", "error", "exception", "fatal", "isEnabledFor")
}

# What one such run always uses: annotation upload, metrics upload, the work stream and its stub.
ALWAYS = {("client", "upload_annotations"), ("client.STUB", "PostRunnerReplicaTaskMetrics"),
          ("client", "STUB"), ("client", "user_app_id"), ("stub", "ProcessRunnerItems"),
          ("auth_helper", "get_stub_and_channel"), ("auth_helper", "metadata"), ("runner", "auth_helper"),
          ("logging", "set_logger_context"), ("logger", "info")}


class Recording:
    """Records each member of `target` that is read, set or called as (`name`, member), wrapping what comes
    back where it is one of the platform's objects."""

    def __init__(self, target, name, seen, wrap=None):
        object.__setattr__(self, "_r", (target, name, seen, wrap or {}))

    def __getattr__(self, member):
        target, name, seen, wrap = object.__getattribute__(self, "_r")
        seen.add((name, member))
        value = getattr(target, member)
        return wrap[member](value) if member in wrap else value

    def __setattr__(self, member, value):
        target, name, seen, _ = object.__getattribute__(self, "_r")
        seen.add((name, member))
        setattr(target, member, value)


@pytest.fixture
def recorded(monkeypatch):
    seen = set()
    lock = threading.Lock()

    class Seen(set):
        def add(self, member):
            with lock:
                super().add(member)

    seen = Seen()

    def stub_and_channel(get):
        def made():
            stub, channel = get()
            return Recording(stub, "stub", seen), channel
        return made

    class RecordingRunner(br.BaseRunner):
        def __getattribute__(self, member):
            value = object.__getattribute__(self, member)
            if member == "auth_helper":
                seen.add(("runner", member))
                return Recording(value, "auth_helper", seen, {"get_stub_and_channel": stub_and_channel})
            if member in ("user_app_id", "base"):
                seen.add(("runner", member))
            if member == "logger":
                seen.add(("runner", member))
                return Recording(value, "logger", seen)
            return value

        def runner_item_predict(self, item):
            return output(("concept-1", 0.9))

        def runner_item_generate(self, item):
            return iter(())

        def runner_item_stream(self, items_):
            return iter(())

        def get_runner_item_output_for_status(self, status):
            return None

    def client(user_id, app_id, pat, base_url):
        return Recording(WrittenInputs(user_id=user_id, app_id=app_id, pat=pat, base_url=base_url), "client", seen,
                         {"STUB": lambda stub: Recording(stub, "client.STUB", seen)})

    monkeypatch.setattr(aat, "Inputs", client)
    for name in ("set_logger_context", "clear_logger_context"):
        real = getattr(br, name)

        def logged(*args, _name=name, _real=real, **kwargs):
            seen.add(("logging", _name))
            return _real(*args, **kwargs)

        monkeypatch.setattr(br, name, logged)
    return RecordingRunner, seen


def test_a_runner_and_its_video_task_use_only_the_written_members(api, videos, local_files, monkeypatch, recorded):
    import datetime

    runner_class, seen = recorded
    monkeypatch.setattr(aat, "METRICS_UPLOAD_INTERVAL", datetime.timedelta(seconds=0.2))
    api.script_work([send(items.work(items.unary_item("item-1"))), recv()], primary=True)
    task_item = items.auto_annotation_item("task-t1-1", request(videos["small"]))
    api.script_work([send(items.work(task_item)), recv()], primary=True)
    runner = runner_class("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=1)
    thread = threading.Thread(target=runner.start, daemon=True)
    thread.start()
    try:
        wait_until(lambda: "task-completed" in api.notices(), timeout=60)
        wait_until(lambda: (runner.auto_annotation_tasks.get("t1") is not None
                            and runner.auto_annotation_tasks["t1"].is_done()), timeout=30)
        api.wait_for(lambda: any(c.requests for c in api.calls_of(kind="metrics")), timeout=10)
    finally:
        runner.stop()
        thread.join(30)
    unwritten = {member for member in seen if member not in WRITTEN}
    assert not unwritten, f"members outside the written interface: {sorted(unwritten)}"
    missing = ALWAYS - seen
    assert not missing, f"not recorded: {sorted(missing)}"
