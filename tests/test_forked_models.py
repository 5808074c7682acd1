"""A model that forks: a process pool (multiprocessing with the fork start method) inside every model call. The
children inherit the runner's exit hooks and signal handlers, but none of its threads: nothing of the runner may
run in them. Each case runs in fresh processes against the loopback API, a few times over, since the faults it
guards against (a child that stops the runner at its exit, a terminated worker that lives on) depend on timing."""

import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import run_python
from runner_support import runner_script
from support import FORK_UNSOUND_UNDER_SANITIZERS, SANITIZED

SCRIPT = """
import logging, multiprocessing, os, sys, threading
from loopback_api import LoopbackAPI, items, recv, send
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

ITEMS, LOOPS, SHARED = {items}, {loops}, {shared}
PARENT = os.getpid()

class ChildLines(logging.Handler):
    # Says so when a line of the runner is logged by a process other than the runner's own.
    def emit(self, record):
        if os.getpid() != PARENT:
            os.write(2, b"CHILD LOGGED: " + record.getMessage().encode() + b"\\n")

br.logger.addHandler(ChildLines())

def square(x):
    return x * x

def pooled(pool):
    return sum(pool.map(square, range(8)))

class PoolModel(br.BaseRunner):
    procs = None

    def runner_item_predict(self, request):
        if self.procs is not None:
            return items.text_output(str(pooled(self.procs)))
        # Leaving the block terminates the workers (SIGTERM), some of them only just started.
        with multiprocessing.get_context("fork").Pool(4) as pool:
            total = pooled(pool)
        return items.text_output(str(total))
    def runner_item_generate(self, request):
        yield from ()
    def runner_item_stream(self, requests):
        yield from ()
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

api = LoopbackAPI().start()
for kind in ("primary", "work"):
    api.set_default_script(kind, [send(items.work(items.unary_item("pooled"))), recv(timeout=None)])
runner = PoolModel("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=LOOPS)
if SHARED:
    # One pool for the model's life, used by every loop; its workers are terminated (SIGTERM) at the end.
    runner.procs = multiprocessing.get_context("fork").Pool(4)

def answered():
    return sum(1 for c in api.calls_of() if len(c.requests) > 1 and c.requests[1].runner_item_outputs)

def stop_when_served():
    try:
        api.wait_for(lambda: answered() >= ITEMS, timeout=60)
        print("all answered", flush=True)
    except TimeoutError:
        print("answered only", answered(), flush=True)
    runner.stop()

threading.Thread(target=stop_when_served, daemon=True).start()
runner.start()
print("start returned", flush=True)
if SHARED:
    runner.procs.terminate()
    runner.procs.join()
api.stop()
"""


# A pool per model call on one loop; one pool for the model's life on four loops. (Pools made per call by
# four threads at once fork while other threads are inside gRPC's code, which grpcio does not support: now
# and then an HTTP/2 stream of the process breaks.) The shared pool too is forked while gRPC's threads run
# (the runner's channel has started them).
@pytest.mark.skipif(SANITIZED, reason=FORK_UNSOUND_UNDER_SANITIZERS)
@pytest.mark.parametrize("loops, shared", [(1, False), (4, True)], ids=["pool-per-call", "shared-pool-4-loops"])
@pytest.mark.parametrize("cleanup", ["false", "true"], ids=["plain", "process-cleanup"])
def test_a_model_with_a_fork_process_pool_is_served_and_its_children_run_nothing_of_the_runner(loops, shared,
                                                                                              cleanup):
    env = {"MORVANE_CONTROL_CHANNEL_ENABLE": "false", "MORVANE_ENABLE_PROCESS_CLEANUP": cleanup}
    script = SCRIPT.format(items=100, loops=loops, shared=shared)
    with ThreadPoolExecutor(2) as pool:
        procs = list(pool.map(lambda _: run_python(script, env=env, timeout=120), range(2)))
    for proc in procs:
        assert "CHILD LOGGED" not in proc.stderr, proc.stderr[-3000:]
        assert "cannot join current thread" not in proc.stderr
        assert "all answered" in proc.stdout, proc.stdout + proc.stderr[-3000:]
        assert "start returned" in proc.stdout
        assert proc.returncode == 0, proc.stderr[-3000:]


@pytest.mark.skipif(SANITIZED, reason=FORK_UNSOUND_UNDER_SANITIZERS)
def test_a_forked_child_gets_back_the_dispositions_that_the_runner_replaced_and_runs_no_exit_step():
    # A child that exits normally runs the interpreter's exit (os.fork, unlike multiprocessing, which ends its
    # children with os._exit); SIGTERM and SIGCHLD have their default dispositions there.
    proc = run_python(runner_script("""
        runner = make_runner()
        br.MORVANE_ENABLE_PROCESS_CLEANUP = True
        runner._run_init_process()
        pid = os.fork()
        if pid == 0:
            print("child", signal.getsignal(signal.SIGTERM) is signal.SIG_DFL,
                  signal.getsignal(signal.SIGCHLD) is signal.SIG_DFL, flush=True)
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", os.waitstatus_to_exitcode(status), flush=True)
        print("parent keeps", signal.getsignal(signal.SIGTERM).__name__, signal.getsignal(signal.SIGCHLD).__name__)
        """), env={"MORVANE_CONTROL_CHANNEL_ENABLE": "false"}, timeout=60)
    assert "child True True" in proc.stdout, proc.stdout + proc.stderr
    assert "child status 0" in proc.stdout
    assert "parent keeps clean_up_children reap_children" in proc.stdout
    # Only the parent's exit hook stops the runner.
    assert proc.stderr.count("Stopping runner...") == 1, proc.stderr


