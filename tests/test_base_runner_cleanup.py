"""Process-tree clean-up, each case in a fresh process: parent-death signal, process group, the
SIGTERM handler that kills every descendant before stop(), and the SIGCHLD reaper that leaves the
package's own children to the code that waits for them."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from runner_support import runner_script
from support import SANITIZED

CLEANUP = {"MORVANE_ENABLE_PROCESS_CLEANUP": "1", "MORVANE_CONTROL_CHANNEL_ENABLE": "false"}

HELPERS = """
def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):  # gone before, or while, it was read
        return "gone"

def alive(pid):
    return state(pid) not in ("gone", "Z")

def dies_soon(pid):
    # SIGKILL takes effect asynchronously: give the process a moment to be gone.
    deadline = time.monotonic() + 15
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    return not alive(pid)

def wait_for_states(pids, states, timeout=15):
    # Until each process is in one of `states` (a loaded machine may take its time to run and end them).
    deadline = time.monotonic() + timeout
    while any(state(p) not in states for p in pids) and time.monotonic() < deadline:
        time.sleep(0.01)

def spawn_tree(on_thread=False):
    # A child that starts a grandchild, on its main thread or on a further thread of its own (the grandchild then
    # hangs under that thread); both sleep.
    start = "p = subprocess.Popen(['sleep', '60']); print(p.pid, flush=True); time.sleep(60)"
    if on_thread:
        start = f"threading.Thread(target=lambda: exec({start!r})).start()"
    child = subprocess.Popen([sys.executable, "-c", "import subprocess, threading, time; " + start],
        stdout=subprocess.PIPE, text=True)
    return child.pid, int(child.stdout.readline())
