"""Submit-to-run throughput of ThreadPoolExecutorLimitedDeque against concurrent.futures.ThreadPoolExecutor.

Each run submits N trivial tasks from one thread and stops the clock when the last task has run. The
bounded pool blocks its submitter whenever its pending deque is full; the standard pool queues without a
bound. Both are measured in the same process, best of several repeats, and the ratio is printed
(bounded / standard, higher is better for the bounded pool).

    python bench/bench_thread_pool.py [--tasks N] [--repeats R]
"""

import argparse
import concurrent.futures
import threading
import time

from morvane_protocol.utils.thread_pool_executor_limited_deque import (
    QueueFullBehavior,
    ThreadPoolExecutorLimitedDeque,
)


def measure(make_pool, tasks):
    done = threading.Event()
    lock = threading.Lock()
    remaining = [tasks]

    def task():
        with lock:
            remaining[0] -= 1
            if remaining[0] == 0:
                done.set()

    pool = make_pool()
    start = time.perf_counter()
    for _ in range(tasks):
        pool.submit(task)
    if not done.wait(120):
        raise RuntimeError("tasks did not finish")
    elapsed = time.perf_counter() - start
    pool.shutdown(wait=True)
    return tasks / elapsed


def best(make_pool, tasks, repeats):
    return max(measure(make_pool, tasks) for _ in range(repeats))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", type=int, default=20000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    print(f"{'workers':>7} {'queue':>6} {'behaviour':>9} {'bounded/s':>11} {'standard/s':>11} {'ratio':>6}")
    for workers, queue_size, behaviour in [
        (1, 16, QueueFullBehavior.BLOCK),
        (1, 1024, QueueFullBehavior.BLOCK),
        (4, 16, QueueFullBehavior.BLOCK),
        (4, 1024, QueueFullBehavior.BLOCK),
        (4, args.tasks, QueueFullBehavior.DROP),
    ]:
        bounded = best(
            lambda: ThreadPoolExecutorLimitedDeque(
                max_workers=workers, max_queue_size=queue_size, queue_full_behavior=behaviour
            ),
            args.tasks,
            args.repeats,
        )
        standard = best(
            lambda: concurrent.futures.ThreadPoolExecutor(max_workers=workers), args.tasks, args.repeats
        )
        print(
            f"{workers:>7} {queue_size:>6} {behaviour.name:>9} {bounded:>11.0f} {standard:>11.0f} "
            f"{bounded / standard:>6.2f}"
        )


if __name__ == "__main__":
    main()
