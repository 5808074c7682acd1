"""The README's example runner (examples/echo_runner.py), run as its author would run it: a subprocess pointed at
the loopback API, answering its items, serving the health probes, and exiting 0 on SIGTERM."""

import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
from loopback_api import LoopbackAPI, items, recv, send
from morvane_grpc.grpc.api.status import status_code_pb2

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "echo_runner.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=2) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


def posted_for(api, item_id):
    for call in api.calls_of(method="ProcessRunnerItems"):
        for request in call.requests[1:]:
            if request.runner_item_id == item_id:
                return request
    return None


@pytest.mark.parametrize("address_from", ["flag", "env"])
def test_echo_runner_serves_items_and_exits_on_sigterm(address_from):
    with LoopbackAPI() as api:
        api.script_work([send(items.work(items.unary_item("echo-6", n_inputs=6))), recv()])
        api.script_work([send(items.work(items.unary_item("echo-1", texts=["hello"]))), recv()])
        api.script_work([send(items.work(items.streaming_item("not-served"))), recv()])
        env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
        env.update(MORVANE_USER_ID="me", MORVANE_PAT="secret")
        health = free_port()
        argv = [sys.executable, str(EXAMPLE), "--health-port", str(health), "--health-address", "127.0.0.1"]
        if address_from == "flag":
            argv += ["--base-url", api.base_url]
        else:
            env["MORVANE_API_BASE"] = api.base_url
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            ids = ["echo-6", "echo-1", "not-served"]
            try:
                api.wait_for(lambda: all(posted_for(api, i) for i in ids), timeout=20)
            except TimeoutError:
                proc.kill()
                raise AssertionError(f"items not answered; the runner's output:\n{proc.communicate()[0]}") from None
            # Six inputs with four polling loops: two model calls (4 + 2 inputs), one merged output, in order.
            six = posted_for(api, "echo-6")
            assert six.status.code == status_code_pb2.SUCCESS
            assert items.output_texts(six) == [f"input {i}" for i in range(6)]
            assert items.output_texts(posted_for(api, "echo-1")) == ["hello"]
            # A streaming item reaches the method the model left unimplemented: the item fails, with its text.
            failed = posted_for(api, "not-served")
            assert failed.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
            assert failed.status.details == "this model serves unary items only"
            assert failed.runner_item_outputs[0].multi_output_response.status.details == failed.status.details
            # The health probes that the example started: ready and started by the script, alive by the loops.
            assert [probe(health, f"/healthz/{p}") for p in ("startup", "readiness", "liveness")] == [200] * 3
            time.sleep(0.5)  # every polling loop has started (they start 0.02 s apart)
            proc.send_signal(signal.SIGTERM)
            out, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert proc.returncode == 0, out
        assert "Stopping runner..." in out
