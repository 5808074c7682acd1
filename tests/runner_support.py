"""Shared pieces of the runner tests: a minimal model, a runner factory that cleans up after itself
and fakes of tasks and calls."""

import atexit
import signal
import textwrap
import threading

import pytest

# A runner script for subprocess tests: prepend it to the code that the subprocess runs.
# The model-free runner that the runner tests use, in the subprocess scripts and in process alike.
ECHO_RUNNER_SOURCE = """
class EchoRunner(br.BaseRunner):
    def get_runner_item_output_for_status(self, status):
        return None
    def runner_item_predict(self, request):
        return None
    def runner_item_generate(self, request):
        return iter(())
    def runner_item_stream(self, request_iterator):
        return iter(())
"""

# A runner script for subprocess tests: prepend it to the code that the subprocess runs.
RUNNER_PRELUDE = (
    """
import os, signal, subprocess, sys, threading, time
from morvane_protocol import base_runner as br
"""
    + ECHO_RUNNER_SOURCE
    + """
def make_runner(**kw):
    kw.setdefault("user_id", "u")
    kw.setdefault("pat", "p")
    kw.setdefault("base_url", "127.0.0.1:9")
    kw.setdefault("num_parallel_polls", 1)
    return EchoRunner("r1", "np-1", "cc-1", **kw)
"""
)


def runner_script(code):
    """The runner prelude followed by `code` (dedented), for run_python."""
    return RUNNER_PRELUDE + textwrap.dedent(code)


def echo_runner_class():
    from morvane_protocol import base_runner as br

    scope = {"br": br}
    exec(ECHO_RUNNER_SOURCE, scope)
    return scope["EchoRunner"]


@pytest.fixture
def new_runner():
    """Builds runners (base_url defaults to a closed loopback port; the channel is lazy) and, at
    teardown, stops them, drops their exit hooks and puts the SIGTERM handler back."""
    cls = echo_runner_class()
    made = []
    previous = signal.getsignal(signal.SIGTERM)

    def make(runner_id="r1", nodepool_id="np-1", compute_cluster_id="cc-1", **kw):
        kw.setdefault("user_id", "u")
        kw.setdefault("pat", "p")
        kw.setdefault("base_url", "127.0.0.1:9")
        runner = cls(runner_id, nodepool_id, compute_cluster_id, **kw)
        made.append(runner)
        return runner

    yield make
    for runner in made:
        atexit.unregister(runner.stop)
        if not runner.is_stop:
            runner.stop()
    signal.signal(signal.SIGTERM, previous)


@pytest.fixture
def clean_abort_state():
    """Empties the process-wide abort state before and after a test."""
    from morvane_protocol import base_runner as br

    def clear():
        with br._recently_aborted_lock:
            br._recently_aborted_ids.clear()
            br._recently_aborted_ids_set.clear()

    clear()
    yield
    br.register_item_abort_callback(br._default_abort_callback)
    br.shutdown_abort_executor()
    clear()


class FakeTask:
    """Stands in for an auto-annotation task in the runner's task table."""

    def __init__(self, item_id, done=False, on_stop=None):
        self.item_id = item_id
        self.done = done
        self.stops = []
        self.on_stop = on_stop

    def is_done(self):
        return self.done

    def stop(self, wait, skip_wait_concept_filter_refresher=False):
        self.stops.append(wait)
        if self.on_stop:
            self.on_stop(self)


class FakeCall:
    """Stands in for a gRPC call object in the stream registry."""

    def __init__(self):
        self.cancels = 0

    def cancel(self):
        self.cancels += 1
        return True


def threads_named(prefix):
    return [t for t in threading.enumerate() if t.name.startswith(prefix)]
