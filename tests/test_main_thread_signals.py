"""A native wait on the main thread wakes on a signal through the interpreter's wake-up descriptor while it
waits: the program's own descriptor (set with signal.set_wakeup_fd) must stay in place and still get the
signal's byte, none of the package's may be left behind, and the handler runs during the wait. An idle runner's
main thread and loops sleep until what ends their waits comes."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import run_python

from morvane_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque


@pytest.mark.parametrize("own_descriptor", [False, True], ids=["no descriptor", "program's descriptor"])
def test_a_main_thread_wait_keeps_the_wakeup_descriptor(own_descriptor):
    reader, writer = socket.socketpair()
    reader.setblocking(False)
    writer.setblocking(False)
    handled = []
    arrived = threading.Event()
    previous_handler = signal.signal(signal.SIGUSR1, lambda signum, frame: (handled.append(signum), arrived.set()))
    previous_fd = signal.set_wakeup_fd(writer.fileno() if own_descriptor else -1)
    release = threading.Event()
    pool = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=1)
    try:
        pool.submit(release.wait, 10)
        # The signal comes while the main thread waits in the pool; the task ends once it has been handled.
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        threading.Thread(target=lambda: (arrived.wait(10), time.sleep(0.1), release.set()), daemon=True).start()
        pool.wait_until_idle()
        assert handled == [signal.SIGUSR1]
        current = signal.set_wakeup_fd(-1)
        assert current == (writer.fileno() if own_descriptor else -1)
        if own_descriptor:
            assert reader.recv(64) == bytes([signal.SIGUSR1])
    finally:
        release.set()
        pool.shutdown(wait=True)
        signal.set_wakeup_fd(previous_fd)
        signal.signal(signal.SIGUSR1, previous_handler)
        reader.close()
        writer.close()


def test_a_child_forked_during_a_main_thread_wait_gets_its_own_wakeup():
    """A thread forks while the main thread waits (the package's descriptor is in place): in the child, the
    forking thread is the main one, and its own waits leave no descriptor behind."""
    proc = run_python(
        """
        import os, signal, sys, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        from morvane_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque

        def wait_on_main_thread(until):
            done = threading.Event()
            pool = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=1)
            pool.submit(done.wait, 10)
            threading.Thread(target=lambda: (until.wait(10), done.set()), daemon=True).start()
            pool.wait_until_idle()
            pool.shutdown(wait=True)

        def fork_in_child_thread():
            pid = os.fork()
            if pid == 0:
                handled = []
                arrived = threading.Event()
                signal.signal(signal.SIGUSR1, lambda s, f: (handled.append(s), arrived.set()))
                threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
                wait_on_main_thread(arrived)  # until the signal has been handled
                left = signal.set_wakeup_fd(-1)
                os._exit(0 if handled == [signal.SIGUSR1] and left == -1 else 1)
            _, status = os.waitpid(pid, 0)
            print("child", os.waitstatus_to_exitcode(status), flush=True)

        release = threading.Event()
        pool = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=1)
        pool.submit(lambda: (fork_in_child_thread(), release.set()))
        pool.wait_until_idle()
        pool.shutdown(wait=True)
        """,
        check=True,
    )
    assert proc.stdout.split() == ["child", "0"]


IDLE_RUNNER = r"""
import sys, threading
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

class Idle(br.BaseRunner):
    def runner_item_predict(self, request):
        return service_pb2.RunnerItemOutput()
    def runner_item_generate(self, request):
        yield service_pb2.RunnerItemOutput()
    def runner_item_stream(self, request_iterator):
        return iter(())
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

loops = int(sys.argv[2])
runner = Idle("idle", "np", "cc", user_id="u", pat="p", base_url=sys.argv[1], num_parallel_polls=loops)

def tell():
    # Once every loop's thread runs: the main thread and the loops' threads. A thread that is starting is listed
    # already, with no native id yet.
    while True:
        names = {t.name: t.native_id for t in threading.enumerate()}
        ids = [names["MainThread"]] + [v for k, v in names.items() if k.startswith("runner-poll_")]
        if len(ids) == 1 + (loops if loops > 1 else 0) and None not in ids:
            print(" ".join(map(str, ids)), flush=True)
            return
        threading.Event().wait(0.05)

threading.Thread(target=tell, daemon=True).start()
runner.start()
"""


def blocked(pid, tid):
    """Whether the thread sleeps in the kernel (not running, not runnable)."""
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        return f.read().rpartition(")")[2].split()[0] == "S"


def voluntary_wakes(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no voluntary_ctxt_switches")


@pytest.mark.parametrize("loops", [1, 3])
def test_an_idle_runner_s_own_threads_sleep_until_something_ends_their_wait(loops):
    """A runner whose loops wait for work (the API hands out none): its main thread and its loops' threads do not
    wake while they wait (gRPC's read threads do, as in any client). The main thread's wait woke every second, to
    look for signals a wake-up already tells, and each loop woke every 3 s to look at its call, whose end ends the
    read it waits for anyway. SIGTERM still ends the runner at once."""
    from loopback_api import LoopbackAPI

    api = LoopbackAPI(max_workers=32)
    api.set_default_script("primary", lambda call: call.wait_for_cancel())
    api.set_default_script("work", lambda call: call.wait_for_cancel())
    api.start()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    proc = subprocess.Popen([sys.executable, "-c", IDLE_RUNNER, api.base_url, str(loops)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        tids = proc.stdout.readline().split()
        assert tids, "the runner did not start"
        # Every loop waits in its read: its work call is open and has taken the opening message.
        api.wait_for(lambda: sum(1 for c in api.calls if c.kind in ("primary", "work") and c.requests) >= loops,
                     timeout=60)
        # Then the threads have settled in their waits: blocked, and not woken over a short look.
        deadline = time.monotonic() + 30
        while True:
            first = {tid: voluntary_wakes(proc.pid, tid) for tid in tids}
            time.sleep(0.5)
            before = {tid: voluntary_wakes(proc.pid, tid) for tid in tids}
            if before == first and all(blocked(proc.pid, tid) for tid in tids) or time.monotonic() > deadline:
                break
        # Several times the longest of the old waits' periods (3 s).
        time.sleep(7)
        woken = {tid: voluntary_wakes(proc.pid, tid) - before[tid] for tid in tids}
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        api.stop(grace=0)
    # One wake-up of each is let pass (a wait that began as the count began).
    assert all(n <= 1 for n in woken.values()), woken
    assert status in (0, -signal.SIGTERM, 143), status
