"""How a runner process ends while the interpreter exits, repeated in many fresh processes at once: a daemon thread
inside stop() or force_stop() while the interpreter finalizes, a second signal during the exit, and SIGTERM with
process clean-up and a process pool for the model's life. Every run must end by itself, in time, with its documented
exit status and no crash, and leave no process behind.

EXIT_STRESS_RUNS sets the number of runs per scenario (30 by default)."""

from __future__ import annotations

import os
import random
import signal
import time

import pytest
from exit_stress_support import (  # noqa: F401 - shared_api is a fixture
    ALWAYS_FORBIDDEN, RUNS, Run, assert_no_failures, check, run_many, serve_traffic, shared_api, spawn,
)


# Daemon threads of the script call stop() or force_stop() over and over while the main thread ends the script: the
# interpreter finalizes while they are inside the runner's stop, in a task's stop that sleeps (the wait of a stop
# for its auto-annotation tasks), from which they want the GIL back.
STOP_ON_A_DAEMON_THREAD = """
class SlowlyStoppingTask:
    item_id = "task-t1"
    def stop(self, wait, skip_wait_concept_filter_refresher=False):
        time.sleep(0.002)
    def is_done(self):
        return False

r = runner(1)
r.auto_annotation_tasks["t1"] = SlowlyStoppingTask()
stop = r.force_stop if sys.argv[2] == "force_stop" else r.stop
inside = threading.Event()
def stop_for_ever():
    while True:
        stop()
        inside.set()
for _ in range(2):
    threading.Thread(target=stop_for_ever, daemon=True).start()
inside.wait()
print("script ends", flush=True)
"""


def test_a_daemon_thread_inside_stop_while_the_interpreter_finalizes():
    """The threads inside stop() or force_stop() when finalization begins are ended by the interpreter; the
    process ends by itself with status 0 and never crashes on them."""

    def one(i):
        which = "force_stop" if i % 2 else "stop"
        run = Run(spawn(STOP_ON_A_DAEMON_THREAD, "127.0.0.1:9", args=(which,)))
        status, out, err = run.finish()
        failure = check(status, out, err, 0, needed_out=("script ends",), forbidden=ALWAYS_FORBIDDEN)
        return f"[{which}] {failure}" if failure else None

    assert_no_failures(run_many(RUNS, one), RUNS)


@pytest.mark.parametrize("first, loops", [(signal.SIGTERM, 4), (signal.SIGTERM, 1), (signal.SIGINT, 1)],
                         ids=["sigterm-4-loops", "sigterm-1-loop", "sigint-1-loop"])
def test_a_second_signal_during_the_exit_keeps_the_exit_status(shared_api, first, loops):
    """A first signal stops the runner (SIGTERM under traffic: stop(); SIGINT on one loop inside a model call: the
    loop ends) and start() returns; a second signal (the same, or the other one) arrives while the script ends and
    the interpreter exits. The process ends with the status of the first signal's stop, 0, with no report of an
    interrupted exit."""
    serve_traffic(shared_api, "unary")
    # An interrupt between two iterations of the loop force-stops the runner instead (status 130, and start() does
    # not return): the first SIGINT comes once the model call has begun, which lasts until the SIGINT ends it. The
    # call sleeps in short steps: the kernel may hand the signal to another thread, and then only the main thread's
    # next look at its signals sees it.
    code = """
class HeldUntilInterrupted(Model):
    def runner_item_predict(self, request):
        called()
        while True:
            time.sleep(0.05)

model = HeldUntilInterrupted if sys.argv[3] == "held" else Model
r = model("r", "np", "cc", user_id="u", pat="p", base_url=BASE_URL, num_parallel_polls=int(sys.argv[2]))
r.start()
print("start returned", flush=True)
"""
    call = "held" if first == signal.SIGINT else "quick"

    def one(i):
        second = first if i % 3 else (signal.SIGINT if first == signal.SIGTERM else signal.SIGTERM)
        run = Run(spawn(code, shared_api.base_url, args=(str(loops), call)))
        problems = []
        if run.wait_line("model called"):
            if first == signal.SIGTERM:
                time.sleep(random.uniform(0.2, 0.5))
            run.proc.send_signal(first)
            if run.wait_line("start returned", timeout=30):
                time.sleep(random.uniform(0, 0.05))
                try:
                    run.proc.send_signal(second)
                except ProcessLookupError:
                    pass
            else:
                problems.append("start() did not return after the first signal")
        else:
            problems.append("the model was never called")
        status, out, err = run.finish()
        failure = check(status, out, err, 0, needed_out=("start returned",), forbidden=ALWAYS_FORBIDDEN,
                        problems=problems)
        where = f"[then {signal.Signals(second).name}] "
        return where + failure if failure else None

    assert_no_failures(run_many(RUNS, one), RUNS)


def processes_in_group(pgid):
    """The live processes (not zombies) of process group `pgid`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            found.append(int(name))
    return found


# One multiprocessing Pool for the model's life, used by every model call. The script ends the pool itself after
# start() has returned (`terminate`), or leaves it to multiprocessing's own exit (`leave`). The pool forks its
# workers before the runner is made: once the runner's channel has started gRPC's threads, a forked worker may hang
# under the sanitizers (FORK_UNSOUND_UNDER_SANITIZERS; test_forked_models.py forks a pool after it).
POOL_FOR_THE_MODELS_LIFE = """
import multiprocessing

def square(x):
    return x * x

class PoolModel(Model):
    def runner_item_predict(self, request):
        called()
        return items.text_output(str(sum(procs.map(square, range(8)))))

procs = multiprocessing.get_context("fork").Pool(4)
r = PoolModel("r", "np", "cc", user_id="u", pat="p", base_url=BASE_URL, num_parallel_polls=int(sys.argv[2]))
r.start()
print("start returned", flush=True)
if sys.argv[3] == "terminate":
    procs.terminate()
    procs.join()
    print("pool ended", flush=True)
"""


def test_sigterm_with_process_cleanup_and_a_process_pool(shared_api):
    """Process clean-up on, a model whose calls use one process pool, items served as fast as the API hands them
    out, then SIGTERM: the model calls in progress end, start() returns, the process ends with status 0, and no
    process of the runner's process group (the runner leads it) is left."""
    serve_traffic(shared_api, "unary")
    env = {"MORVANE_ENABLE_PROCESS_CLEANUP": "true", "MORVANE_CONTROL_CHANNEL_ENABLE": "false"}
    runs = max(4, RUNS // 3)

    def one(i):
        loops, ending = (4, 1)[i % 2], ("terminate", "leave")[(i // 2) % 2]
        run = Run(spawn(POOL_FOR_THE_MODELS_LIFE, shared_api.base_url, env, args=(str(loops), ending)))
        problems = []
        if run.wait_line("model called"):
            time.sleep(random.uniform(0.2, 0.6))
            run.proc.send_signal(signal.SIGTERM)
        else:
            problems.append("the model was never called")
        status, out, err = run.finish()
        deadline = time.monotonic() + 10
        while (left := processes_in_group(run.proc.pid)) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in left:
            problems.append(f"process {pid} of the runner's group left")
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        needed_out = ("start returned", "pool ended") if ending == "terminate" else ("start returned",)
        failure = check(status, out, err, 0, needed=("Created process group.", "Stopping runner..."),
                        needed_out=needed_out, forbidden=ALWAYS_FORBIDDEN, problems=problems)
        where = f"[{loops} loops, {ending}] "
        return where + failure if failure else None

    assert_no_failures(run_many(runs, one), runs)
