"""How the process ends: too many connection errors (status 1), an interrupt that reaches the long-poll loop
(status 130), and an interrupt inside a single loop's iteration (the loop returns, the process goes on)."""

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
""", env=ENV)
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
""", env=ENV)
    assert proc.returncode == 0, proc.stderr
    assert "returned" in proc.stdout
    assert "Encountered a recoverable gRPC error: StatusCode.UNAVAILABLE. Reconnecting..." in proc.stderr


def test_interrupt_while_waiting_for_the_polling_threads_exits_130():
    proc = run_python(PRELUDE + """
atexit_ran = []
import atexit
atexit.register(lambda: print("exit hook ran", flush=True))
r = runner(2)
threading.Thread(target=lambda: (api.wait_for_calls(2, timeout=20), os.kill(os.getpid(), signal.SIGINT)),
                 daemon=True).start()
r._long_poll_loop()
print("not reached")
""", env=ENV)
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
""", env=ENV)
    assert proc.returncode == 0, proc.stderr
    assert "model called" in proc.stdout
    assert "loop returned; stop flag False" in proc.stdout
    assert "Worker thread interrupted, exiting." in proc.stderr
