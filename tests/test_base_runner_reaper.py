"""The SIGCHLD reaper of process clean-up where users stand: a model that runs many short commands while
launchers it starts leave orphans behind (the runner a child subreaper, as a container's PID 1 is). Every
command's exit status reaches the model and every orphan is reaped, run after run, each in a fresh process,
also beside busy loops."""

import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from runner_support import runner_script

CLEANUP = {"MORVANE_ENABLE_PROCESS_CLEANUP": "1", "MORVANE_CONTROL_CHANNEL_ENABLE": "false"}

STATES = """
import ctypes

def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return "gone"

def wait_gone(pids, timeout):
    deadline = time.monotonic() + timeout
    while any(state(p) != "gone" for p in pids) and time.monotonic() < deadline:
        time.sleep(0.01)

# As for a container's first process: the orphans among the runner's descendants become its children.
PR_SET_CHILD_SUBREAPER = 36
assert ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0

# A launcher that leaves three orphans: it ends at 0.5 s, they at 1.5 s.
LAUNCHER = ("sleep 1.5 >/dev/null & a=$!; sleep 1.5 >/dev/null & b=$!; sleep 1.5 >/dev/null & c=$!; "
            "echo $a $b $c; sleep 0.5")

def launch():
    launcher = subprocess.Popen(["sh", "-c", LAUNCHER], stdout=subprocess.PIPE, text=True)
    orphans = [int(p) for p in launcher.stdout.readline().split()]
    launcher.stdout.close()
    return launcher, orphans
"""

# The model runs commands without pause on one thread, and on another starts a launcher, which it waits for.
# The main thread waits meanwhile, running the signal handlers, as in a runner with several polling loops.
LAUNCHER_RUN = """
runner = make_runner()
runner._run_init_process()
stop = threading.Event()
wrong = []
commands = [0]
launched = []

def busy_model():
    while not stop.is_set():
        code = subprocess.run(["sh", "-c", "exit 3"]).returncode
        commands[0] += 1
        if code != 3:
            wrong.append(code)

def launching_model():
    time.sleep(0.2)
    launcher, orphans = launch()
    launched.append((launcher.wait(), orphans))

LAUNCHERS = 8

model = threading.Thread(target=busy_model)
model.start()
launching = [threading.Thread(target=launching_model) for _ in range(LAUNCHERS)]
for t in launching:
    t.start()
while any(t.is_alive() for t in launching):
    time.sleep(0.01)
print("launchers", sorted({status for status, _ in launched}), flush=True)
orphans = [p for _, pids in launched for p in pids]
wait_gone(orphans, 20)
stop.set()
model.join()
print("orphans", sorted({state(p) for p in orphans}), flush=True)
print("commands", commands[0] > 0, "wrong", wrong, flush=True)
"""

# The model's set-up starts a launcher before the runner starts; the runner then serves while the launcher and
# its orphans end, the model waiting for its launcher.
LAUNCHED_BEFORE_START = """
runner = make_runner()
launcher, orphans = launch()
runner._run_init_process()
print("launchers", sorted({launcher.wait()}), flush=True)
wait_gone(orphans, 20)
print("orphans", sorted({state(p) for p in orphans}), flush=True)
"""

RUNS = 16


@pytest.fixture(params=[False, True], ids=["quiet", "beside-8-busy-loops"])
def busy_loops(request):
    loops = []
    if request.param:
        loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(8)]
    yield
    for p in loops:
        p.kill()
    for p in loops:
        p.wait()


@pytest.mark.parametrize(
    "scenario, model_line",
    [(LAUNCHED_BEFORE_START, None), (LAUNCHER_RUN, "commands True wrong []")],
    ids=["before-start", "busy-model"],
)
def test_no_orphan_of_a_launcher_is_left_a_zombie(python, busy_loops, scenario, model_line):
    """Launchers end, while the reaper may be reading the runner's tree for the model's commands: their orphans,
    which the reaper saw under them, are still known as adopted once they end, and none stays a zombie."""
    code = runner_script(STATES + scenario)
    with ThreadPoolExecutor(4) as pool:
        procs = list(pool.map(lambda _: python(code, env=CLEANUP, timeout=120), range(RUNS)))
    for proc in procs:
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert "launchers [0]" in proc.stdout, proc.stdout
        assert "orphans ['gone']" in proc.stdout, proc.stdout
        if model_line:
            assert model_line in proc.stdout, proc.stdout


# A runner with four loops whose model runs many commands per item and, now and then, a launcher that leaves
# orphans behind; the API hands out items until the model has seen CALLS of them.
STORM_SCRIPT = """
import collections, threading
from loopback_api import LoopbackAPI, items, recv, send
from morvane_grpc.grpc.api import service_pb2

CALLS, COMMANDS = int(sys.argv[1]), int(sys.argv[2])
outcomes = collections.Counter()
all_orphans = []
lock = threading.Lock()

class Commands(br.BaseRunner):
    def runner_item_predict(self, request):
        launched = None
        with lock:
            items_done = sum(outcomes.values()) // COMMANDS
        if items_done % 4 == 0:
            launched = launch()
        codes = collections.Counter()
        for k in range(COMMANDS):
            try:
                codes[subprocess.run(["sh", "-c", f"exit {k % 7}"]).returncode == k % 7] += 1
            except ChildProcessError:
                codes["lost"] += 1
        if launched:
            launched[0].wait()
        with lock:
            outcomes.update(codes)
            if launched:
                all_orphans.extend(launched[1])
            if sum(outcomes.values()) >= CALLS * COMMANDS:
                threading.Thread(target=self.stop).start()
        return items.text_output("ok")
    def runner_item_generate(self, request):
        yield from ()
    def runner_item_stream(self, request_iterator):
        yield from ()
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

api = LoopbackAPI().start()
for kind in ("primary", "work"):
    api.set_default_script(kind, [send(items.work(items.unary_item("c"))), recv(timeout=None)])
runner = Commands("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=4)
runner.start()
wait_gone(all_orphans, 20)
print("statuses", dict(outcomes), flush=True)
print("orphans", len(all_orphans) > 0, sorted({state(p) for p in all_orphans}), flush=True)
api.stop()
"""


def test_every_command_status_reaches_the_model_and_every_orphan_is_reaped(python):
    """Four loops whose model runs commands as fast as it can, with launchers leaving orphans now and then: each
    command's own status comes back to the model (the reaper never takes the runner's own children), and every
    orphan ends reaped."""
    calls, commands = 12, 50
    proc = python(runner_script(STATES + textwrap.dedent(STORM_SCRIPT)), env=CLEANUP, timeout=180,
                  args=(str(calls), str(commands)))
    assert proc.returncode == 0, proc.stderr[-3000:]
    statuses = next(line for line in proc.stdout.splitlines() if line.startswith("statuses"))
    counts = eval(statuses.split(" ", 1)[1])
    assert set(counts) == {True} and counts[True] >= calls * commands, proc.stdout
    assert "orphans True ['gone']" in proc.stdout, proc.stdout
