"""A native wait on the main thread wakes on a signal through the interpreter's wake-up descriptor while it
waits: the program's own descriptor (set with signal.set_wakeup_fd) must stay in place and still get the
signal's byte, none of the package's may be left behind, and the handler runs during the wait."""

import os
import signal
import socket
import threading

import pytest

from morvane_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque


@pytest.mark.parametrize("own_descriptor", [False, True], ids=["no descriptor", "program's descriptor"])
def test_a_main_thread_wait_keeps_the_wakeup_descriptor(own_descriptor):
    reader, writer = socket.socketpair()
    reader.setblocking(False)
    writer.setblocking(False)
    handled = []
    previous_handler = signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))
    previous_fd = signal.set_wakeup_fd(writer.fileno() if own_descriptor else -1)
    release = threading.Event()
    pool = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=1)
    try:
        pool.submit(release.wait, 10)
        # The signal comes while the main thread waits in the pool; the task ends a little later.
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        threading.Timer(0.4, release.set).start()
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
