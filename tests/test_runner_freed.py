"""Runners are freed once their owner drops them: the exit steps hold them weakly. Runners made in one process,
some started against the loopback API and stopped, some stopped without being started and some never started
at all, are all gone after `del` and a garbage collection; a runner still held when the process exits is still
stopped before the interpreter joins its threads and again by its exit hook afterwards."""

from conftest import run_python

SCENARIO = """
import atexit, gc, signal, threading, weakref
from loopback_api import LoopbackAPI, items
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

api = LoopbackAPI().start()

def make(n=1):
    return Model("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=n)

def start_and_stop(runner):
    before = len(api.calls)
    thread = threading.Thread(target=runner.start, daemon=True)
    thread.start()
    api.wait_for(lambda: runner.is_stop or len(api.calls) > before, timeout=20)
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
gc.collect()
alive = sum(ref() is not None for ref in refs)
print("alive", alive, "of", len(refs), flush=True)

# A runner still held at exit, started and never stopped: the exit stops it.
last = make(2)
threading.Thread(target=last.start, daemon=True).start()
api.wait_for(lambda: len(api.calls) > 0, timeout=20)
atexit.register(lambda: print("at exit, stop flag", last.is_stop, flush=True))
print("exiting", flush=True)
api.stop()
"""


def test_runners_made_and_stopped_are_freed_and_a_held_one_is_stopped_at_exit():
    proc = run_python(SCENARIO, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "alive 0 of 20" in proc.stdout, proc.stdout
    # The stop before the threads are joined ran: the user's exit hook, which runs before the runner's
    # own (registered later), already sees the stop flag.
    assert "exiting" in proc.stdout and "at exit, stop flag True" in proc.stdout, proc.stdout
    # Five stopped without a start, ten started and stopped, and the held one twice at exit: the freed
    # runners are not stopped again.
    assert proc.stderr.count("Stopping runner...") == 17, proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr
