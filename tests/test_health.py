import os
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import run_python
from platform_fakes import PlatformLogger
from support import wait_until

import morvane_protocol.utils.health as health
from morvane_protocol.utils.health import HealthProbeRequestHandler

FLAGS = ("is_alive", "is_ready", "is_startup")
ENDPOINTS = [
    ("/healthz/liveness", "is_alive"),
    ("/healthz/readiness", "is_ready"),
    ("/healthz/startup", "is_startup"),
]


class RecordingLogger(PlatformLogger):
    """Remembers every call and the exception being handled; `debug` raises `debug_error` when set."""

    def __init__(self):
        super().__init__()
        self.debug_error = None

    def debug(self, message, *args, exc_info=False):
        super().debug(message, *args, exc_info=exc_info)
        if self.debug_error is not None:
            raise self.debug_error


@pytest.fixture(scope="module")
def port():
    """One probe server for the module, bound to loopback on a port the system picks."""
    saved_logger, saved_running = health.logger, health._server_running
    recorder = RecordingLogger()
    health.logger = recorder
    try:
        health.start_health_server_thread(0, "127.0.0.1")
        wait_until(lambda: any(c[1] == "Health server running on %s:%d" for c in recorder.calls), timeout=10.0)
        (line,) = [c for c in recorder.calls if c[1] == "Health server running on %s:%d"]
        assert line[2][0] == "127.0.0.1"
        yield line[2][1]
    finally:
        # The server thread lives on; the rest of the suite must not see a running server.
        health.logger, health._server_running = saved_logger, saved_running


@pytest.fixture(autouse=True)
def flags():
    saved = {name: getattr(HealthProbeRequestHandler, name) for name in FLAGS}
    for name in FLAGS:
        setattr(HealthProbeRequestHandler, name, False)
    yield
    for name, value in saved.items():
        setattr(HealthProbeRequestHandler, name, value)


@pytest.fixture
def logger(monkeypatch):
    recorder = RecordingLogger()
    monkeypatch.setattr(health, "logger", recorder)
    return recorder


