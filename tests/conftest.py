import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import uuid

import pytest

from support import serving

# The fixtures of the support modules, for every test module.
pytest_plugins = ("runner_support", "polling_support", "video_support", "aat_support", "buffered_stream_support")

STANDIN_TESTS = pathlib.Path(__file__).resolve().parent / "standin"


def run_python(code, env=None, timeout=60, check=False, args=()):
    """Runs `code` in a fresh interpreter (settings read at import need one per value), with `args` as its
    sys.argv[1:]."""
    full_env = dict(os.environ)
    for key in list(full_env):
        if key.startswith("MORVANE_"):
            del full_env[key]
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


@pytest.fixture
def python():
    return run_python


def pytest_configure(config):
    # The tests that interrupt a child with SIGINT need the child to take it the way Python does by default. A
    # suite started as a background job of a shell script inherits SIGINT ignored, and so would every child
    # (Python leaves an ignored SIGINT ignored); a handler here is reset to the default in each child.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    config.addinivalue_line(
        "markers", "slow: too slow for the pass under the sanitizers, which scripts/test.sh runs with -m 'not slow'")
    config.addinivalue_line(
        "markers", "loopback_api(raise_script_errors=True, **settings): how the `api` fixture ends (for a test whose "
        "script fails on purpose: raise_script_errors=False), and settings of the API (max_workers=...)")


# Every process that a test starts carries this variable in its environment, with a value of the test's own, and so
# do their descendants: also those that left the process group or the session, and orphans that another process
# adopted. (Its name has no MORVANE_ prefix: run_python and the exit-stress children drop the package's settings.)
PROCESS_MARK = "TESTS_PROCESS_MARK"


def marked_processes(mark):
    """The live processes, other than this one, whose environment carries `mark`."""
    needle = f"{PROCESS_MARK}={mark}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                environ = f.read()
        except OSError:  # gone, a zombie, or another user's
            continue
        if needle in environ:
            found.append(int(name))
    return found


@pytest.fixture(autouse=True)
def no_process_left_behind():
    """At a test's end, pass, failure or a child's time-out alike, kills every process that it started and that is
    still alive (a hung child, a worker forked under it, a daemon that left its session), so that nothing of a
    failed test lingers on into the next ones or outlives the run."""
    mark = uuid.uuid4().hex
    os.environ[PROCESS_MARK] = mark
    try:
        yield
    finally:
        os.environ.pop(PROCESS_MARK, None)
        # A process may fork while its siblings are being killed: look again until none is left.
        for _ in range(50):
            left = marked_processes(mark)
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


@pytest.fixture(autouse=True)
def written_platform(request, monkeypatch):
    """Every video task and runner of the tests sees the platform's objects as their interface is written: a
    client or stub member that the interface lacks raises AttributeError, as the platform's own library may. The
    stand-ins' own tests (tests/standin/) see the stand-ins whole: what they test is the stand-ins' inside."""
    if STANDIN_TESTS in request.node.path.parents:
        return
    import platform_fakes

    platform_fakes.written_platform(monkeypatch)


@pytest.fixture
def api(request):
    """A loopback API for the test; at its end the API stops and the first error of a failed script is raised
    (the test's `loopback_api` mark gives other settings)."""
    mark = request.node.get_closest_marker("loopback_api")
    with serving(**(mark.kwargs if mark else {})) as server:
        yield server
