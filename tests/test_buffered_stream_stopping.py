"""BufferedStream: the shared reader pool, stopping readers, shutting the pool down, interpreter exit and
signals, collection and re-import."""

import gc
import itertools
import signal
import threading
import time
import weakref

import pytest

from buffered_stream_support import SOON, WAIT, blocked_stream
from conftest import run_python
from support import wait_until

import morvane_protocol.utils.buffered_stream as bsm
import morvane_protocol.utils.constants as constants
from morvane_protocol.utils.buffered_stream import BufferedStream
from morvane_protocol.utils.constants import RequestStreamEmpty, RequestStreamTimeout

# The waits are shortened for every test here.
pytestmark = pytest.mark.usefixtures("short_waits")


# ---------------------------------------------------------------------------------------------
# BufferedStream: the shared reader pool and stopping
# ---------------------------------------------------------------------------------------------


def test_shared_pool_lifecycle():
    assert BufferedStream._threadpool is None
    BufferedStream.shutdown_executor()  # no pool: nothing to do
    names = []

    def source():
        names.append(threading.current_thread().name)
        yield 1

    first, second = BufferedStream(source()), BufferedStream(source())
    pool = BufferedStream._threadpool
    assert pool is not None and BufferedStream.get_executor() is pool
    assert list(first) == [1] and list(second) == [1]
    assert all(name.startswith("BufferedStream") for name in names)

    class Sub(BufferedStream):
        pass

    assert list(Sub(source())) == [1]
    assert BufferedStream._threadpool is pool and Sub.get_executor() is pool

    BufferedStream.shutdown_executor()
    assert BufferedStream._threadpool is None and pool._shutdown
    third = BufferedStream(source())
    assert BufferedStream._threadpool not in (None, pool)
    assert list(third) == [1]

    # A pool shut down behind the class's back stays until the next construction replaces it.
    replaced = BufferedStream._threadpool
    replaced.shutdown()
    BufferedStream.shutdown_executor()
    assert BufferedStream._threadpool is replaced
    assert list(BufferedStream(source())) == [1]
    assert BufferedStream._threadpool is not replaced


def test_stop_before_the_reader_starts_cancels_it():
    release = threading.Event()
    busy = [BufferedStream(blocked_stream(release)) for _ in range(bsm.BUFFERED_STREAM_THREAD_POOL_SIZE)]
    started = []

    def source():
        started.append(True)
        yield 1

    try:
        wrapper = BufferedStream(source())
        wrapper.stop()
        assert wrapper._future.cancelled()
        with pytest.raises(RequestStreamEmpty):
            next(wrapper)
        wrapper.start_time -= constants.TOTAL_BUFFER_EXECUTION_SECONDS
        with pytest.raises(RequestStreamTimeout):
            next(wrapper)
    finally:
        release.set()
    for other in busy:
        assert list(other) == []
    assert started == []


def test_stop_does_not_end_a_reader_whose_consumer_goes_on():
    wrapper = BufferedStream(iter(range(10)), 2)
    wait_until(wrapper.buffer.full, timeout=SOON, interval=0.005)
    wrapper.stop()
    assert list(wrapper) == list(range(10))


def counting_stream(counter):
    for i in itertools.count():
        counter[0] = i
        yield i


def test_a_stopped_reader_ends_once_its_consumer_is_gone():
    produced = [0]
    with BufferedStream(counting_stream(produced), 2) as wrapper:
        assert next(wrapper) == 0
    # The consumer left with the buffer full: after one wait without room the reader gives up.
    assert wrapper._future.result(SOON) is None
    reached = produced[0]
    time.sleep(2 * WAIT)
    assert produced[0] == reached
    entries = [wrapper.buffer.get(timeout=0) for _ in range(wrapper.buffer.qsize())]
    assert bsm.END_OF_QUEUE not in entries


def test_shutdown_executor_ends_abandoned_readers():
    produced = [0]
    abandoned = BufferedStream(counting_stream(produced), 1)
    finished = BufferedStream(iter([1, 2]), 3)
    wait_until(lambda: abandoned.buffer.full() and finished._future.done(), timeout=SOON, interval=0.005)
    shutdown = threading.Thread(target=BufferedStream.shutdown_executor, daemon=True)
    shutdown.start()
    shutdown.join(SOON)
    assert not shutdown.is_alive()
    assert abandoned._future.done() and BufferedStream._threadpool is None
    assert list(finished) == [1, 2]