def exchange(port, raw, timeout=15.0):
    """Sends raw bytes and reads until the server closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(raw)
        chunks = []
        while True:
            data = sock.recv(65536)
            if not data:
                return b"".join(chunks)
            chunks.append(data)


def request(port, path, method="GET"):
    return exchange(port, f"{method} {path} HTTP/1.0\r\n\r\n".encode("latin-1"))


def status(reply):
    return int(reply.split(b" ", 2)[1])


@pytest.mark.parametrize("path, flag", ENDPOINTS)
def test_endpoint_answers_its_flag_with_headers_only(port, path, flag):
    reply = request(port, path)
    assert reply.startswith(b"HTTP/1.0 500 ")
    for other_path, other_flag in ENDPOINTS:
        setattr(HealthProbeRequestHandler, other_flag, other_flag != flag)
    assert status(request(port, path)) == 500

    setattr(HealthProbeRequestHandler, flag, True)
    reply = request(port, path)
    assert reply.startswith(b"HTTP/1.0 200 OK\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    assert body == b""
    names = [line.split(b":")[0].lower() for line in head.split(b"\r\n")[1:]]
    assert sorted(names) == [b"date", b"server"]


@pytest.mark.parametrize("value, code", [(1, 200), ("no", 200), ([0], 200), (0, 500), ("", 500), (None, 500)])
def test_probe_uses_truth_of_any_value(port, value, code):
    HealthProbeRequestHandler.is_ready = value
    assert status(request(port, "/healthz/readiness")) == code


@pytest.mark.parametrize(
    "path",
    ["/healthz/liveness/", "/", "/HEALTHZ/LIVENESS", "/healthz//liveness", "/healthz", "/healthz?/liveness",
     "/healthz/liveness?x=1", "/healthz/readiness?", "/healthz/startup?a=b&c"],
)
def test_paths_without_an_endpoint_answer_404(port, path):
    for name in FLAGS:
        setattr(HealthProbeRequestHandler, name, True)
    assert status(request(port, path)) == 404


@pytest.mark.parametrize("method, path", [("HEAD", "/healthz/liveness"), ("POST", "/healthz/liveness"), ("POST", "/")])
def test_methods_other_than_get_answer_501(port, method, path):
    HealthProbeRequestHandler.is_alive = True
    assert status(request(port, path, method)) == 501


def test_keep_alive_client_gets_one_reply_per_connection(port):
    HealthProbeRequestHandler.is_alive = True
    one = b"GET /healthz/liveness HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n"
    reply = exchange(port, one * 2)
    assert reply.count(b"HTTP/1.") == 1
    assert reply.startswith(b"HTTP/1.0 200 ")


def test_flags_assigned_on_subclass_or_instance_do_not_reach_probes(port):
    class Runnerish(HealthProbeRequestHandler):
        is_alive = True

        def __init__(self):  # constructed without handling any request, like the runner
            pass

    runner = Runnerish()
    runner.is_ready = True
    assert not runner.handle_liveness_probe() and not runner.handle_readiness_probe()
    assert status(request(port, "/healthz/liveness")) == 500
    assert status(request(port, "/healthz/readiness")) == 500

    HealthProbeRequestHandler.is_alive = True
    assert runner.handle_liveness_probe() is True
    assert status(request(port, "/healthz/liveness")) == 200


def test_silent_or_half_finished_connections_do_not_stall_probes(port):
    HealthProbeRequestHandler.is_alive = True
    idle = socket.create_connection(("127.0.0.1", port), timeout=15)
    partial = socket.create_connection(("127.0.0.1", port), timeout=15)
    try:
        partial.sendall(b"GET /healthz/liv")
        time.sleep(0.3)  # let the server take up the silent connection first
        assert status(request(port, "/healthz/liveness")) == 200
        # The server gave up on both and closed them without a reply.
        assert idle.recv(1024) == b""
        assert partial.recv(1024) == b""
    finally:
        idle.close()
        partial.close()


def test_probes_are_answered_while_other_clients_hold_connections(port):
    """Ten silent connections and ten that send a header line every half second (each read well within the
    server's read time-out) do not keep a probe waiting."""
    HealthProbeRequestHandler.is_alive = True
    idle = [socket.create_connection(("127.0.0.1", port), timeout=15) for _ in range(10)]
    slow = [socket.create_connection(("127.0.0.1", port), timeout=15) for _ in range(10)]
    stop = threading.Event()

    def trickle():
        for sock in slow:
            sock.sendall(b"GET /healthz/liveness HTTP/1.0\r\n")
        while not stop.wait(0.5):
            for sock in slow:
                sock.sendall(b"X-Slow: 1\r\n")

    trickler = threading.Thread(target=trickle, daemon=True)
    trickler.start()
    try:
        time.sleep(0.3)  # the server has taken up the other connections first
        # Generous: without a thread per connection the probe waits behind every one of them for far longer.
        reply = exchange(port, b"GET /healthz/liveness HTTP/1.0\r\n\r\n", timeout=10.0)
        assert status(reply) == 200
    finally:
        stop.set()
        trickler.join(10)
        # Each slow request ends (a reply, or a close past its deadline) before the next test logs requests.
        for sock in slow:
            try:
                sock.sendall(b"\r\n")
                while sock.recv(65536):
                    pass
            except OSError:
                pass
        for sock in idle + slow:
            sock.close()


def test_a_client_that_trickles_its_request_is_cut_off(port):
    """A request that never ends is given up after a few seconds, even though each of its reads is quick."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(b"GET /healthz/liveness HTTP/1.0\r\n")
        sock.settimeout(0.5)
        start = time.monotonic()
        closed = False
        while not closed and time.monotonic() - start < 40:
            try:
                sock.sendall(b"X-Slow: 1\r\n")
                closed = sock.recv(1024) == b""
            except TimeoutError:
                pass
            except OSError:
                closed = True
        # Generous: far below the 50 s a hundred header lines would take.
        assert closed and time.monotonic() - start < 30


@pytest.mark.parametrize("extra_logs", [True, False])
def test_a_client_that_goes_away_mid_request_is_logged_not_printed(port, logger, monkeypatch, capfd, extra_logs):
    """A connection reset before its answer (a probe that timed out, a port scanner) is no error: it is logged
    at debug with EXTRA_LOGS, and nothing is printed on standard error; the next probe is answered."""
    monkeypatch.setattr(health, "EXTRA_LOGS", extra_logs)
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"GET /healthz/liveness HTTP/1.0\r\n")  # the headers never end
    client = sock.getsockname()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()  # a reset, which the server's read of the headers gets
    HealthProbeRequestHandler.is_alive = True
    assert status(request(port, "/healthz/liveness")) == 200
    # (Connections of earlier tests may end meanwhile too.)
    ended = lambda: [c for c in logger.calls if "ended before its answer" in c[1] and c[2][0] == client]  # noqa: E731
    if extra_logs:
        wait_until(ended, timeout=10.0)
        ((level, _, args, _, _),) = ended()
        assert level == "debug" and isinstance(args[1], ConnectionError)
    else:
        time.sleep(0.5)
        assert not ended()
    assert not [c for c in logger.calls if c[0] == "exception"]
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("extra_logs", [True, False])
def test_request_log_lines_follow_extra_logs(port, logger, monkeypatch, capfd, extra_logs):
    monkeypatch.setattr(health, "EXTRA_LOGS", extra_logs)
    assert status(request(port, "/healthz/startup")) == 500
    assert status(request(port, "/healthz/startup", "HEAD")) == 501
    wait_until(lambda: not extra_logs or len(logger.calls) >= 3, timeout=10.0)
    if not extra_logs:
        time.sleep(0.1)
        assert logger.calls == []
        assert capfd.readouterr().err == ""
        return
    levels = [call[0] for call in logger.calls]
    assert levels == ["debug", "debug", "debug"]
    # The access line goes out unformatted: the facility's format text and its arguments.
    level, message, args, kwargs, _ = logger.calls[0]
    assert message == '"%s" %s %s'
    assert args == ("GET /healthz/startup HTTP/1.0", "500", "-")


def test_failing_debug_logging_is_reported_and_the_request_still_answered(port, logger, monkeypatch):
    monkeypatch.setattr(health, "EXTRA_LOGS", True)
    error = ValueError("bad format")
    logger.debug_error = error
    HealthProbeRequestHandler.is_alive = True
    assert status(request(port, "/healthz/liveness")) == 200
    wait_until(lambda: any(c[0] == "exception" for c in logger.calls), timeout=10.0)
    (report,) = [c for c in logger.calls if c[0] == "exception"]
    _, message, args, kwargs, handled = report
    assert message == "Error during debug logging: %s. Format String: %s, Arguments: %s"
    assert args == (error, '"%s" %s %s', ("GET /healthz/liveness HTTP/1.0", "200", "-"))
    assert handled is error  # so the logger can append the traceback


@pytest.mark.parametrize(
    "value, expected",
    [(None, False), ("0", False), (" true", False), ("false", False), ("TRUE", True), ("Yes", True), ("1", True)],
)
def test_extra_logs_is_read_at_load(monkeypatch, value, expected):
    monkeypatch.delenv("EXTRA_LOGS", raising=False)
    env = {} if value is None else {"EXTRA_LOGS": value}
    proc = run_python("import morvane_protocol.utils.health as h; print(h.EXTRA_LOGS)", env, check=True)
    assert proc.stdout.strip() == str(expected)


def test_server_running_turns_true_only_after_a_bind():
    code = """
        import errno, socket, threading, time
        import morvane_protocol.utils.health as health

        lines = []
        errors = []
        class Logger:
            def debug(self, message, *args):
                lines.append(message % args)
            def error(self, message, *args):
                errors.append(message % args)
        health.logger = Logger()
        failures = []
        threading.excepthook = lambda hook_args: failures.append(hook_args.exc_value)

        assert health.is_server_running() is False
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        busy_port = busy.getsockname()[1]

        # A port in use is an error the caller sees, from either entry point, and the log says so.
        for serve in (lambda: health.serve_health("127.0.0.1", busy_port),
                      lambda: health.start_health_server_thread(busy_port, "127.0.0.1")):
            try:
                serve()
            except OSError as e:
                assert e.errno == errno.EADDRINUSE, e
            else:
                raise AssertionError("bind on a busy port succeeded")
        assert len(errors) == 2, errors
        assert all(e.startswith(f"Health server could not listen on 127.0.0.1:{busy_port}: ") for e in errors)
        assert health.is_server_running() is False and lines == []
        deadline = time.monotonic() + 10
        time.sleep(0.1)
        assert failures == []  # no thread died of it

        health.start_health_server_thread(0, "127.0.0.1")
        while not health.is_server_running() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert health.is_server_running() is True
        host, port = lines[0].rsplit(":", 1)
        assert lines == ["Health server running on 127.0.0.1:" + port], lines
        with socket.create_connection(("127.0.0.1", int(port)), timeout=10) as sock:
            sock.sendall(b"GET /healthz/liveness HTTP/1.0\\r\\n\\r\\n")
            assert sock.recv(100).startswith(b"HTTP/1.0 500 ")
        print("ok")
    """
    proc = run_python(code, check=True)
    assert proc.stdout.strip() == "ok"


def test_process_exits_cleanly_while_connections_are_served():
    """At exit, connections being served (requests in flight, silent clients) are ended and their threads waited
    for: none is left inside the handler's native code when the interpreter finalises. Several fresh
    processes at once, since an exit that races a request fails only some of the time."""
    code = """
        import socket, threading, time
        import morvane_protocol.utils.health as health

        health.EXTRA_LOGS = True
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        health.start_health_server_thread(port, "127.0.0.1")

        def hammer():
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                        sock.sendall(b"GET /healthz/liveness HTTP/1.0\\r\\n\\r\\n")
                        sock.recv(100)
                except OSError:
                    pass

        for _ in range(4):
            threading.Thread(target=hammer, daemon=True).start()
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(5)]
        time.sleep(0.2)
        print("ok")
    """
    procs = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
        for _ in range(10)
    ]
    for proc in procs:
        out, err = proc.communicate(timeout=60)
        assert (proc.returncode, out.strip()) == (0, "ok"), err[-2000:]


def accept_queue_length(port):
    """The connections waiting in the accept queue of the IPv4 socket listening on `port` (from /proc/net/tcp)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(f":{port:04X}") and fields[3] == "0A":  # LISTEN
                return int(fields[4].split(":")[1], 16)
    return None


