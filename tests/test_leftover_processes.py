"""A test leaves no process behind, whether it passes, fails or its child times out: the processes that it started,
and their descendants (a daemon that left the session, a child that takes SIGTERM and lives on), are killed at
its end. Each case runs a test of its own in a fresh pytest, with this suite's conftest."""

import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

# A child that ignores SIGTERM, leaves its session and forks a daemon that outlives it; the child prints its own
# pid and the daemon's, then both sleep for good.
LINGERING = """
import os, signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
os.setsid()
daemon = os.fork()
if daemon == 0:
    time.sleep(600)
    os._exit(0)
print(os.getpid(), daemon, flush=True)
time.sleep(600)
"""

INNER = """
import subprocess, sys
from conftest import run_python

LINGERING = {lingering!r}
PIDS = {pids!r}

def test_one():
    if {how!r} == "times-out":
        # The child starts the lingering one and waits for it: the wait times out and kills the child only.
        code = "import subprocess, sys; subprocess.run([sys.executable, '-c', sys.argv[1]])"
        with open(PIDS, "w") as out:
            subprocess.run([sys.executable, "-c", code, LINGERING], stdout=out, timeout=3)
    child = subprocess.Popen([sys.executable, "-c", LINGERING], stdout=subprocess.PIPE, text=True)
    with open(PIDS, "w") as out:
        out.write(child.stdout.readline())
    assert {how!r} == "passes"
"""


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return "gone"


@pytest.mark.parametrize("how, outcome", [("passes", "1 passed"), ("fails", "1 failed"), ("times-out", "1 failed")])
def test_the_processes_of_a_test_are_gone_when_it_ends(tmp_path, how, outcome):
    pids_file = tmp_path / "pids"
    test_file = tmp_path / "test_inner.py"
    test_file.write_text(textwrap.dedent(INNER.format(lingering=LINGERING, pids=str(pids_file), how=how)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "conftest",
                           "--rootdir", str(tmp_path), str(test_file)],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    pids = [int(p) for p in pids_file.read_text().split()]
    try:
        assert outcome in proc.stdout, proc.stdout + proc.stderr
        assert len(pids) == 2, proc.stdout
        # Killed (SIGKILL) at the inner test's end; their parents, or the process that adopts them, reap them.
        deadline = time.monotonic() + 60
        while any(state(p) not in ("gone", "Z") for p in pids) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [state(p) in ("gone", "Z") for p in pids] == [True, True], [state(p) for p in pids]
    finally:
        for pid in pids:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
