"""start(), stop() and force_stop(): their steps and logs, the SIGTERM handler (also while the main
thread holds the runner's locks or is inside an earlier stop), the exit hooks, and exits that must not
hang."""

import atexit
import logging
import threading
import time

import pytest

from morvane_protocol import base_runner as br
from morvane_protocol.utils.health import HealthProbeRequestHandler
from loopback_api import items, recv, send
from runner_support import FakeCall, FakeTask, echo_runner_class, runner_script
from support import wait_until


class FakePool:
    def __init__(self, log):
        self.log = log

    def shutdown(self, wait=True, cancel_futures=False):
        self.log.append(("pool", wait, cancel_futures))


@pytest.mark.parametrize(
    "method, expected, message",
    [
        ("stop", [("task", True), ("cancel",), ("pool", True, False), ("abort-pool",)], "Stopping runner..."),
        ("force_stop", [("task", False), ("cancel",), ("pool", False, True)], "Force stopping runner..."),
    ],
)
def test_stop_steps_in_order(new_runner, monkeypatch, caplog, method, expected, message):
    runner = new_runner()
    log = []
    task = FakeTask("task-t1", on_stop=lambda t: log.append(("task", t.stops[-1])))
    runner.auto_annotation_tasks["t1"] = task
    call = FakeCall()
    call.cancel = lambda: log.append(("cancel",))
    runner._register_stream(call)
    runner.pool = FakePool(log)
    monkeypatch.setattr(br, "shutdown_abort_executor", lambda: log.append(("abort-pool",)))
    HealthProbeRequestHandler.is_alive = True
    caplog.set_level(logging.INFO)
    caplog.clear()
    getattr(runner, method)()
    assert log == expected
    assert runner.is_stop is True and HealthProbeRequestHandler.is_alive is False
    assert "is_alive" not in vars(runner)
    assert [r.getMessage() for r in caplog.records] == [message]
    # The table and the registry are left to their owners.
    assert runner.auto_annotation_tasks == {"t1": task} and runner._active_streams == {call}
    # A second run repeats every step.
    log.clear()
    getattr(runner, method)()
    assert log == expected


def test_stop_of_an_idle_runner(new_runner, monkeypatch):
    runner = new_runner()
    calls = []
    monkeypatch.setattr(br, "shutdown_abort_executor", lambda: calls.append(1))
    runner.stop(15, None)  # a direct call with the handler's arguments, off any signal
    assert calls == [1] and not hasattr(runner, "pool")


def test_a_stream_registered_after_the_stops_sweep_is_cancelled(new_runner, monkeypatch):
    """A loop that opened its call just as the stop came registers it after the stop has cancelled the open
    streams: unchecked, its read waited out the whole stream budget and held the stop back. Before the stop a
    registered stream is left running."""
    runner = new_runner()
    monkeypatch.setattr(br, "shutdown_abort_executor", lambda: None)
    before, after = FakeCall(), FakeCall()
    cancels = []
    before.cancel = lambda: cancels.append("before")
    after.cancel = lambda: cancels.append("after")
    runner._register_stream(before)
    assert cancels == []
    runner.stop()
    assert cancels == ["before"]
    runner._register_stream(after)
    assert cancels == ["before", "after"] and runner._active_streams == {before, after}


@pytest.mark.parametrize("raises", [False, True])
def test_logging_error_guard_restores_the_switch(raises):
    logging.raiseExceptions = True
    try:
        with br._suppress_logging_io_error() as value:
            assert value is None and logging.raiseExceptions is False
            with br._suppress_logging_io_error():
                assert logging.raiseExceptions is False
            assert logging.raiseExceptions is False
            if raises:
                raise KeyError("x")
    except KeyError:
        assert raises
    assert logging.raiseExceptions is True