# A model that forks on its loop's thread for every item; the child leaves the model call (by sys.exit, an exception
# or a return), and the parent waits for it and answers the item.
LEAVING_CHILD_SCRIPT = """
import collections, os, signal, sys, threading
from loopback_api import LoopbackAPI, items, recv, send
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

HOW, LOOPS, ITEMS = {how!r}, {loops}, {items}
statuses = collections.Counter()
children = []

class ForkingModel(br.BaseRunner):
    def runner_item_predict(self, request):
        pid = os.fork()
        if pid == 0:
            if HOW == "exit":
                sys.exit(3)
            if HOW == "raise":
                raise RuntimeError("the child failed")
            return items.text_output("from the child")
        children.append(pid)
        statuses[os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])] += 1
        return items.text_output("from the parent")
    def runner_item_generate(self, request):
        yield from ()
    def runner_item_stream(self, requests):
        yield from ()
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

api = LoopbackAPI().start()
for kind in ("primary", "work"):
    api.set_default_script(kind, [send(items.work(items.unary_item("forking"))), recv(timeout=None)])
runner = ForkingModel("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=LOOPS)

def answered():
    return sum(1 for c in api.calls_of() if len(c.requests) > 1 and c.requests[1].runner_item_outputs)

def stop_when_served():
    try:
        api.wait_for(lambda: answered() >= ITEMS, timeout=30)
    except TimeoutError:
        # Children that never end hold their parents' model calls, and with them the stop: end them all.
        print("answered only", answered(), flush=True)
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        os._exit(1)
    runner.stop()

threading.Thread(target=stop_when_served, daemon=True).start()
runner.start()
print("all answered, child statuses", sorted(statuses), flush=True)
api.stop()
"""


@pytest.mark.skipif(SANITIZED, reason=FORK_UNSOUND_UNDER_SANITIZERS)
@pytest.mark.parametrize("how, loops, status", [("exit", 4, 3), ("exit", 1, 3), ("raise", 4, 1), ("return", 1, 0)])
def test_a_forked_child_that_leaves_the_model_call_ends_with_its_status(how, loops, status):
    """The child ends as soon as it leaves the model call (sys.exit(3): status 3; an exception: its traceback and
    status 1; a return: status 0) and runs nothing of the runner; the parent answers every item."""
    # gRPC's fork support restarts gRPC's threads in a forked child, which now and then dies of SIGABRT there before
    # its own code has run (with or without the runner): these runs, about the child's own status, go without it.
    env = {"MORVANE_CONTROL_CHANNEL_ENABLE": "false", "GRPC_ENABLE_FORK_SUPPORT": "0"}
    items = 60
    with ThreadPoolExecutor(2) as pool:
        script = LEAVING_CHILD_SCRIPT.format(how=how, loops=loops, items=items)
        procs = list(pool.map(lambda _: run_python(script, env=env, timeout=120), range(2)))
    for proc in procs:
        assert f"all answered, child statuses [{status}]" in proc.stdout, proc.stdout + proc.stderr[-3000:]
        # Nothing of the runner ran in a child: no loop ended there, no failure of an item reported from there.
        for line in ("Polling loop", "Failed to process with runner"):
            assert line not in proc.stderr, proc.stderr[-3000:]
        if how == "raise":
            assert proc.stderr.count("RuntimeError: the child failed") >= items, proc.stderr[-3000:]
        assert proc.returncode == 0, proc.stderr[-3000:]


# A model that makes a daemon for every item, the way daemons are made: it forks, the child leaves its session
# (setsid) and forks the daemon, which outlives it; the model waits for its child. Run as README tells such a
# model to run: with gRPC's fork support off.
DAEMON_SCRIPT = """
import collections, os, sys, threading, time
from loopback_api import LoopbackAPI, items, recv, send
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

ITEMS = {items}
statuses = collections.Counter()
lock = threading.Lock()

class Daemonizing(br.BaseRunner):
    def runner_item_predict(self, request):
        pid = os.fork()
        if pid == 0:
            try:
                os.setsid()
                if os.fork() == 0:
                    time.sleep(0.05)
                    os._exit(0)
            finally:
                os._exit(3)
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        with lock:
            statuses[status] += 1
            if sum(statuses.values()) == ITEMS:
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
    api.set_default_script(kind, [send(items.work(items.unary_item("daemon"))), recv(timeout=None)])
runner = Daemonizing("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=4)
runner.start()
print("forks", sum(statuses.values()) >= ITEMS, "statuses of the first children", sorted(statuses), flush=True)
api.stop()
"""


@pytest.mark.skipif(SANITIZED, reason=FORK_UNSOUND_UNDER_SANITIZERS)
@pytest.mark.parametrize("cleanup", ["false", "true"], ids=["plain", "process-cleanup"])
def test_the_first_child_of_a_daemonizing_model_ends_with_its_own_status(cleanup):
    """With gRPC's fork support off (GRPC_ENABLE_FORK_SUPPORT=0), the child that forks the daemon never dies of a
    signal inside gRPC: every one ends with its own status."""
    env = {"MORVANE_CONTROL_CHANNEL_ENABLE": "false", "MORVANE_ENABLE_PROCESS_CLEANUP": cleanup,
           "GRPC_ENABLE_FORK_SUPPORT": "0"}
    items = 300
    with ThreadPoolExecutor(2) as pool:
        procs = list(pool.map(lambda _: run_python(DAEMON_SCRIPT.format(items=items), env=env, timeout=120),
                              range(2)))
    for proc in procs:
        assert "forks True statuses of the first children [3]" in proc.stdout, proc.stdout + proc.stderr[-3000:]
        assert proc.returncode == 0, proc.stderr[-3000:]
