"""Runners are freed once their owner drops them: the exit steps hold them weakly. Runners made in one process,
some started against the loopback API and stopped, some stopped without being started and some never started
at all, are all gone after `del` and a garbage collection; a runner still held when the process exits is still
stopped before the interpreter joins its threads and again by its exit hook afterwards."""

import os
import subprocess
import sys
import textwrap

from loopback_api import LoopbackAPI

ENV = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}

SCENARIO = """
import atexit, gc, signal, sys, threading, time, weakref
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

class Model(br.BaseRunner):
    def runner_item_predict(self, request):
        return items.text_output("ok")
    def runner_item_generate(self, request):
        yield from ()
    def runner_item_stream(self, it):
        yield from ()
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

def make(n=1):
    return Model("r", "np", "cc", user_id="u", pat="p", base_url=sys.argv[1], num_parallel_polls=n)

def wait_until(predicate, timeout=20):
    end = time.monotonic() + timeout
    while not predicate() and time.monotonic() < end:
        time.sleep(0.01)
        gc.collect()
    return predicate()

def polling(runner):
    # A loop has reached the API: the liveness flag is set by a successful poll.
    return wait_until(lambda: br.HealthProbeRequestHandler.is_alive)

def start_and_stop(runner):
    thread = threading.Thread(target=runner.start, daemon=True)
    thread.start()
    assert polling(runner)
    runner.stop()
    thread.join(20)
    assert not thread.is_alive()

refs = []
def kept(runner):
    refs.append(weakref.ref(runner))

for k in range(20):
    runner = make(1 + k % 3)
    kept(runner)
    if k % 4 == 0:
        pass                      # never started
    elif k % 4 == 1:
        runner.stop()             # stopped without a start
    else:
        start_and_stop(runner)
del runner
# The SIGTERM handler is the last runner's stop (made on the main thread): put the default back.
signal.signal(signal.SIGTERM, signal.SIG_DFL)
# Threads of the last runner may still be ending: each is freed once they have.
wait_until(lambda: all(ref() is None for ref in refs))
alive = sum(ref() is not None for ref in refs)
print("alive", alive, "of", len(refs), flush=True)

# A runner still held at exit, started and never stopped: the exit stops it.
last = make(2)
threading.Thread(target=last.start, daemon=True).start()
assert polling(last)
atexit.register(lambda: print("at exit, stop flag", last.is_stop, flush=True))
print("exiting", flush=True)
"""


def test_runners_made_and_stopped_are_freed_and_a_held_one_is_stopped_at_exit():
    api = LoopbackAPI().start()
    try:
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(SCENARIO), api.base_url], capture_output=True,
                              text=True, timeout=120, env=ENV)
    finally:
        api.stop()
    assert proc.returncode == 0, proc.stderr
    assert "alive 0 of 20" in proc.stdout, proc.stdout
    # The stop before the threads are joined ran: the user's exit hook, which runs before the runner's
    # own (registered later), already sees the stop flag.
    assert "exiting" in proc.stdout and "at exit, stop flag True" in proc.stdout, proc.stdout
    # Five stopped without a start, ten started and stopped, and the held one twice at exit: the freed
    # runners are not stopped again.
    assert proc.stderr.count("Stopping runner...") == 17, proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr
