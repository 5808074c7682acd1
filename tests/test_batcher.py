"""Batcher: releases by size, by age and by force, peek_last, and two threads sharing one batcher."""

import datetime
import gc
import threading
import time
import weakref

import pytest

from morvane_protocol.utils.batcher import Batcher

SECOND = datetime.timedelta(seconds=1)
HOUR = datetime.timedelta(hours=1)


# The intervals are long enough that calls in a row fall within them on a loaded machine too.
def test_new_batcher_waits_for_its_interval_from_the_first_get():
    b = Batcher(batch_size=128, max_interval=SECOND)
    assert b.last_flush_time is None
    b.add(["a", "b"])
    assert b.get() is None  # starts the age
    started = b.last_flush_time
    assert started is not None and abs(started - time.monotonic()) < 5
    time.sleep(1.05)
    assert b.get() == ["a", "b"]
    assert b.last_flush_time > started
    assert b.get() is None and b.current_batch == []


def test_age_counts_from_the_last_release_not_from_the_add():
    b = Batcher(10, SECOND)
    b.get()
    time.sleep(1.05)
    assert b.get() == []  # due while empty: an empty list, and the age restarts
    b.add([1])
    assert b.get() is None
    time.sleep(1.05)
    assert b.get() == [1]


def test_forced_release_drains_in_batches_then_ends_with_an_empty_list():
    b = Batcher(128, HOUR)
    b.add(range(300))
    sizes, items = [], []
    while (batch := b.get(force=True)):
        sizes.append(len(batch))
        items.extend(batch)
    assert sizes == [128, 128, 44] and items == list(range(300))
    assert b.get(True) == []


def test_forced_get_on_an_empty_batcher_restarts_the_age():
    b = Batcher(4, HOUR)
    b.get()
    first = b.last_flush_time
    assert b.get(force=True) == [] and b.last_flush_time >= first


@pytest.mark.parametrize("count, first", [(4, [0, 1, 2, 3]), (6, [0, 1, 2, 3])])
def test_a_full_batch_leaves_at_once_also_on_the_first_call(count, first):
    b = Batcher(4, HOUR)
    b.add(range(count))
    assert b.get() == first
    # What remains is below the size: it waits for its age.
    assert b.get() is None and b.current_batch == list(range(4, count))


def test_backlog_keeps_leaving_while_full():
    b = Batcher(2, HOUR)
    b.add("abcde")
    assert [b.get(), b.get(), b.get()] == [["a", "b"], ["c", "d"], None]


def test_zero_interval_releases_at_every_call():
    b = Batcher(8, datetime.timedelta(0))
    assert b.get() == [] and b.get() == []
    b.add([1, 2])
    assert b.get() == [1, 2]


def test_peek_last_and_adds():
    b = Batcher(2, HOUR)
    assert b.peek_last() is None
    b.add([])
    assert b.current_batch == [] and b.peek_last() is None
    b.add(["a"])
    b.add(x for x in ["b", "c"])  # any iterable
    assert b.peek_last() == "c" and b.current_batch == ["a", "b", "c"]
    b.get()  # full: takes a, b
    assert b.peek_last() == "c"
    b.get(force=True)
    assert b.peek_last() is None


def test_items_are_kept_as_given():
    item = object()
    b = Batcher(1, HOUR)
    b.add([item, None])
    assert b.get()[0] is item and b.peek_last() is None and b.current_batch == [None]


def test_settings_are_stored_unchanged():
    interval = datetime.timedelta(seconds=2.5)
    b = Batcher(batch_size=7, max_interval=interval)
    assert b.batch_size == 7 and b.max_interval is interval


@pytest.mark.parametrize("size", [0, -1])
def test_batch_size_below_one_is_refused(size):
    with pytest.raises(ValueError) as info:
        Batcher(size, SECOND)
    assert str(info.value) == "batch_size must be greater than 0"


def test_items_that_refer_back_to_the_batcher_are_collected():
    class Item:
        pass

    b = Batcher(10, HOUR)
    item = Item()
    item.batcher = b
    b.add([item])
    ref = weakref.ref(item)
    del b, item
    gc.collect()
    assert ref() is None


def test_two_adding_and_two_releasing_threads_lose_and_duplicate_nothing():
    b = Batcher(16, datetime.timedelta(milliseconds=1))
    per_thread, chunk = 20000, 5
    released = [[], []]
    adding_done = threading.Event()
    start = threading.Barrier(4)

    def adder(tag):
        start.wait()
        for i in range(0, per_thread, chunk):
            b.add([(tag, j) for j in range(i, i + chunk)])
            if i % 500 == 0:
                b.peek_last()

    def releaser(k):
        start.wait()
        while not adding_done.is_set():
            batch = b.get()
            if batch:
                assert len(batch) <= 16
                released[k].extend(batch)

    threads = [threading.Thread(target=adder, args=(t,)) for t in "xy"]
    threads += [threading.Thread(target=releaser, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads[:2]:
        t.join(60)
    adding_done.set()
    for t in threads[2:]:
        t.join(60)
    rest = []
    while (batch := b.get(force=True)):
        rest.extend(batch)
    everything = released[0] + released[1] + rest
    assert len(everything) == 2 * per_thread
    assert set(everything) == {(t, j) for t in "xy" for j in range(per_thread)}
    # Each thread's items leave in the order it added them, whichever releaser took them.
    for k in range(2):
        for tag in "xy":
            seq = [j for t, j in released[k] if t == tag]
            assert seq == sorted(seq)