def test_start_without_control_connection(new_runner, monkeypatch, caplog):
    runner = new_runner(num_parallel_polls=1)
    monkeypatch.setattr(br, "MORVANE_CONTROL_CHANNEL_ENABLE", False)
    caplog.set_level(logging.INFO)
    caplog.clear()
    # Stops once the loops have started.
    threading.Thread(target=lambda: (wait_until(lambda: "Starting 1 threads..." in caplog.messages, timeout=30),
                                     runner.stop()), daemon=True).start()
    assert runner.start() is None
    text = [r.getMessage() for r in caplog.records]
    assert text[:3] == ["process cleanup not enabled",
                        "Control connection thread disabled by MORVANE_CONTROL_CHANNEL_ENABLE",
                        "Starting 1 threads..."]
    assert not [t for t in threading.enumerate() if t.name == "control-connection"]


def test_start_with_control_connection(new_runner, api, caplog):
    runner = new_runner(base_url=api.base_url, num_parallel_polls=1)
    caplog.set_level(logging.INFO)
    caplog.clear()
    seen = {}

    def watch():
        call = api.wait_for_calls(1, kind="control")[0]
        (thread,) = [t for t in threading.enumerate() if t.name == "control-connection"]
        seen["daemon"] = thread.daemon
        runner.stop()
        thread.join(20)  # the cancelled pass backs off 5 s and pauses 1 s before it sees the stop flag
        seen["ended"] = not thread.is_alive()

    watcher = threading.Thread(target=watch)
    watcher.start()
    runner.start()
    watcher.join(30)
    assert seen == {"daemon": True, "ended": True}
    text = [r.getMessage() for r in caplog.records]
    assert "Control connection thread started" in text
    assert text.index("Control connection thread started") < text.index("Starting 1 threads...")


def test_a_second_start_while_running_is_refused_and_opens_nothing(new_runner, api):
    runner = new_runner(base_url=api.base_url, num_parallel_polls=1)
    first = threading.Thread(target=runner.start, daemon=True)
    first.start()
    api.wait_for_calls(1, kind="control")
    api.wait_for_calls(1, kind="primary")
    outcome = []

    def second_start():
        try:
            outcome.append(runner.start())
        except BaseException as exc:  # noqa: BLE001 - the test looks at it
            outcome.append(exc)

    second = threading.Thread(target=second_start, daemon=True)
    second.start()
    second.join(15)
    time.sleep(0.5)  # a second start would have opened its streams by now
    opened = (len(api.calls_of(kind="control")), len(api.calls_of(kind="primary")))
    runner.stop()
    first.join(15)
    second.join(15)
    assert len(outcome) == 1 and isinstance(outcome[0], RuntimeError)
    assert str(outcome[0]) == "runner already started"
    assert opened == (1, 1)
    assert not first.is_alive()
    # A runner that has run and stopped does not start again: it would serve nothing.
    with pytest.raises(RuntimeError, match="runner already stopped"):
        runner.start()
    assert (len(api.calls_of(kind="control")), len(api.calls_of(kind="primary"))) == opened


def test_a_stop_before_the_first_start_lets_start_return_at_once(new_runner, api):
    # A SIGTERM while the runner is being set up: its start() ends at once, without an error.
    runner = new_runner(base_url=api.base_url, num_parallel_polls=2)
    runner.stop()
    assert runner.start() is None


