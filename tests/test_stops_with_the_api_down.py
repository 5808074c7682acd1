"""A stop while the API is down: the calls that end once "Stopping runner..." is logged (cancelled by the stop, or
failing to reach the API) are the stop's end, not failures, so no line at error level follows it. Many loops
reconnecting all the time put the stop amid calls being opened and failing; each case runs in a few fresh processes
at once."""

from __future__ import annotations

from concurrent.futures import ThreadPoolExecutor

import pytest
from conftest import run_python

RUNS = 3

CHILD = r"""
import logging, os, signal, socket, sys, threading, time
import grpc
from loopback_api import LoopbackAPI, abort
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

down, how = sys.argv[1], sys.argv[2]
LOOPS = 64

class Model(br.BaseRunner):
    def runner_item_predict(self, request):
        return service_pb2.RunnerItemOutput()
    def runner_item_generate(self, request):
        yield from ()
    def runner_item_stream(self, requests):
        yield from ()
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record)
logging.getLogger("morvane").addHandler(Keep())

if down == "never up":
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    url = "http://127.0.0.1:%d" % closed.getsockname()[1]
    closed.close()  # nothing listens there: every call fails to connect
else:  # the API answers, but every stream ends at once with UNAVAILABLE
    api = LoopbackAPI().start()
    url = api.base_url
    for kind in ("primary", "work", "control"):
        api.set_default_script(kind, [abort(grpc.StatusCode.UNAVAILABLE, "down")])

br.TIME_BEFORE_RETRY = 0.02
r = Model("r", "np", "cc", user_id="u", pat="p", base_url=url, num_parallel_polls=LOOPS)

def stop_amid_reconnects():
    while sum(rec.getMessage().startswith("Encountered a recoverable") for rec in list(records)) < 2 * LOOPS:
        time.sleep(0.005)
    if how == "SIGTERM":
        os.kill(os.getpid(), signal.SIGTERM)
    else:
        r.stop()

threading.Thread(target=stop_amid_reconnects, daemon=True).start()
r.start()
stops = [rec.created for rec in records if rec.getMessage() == "Stopping runner..."]
print("stopped", bool(stops), flush=True)
# Lines are judged by when they were made: a failure of a loop made before the stop may be written after it.
for rec in records:
    if stops and rec.created >= stops[0] and rec.levelno >= logging.ERROR:
        print("error after the stop:", rec.getMessage().splitlines()[0], flush=True)
"""


@pytest.mark.parametrize("how", ["stop() from another thread", "SIGTERM"])
@pytest.mark.parametrize("down", ["never up", "answering UNAVAILABLE"])
def test_no_error_follows_the_stop_while_the_api_is_down(down, how):
    how = "SIGTERM" if how == "SIGTERM" else "stop"
    env = {"MORVANE_CONTROL_CHANNEL_ENABLE": "true"}
    with ThreadPoolExecutor(RUNS) as pool:
        procs = list(pool.map(lambda _: run_python(CHILD, env=env, timeout=120, args=(down, how)), range(RUNS)))
    for proc in procs:
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert "stopped True" in proc.stdout, proc.stdout + proc.stderr[-3000:]
        assert "error after the stop" not in proc.stdout, proc.stdout
