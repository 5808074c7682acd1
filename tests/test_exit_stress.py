"""How a runner process ends, repeated in many fresh processes at once: an interrupt during a single loop's
model call, a stop right after start(), SIGTERM and SIGINT under traffic on each method path (also when the
signal lands on a thread other than the main thread), SIGTERM after the API restarted under traffic, an exit
without a stop while loops run, an exception out of start(), and SIGTERM or an exit without a stop after a
read stranded in a call was given up. Every run must end by itself, in time, with
its documented exit status and no crash.

EXIT_STRESS_RUNS sets the number of runs per scenario (30 by default)."""

from __future__ import annotations

import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import grpc
import pytest
from loopback_api import LoopbackAPI, abort, items, recv, send
from exit_stress_support import (  # noqa: F401 - shared_api is a fixture
    ALWAYS_FORBIDDEN, CHILD_PRELUDE, RESTART_RUNS, RUN_TIMEOUT, RUNS, Run, assert_no_failures, check, item_script,
    run_many, serve_traffic, shared_api, spawn,
)


def test_interrupt_during_a_single_loop_item_then_exit(shared_api):
    """start() returns after the interrupt and the script ends: gRPC's request-iterator thread and the
    control connection are still inside the runner's native waits when the interpreter exits."""
    shared_api.set_default_script("primary", [send(items.work(items.unary_item("slow"))), recv(timeout=None)])
    code = """
r = runner(1)
r.start()
print("start returned", flush=True)
"""

    def one(i):
        run = Run(spawn(code, shared_api.base_url, {"MODEL_SLEEP": "3"}))
        if run.wait_line("model called"):
            time.sleep(random.uniform(0.05, 0.3))
            run.proc.send_signal(signal.SIGINT)
        status, out, err = run.finish()
        return check(status, out, err, 0, needed=("Worker thread interrupted, exiting.",),
                     needed_out=("start returned",), forbidden=("Fatal Python error", "terminate called"))

    assert_no_failures(run_many(RUNS, one), RUNS)