@pytest.mark.parametrize("consumer", ["caller", "ended thread"])
def test_shutdown_executor_ends_a_reader_whose_consumer_cannot_come_back_at_once(monkeypatch, consumer):
    # A consumer that is the caller of the shutdown, or whose thread has ended, will not take entries
    # again: its reader is ended without waiting for the (here long) grace period.
    monkeypatch.setattr(bsm, "SINGLE_BUFFER_WAIT_SECONDS", 60)
    produced = [0]
    wrapper = BufferedStream(counting_stream(produced), 1)

    def consume_then(action):
        assert next(wrapper) == 0
        wait_until(wrapper.buffer.full, timeout=SOON, interval=0.005)
        action()

    if consumer == "caller":
        worker = threading.Thread(target=consume_then, args=(BufferedStream.shutdown_executor,), daemon=True)
        worker.start()
    else:
        worker = threading.Thread(target=consume_then, args=(lambda: None,), daemon=True)
        worker.start()
        worker.join(SOON)
        worker = threading.Thread(target=BufferedStream.shutdown_executor, daemon=True)
        worker.start()
    worker.join(SOON)
    assert not worker.is_alive()
    assert wrapper._future.done() and BufferedStream._threadpool is None


def test_shutdown_executor_waits_for_a_consumer_that_goes_on(monkeypatch):
    monkeypatch.setattr(bsm, "SINGLE_BUFFER_WAIT_SECONDS", 60)
    wrapper = BufferedStream(iter(range(20)), 1)
    received = []

    def consume():
        for item in wrapper:
            received.append(item)
            time.sleep(0.01)

    consumer = threading.Thread(target=consume, daemon=True)
    consumer.start()
    wait_until(lambda: received, timeout=SOON, interval=0.005)
    BufferedStream.shutdown_executor()
    consumer.join(SOON)
    assert received == list(range(20))


@pytest.mark.parametrize("stop", [False, True])
def test_interpreter_exit_is_not_held_by_an_abandoned_reader(stop):
    # The shipped 63-second waits apply here; a reader that held the exit would exceed the time-out.
    proc = run_python(
        f"""
        import itertools, threading, time
        from morvane_protocol.utils.buffered_stream import BufferedStream

        abandoned = BufferedStream(itertools.count(), 2)
        print(next(abandoned))
        if {stop}:
            abandoned.stop()

        # A consumer that is still reading when the main thread ends gets every item.
        slow = BufferedStream(iter(range(10)), 1)
        def consume():
            items = []
            for item in slow:
                items.append(item)
                time.sleep(0.02)
            print(items)
        threading.Thread(target=consume).start()
        """,
        timeout=40,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == ["0", str(list(range(10)))]


class Interrupted(Exception):
    pass


def test_consumer_wait_on_the_main_thread_runs_signal_handlers(monkeypatch):
    monkeypatch.setattr(bsm, "SINGLE_BUFFER_WAIT_SECONDS", 5)

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, handler)
    release = threading.Event()
    try:
        wrapper = BufferedStream(blocked_stream(release))
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(Interrupted):
            next(wrapper)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        release.set()


def test_buffered_items_in_a_cycle_are_collected():
    class Holder:
        pass

    holder = Holder()
    wrapper = BufferedStream(iter([holder]))
    holder.wrapper = wrapper  # wrapper -> buffer -> holder -> wrapper
    wrapper._future.result(SOON)
    probe = weakref.ref(holder)
    del holder, wrapper
    gc.collect()
    assert probe() is None


def test_reimport_after_purge():
    proc = run_python(
        """
        import sys
        import morvane_protocol.utils.buffered_stream as first
        print(list(first.BufferedStream(iter([1, 2]))))
        for key in [k for k in sys.modules if k.startswith("morvane_protocol")]:
            del sys.modules[key]
        import morvane_protocol.utils.buffered_stream as second
        assert second is not first and second._StreamBuffer is first._StreamBuffer
        print(list(second.BufferedStream(iter([3]))), list(second.UnbufferedStream(iter([4]))))
        second.BufferedStream.shutdown_executor()
        """
    )
    assert proc.stdout.split("\n")[:2] == ["[1, 2]", "[3] [4]"], proc.stderr