def stopped(pid):
    """Whether every thread of process `pid` has stopped (state T)."""
    states = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/stat") as f:
            states.append(f.read().rsplit(")", 1)[1].split()[0])
    return all(state == "T" for state in states)


def test_a_burst_of_probes_waits_in_the_listen_queue():
    """Twenty probes connect at once while the server cannot accept them (its process is stopped): the kernel queues
    every connection for the server, and each is answered once it accepts again. With the interpreter's queue of
    5, the kernel dropped the connections beyond it, and their clients tried again only a second later (an
    orchestrator's probe time-out is 1 s)."""
    code = """
        import socket, threading
        import morvane_protocol.utils.health as health

        health.HealthProbeRequestHandler.is_alive = True
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        health.start_health_server_thread(port, "127.0.0.1")
        print(port, flush=True)
        threading.Event().wait()
    """
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, text=True)
    clients = []
    try:
        port = int(proc.stdout.readline())
        assert status(request(port, "/healthz/liveness")) == 200
        proc.send_signal(signal.SIGSTOP)
        wait_until(lambda: stopped(proc.pid), timeout=15)  # it accepts nothing now
        for _ in range(20):
            client = socket.socket()
            client.setblocking(False)
            client.connect_ex(("127.0.0.1", port))
            clients.append(client)
        wait_until(lambda: accept_queue_length(port) == 20, timeout=15,
                   message="not every connection waits in the listen queue")
        proc.send_signal(signal.SIGCONT)
        for client in clients:
            client.settimeout(30)
            client.sendall(b"GET /healthz/liveness HTTP/1.0\r\n\r\n")
            assert status(client.recv(100)) == 200
    finally:
        proc.send_signal(signal.SIGCONT)
        proc.kill()
        proc.wait()
        for client in clients:
            client.close()
