"""How the process ends: too many connection errors (status 1), an interrupt that reaches the long-poll loop
(status 130), and an interrupt inside a single loop's iteration (the loop returns, the process goes on)."""

from concurrent.futures import ThreadPoolExecutor

from conftest import run_python

PRELUDE = """
import os, signal, sys, threading, time
import grpc
from loopback_api import LoopbackAPI, abort, items, recv, send
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

model_called = threading.Event()

class Model(br.BaseRunner):
    def runner_item_predict(self, request):
        print("model called", flush=True)
        model_called.set()
        time.sleep(5)
        return items.text_output("late")
    def runner_item_generate(self, request):
        yield from ()
    def runner_item_stream(self, it):
        yield from ()
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

api = LoopbackAPI().start()
def runner(n=1):
    return Model("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=n)
"""

ENV = {"MORVANE_CONTROL_CHANNEL_ENABLE": "false"}


def test_too_many_connection_errors_end_the_process_with_status_1():
    proc = run_python(PRELUDE + """
api.script_work([abort(grpc.StatusCode.UNAVAILABLE, "down")], primary=True)
r = runner()
r._conn_error_count = 120
r._last_successful_conn_time = time.time() - 1801
r._long_poll_loop()
print("not reached")
""", env=ENV, timeout=120)
    assert proc.returncode == 1, proc.stderr
    assert "Exceeded max consecutive errors in the last 1800 seconds. Exiting." in proc.stderr
    assert "not reached" not in proc.stdout


