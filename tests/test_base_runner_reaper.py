"""The SIGCHLD reaper of process clean-up where users stand: a model that runs many short commands while
launchers it starts leave orphans behind (the runner a child subreaper, as a container's PID 1 is). Every
command's exit status reaches the model and every orphan is reaped, run after run, each in a fresh process,
also beside busy loops."""

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from runner_support import runner_script
from support import FORK_UNSOUND_UNDER_SANITIZERS, SANITIZED

CLEANUP = {"MORVANE_ENABLE_PROCESS_CLEANUP": "1", "MORVANE_CONTROL_CHANNEL_ENABLE": "false"}
# gRPC's own fork support, on by default, kills a forked child now and then (see README, "Models that fork"): the
# runs whose model forks Python children go without it, as README tells such models to.
NO_GRPC_FORK_SUPPORT = {"GRPC_ENABLE_FORK_SUPPORT": "0"}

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

# The runner of a subprocess served by a loopback API that hands out unary items for ever: its model only predicts.
SERVED = """
from loopback_api import LoopbackAPI, items, recv, send
from morvane_grpc.grpc.api import service_pb2

class ServedModel(br.BaseRunner):
    def runner_item_generate(self, request):
        yield from ()
    def runner_item_stream(self, request_iterator):
        yield from ()
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

def start_api(text):
    api = LoopbackAPI().start()
    for kind in ("primary", "work"):
        api.set_default_script(kind, [send(items.work(items.unary_item(text))), recv(timeout=None)])
    return api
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


# The busy model's run with the clean-up set up on another thread.
LAUNCHER_RUN_OFF_MAIN = LAUNCHER_RUN.replace(
    "runner._run_init_process()",
    "init = threading.Thread(target=runner._run_init_process)\ninit.start()\ninit.join()")


def launcher_runs(python, scenario, model_line):
    code = runner_script(STATES + scenario)
    with ThreadPoolExecutor(4) as pool:
        procs = list(pool.map(lambda _: python(code, env=CLEANUP, timeout=120), range(RUNS)))
    for proc in procs:
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert "launchers [0]" in proc.stdout, proc.stdout
        assert "orphans ['gone']" in proc.stdout, proc.stdout
        if model_line:
            assert model_line in proc.stdout, proc.stdout


@pytest.mark.parametrize(
    "scenario, model_line",
    [(LAUNCHED_BEFORE_START, None), (LAUNCHER_RUN, "commands True wrong []")],
    ids=["before-start", "busy-model"],
)
def test_no_orphan_of_a_launcher_is_left_a_zombie(python, busy_loops, scenario, model_line):
    """Launchers end, while the reaper may be reading the runner's tree for the model's commands: their orphans,
    which the reaper saw under them, are still known as adopted once they end, and none stays a zombie."""
    launcher_runs(python, scenario, model_line)


def test_no_orphan_of_a_launcher_is_left_a_zombie_with_the_clean_up_set_up_off_the_main_thread(python):
    """The same, with the clean-up set up on another thread (as by a start() there), where no handler can be
    installed through the interpreter: the reaper is woken all the same."""
    launcher_runs(python, LAUNCHER_RUN_OFF_MAIN, "commands True wrong []")


# A runner with four loops whose model runs many commands per item and, now and then, a launcher that leaves
# orphans behind; the API hands out items until the model has seen CALLS of them.
STORM_SCRIPT = """
import collections, threading

CALLS, COMMANDS = int(sys.argv[1]), int(sys.argv[2])
outcomes = collections.Counter()
all_orphans = []
lock = threading.Lock()

class Commands(ServedModel):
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

api = start_api("c")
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
    proc = python(runner_script(STATES + SERVED + textwrap.dedent(STORM_SCRIPT)), env=CLEANUP, timeout=180,
                  args=(str(calls), str(commands)))
    assert proc.returncode == 0, proc.stderr[-3000:]
    statuses = next(line for line in proc.stdout.splitlines() if line.startswith("statuses"))
    counts = eval(statuses.split(" ", 1)[1])
    assert set(counts) == {True} and counts[True] >= calls * commands, proc.stdout
    assert "orphans True ['gone']" in proc.stdout, proc.stdout