def test_stop_right_after_start_returns_normally(shared_api):
    """SIGTERM 0-100 ms after start(), while the four loops are still being submitted."""
    code = """
delay = float(sys.argv[2])
r = runner(4)
if delay < 0.05:
    threading.Timer(delay, os.kill, (os.getpid(), signal.SIGTERM)).start()
else:
    signal_from_other_thread(signal.SIGTERM, delay)
r.start()
print("start returned", flush=True)
"""

    def one(i):
        delay = 0.1 * i / max(1, RUNS - 1)
        proc = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(CHILD_PRELUDE + code), shared_api.base_url, str(delay)],
            env={k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        run = Run(proc)
        status, out, err = run.finish()
        return check(status, out, err, 0, needed=("Stopping runner...",), needed_out=("start returned",),
                     forbidden=ALWAYS_FORBIDDEN)

    assert_no_failures(run_many(RUNS, one), RUNS)


@pytest.mark.parametrize("kind", ["unary", "streaming", "bidi"])
def test_signals_under_traffic(shared_api, kind):
    """Four loops serving items as fast as the API hands them out. SIGTERM: start() returns, status 0.
    SIGINT: it reaches the long-poll loop, which force-stops the runner, status 130. Half of the runs deliver
    the signal to a thread other than the main thread."""
    serve_traffic(shared_api, kind)
    code = """
signum, other_thread = int(sys.argv[2]), sys.argv[3] == "1"
r = runner(4)
if other_thread:
    signal_from_other_thread(signum, float(sys.argv[4]))
r.start()
print("start returned", flush=True)
"""

    def one(i):
        signum = signal.SIGTERM if i % 2 == 0 else signal.SIGINT
        other_thread = (i // 2) % 2 == 1
        delay = random.uniform(0.5, 1.0)
        proc = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(CHILD_PRELUDE + code), shared_api.base_url, str(int(signum)),
             "1" if other_thread else "0", str(delay)],
            env={k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        run = Run(proc)
        if not other_thread and run.wait_line("model called"):
            time.sleep(delay)
            proc.send_signal(signum)
        status, out, err = run.finish()
        where = f"[{signal.Signals(signum).name}, {'other thread' if other_thread else 'process'}] "
        if signum == signal.SIGTERM:
            failure = check(status, out, err, 0, needed=("Stopping runner...",), needed_out=("start returned",),
                            forbidden=ALWAYS_FORBIDDEN)
        else:
            failure = check(status, out, err, 130,
                            needed=("KeyboardInterrupt caught by main thread. Shutting down...",
                                    "Force stopping runner..."),
                            forbidden=ALWAYS_FORBIDDEN + ("start returned",))
        return where + failure if failure else None

    assert_no_failures(run_many(RUNS, one), RUNS)


def test_sigterm_after_the_api_restarted_under_traffic():
    """The API stops and starts again on the same port several times while four loops are busy; reads given
    up on the lost connection must leave nothing behind, and SIGTERM then ends the process."""
    code = """
r = runner(4)
def report():
    while not r.is_stop:
        time.sleep(0.2)
        print("threads", threading.active_count(), flush=True)
threading.Thread(target=report, daemon=True).start()
r.start()
print("start returned", flush=True)
"""

    def one(i):
        api = LoopbackAPI(max_workers=128).start()
        try:
            serve_traffic(api, "unary")
            run = Run(spawn(code, api.base_url, {"MODEL_SLEEP": "0"}))
            if run.wait_line("model called"):
                for _ in range(4):
                    time.sleep(random.uniform(0.3, 0.8))
                    api.stop()
                    time.sleep(random.uniform(0.1, 0.5))
                    api.start()
                served = len(api.calls)
                api.wait_for(lambda: len(api.calls) > served + 4, timeout=30)
                time.sleep(0.5)
                run.proc.send_signal(signal.SIGTERM)
            status, out, err = run.finish()
        finally:
            api.stop()
        return check(status, out, err, 0, needed=("Stopping runner...",), needed_out=("start returned",),
                     forbidden=ALWAYS_FORBIDDEN)

    assert_no_failures(run_many(RESTART_RUNS, one), RESTART_RUNS)


@pytest.mark.parametrize("case", ["exit_without_stop", "exception_out_of_start"])
def test_exit_while_loops_run(shared_api, case):
    """exit_without_stop: start() runs on a daemon thread and the script ends while four loops serve items.
    exception_out_of_start: the primary loop ends with a non-recoverable gRPC error while the other loops
    serve items; the error comes out of start() and the script ends with it (status 1)."""
    serve_traffic(shared_api, "unary")
    if case == "exception_out_of_start":
        shared_api.set_default_script("primary", [abort(grpc.StatusCode.PERMISSION_DENIED, "no access")])
        code = """
r = runner(4)
r.start()
"""
        expected, needed = 1, ("Encountered a non-recoverable gRPC error", "PERMISSION_DENIED")
        forbidden = ("Fatal Python error", "terminate called", "cannot schedule new futures")
    else:
        code = """
r = runner(4)
threading.Thread(target=r.start, daemon=True).start()
time.sleep(float(sys.argv[2]))
print("script ends", flush=True)
"""
        expected, needed, forbidden = 0, ("Stopping runner...",), ALWAYS_FORBIDDEN

    def one(i):
        proc = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(CHILD_PRELUDE + code), shared_api.base_url,
             str(random.uniform(0.3, 1.0))],
            env={k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")},
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        status, out, err = Run(proc).finish()
        return check(status, out, err, expected, needed=needed, forbidden=forbidden)

    assert_no_failures(run_many(RUNS, one), RUNS)


# A read stranded on a call whose connection is gone: every work call's next() blocks for ever, also after the
# call is cancelled (the stand-in client's stubs are wrapped). Calls keep a long deadline and the iteration's
# budget is short, so a read is given up after its first try and last wait (about 5 s); the next call follows
# at once.
STRANDING_CODE = """
import morvane.client.base as client_base

never = threading.Event()  # nothing sets it
gave_up = threading.Event()
stranded = []

class StrandedCall:
    def __init__(self, call):
        self._call = call
    def __iter__(self):
        return self
    def __next__(self):
        stranded.append(1)
        never.wait()
    def cancel(self):
        cancelled = self._call.cancel()
        print(f"call cancelled {cancelled}, active {self._call.is_active()}", flush=True)
        gave_up.set()
        return cancelled
    def __getattr__(self, name):
        return getattr(self._call, name)

class StrandingStub:
    def __init__(self, stub):
        self._stub = stub
    def ProcessRunnerItems(self, requests, **kw):
        if dict(kw["metadata"]).get("x-request-id", "").startswith("runner-control-"):
            return self._stub.ProcessRunnerItems(requests, **kw)
        kw["timeout"] = 60
        return StrandedCall(self._stub.ProcessRunnerItems(requests, **kw))
    def __getattr__(self, name):
        return getattr(self._stub, name)

real_stub_and_channel = client_base.ClientAuthHelper.get_stub_and_channel
def stranding_stub_and_channel(self):
    stub, channel = real_stub_and_channel(self)
    return StrandingStub(stub), channel
client_base.ClientAuthHelper.get_stub_and_channel = stranding_stub_and_channel
br.REQUEST_STREAM_TOTAL_TIMEOUT = 0.5
br.TIME_BEFORE_RETRY = 0.05

def report_readers():
    readers = [t for t in threading.enumerate() if t.name.startswith("runner-read")]
    print(f"reads stranded {len(stranded)}", flush=True)
    print(f"readers {len(readers)}, non-daemon {sum(not t.daemon for t in readers)}", flush=True)

r = Model(sys.argv[2], "np", "cc", user_id="u", pat="p", base_url=BASE_URL, num_parallel_polls=int(sys.argv[3]))
if sys.argv[4] == "sigterm":
    r.start()
    print("start returned", flush=True)
else:
    threading.Thread(target=r.start, daemon=True).start()
    gave_up.wait(30)
    time.sleep(float(sys.argv[5]))
    print("script ends", flush=True)
report_readers()
"""

STRANDED_RUNS = max(4, RUNS // 3)


def test_a_stranded_read_never_holds_the_exit(shared_api):
    """A read given up while stranded in next() cancels its call; its worker stays blocked for ever, yet
    SIGTERM (one loop, start() on the main thread) or the script's end without a stop (two loops, start() on
    a daemon thread) ends the process with status 0. The stop comes while the next call's read is stranded
    too: the loop waits that read out (its call, cancelled by the stop, is no longer active: one try and the
    last wait, about 5 s), then start() returns and nothing holds the exit back."""

    def one(i):
        case = "sigterm" if i % 2 == 0 else "exit_without_stop"
        runner_id = f"stranded-{i}"
        loops = 1 if case == "sigterm" else 2
        # The stop or the script's end comes while the next iteration's read is stranded too (mostly).
        delay = random.uniform(0.2, 0.8)
        run = Run(spawn(STRANDING_CODE, shared_api.base_url, args=(runner_id, str(loops), case, str(delay))))
        problems = []
        if run.wait_line("call cancelled True, active False", timeout=30):
            # The API saw the given-up call end by the runner's cancellation, long before its deadline.
            first = next(c for c in shared_api.calls_of(kind="primary") if c.opening.runner_id == runner_id)
            outcome = first.wait_done(timeout=15)
            if outcome != "cancelled":
                problems.append(f"the given-up call ended {outcome!r}, not cancelled")
            if case == "sigterm":
                time.sleep(delay)
                run.proc.send_signal(signal.SIGTERM)
        else:
            problems.append("no read was given up and cancelled")
        status, out, err = run.finish(timeout=RUN_TIMEOUT)
        counts = re.search(r"reads stranded (\d+)\nreaders (\d+),", out)
        if status == 0 and not (counts and int(counts[1]) >= 2 and int(counts[2]) >= 1):
            # A read given up, and the next one stranded when the exit began, its reader thread still there.
            problems.append("the scenario did not happen: fewer than two reads stranded or no reader left")
        needed_out = ("start returned" if case == "sigterm" else "script ends", ", non-daemon 0")
        failure = check(status, out, err, 0,
                        needed=("Timed out getting message after", "Stream active: True", "Stopping runner..."),
                        needed_out=needed_out, forbidden=ALWAYS_FORBIDDEN, problems=problems)
        return f"[{case}] " + failure if failure else None

    count = 2 * STRANDED_RUNS
    with ThreadPoolExecutor(count) as pool:
        failures = [f for f in pool.map(one, range(count)) if f]
    assert_no_failures(failures, count)


def test_sigint_under_traffic_on_one_loop(shared_api):
    """One polling loop serves unary items as fast as the API hands them out (an echo model), and SIGINT
    comes after a few seconds of traffic. Wherever the interrupt lands, the process ends at once: the loop
    handles it (start() returns, status 0) or the long-poll loop force-stops the runner (status 130). A thread
    that re-takes the GIL while the interpreter finalizes must never crash the process, nor must any wait at
    exit run out its time limit: after start() returned, the control connection, which the exit waits for, has
    ended ("Control connection stopped") before the process does."""
    shared_api.set_default_script("primary", item_script("unary"))
    code = """
class Echo(Model):
    def runner_item_predict(self, request):
        called()
        return items.text_output(*(inp.data.text.raw for inp in request.post_model_outputs_request.inputs))

r = Echo("r", "np", "cc", user_id="u", pat="p", base_url=BASE_URL, num_parallel_polls=1)
r.start()
print("start returned", flush=True)
"""

    def one(i):
        run = Run(spawn(code, shared_api.base_url))
        problems = []
        if run.wait_line("model called"):
            time.sleep(float(os.environ.get("EXIT_STRESS_TRAFFIC", "5")) + random.uniform(0, 0.3))
            run.proc.send_signal(signal.SIGINT)
        else:
            problems.append("the model was never called")
        # The exit's waits end with what they wait for (each would give up after 5 s): the run is judged by what
        # ended, and a hang by the time a whole run is allowed.
        status, out, err = run.finish()
        # A sanitizer build reports a forced unwinding bound to a catch clause, and any other fault, here.
        forbidden = ALWAYS_FORBIDDEN + ("runtime error:", "ERROR: AddressSanitizer")
        if status == 0:
            return check(status, out, err, 0,
                         needed=("Worker thread interrupted, exiting.", "Control connection stopped"),
                         needed_out=("start returned",), forbidden=forbidden, problems=problems)
        # The force-stop exits at once, without the exit's waits.
        return check(status, out, err, 130, needed=("KeyboardInterrupt caught by main thread. Shutting down...",),
                     forbidden=forbidden + ("start returned",), problems=problems)

    assert_no_failures(run_many(RUNS, one), RUNS)


# An interrupt that lands inside gRPC's own Python code while the loop opens its call, where gRPC leaves the
# `with` statement on its channel's condition: just after the lock was released (`done`: the call is
# registered with the channel, but gRPC has not counted it yet, so nothing will ever serve its events and the
# channel can never be closed), or as __exit__ begins (`held`: the lock is never released). A signal lands
# there when it arrives during gRPC's native work; a trace function sends it at exactly that point instead,
# so the scenario happens in every run.
INTERRUPT_IN_CALL_CREATION = """
RELEASED = sys.argv[2] == "done"
fired = []

def tracer(frame, event, arg):
    code = frame.f_code
    if fired or event != "call" or code.co_name != "__exit__" or not code.co_filename.endswith("threading.py"):
        return None
    caller = frame.f_back
    if caller is None or caller.f_code.co_name != "create" or "grpc" not in caller.f_code.co_filename:
        return None
    if not RELEASED:
        fired.append(1)
        os.kill(os.getpid(), signal.SIGINT)
        return None
    def on_return(frame, event, arg):
        if event == "return" and not fired:
            fired.append(1)
            os.kill(os.getpid(), signal.SIGINT)
        return on_return
    return on_return

r = runner(1)
sys.settrace(tracer)
r.start()
sys.settrace(None)
print(f"start returned, interrupts {len(fired)}", flush=True)
"""


@pytest.mark.parametrize("where", ["done", "held"])
def test_an_interrupt_inside_grpcs_call_creation_never_holds_the_exit(shared_api, where):
    """The loop ends ("Worker thread interrupted, exiting."), start() returns, the exit hook stops the runner
    (cancelling the control connection's call on the same channel) and the process ends by itself with
    status 0: the interrupted statement's lock is given back, and the exit never waits for the channel's
    close, which would wait for the uncounted call for ever."""
    serve_traffic(shared_api, "unary")

    def one(i):
        run = Run(spawn(INTERRUPT_IN_CALL_CREATION, shared_api.base_url, args=(where,)))
        status, out, err = run.finish()
        return check(status, out, err, 0, needed=("Worker thread interrupted, exiting.",),
                     needed_out=("start returned, interrupts 1",), forbidden=ALWAYS_FORBIDDEN)

    runs = max(2, RUNS // 10)
    assert_no_failures(run_many(runs, one), runs)
