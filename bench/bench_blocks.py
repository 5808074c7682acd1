"""Per-call cost of the auto-annotation pacing blocks against a no-op call into the extension, in one run.

    .venv/bin/python bench/bench_blocks.py [--calls N] [--repeats R]

- baseline: `Batcher.peek_last()` on an empty batcher: a method call into the extension that takes an
  uncontended lock and returns None, i.e. the cost of crossing into the extension and back.
- pid: `PIDController.compute(setpoint=..., measured_value=...)`, called the way the frame-drop controller's
  user passes it (keywords, default time step).
- add: `Batcher.add([item])` of one item, on a batcher drained by a forced release every 10000 calls.
- adjust: `FrameDropChanceController.adjust()` when an adjustment is due at every call (zero interval) on a
  bounded pool, and `get()`.

Each prints nanoseconds per call (best of the repeats) and the ratio to the baseline. Nothing here asserts.
"""

import argparse
import datetime
import time

from morvane_protocol.utils.auto_annotation_task.frame_drop_chance import FrameDropChanceController
from morvane_protocol.utils.batcher import Batcher
from morvane_protocol.utils.pid_controller import PIDController
from morvane_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque


def per_call(fn, calls, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter_ns()
        fn(calls)
        best = min(best, (time.perf_counter_ns() - start) / calls)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=200000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    empty = Batcher(128, datetime.timedelta(hours=1))

    def baseline(n):
        peek = empty.peek_last
        for _ in range(n):
            peek()

    pid = PIDController(kp=0.4 / 450, ki=0.095 / 450, kd=0.0004, integral_decay_rate=0.1,
                        integral_min=-3789.0, integral_max=473.0)

    def pid_step(n):
        compute = pid.compute
        for i in range(n):
            compute(setpoint=50.0, measured_value=i & 511)

    batcher = Batcher(128, datetime.timedelta(hours=1))
    item = object()

    def add(n):
        add_one = batcher.add
        for i in range(n):
            add_one([item])
            if i % 10000 == 9999:
                while batcher.get(force=True):
                    pass

    pool = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=500)
    controller = FrameDropChanceController(executor=pool, update_interval=datetime.timedelta(0))

    def adjust(n):
        step = controller.adjust
        for _ in range(n):
            step()

    def get(n):
        read = controller.get
        for _ in range(n):
            read()

    base = per_call(baseline, args.calls, args.repeats)
    print(f"{'call':<52} {'ns/call':>9} {'ratio':>7}")
    print(f"{'no-op baseline: Batcher.peek_last() (empty)':<52} {base:9.1f} {1.0:7.2f}")
    for name, fn in [
        ("PIDController.compute(setpoint=, measured_value=)", pid_step),
        ("Batcher.add([item])", add),
        ("FrameDropChanceController.adjust() (due)", adjust),
        ("FrameDropChanceController.get()", get),
    ]:
        ns = per_call(fn, args.calls, args.repeats)
        print(f"{name:<52} {ns:9.1f} {ns / base:7.2f}")
    pool.shutdown(wait=True)


if __name__ == "__main__":
    main()