# A runner with several loops whose model leaves an orphan behind for every item, at once (the orphan's parent
# ends as soon as it has started it): a shell's background command (`sh -c 'sleep L & exit K'`), or a daemon
# made by a setsid double fork. The orphans live L seconds. A watch looks at the runner's zombies (its children
# that have exited and are not reaped yet: the orphans, and the model's own children that it has yet to wait for)
# for SECONDS, then stops the runner. How many stand at one look depends on the machine as much as on the reaper:
# on a loaded machine the reaper's thread, woken, may wait long for a core while the model's threads go on. So
# the watch counts, beside the most at one look, the zombies that outlived the reaper's chances to take them: those
# still there after the reaper's thread (the one thread that the clean-up's set-up starts) has gone back to sleep
# STOOD_THROUGH times since they were first seen. A woken reaper takes an adopted zombie that its last pass saw at
# once, and one that no pass has seen yet at its next pass, a few milliseconds on (other exits meanwhile may wake it
# and let it sleep once or twice); the model's own children, which it leaves alone, are at most one per loop. An
# orphan that the reaper takes for a child of the process's own stands for good, and a reaper that is not woken at
# all never sleeps again: its zombies then pile up, one for nearly every item.
ORPHANS_SCRIPT = """
import collections, glob
from concurrent.futures import ThreadPoolExecutor

KIND, LIFE, SECONDS, LOOPS = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
STOOD_THROUGH = 4
SELF = os.getpid()
outcomes = collections.Counter()
lock = threading.Lock()

def zombies():
    found = set()
    for path in glob.glob(f"/proc/{SELF}/task/*/children"):
        try:
            with open(path) as f:
                children = f.read().split()
        except OSError:
            continue
        found.update(c for c in children if state(c) == "Z")
    return found

def status_of(tid, field):
    with open(f"/proc/{SELF}/task/{tid}/status") as f:
        return next(l for l in f if l.startswith(field + ":")).split()[1]

def sleeps_of(tid):
    # How many times the thread has gone to sleep of its own.
    return int(status_of(tid, "voluntary_ctxt_switches"))

POOL = ThreadPoolExecutor(LOOPS)  # long-lived threads

def shell(k):
    return ["sh", "-c", f"sleep {LIFE} & exit {k}" if LIFE else f"true & exit {k}"]

def on_a_new_thread(work):
    # On a thread of its own that ends once `work` has returned.
    box = []
    t = threading.Thread(target=lambda: box.append(work()))
    t.start()
    t.join()
    return box[0]

def double_fork(k, setsid):
    pid = os.fork()
    if pid == 0:
        try:
            if setsid:
                os.setsid()
            if os.fork() == 0:
                time.sleep(LIFE)
                os._exit(0)
        finally:
            os._exit(k)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

def leave_orphan(k):
    if KIND == "shell":
        return subprocess.run(shell(k)).returncode
    if KIND == "thread-that-ends":
        # The thread starts the shell and ends; the model waits for the shell after that.
        return on_a_new_thread(lambda: subprocess.Popen(shell(k))).wait()
    if KIND == "thread-that-waits":
        return on_a_new_thread(lambda: subprocess.run(shell(k)).returncode)
    if KIND == "pool-thread":
        return POOL.submit(lambda: subprocess.run(shell(k)).returncode).result()
    return double_fork(k, KIND == "daemon")

class Orphans(ServedModel):
    def runner_item_predict(self, request):
        with lock:
            k = sum(outcomes.values()) % 7 + 1
        status = leave_orphan(k)
        with lock:
            outcomes[status == k] += 1
        return items.text_output("ok")

api = start_api("o")
runner = Orphans("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=LOOPS)
threads = set(os.listdir(f"/proc/{SELF}/task"))
runner._run_init_process()
# The reaper's thread takes no signal (another thread that started meanwhile would).
(REAPER,) = [t for t in set(os.listdir(f"/proc/{SELF}/task")) - threads if int(status_of(t, "SigBlk"), 16)]
peak = [0]
stood = [0]

def watch():
    api.wait_for(lambda: sum(outcomes.values()) > 0, timeout=60)
    end = time.monotonic() + SECONDS
    first_seen = {}
    while time.monotonic() < end:
        sleeps = sleeps_of(REAPER)
        now = zombies()
        first_seen = {z: first_seen.get(z, sleeps) for z in now}
        peak[0] = max(peak[0], len(now))
        stood[0] = max(stood[0], sum(sleeps - seen >= STOOD_THROUGH for seen in first_seen.values()))
        time.sleep(0.005)
    runner.stop()

threading.Thread(target=watch, daemon=True).start()
runner.start()
print("items", sum(outcomes.values()), "wrong", outcomes[False], "stood", stood[0], "peak", peak[0], flush=True)
api.stop()
"""