def test_stop_called_by_the_model_on_a_polling_thread_ends_the_loops(new_runner, api):
    # The polling threads cannot wait for themselves: the stop returns, and the loops end after the item.
    outcome = []

    class StoppingModel(echo_runner_class()):
        def runner_item_predict(self, request):
            try:
                self.stop()
                outcome.append("returned")
            except BaseException as exc:  # noqa: BLE001 - the test looks at it
                outcome.append(exc)
            return items.text_output("stopped")

    runner = StoppingModel("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=4)
    atexit.unregister(runner.stop)
    api.script_work([send(items.work(items.unary_item("stopper"))), recv()])
    loops = threading.Thread(target=runner._long_poll_loop, daemon=True)
    loops.start()
    loops.join(20)
    assert outcome == ["returned"]
    assert not loops.is_alive()


# ---------------------------------------------------------------------------------------------
# Signals and exits, each in a fresh process
# ---------------------------------------------------------------------------------------------


def run(python, code, env=None, timeout=30):
    env = dict(env or {})
    env.setdefault("MORVANE_CONTROL_CHANNEL_ENABLE", "false")
    return python(runner_script(code), env=env, timeout=timeout)


def test_sigterm_runs_stop_and_the_process_exits_0(python):
    proc = python(
        runner_script(
            """
            from loopback_api import LoopbackAPI
            api = LoopbackAPI().start()
            runner = make_runner(base_url=api.base_url)
            # SIGTERM once the control connection's call is open.
            threading.Thread(target=lambda: (api.wait_for_calls(1, kind="control", timeout=30), time.sleep(0.3),
                                             os.kill(os.getpid(), signal.SIGTERM)), daemon=True).start()
            runner.start()
            (call,) = api.calls_of(kind="control")
            print("start returned", runner.is_stop, call.wait_done())
            """
        ),
        timeout=30,
    )
    assert proc.returncode == 0, proc.stderr
    assert "start returned True cancelled" in proc.stdout
    assert "Stopping runner..." in proc.stderr and "Control connection stopped" in proc.stderr


@pytest.mark.parametrize("second, own_handler", [("SIGINT", False), ("SIGTERM", False), ("SIGINT", True)],
                         ids=["sigint", "sigterm", "sigint-with-the-models-own-handler"])
def test_a_second_signal_right_after_start_returned_keeps_the_status_of_the_first(python, second, own_handler):
    """SIGTERM has stopped the runner and start() has returned; a second signal comes at once, before the script
    has ended and the interpreter's exit has begun. It is ignored (a SIGINT raises no KeyboardInterrupt there), and
    the process exits 0; a SIGINT handler that the model installed itself still runs."""
    proc = run(
        python,
        f"""
        if {own_handler}:
            signal.signal(signal.SIGINT, lambda signum, frame: print("own handler ran", flush=True))
        polled = threading.Event()
        class Announcing(EchoRunner):
            def _long_poll_loop(self):
                polled.set()
                return super()._long_poll_loop()
        runner = Announcing("r1", "np-1", "cc-1", user_id="u", pat="p", base_url="127.0.0.1:9", num_parallel_polls=1)
        threading.Thread(target=lambda: (polled.wait(30), os.kill(os.getpid(), signal.SIGTERM)), daemon=True).start()
        runner.start()
        print("start returned", runner.is_stop, flush=True)
        os.kill(os.getpid(), signal.{second})
        print("the script goes on", flush=True)
        """,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "start returned True" in proc.stdout and "the script goes on" in proc.stdout, proc.stdout
    assert ("own handler ran" in proc.stdout) == own_handler, proc.stdout
    assert "KeyboardInterrupt" not in proc.stderr, proc.stderr[-3000:]


def test_a_runner_built_off_the_main_thread_installs_no_sigterm_handler(python):
    proc = run(
        python,
        """
        made = []
        t = threading.Thread(target=lambda: made.append(make_runner()))
        t.start(); t.join()
        print("handler", signal.getsignal(signal.SIGTERM) is signal.SIG_DFL)
        """,
    )
    assert proc.returncode == 0, proc.stderr
    assert "handler True" in proc.stdout
    assert proc.stderr.count("Stopping runner...") == 1  # the exit hook


def test_stop_then_exit_runs_the_exit_hook_once_more(python):
    proc = run(python, "make_runner().stop()")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.count("Stopping runner...") == 2


SETUP_TABLE = """
class Task:
    item_id = "task-t1"
    def __init__(self): self.stops = []
    def is_done(self): return False
    def stop(self, wait, skip_wait_concept_filter_refresher=False):
        self.stops.append(wait)
        if len(self.stops) == 1 and MODE == "inside-stop":
            os.kill(os.getpid(), signal.SIGTERM)   # a second SIGTERM while stop() holds the task lock
            time.sleep(0.3)
class Call:
    cancels = 0
    def cancel(self): Call.cancels += 1
runner = make_runner()
task = Task()
runner.auto_annotation_tasks["t1"] = task
runner._register_stream(Call())
"""


@pytest.mark.parametrize("mode", ["task-lock", "streams-lock", "inside-stop"])
def test_sigterm_does_not_deadlock_on_a_lock_the_main_thread_holds(python, mode):
    proc = run(
        python,
        f"MODE = {mode!r}\n"
        + SETUP_TABLE
        + """
if MODE == "task-lock":
    with runner.auto_annotation_tasks_lock:
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.3)
        print("handled under the lock", runner.is_stop)
elif MODE == "streams-lock":
    with runner._active_streams_lock:
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(0.3)
        print("handled under the lock", runner.is_stop)
else:
    runner.stop()
for t in threading.enumerate():
    if t.name == "runner-stop":
        t.join(15)
print("tasks", task.stops, "cancels", Call.cancels)
""",
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    if mode == "inside-stop":
        # The outer stop and the handler's each stopped the task and cancelled the call.
        assert "tasks [True, True] cancels 2" in proc.stdout
    else:
        assert "handled under the lock True" in proc.stdout
        assert "tasks [True] cancels 1" in proc.stdout


def test_sigterm_when_no_thread_can_be_started_skips_what_is_locked(python):
    # At interpreter shutdown no new thread starts: the handler does what needs no taken lock.
    proc = run(
        python,
        "MODE = 'none'\n"
        + SETUP_TABLE
        + """
start = threading.Thread.start
def refuse(self):
    if self.name == "runner-stop":
        raise RuntimeError("can't create new thread at interpreter shutdown")
    start(self)
threading.Thread.start = refuse
with runner.auto_annotation_tasks_lock:
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(0.3)
    print("handled", runner.is_stop, "tasks", task.stops, "cancels", Call.cancels, flush=True)
threading.Thread.start = start
""",
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert "handled True tasks [] cancels 1" in proc.stdout


def test_sigterm_during_construction_stops_the_incomplete_runner(python):
    proc = run(
        python,
        """
        import morvane.client.base as client_base
        def slow(helper):
            os.kill(os.getpid(), signal.SIGTERM)  # the SIGTERM comes while the first stub is made
            time.sleep(0.6)
            return object(), object()
        client_base.ClientAuthHelper.get_stub_and_channel = slow
        runner = make_runner()
        print("constructed", runner.is_stop, runner.stub is not None)
        """,
    )
    assert proc.returncode == 0, proc.stderr
    assert "constructed True True" in proc.stdout


def test_exit_without_stop_does_not_hang_on_running_threads(python):
    # An exception came out of start() while another polling loop runs on: the interpreter must stop
    # the runner before it waits for that thread.
    proc = run(
        python,
        """
        runner = make_runner()
        def polling():
            while not runner.is_stop:
                time.sleep(0.02)
            print("polling thread ended", flush=True)
        def long_poll_loop():
            threading.Thread(target=polling).start()
            raise RuntimeError("loop 0 failed")
        runner._long_poll_loop = long_poll_loop
        try:
            runner.start()
        except RuntimeError as e:
            print("start raised", e, flush=True)
        """,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert "start raised loop 0 failed" in proc.stdout and "polling thread ended" in proc.stdout


def test_exit_stops_a_runner_started_on_another_thread(python):
    # The main thread ends while start() runs on another thread: the interpreter's exit stops the
    # runner before it joins that thread, so start() returns and the process ends cleanly.
    proc = run(
        python,
        """
        runner = make_runner()
        started = threading.Event()
        def host():
            started.set()
            runner.start()
            print("start returned", runner.is_stop, flush=True)
        threading.Thread(target=host).start()
        started.wait()
        time.sleep(0.3)
        """,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert "start returned True" in proc.stdout


def test_force_stop_called_directly_leaves_the_process_running(python):
    proc = run(
        python,
        """
        runner = make_runner()
        runner.force_stop()
        print("still running", runner.is_stop)
        """,
    )
    assert proc.returncode == 0, proc.stderr
    assert "still running True" in proc.stdout
    assert "Force stopping runner..." in proc.stderr