def test_as_many_errors_shortly_after_a_renewal_do_not_end_the_process():
    proc = run_python(PRELUDE + """
Model.runner_item_predict = lambda self, req: items.text_output("ok")
api.script_work([abort(grpc.StatusCode.UNAVAILABLE, "down")], primary=True)
api.script_work([send(items.work(items.unary_item("after"))), recv()], primary=True)
r = runner()
br.TIME_BEFORE_RETRY = 0.05
r._conn_error_count = 120

def stop_when_served():
    api.wait_for(lambda: any(len(c.requests) > 1 for c in api.calls_of(kind="primary")), timeout=30)
    r.stop()

threading.Thread(target=stop_when_served, daemon=True).start()
r._long_poll_loop()
print("returned", flush=True)
api.stop()
""", env=ENV, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "returned" in proc.stdout
    assert "Encountered a recoverable gRPC error: StatusCode.UNAVAILABLE. Reconnecting..." in proc.stderr


def test_interrupt_while_waiting_for_the_polling_threads_exits_130():
    proc = run_python(PRELUDE + """
atexit_ran = []
import atexit
atexit.register(lambda: print("exit hook ran", flush=True))
r = runner(2)
threading.Thread(target=lambda: (api.wait_for_calls(2, timeout=60), os.kill(os.getpid(), signal.SIGINT)),
                 daemon=True).start()
r._long_poll_loop()
print("not reached")
""", env=ENV, timeout=120)
    assert proc.returncode == 130, proc.stderr
    assert "KeyboardInterrupt caught by main thread. Shutting down..." in proc.stderr
    assert "Force stopping runner..." in proc.stderr
    assert "exit hook ran" not in proc.stdout and "not reached" not in proc.stdout


def test_interrupt_during_a_model_call_ends_a_single_loop_only():
    proc = run_python(PRELUDE + """
api.script_work([send(items.work(items.unary_item("slow"))), recv(timeout=None)], primary=True)
r = runner(1)
threading.Thread(target=lambda: (model_called.wait(60), time.sleep(0.3), os.kill(os.getpid(), signal.SIGINT)),
                 daemon=True).start()
r._long_poll_loop()
print("loop returned; stop flag", r.is_stop, flush=True)
r.stop()
api.stop()
""", env=ENV, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "model called" in proc.stdout
    assert "loop returned; stop flag False" in proc.stdout
    assert "Worker thread interrupted, exiting." in proc.stderr


UNREACHABLE = """
import logging, socket
closed = socket.socket()
closed.bind(("127.0.0.1", 0))
closed_url = "http://127.0.0.1:%d" % closed.getsockname()[1]
closed.close()  # nothing listens there: every call fails with UNAVAILABLE

errors = []
class Count(logging.Handler):
    def emit(self, record):
        if record.getMessage().startswith("Encountered a recoverable gRPC error"):
            errors.append(time.monotonic())
logging.getLogger("morvane").addHandler(Count())

def unreachable_runner(n):
    return Model("r", "np", "cc", user_id="u", pat="p", base_url=closed_url, num_parallel_polls=n)
"""


def test_an_unreachable_api_never_ends_the_process():
    """Creating a channel does not connect, so every renewal succeeds and sets the count back: the limit is not
    reached however long the API stays away, and the liveness flag stays up."""
    proc = run_python(PRELUDE + UNREACHABLE + """
from morvane_protocol.utils.health import HealthProbeRequestHandler
br.TIME_BEFORE_RETRY = 0.02
br.MAX_CONN_ERRORS = 8  # 40 errors, far more than this, with no successful call between them
r = unreachable_runner(2)
r.max_conn_error_interval_sec = 0

def stop_after_many_errors():
    deadline = time.monotonic() + 30
    while len(errors) < 40 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("errors", len(errors) >= 40, "alive", HealthProbeRequestHandler.is_alive, flush=True)
    r.stop()

threading.Thread(target=stop_after_many_errors, daemon=True).start()
r._long_poll_loop()
print("returned", flush=True)
""", env=ENV, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "errors True alive True" in proc.stdout
    assert "returned" in proc.stdout
    assert "Exceeded max consecutive errors" not in proc.stderr


def test_interrupt_while_a_single_loop_reconnects_exits_130():
    """Between reconnection attempts the interrupt reaches the long-poll loop itself (not an iteration): the
    process exits with status 130 and the code after the loop does not run. Repeated in fresh processes, the
    interrupt coming at a different moment of the reconnection in each (the stub's renewal, the giving up of the old
    channel, the pause)."""
    code = PRELUDE + UNREACHABLE + """
r = unreachable_runner(1)
# The pause after the failed call lasts far longer than the interrupt can take to come, however loaded the machine:
# once the error is logged, the interrupt lands in the stub's renewal or in the pause, never in the next iteration.
br.TIME_BEFORE_RETRY = 120
DELAY = float(sys.argv[1])

def interrupt_in_the_pause():
    while not errors:
        time.sleep(0.005)
    time.sleep(DELAY)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt_in_the_pause, daemon=True).start()
r._long_poll_loop()
print("not reached", flush=True)
"""
    delays = [0.0005 * k for k in range(8)]
    with ThreadPoolExecutor(4) as pool:
        procs = list(pool.map(lambda d: run_python(code, env=ENV, timeout=120, args=(str(d),)), delays))
    for proc in procs:
        assert proc.returncode == 130, proc.stderr
        assert "KeyboardInterrupt caught by main thread. Shutting down..." in proc.stderr
        assert "not reached" not in proc.stdout


# The interrupt lands in gRPC's finaliser of the channel that the renewal gives up, on the main thread. Python drops
# what a finaliser raises ("Exception ignored in ..."), so the Ctrl-C is raised right there, once, by the finaliser
# itself. The pause after the failed call lasts far longer than the test. A child that is still running long after
# the interrupt says so and ends.
IN_THE_CHANNELS_FINALISER = """
import grpc._channel
br.TIME_BEFORE_RETRY = 120
interrupted = []
original = grpc._channel.Channel.__del__

def interrupting_del(self):
    if errors and not interrupted and threading.current_thread() is threading.main_thread():
        interrupted.append(True)
        signal.raise_signal(signal.SIGINT)
    original(self)

grpc._channel.Channel.__del__ = interrupting_del

def give_up():
    while not interrupted:
        time.sleep(0.01)
    time.sleep(30)
    print("still running", flush=True)
    os._exit(3)

threading.Thread(target=give_up, daemon=True).start()
r = unreachable_runner(1)
r._long_poll_loop()
print("not reached", flush=True)
"""


def test_interrupt_inside_the_finaliser_of_the_channel_given_up_exits_130():
    """A Ctrl-C whose handler runs inside gRPC's finaliser of the channel that the renewal gives up is not lost
    there: the process exits with status 130, run after run."""
    code = PRELUDE + UNREACHABLE + IN_THE_CHANNELS_FINALISER
    with ThreadPoolExecutor(3) as pool:
        procs = list(pool.map(lambda _: run_python(code, env=ENV, timeout=120), range(3)))
    for proc in procs:
        assert proc.returncode == 130, proc.stdout + proc.stderr[-3000:]
        assert "KeyboardInterrupt caught by main thread. Shutting down..." in proc.stderr
        assert "not reached" not in proc.stdout


def test_grpc_native_log_lines_follow_grpc_verbosity():
    """The "Got goaway" line when the API goes away under a connected runner is grpcio's own, written to standard
    error by its native core; GRPC_VERBOSITY=ERROR silences it."""
    code = PRELUDE + """
r = runner(1)
threading.Thread(target=r.start, daemon=True).start()
api.wait_for_calls(1, kind="primary")
api.stop()
time.sleep(0.3)
r.stop()
"""
    # At INFO grpcio's core always says that INFO is no level for production; whether the goaway line comes
    # before the process ends depends on timing, so only its absence at ERROR is asserted.
    for verbosity, shown in (("INFO", True), ("ERROR", False)):
        proc = run_python(code, env={**ENV, "GRPC_VERBOSITY": verbosity})
        assert proc.returncode == 0, proc.stderr
        assert ("Log level INFO is not suitable for production" in proc.stderr) == shown, proc.stderr
        if not shown:
            assert "Got goaway" not in proc.stderr, proc.stderr
