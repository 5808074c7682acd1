"""MultiAcquireSemaphore: strict FIFO grants with head-of-line blocking, refusals, and waits that
release the GIL and let signal handlers run."""

import random
import threading

import pytest

from morvane_protocol.base_runner import MultiAcquireSemaphore
from support import wait_until


def queue_requests(sem, counts):
    """Starts one thread per count, in order, each waiting in acquire(count); returns the threads
    and the list of indices in the order their acquire returned."""
    returned = []
    threads = []
    for i, n in enumerate(counts):
        t = threading.Thread(target=lambda i=i, n=n: (sem.acquire(n), returned.append(i)), daemon=True)
        t.start()
        threads.append(t)
        # Wait until this request stands in the queue, so the queue order is the start order.
        wait_until(lambda: len(sem._waiters) == i + 1)
    return threads, returned


def test_a_free_permit_does_not_let_a_later_request_overtake_the_head():
    # A non-FIFO semaphore would hand the free permits to the small requests behind the head.
    sem = MultiAcquireSemaphore(4)
    sem.acquire(4)
    threads, returned = queue_requests(sem, [3, 1, 2, 1])
    sem.release(2)  # 2 free: the head wants 3, nobody behind it may go first
    assert sem._waiters == (3, 1, 2, 1) and sem._value == 2
    sem.release(1)  # 3 free: the head is granted, the 1 behind it does not fit any more
    wait_until(lambda: returned == [0])
    assert sem._waiters == (1, 2, 1) and sem._value == 0
    sem.release(3)  # 1 and 2 granted in one pass; the last 1 waits
    wait_until(lambda: sorted(returned) == [0, 1, 2])
    assert sem._waiters == (1,) and sem._value == 0
    sem.release(1)
    for t in threads:
        t.join(5)
    assert sorted(returned) == [0, 1, 2, 3] and sem._value == 0


def test_grants_follow_queue_order_one_release_at_a_time():
    # Each release frees exactly what the head asks for, so exactly one request is granted per
    # release and the order of returns is the grant order: it must be the queue order.
    rng = random.Random(7)
    counts = [rng.randint(1, 4) for _ in range(12)]
    sem = MultiAcquireSemaphore(4)
    sem.acquire(4)
    threads, returned = queue_requests(sem, counts)
    for i, n in enumerate(counts):
        sem.release(n)
        wait_until(lambda i=i: len(returned) == i + 1)
        # Released permits go straight to the grantee.
        assert sem._value == 0
    assert returned == list(range(len(counts)))
    for t in threads:
        t.join(5)


@pytest.mark.parametrize(
    "steps, value, waiters",
    [
        # A: 3 at once; B 2 and C 1 wait (C behind B although 1 is free); A releases 3: B then C.
        ([("acq", 3), ("wait", 2), ("wait", 1), ("rel", 3)], 1, ()),
        # A holds 4, B waits 3, C waits 1: releasing 2 grants nothing, the other 2 grant B and C.
        ([("acq", 4), ("wait", 3), ("wait", 1), ("rel", 2)], 2, (3, 1)),
        ([("acq", 4), ("wait", 3), ("wait", 1), ("rel", 2), ("rel", 2)], 0, ()),
        # acquire(0) waits behind others and is granted with the last request ahead of it.
        ([("acq", 4), ("wait", 2), ("wait", 0), ("rel", 1)], 1, (2, 0)),
        ([("acq", 4), ("wait", 2), ("wait", 0), ("rel", 2)], 0, ()),
        # release(0) grants nothing; releasing more than was taken raises the count past the start.
        ([("acq", 4), ("wait", 1), ("rel", 0)], 0, (1,)),
        ([("rel", 3)], 7, ()),
        ([("acq", 0)], 4, ()),
    ],
)
def test_grant_passes(steps, value, waiters):
    sem = MultiAcquireSemaphore(4)
    threads = []
    for op, n in steps:
        if op == "acq":
            sem.acquire(n)
        elif op == "rel":
            sem.release(n)
        else:
            before = len(sem._waiters)
            t = threading.Thread(target=sem.acquire, args=(n,), daemon=True)
            t.start()
            threads.append(t)
            wait_until(lambda: len(sem._waiters) == before + 1)
    wait_until(lambda: sem._waiters == waiters)
    assert sem._value == value
    sem.release(10)  # let the rest go


@pytest.mark.parametrize("method, n", [("acquire", -1), ("acquire", 5), ("release", -2)])
def test_counts_that_cannot_serve_are_refused(method, n):
    sem = MultiAcquireSemaphore(4)
    with pytest.raises(ValueError):
        getattr(sem, method)(n)
    # Nothing was queued or changed: a later request is served as usual.
    assert sem._waiters == () and sem._value == 4
    sem.acquire(4)


def test_zero_permit_semaphore_refuses_instead_of_hanging():
    sem = MultiAcquireSemaphore(0)
    sem.acquire(0)
    with pytest.raises(ValueError, match="could never be granted"):
        sem.acquire(1)


def test_release_from_another_thread_and_stress_keeps_the_capacity():
    sem = MultiAcquireSemaphore(4)
    in_use = [0]
    peak = [0]
    guard = threading.Lock()
    errors = []

    def worker(seed):
        rng = random.Random(seed)
        try:
            for _ in range(300):
                n = rng.randint(0, 4)
                sem.acquire(n)
                with guard:
                    in_use[0] += n
                    peak[0] = max(peak[0], in_use[0])
                with guard:
                    in_use[0] -= n
                sem.release(n)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads), "a waiter was never woken"
    assert not errors
    assert peak[0] <= 4
    assert sem._value == 4 and sem._waiters == ()


def test_main_thread_wait_runs_signal_handlers_and_withdraws_on_their_exception(python):
    proc = python(
        """
        import os, signal, threading, time
        from morvane_protocol.base_runner import MultiAcquireSemaphore
        def send_usr1():
            os.kill(os.getpid(), signal.SIGUSR1)
        sem = MultiAcquireSemaphore(2)
        sem.acquire(2)
        events = []
        handled = threading.Event()
        def note(signum, frame):
            events.append("handler")
            handled.set()
        def release_after_the_handler():
            handled.wait(20)
            events.append("release")
            sem.release(1)
        signal.signal(signal.SIGUSR1, note)
        threading.Timer(0.2, send_usr1).start()
        threading.Thread(target=release_after_the_handler).start()
        sem.acquire(1)          # waits; the handler runs during the wait and it goes on waiting
        events.append("acquired")
        assert events == ["handler", "release", "acquired"], events
        # A handler that raises ends the wait: the request leaves the queue and is never granted.
        def boom(signum, frame):
            raise RuntimeError("interrupted")
        signal.signal(signal.SIGUSR1, boom)
        threading.Timer(0.2, send_usr1).start()
        try:
            sem.acquire(2)
        except RuntimeError as e:
            print("raised", e)
        print("waiters", sem._waiters, "value", sem._value)
        sem.release(2)
        print("value after release", sem._value)
        """,
        timeout=30,
    )
    assert proc.returncode == 0, proc.stderr
    assert "raised interrupted" in proc.stdout
    assert "waiters () value 0" in proc.stdout
    assert "value after release 2" in proc.stdout