"""


def run(python, code, env=CLEANUP, timeout=30, **kw):
    return python(runner_script(HELPERS + "\n" + textwrap.dedent(code)), env=env, timeout=timeout, **kw)


def test_disabled_cleanup_only_logs(python):
    proc = run(
        python,
        """
        runner = make_runner()
        before = (os.getpgrp(), signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGCHLD))
        runner._run_init_process()
        after = (os.getpgrp(), signal.getsignal(signal.SIGTERM), signal.getsignal(signal.SIGCHLD))
        print("unchanged", before == after)
        """,
        env={"MORVANE_CONTROL_CHANNEL_ENABLE": "false"},
    )
    assert proc.returncode == 0, proc.stderr
    assert "unchanged True" in proc.stdout
    lines = [line.split(" | ", 1)[1] for line in proc.stderr.splitlines() if " | " in line]
    others = ("Successfully created new gRPC channel.", "Stopping runner...")
    assert [line for line in lines if line not in others] == ["process cleanup not enabled"]


@pytest.mark.parametrize("on_thread", [False, True])
def test_sigterm_kills_child_and_grandchild_before_stop(python, on_thread):
    proc = run(
        python,
        f"\n        ON_THREAD = {on_thread}" + """
        class Checked(EchoRunner):
            def stop(self, signum=None, frame=None):
                if signum is not None:
                    print("in stop", signum, dies_soon(child), dies_soon(grandchild), flush=True)
                    print("handler", signal.getsignal(signal.SIGTERM).__name__,
                          signal.getsignal(signal.SIGCHLD).__name__, flush=True)
                super().stop(signum, frame)
        child, grandchild = spawn_tree(ON_THREAD)
        runner = Checked("r1", "np-1", "cc-1", user_id="u", pat="p", base_url="127.0.0.1:9", num_parallel_polls=1)
        def terminate_once_started():
            # Once start() has put its own SIGTERM handler in place.
            while getattr(signal.getsignal(signal.SIGTERM), "__name__", "") != "clean_up_children":
                time.sleep(0.01)
            time.sleep(0.3)
            os.kill(os.getpid(), signal.SIGTERM)
        threading.Thread(target=terminate_once_started, daemon=True).start()
        runner.start()
        print("after", alive(child), alive(grandchild), flush=True)
        """,
    )
    assert proc.returncode == 0, proc.stderr
    assert f"in stop {int(signal.SIGTERM)} True True" in proc.stdout
    assert "handler clean_up_children reap_children" in proc.stdout
    assert "after False False" in proc.stdout
    for line in ("Set to SIGTERM when parent dies.", "Created process group.", "Stopping runner..."):
        assert line in proc.stderr


def test_sigterm_without_a_callable_previous_handler_exits_0_at_once(python):
    proc = run(
        python,
        """
        made = []
        t = threading.Thread(target=lambda: made.append(make_runner()))
        t.start(); t.join()
        runner = made[0]
        child, grandchild = spawn_tree()
        runner._run_init_process()
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(2)
        print("not reached")
        """,
    )
    assert proc.returncode == 0, proc.stderr
    assert "not reached" not in proc.stdout
    assert "Stopping runner..." not in proc.stderr  # no exit hook ran


def test_reaper_leaves_the_processs_own_children_and_reaps_the_adopted_ones(python):
    proc = run(
        python,
        """
        import ctypes
        # As for a container's first process: the orphans among the runner's descendants become its children.
        PR_SET_CHILD_SUBREAPER = 36
        assert ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
        # A forked child, which exits once the pipe closes. It is forked before the runner has started gRPC's
        # threads: a child forked while they run may hang under the sanitizers (FORK_UNSOUND_UNDER_SANITIZERS).
        held, release = os.pipe()
        forked = os.fork()
        if forked == 0:
            os.close(release)
            os.read(held, 1)
            os._exit(5)
        os.close(held)
        # Children that each start a grandchild which outlives them; they end when told to.
        parents = [subprocess.Popen([sys.executable, "-c",
            "import subprocess, sys; p = subprocess.Popen(['sleep', '1']); print(p.pid, flush=True); sys.stdin.read()"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(3)]
        orphans = [int(p.stdout.readline()) for p in parents]
        runner = make_runner()
        runner._run_init_process()
        # The package's own child: its failure must still be seen by the code that waits for it.
        with br._hold_child_reaping():
            failing = subprocess.Popen([sys.executable, "-c", "import sys; sys.exit(3)"])
            br._register_waited_child(failing.pid)
        # The process's other children, waited for only well after they have ended.
        own = subprocess.Popen(["sh", "-c", "exit 4"])
        os.close(release)
        for p in parents:
            p.stdin.close()
        print("parents", [p.wait() for p in parents])
        wait_for_states([failing.pid, own.pid, forked], ("Z", "gone"))  # they have exited
        # The orphans end and are reaped, several in one go.
        wait_for_states(orphans, ("gone",))
        print("orphans", [state(p) for p in orphans])
        time.sleep(0.5)                    # the SIGCHLDs of the own children have been handled
        print("own children", state(failing.pid), state(own.pid), state(forked))
        print("waited status", failing.wait(), own.wait(), os.waitstatus_to_exitcode(os.waitpid(forked, 0)[1]))
        br._unregister_waited_child(failing.pid)
        # No child left: the handler returns at once.
        signal.getsignal(signal.SIGCHLD)(signal.SIGCHLD, None)
        print("done")
        """,
    )
    assert proc.returncode == 0, proc.stderr
    assert "parents [0, 0, 0]" in proc.stdout
    assert "orphans ['gone', 'gone', 'gone']" in proc.stdout, proc.stdout
    assert "own children Z Z Z" in proc.stdout, proc.stdout
    assert "waited status 3 4 5" in proc.stdout, proc.stdout
    assert "done" in proc.stdout


# A model that runs a failing command and forks a failing child for every item, as fast as the API hands items out.
OWN_CHILDREN_SCRIPT = """
import collections, os, subprocess, sys, threading
from loopback_api import LoopbackAPI, items, recv, send
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

LOOPS, CALLS, FORKS = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "True"
seen = collections.Counter()
lock = threading.Lock()

class CommandModel(br.BaseRunner):
    def runner_item_predict(self, request):
        try:
            command = subprocess.run(["sh", "-c", "exit 3"]).returncode
        except Exception as e:
            command = type(e).__name__
        forked = "-"
        try:
            if FORKS:
                pid = os.fork()
                if pid == 0:
                    os._exit(5)
                forked = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        except Exception as e:
            forked = type(e).__name__
        with lock:
            seen[f"{command}/{forked}"] += 1
            if sum(seen.values()) == CALLS:
                threading.Thread(target=self.stop).start()
        return items.text_output("ok")
    def runner_item_generate(self, request):
        yield from ()
    def runner_item_stream(self, requests):
        yield from ()
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

api = LoopbackAPI().start()
for kind in ("primary", "work"):
    api.set_default_script(kind, [send(items.work(items.unary_item("c"))), recv(timeout=None)])
runner = CommandModel("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=LOOPS)
runner.start()
print("outcomes", sorted(seen), "calls", sum(seen.values()) >= CALLS, flush=True)
api.stop()
"""

# The model calls of a run (by hand: OWN_CHILDREN_CALLS=300).
OWN_CHILDREN_CALLS = int(os.environ.get("OWN_CHILDREN_CALLS", "100"))
# gRPC's fork support, which its core turns on by default, restarts gRPC's threads in a forked child; about one
# child in a few thousand then dies of SIGABRT inside gRPC before its own code has run. That is gRPC's, with or
# without the runner (and without process clean-up); these runs, about the statuses that reach the model, go
# without it.
NO_GRPC_FORK_SUPPORT = {"GRPC_ENABLE_FORK_SUPPORT": "0"}


@pytest.mark.parametrize("loops", [1, 4])
def test_the_models_children_keep_their_exit_status(python, loops):
    """With clean-up on, the exit status of every command that the model runs and every child that it forks
    reaches the model: the reaper never takes a child that the process started."""
    # Under the sanitizers the model runs only its commands (FORK_UNSOUND_UNDER_SANITIZERS).
    proc = python(OWN_CHILDREN_SCRIPT, env={**CLEANUP, **NO_GRPC_FORK_SUPPORT}, timeout=120,
                  args=(str(loops), str(OWN_CHILDREN_CALLS), str(not SANITIZED)))
    assert proc.returncode == 0, proc.stderr[-3000:]
    # The command's status 3 and the forked child's 5, every time (a status taken by the reaper reads 0, or the
    # wait raises ChildProcessError).
    assert f"outcomes ['3/{'-' if SANITIZED else 5}'] calls True" in proc.stdout, proc.stdout


def test_reaping_is_held_back_until_the_new_child_is_registered(python):
    # The child exits, and its SIGCHLD is handled, before its pid is registered.
    proc = run(
        python,
        """
        runner = make_runner()
        runner._run_init_process()
        with br._hold_child_reaping():
            failing = subprocess.Popen([sys.executable, "-c", "import sys; sys.exit(3)"])
            wait_for_states([failing.pid], ("Z", "gone"))
            time.sleep(0.2)
            br._register_waited_child(failing.pid)
        time.sleep(0.2)
        print("waited status", failing.wait())
        """,
    )
    assert proc.returncode == 0, proc.stderr
    assert "waited status 3" in proc.stdout


@pytest.mark.parametrize(
    "patch, warning, still",
    [
        ("import ctypes.util; ctypes.util.find_library = lambda name: None",
         "Could not find libc to set PR_SET_PDEATHSIG.", "Created process group."),
        (
            "import ctypes\n"
            "class Lib:\n"
            "    class prctl:\n"
            "        def __new__(cls, *a): return -1\n"
            "ctypes.CDLL = lambda *a, **k: Lib()\n"
            "ctypes.get_errno = lambda: 22",
            "Failed to set parent death signal via prctl: errno=22 (EINVAL)", "Created process group.",
        ),
        ("import ctypes; ctypes.CDLL = lambda *a, **k: (_ for _ in ()).throw(OSError('no such library'))",
         "Failed to set parent death signal: no such library", "Created process group."),
    ],
)
def test_parent_death_signal_failures_are_warnings(python, patch, warning, still):
    proc = run(python, patch + "\nrunner = make_runner()\nrunner._run_init_process()\nprint('ok')\n")
    assert proc.returncode == 0, proc.stderr
    assert f"WARNING MainThread | {warning}" in proc.stderr
    assert still in proc.stderr


def test_off_the_main_thread_no_handler_but_descendants_move(python):
    proc = run(
        python,
        """
        # Forked before the runner has started gRPC's threads (FORK_UNSOUND_UNDER_SANITIZERS); it lives until
        # it is killed.
        pid = os.fork()
        if pid == 0:
            time.sleep(60)
            os._exit(0)
        runner = make_runner()
        t = threading.Thread(target=runner._run_init_process)
        t.start(); t.join()
        print("handler", signal.getsignal(signal.SIGTERM) == runner.stop,
              signal.getsignal(signal.SIGCHLD) is signal.SIG_DFL)
        print("child group", os.getpgid(pid) == os.getpgrp() == os.getpid())
        os.kill(pid, signal.SIGKILL); os.waitpid(pid, 0)
        """,
    )
    assert proc.returncode == 0, proc.stderr
    assert "Not in main thread, skipping signal handlers for process cleanup." in proc.stderr
    assert "handler True True" in proc.stdout
    assert "child group True" in proc.stdout


def test_a_process_group_leader_keeps_its_group(tmp_path):
    script = runner_script("runner = make_runner()\nrunner._run_init_process()\n")
    env = dict(os.environ, **CLEANUP)
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=30,
                          start_new_session=True)
    assert proc.returncode == 0, proc.stderr
    assert "Already process group leader." in proc.stderr and "Created process group." not in proc.stderr


def test_the_runner_gets_sigterm_when_its_parent_dies(tmp_path):
    marker = tmp_path / "stopped"
    runner_code = runner_script(
        f"""
        class Announcing(EchoRunner):
            def _run_init_process(self):
                super()._run_init_process()
                print("ready", flush=True)   # the parent-death signal is set from here on
        runner = Announcing("r1", "np-1", "cc-1", user_id="u", pat="p", base_url="127.0.0.1:9",
                            num_parallel_polls=1)
        runner.start()
        open({str(marker)!r}, "w").write("stopped")
        """
    )
    parent_code = (
        "import subprocess, sys\n"
        f"child = subprocess.Popen([sys.executable, '-c', {runner_code!r}], stdout=subprocess.PIPE, text=True)\n"
        "assert child.stdout.readline().strip() == 'ready'\n"
        "print(child.pid, flush=True)\n"
    )
    env = dict(os.environ, **CLEANUP)
    parent = subprocess.run([sys.executable, "-c", parent_code], env=env, capture_output=True, text=True, timeout=30)
    assert parent.returncode == 0, parent.stderr
    deadline = time.monotonic() + 15
    while not marker.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert marker.exists(), "the orphaned runner was not stopped"