# The most zombies that may outlive the reaper's chances to take them: the model's own children that it has not
# waited for yet (one per loop).
LOOPS = 4


# The most zombies at one look, however the orphans come.
MOST_ZOMBIES = 16


@pytest.mark.parametrize(
    "kind, life",
    [("shell", 0), ("shell", 0.05), ("shell", 0.5),
     ("thread-that-ends", 0.05), ("thread-that-waits", 0.05), ("pool-thread", 0.05),
     pytest.param("double-fork", 0.05, marks=pytest.mark.skipif(SANITIZED, reason=FORK_UNSOUND_UNDER_SANITIZERS)),
     pytest.param("daemon", 0.05, marks=pytest.mark.skipif(SANITIZED, reason=FORK_UNSOUND_UNDER_SANITIZERS))],
    ids=["shell-orphan-ending-at-once", "shell-orphan-of-50-ms", "shell-orphan-of-500-ms",
         "from-a-thread-that-ends", "from-a-thread-that-waits-for-its-child", "from-a-pool-thread",
         "double-fork", "setsid-daemon"],
)
def test_an_orphan_left_by_every_item_is_reaped_however_fast_its_parent_ends(python, kind, life):
    """Four loops whose model leaves an orphan behind for every item (its parent ends at once, long before the
    reaper can see the orphan under it), orphans that end at once, soon or late, left by children that the model
    starts on its loop's thread, on a thread of its own that ends once the child is started or once it has waited
    for it (the orphan then hangs under the main thread as the children of the ended thread do), or on a pool's
    thread: the zombies never pile up, and every status of the model's own children (the shell's, the first child's
    of a double fork) reaches the model."""
    code = runner_script(STATES + SERVED + ORPHANS_SCRIPT)
    env = {**CLEANUP, **NO_GRPC_FORK_SUPPORT}
    with ThreadPoolExecutor(3) as pool:
        procs = list(pool.map(lambda _: python(code, env=env, timeout=120, args=(kind, str(life), "3", str(LOOPS))),
                              range(3)))
    for proc in procs:
        assert proc.returncode == 0, proc.stderr[-3000:]
        line = next((l for l in proc.stdout.splitlines() if l.startswith("items")), "")
        _, done, _, wrong, _, stood, _, peak = line.split()
        assert int(done) >= 20 and int(wrong) == 0, proc.stdout
        # Every orphan is taken once the reaper has run: none stands through its passes, and none piles up.
        assert int(stood) <= LOOPS and int(peak) <= min(MOST_ZOMBIES, int(done) // 2), proc.stdout


# Four loops whose model, for every item, leaves an orphan behind and has children of its own in one of the ways
# that models have them; their statuses must all reach it (a status that the reaper took reads 0 or None, or the
# wait fails). CALLS items.
OWN_SCRIPT = """
import collections, multiprocessing

HOW, CALLS, LOOPS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
outcomes = collections.Counter()
lock = threading.Lock()
wait_lock = threading.Lock()
polled = []

def square(x):
    return x * x

def in_a_thread_that_ends(start):
    # The child is started on a thread that ends at once; the model call waits for it well after it has ended.
    box = []
    t = threading.Thread(target=lambda: box.append(start()))
    t.start()
    t.join()
    time.sleep(0.06)
    return box[0]

def exit_in_child(k, delay=0.0):
    pid = os.fork()
    if pid == 0:
        time.sleep(delay)
        os._exit(k)
    return pid

def own_children(k):
    if HOW == "subprocess":
        return subprocess.run(["sh", "-c", f"exit {k}"]).returncode == k
    if HOW == "pool":
        with multiprocessing.get_context("fork").Pool(2) as pool:
            return pool.map(square, range(4)) == [0, 1, 4, 9]
    if HOW == "fork-waitpid":
        return os.waitstatus_to_exitcode(os.waitpid(exit_in_child(k), 0)[1]) == k
    if HOW == "os-wait":
        with wait_lock:
            pid = exit_in_child(k)
            while True:
                done, status = os.wait()
                if done == pid:
                    return os.waitstatus_to_exitcode(status) == k
    if HOW == "popen-poll":
        # Polled by a later call, well after it has ended.
        with lock:
            polled.append((subprocess.Popen(["sh", "-c", f"exit {k}"]), k))
            earlier = polled[:-LOOPS * 2]
            del polled[:-LOOPS * 2]
        time.sleep(0.01)
        return all(p.poll() == code for p, code in earlier)
    if HOW == "popen-in-an-ended-thread":
        p = in_a_thread_that_ends(lambda: subprocess.Popen(["sh", "-c", f"sleep 0.02; exit {k}"]))
        return p.wait() == k
    if HOW == "fork-in-an-ended-thread":
        pid = in_a_thread_that_ends(lambda: exit_in_child(k, 0.02))
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == k
    if HOW == "posix-spawn-in-an-ended-thread":
        pid = in_a_thread_that_ends(
            lambda: os.posix_spawn("/bin/sh", ["sh", "-c", f"sleep 0.02; exit {k}"], os.environ))
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == k
    raise ValueError(HOW)

class OwnChildren(ServedModel):
    def runner_item_predict(self, request):
        with lock:
            k = sum(outcomes.values()) % 7 + 1
        orphaned = subprocess.run(["sh", "-c", "sleep 0.01 & exit 0"]).returncode
        right = own_children(k)
        with lock:
            outcomes[right and orphaned == 0] += 1
            if sum(outcomes.values()) == CALLS:
                threading.Thread(target=self.stop).start()
        return items.text_output("ok")

api = start_api("o")
runner = OwnChildren("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=LOOPS)
runner.start()
for p, code in polled:
    outcomes[p.wait() == code] += 0
print("calls", sum(outcomes.values()) >= CALLS, "wrong", outcomes[False], flush=True)
api.stop()
"""

# The model calls of a run (by hand: OWN_CALLS=2000).
OWN_CALLS = int(os.environ.get("OWN_CALLS", "120"))
FORKS_PYTHON = pytest.mark.skipif(SANITIZED, reason=FORK_UNSOUND_UNDER_SANITIZERS)


@pytest.mark.parametrize(
    "how, loops",
    [("subprocess", 4), ("subprocess", 1), pytest.param("pool", 4, marks=FORKS_PYTHON),
     pytest.param("fork-waitpid", 4, marks=FORKS_PYTHON), pytest.param("os-wait", 4, marks=FORKS_PYTHON),
     ("popen-poll", 4), ("popen-in-an-ended-thread", 4), pytest.param("fork-in-an-ended-thread", 4, marks=FORKS_PYTHON),
     ("posix-spawn-in-an-ended-thread", 4)],
)
def test_the_models_own_children_keep_their_statuses_beside_the_orphans(python, how, loops):
    """While every item leaves an orphan that the reaper takes from under the main thread, the model's own children,
    however it starts and waits for them (also those that a thread started and left behind when it ended, which
    then hang under the main thread as the orphans do), keep their statuses."""
    proc = python(runner_script(STATES + SERVED + OWN_SCRIPT), env={**CLEANUP, **NO_GRPC_FORK_SUPPORT}, timeout=180,
                  args=(how, str(OWN_CALLS), str(loops)))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "calls True wrong 0" in proc.stdout, proc.stdout + proc.stderr[-3000:]


# A runner with four loops whose model leaves orphans behind, while a signal handler of the program's, which the
# main thread runs in the middle of the runner's wait for its loops, runs a command and checks its status.
HANDLER_SCRIPT = """

HANDLED = int(sys.argv[1])
statuses = []

def on_usr1(signum, frame):
    statuses.append(subprocess.run(["sh", "-c", "exit 6"]).returncode)

signal.signal(signal.SIGUSR1, on_usr1)

class Orphans(ServedModel):
    def runner_item_predict(self, request):
        subprocess.run(["sh", "-c", "sleep 0.01 & exit 0"])
        return items.text_output("ok")

api = start_api("o")
runner = Orphans("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=4)

def signal_often():
    # The next signal once the last one is handled: a handler that a signal interrupted runs the next one inside
    # it, so that signals sent faster than the handler's command ends would nest their handlers without end.
    while len(statuses) < HANDLED:
        handled = len(statuses)
        os.kill(os.getpid(), signal.SIGUSR1)
        while len(statuses) == handled:
            time.sleep(0.001)
    runner.stop()

threading.Thread(target=signal_often, daemon=True).start()
runner.start()
print("handled", len(statuses) >= HANDLED, "statuses", sorted(set(statuses)), flush=True)
api.stop()
"""


def test_a_signal_handler_that_runs_a_command_during_the_runners_wait_keeps_its_status(python):
    """The main thread, which waits for the loops, starts a child in a signal handler of the program's: that child,
    under the main thread like the orphans, is its own, and its status reaches the handler."""
    proc = python(runner_script(STATES + SERVED + HANDLER_SCRIPT), env=CLEANUP, timeout=120, args=("150",))
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "handled True statuses [6]" in proc.stdout, proc.stdout + proc.stderr[-3000:]


# Four loops whose model set a SIGCHLD disposition of its own before start(): SIG_IGN, so that the kernel reaps the
# children that it never waits for (each item spawns a shell that leaves an orphan, and forgets it), or a handler
# whose calls it counts (each item runs a shell whose status it checks, and then waits until the handler has been
# called since the shell started). A watch looks at the runner's zombies until ITEMS items are done.
DISPOSITION_SCRIPT = """
import glob

HOW, ITEMS = sys.argv[1], int(sys.argv[2])
SELF = os.getpid()
lock = threading.Lock()
done = [0]
wrong = [0]
calls = [0]
called = threading.Condition()

def zombies():
    found = 0
    for path in glob.glob(f"/proc/{SELF}/task/*/children"):
        try:
            with open(path) as f:
                found += sum(state(c) == "Z" for c in f.read().split())
        except OSError:
            pass
    return found

def on_child(signum, frame):
    with called:
        calls[0] += 1
        called.notify_all()

signal.signal(signal.SIGCHLD, signal.SIG_IGN if HOW == "ignore" else on_child)

class Model(ServedModel):
    def runner_item_predict(self, request):
        if HOW == "ignore":
            os.posix_spawn("/bin/sh", ["sh", "-c", "sleep 0.01 & exit 3"], os.environ)
            right = True
        else:
            before = calls[0]
            right = subprocess.run(["sh", "-c", "exit 3"]).returncode == 3
            with called:
                right = called.wait_for(lambda: calls[0] > before, timeout=10) and right
        with lock:
            done[0] += 1
            wrong[0] += not right
        return items.text_output("ok")

api = start_api("o")
runner = Model("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=4)
runner._run_init_process()
kept = signal.getsignal(signal.SIGCHLD) is signal.SIG_IGN
peak = [0]

def watch():
    while done[0] < ITEMS and not wrong[0]:
        peak[0] = max(peak[0], zombies())
        time.sleep(0.005)
    runner.stop()

threading.Thread(target=watch, daemon=True).start()
runner.start()
print("items", done[0] >= ITEMS, "wrong", wrong[0], "peak", peak[0], "ignored", kept, "handled", calls[0] > 0,
      flush=True)
api.stop()
"""


@pytest.mark.parametrize("how", ["ignore", "handler"])
def test_the_models_own_sigchld_disposition_is_honoured(python, how):
    """A model that ignores SIGCHLD keeps it ignored (the kernel then reaps every child it forgets, the orphans it
    adopts included: no zombie piles up); a model's own SIGCHLD handler is still called after each of its children
    has ended, and the children's statuses reach the model."""
    code = runner_script(STATES + SERVED + DISPOSITION_SCRIPT)
    with ThreadPoolExecutor(3) as pool:
        procs = list(pool.map(lambda _: python(code, env=CLEANUP, timeout=120, args=(how, "150")), range(3)))
    for proc in procs:
        assert proc.returncode == 0, proc.stderr[-3000:]
        line = next((l for l in proc.stdout.splitlines() if l.startswith("items")), "")
        _, enough, _, wrong, _, peak, _, ignored, _, handled = line.split()
        assert enough == "True" and wrong == "0", proc.stdout
        assert int(peak) <= MOST_ZOMBIES, proc.stdout
        assert (ignored, handled) == (("True", "False") if how == "ignore" else ("False", "True")), proc.stdout
