"""A native wait on the main thread wakes on a signal through the interpreter's wake-up descriptor while it
waits: the program's own descriptor (set with signal.set_wakeup_fd) must stay in place and still get the
signal's byte, none of the package's may be left behind, and the handler runs during the wait."""

import os
import signal
import socket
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
