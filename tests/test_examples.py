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


@pytest.mark.parametrize("polls", [1, 4])
def test_a_stop_under_traffic_logs_no_warning_or_error_and_opens_nothing_after_it(polls):
    """SIGTERM while the example serves items as fast as the API hands them out: the runner's own cancellation
    of its calls is a normal stop, not a failure. Nothing at WARNING or above, no traceback, no reconnection
    and no new channel; the API sees no call opened after the stop."""
    with LoopbackAPI(max_workers=128) as api:
        for kind in ("primary", "work"):
            api.set_default_script(kind, [send(items.work(items.unary_item("echo", n_inputs=2))), recv(timeout=None)])
        env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
        env.update(MORVANE_USER_ID="me", MORVANE_PAT="secret")
        argv = [sys.executable, str(EXAMPLE), "--base-url", api.base_url, "--polls", str(polls)]
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines, stopped_at = [], None
        try:
            api.wait_for(lambda: posted_for(api, "echo"), timeout=20)
            time.sleep(1.5)
            proc.send_signal(signal.SIGTERM)
            for line in proc.stdout:
                lines.append(line)
                if stopped_at is None and "Stopping runner..." in line:
                    stopped_at = time.monotonic()
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        out = "".join(lines)
        assert proc.returncode == 0, out
        assert stopped_at is not None, out
        assert "Control connection stopped" in out
        loud = [line for line in lines if any(f" {level} " in line for level in ("WARNING", "ERROR", "CRITICAL"))]
        assert loud == [] and "Traceback" not in out, out
        for text in ("Reconnecting...", "Successfully created new gRPC channel.", "reconnecting in 5s"):
            assert out.count(text) == (1 if text == "Successfully created new gRPC channel." else 0), (text, out)
        # A loop that had passed its stop check when the stop came may still open its call; the runner cancels
        # it at once. Nothing is opened later (no reconnection).
        late = [c for c in api.calls if c.started_at > stopped_at]
        assert all(c.started_at < stopped_at + 0.2 and c.wait_done(timeout=5) == "cancelled" for c in late), late
