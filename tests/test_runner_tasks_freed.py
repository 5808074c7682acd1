"""A runner keeps what its ended auto-annotation tasks no longer need for no longer than they run. Its task table
keeps an ended task until an item for the same task id comes, possibly for the life of the process: with the
same task ids coming again (eight tasks running side by side each round, or one id item after item), only the
tasks in the table are alive, and nothing of a replaced task outlives it (its client and the client's channel, its
logger, its events, its threads and their thread objects, its upload pool, its building blocks), so that neither
the channels, nor the threads, nor the process grow with the rounds; with new task ids the table grows, but each
ended task in it keeps no client (nor the client's channel), upload pool, threads or buffers, so that the process
grows by a few kilobytes per task. When the API never answers a task's last upload (its end gives the call up),
the client's call cannot be cancelled: until the API ends it, it keeps its one thread and the task's client (with the
logger the task gave it), and nothing else of the task. Each case runs its rounds in a fresh process, against the
loopback API of the test process."""

import concurrent.futures
import json
import os
import queue
import subprocess
import sys
import textwrap
import threading

import pytest
from loopback_api import LoopbackAPI, items
from morvane_grpc.grpc.api.service_pb2 import MultiAnnotationResponse

from aat_support import request
from support import SANITIZED, make_video

HERE = os.path.dirname(os.path.abspath(__file__))
# Under AddressSanitizer freed memory waits in its quarantine and every allocation has its shadow: the process's
# size then tells of the sanitizer, not of what the runner keeps, and only the objects alive are checked
# (SANITIZED).
# Two malloc arenas: glibc otherwise gives threads of their own arenas, which keep memory that threads which came
# and went have freed; a task's threads come and go, so that the process grows by some tens of kB per item for
# several hundred items before it levels off, and what is measured here is mostly that. With two arenas the
# process levels off at once, and its growth is what the runner keeps.
ENV = dict({k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")},
           MORVANE_FFMPEG_PROTOCOL_WHITELIST="file", PYTHONPATH=HERE, MALLOC_ARENA_MAX="2")

# The runner's side: it asks for each round's items ("round k" and the task ids on its output) and waits until the
# round's tasks have ended; after each round it counts what is alive. It looks at the tasks as the runner does
# (`look` "runner": is_done(), and a round ends once its tasks have let go of their clients), or only as one who
# sees them from outside ("outside": a round ends as soon as its tasks' _done is set, and the next round's items
# come at once, while the tasks may still be letting go). The summary is its last output line.
SCENARIO = """
import ctypes, gc, grpc, json, sys, threading, time, weakref
from aat_support import output
from aat_scenarios import annotator
from morvane_protocol.auto_annotation_task import AutoAnnotationTask
from morvane_protocol.utils.auto_annotation_task.logger import Logger

base_url, mode, per_round, warm_up, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
frame_seconds, model, look = float(sys.argv[6]), sys.argv[7], sys.argv[8]


def predict(request):
    # A model that takes its time: the round's tasks run side by side.
    time.sleep(frame_seconds)
    if model == "raises":
        raise RuntimeError("the model failed")
    return output(("concept-1", 0.9))


Annotator = annotator(predict)
runner = Annotator("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=base_url, num_parallel_polls=1)
threading.Thread(target=runner.start, daemon=True).start()


def rss_kb():
    # What the allocator keeps of freed memory is given back first: what is left is what the process holds.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))


def grpc_own(thread):
    # gRPC runs threads of its own (a channel's polling thread) that come and go with its calls.
    return (getattr(getattr(thread, "_target", None), "__module__", None) or "").startswith("grpc")


def census():
    # What is alive, by kind: found through the collector, as a user would look.
    gc.collect()
    kinds = {"tasks": AutoAnnotationTask, "inputs": None, "channels": grpc.Channel, "loggers": Logger,
             "events": threading.Event, "thread_objects": threading.Thread}
    counts = dict.fromkeys(kinds, 0)
    objects = gc.get_objects()
    grpc_threads = [o for o in objects if isinstance(o, threading.Thread) and grpc_own(o)]
    skipped = {id(o) for o in grpc_threads} | {id(o._started) for o in grpc_threads}
    for o in objects:
        if id(o) in skipped:
            continue
        if type(o).__name__ == "Inputs":
            counts["inputs"] += 1
        for kind, cls in kinds.items():
            if cls is not None and isinstance(o, cls):
                counts[kind] += 1
    counts["threads"] = sum(not grpc_own(thread) for thread in threading.enumerate())
    del objects, grpc_threads
    return counts


# The parts of a running task that must not outlive it, and those that an ended task keeps.
PARTS = ("client", "logger", "_stop", "_done", "_at_least_one_prediction_uploaded", "thread", "executor",
         "metrics_collector", "metrics_uploader", "frame_logger", "watchdog", "concept_filter",
         "concept_filter_refresher")
KEPT = {"task", "logger", "_stop", "_done", "_at_least_one_prediction_uploaded", "thread"}
# Weak references to each task of the runner and its parts, by round, until they are checked: a replaced task's
# once the next round has ended, the others' at the end (so that what is measured here does not grow either).
noted = []
made = 0
outliving = {}
weakly_alive = 0


def note(k, task):
    global made
    made += 1
    refs = {"task": weakref.ref(task)}
    for name in PARTS:
        part = getattr(task, name, None)
        if part is not None:
            try:
                refs[name] = weakref.ref(part)
            except TypeError:
                pass  # a native part without weak references (its holders are among the others)
    executor = getattr(task, "executor", None)
    if executor is not None:
        refs["pool_thread"] = weakref.ref(executor._consumer_thread)
    for name, field in (("metrics_uploader", "_thread"), ("watchdog", "_thread"),
                        ("concept_filter_refresher", "_refresh_thread")):
        thread = getattr(getattr(task, name, None), field, None)
        if thread is not None:
            refs[name + "_thread"] = weakref.ref(thread)
    noted.append((k, task.task_id, refs))


def check(before_round, allowed):
    # What is still alive of the tasks noted before `before_round` beyond `allowed`; they are then let go.
    global weakly_alive
    gc.collect()
    for k, task_id, refs in [entry for entry in noted if entry[0] < before_round]:
        alive = sorted(name for name, ref in refs.items() if ref() is not None)
        weakly_alive += "task" in alive
        extra = [name for name in alive if name not in allowed]
        if extra:
            outliving[f"{k}:{task_id}"] = extra
    noted[:] = [entry for entry in noted if entry[0] >= before_round]


def run_round(k):
    ids = [f"a{i}" if mode == "reuse" else f"n{k}x{i}" for i in range(per_round)]
    print("round", k, " ".join(ids), flush=True)
    deadline = time.monotonic() + 120
    while True:
        # Read as a user would; is_done() is the runner's own look (it lets an ended task go).
        tasks = dict(runner.auto_annotation_tasks)
        new = [tasks.get(i) for i in ids]
        for t in new:
            if t is not None and not hasattr(t, "_test_round"):
                t._test_round = k  # a freed task's address may come again: marked instead
                note(k, t)
        if all(t is not None and t._test_round == k and t._done.is_set() and
               (look == "outside" or not t.thread.is_alive()) for t in new):
            break
        assert time.monotonic() < deadline, f"round {k} did not end in time"
        time.sleep(0.002)
    # An upload that a stop gave up returns a moment after the task has ended: the task lets go of its parts then
    # (or at the runner's next look).
    while look == "runner" and not all(t.is_done() and t.client is None for t in new):
        assert time.monotonic() < deadline, f"round {k}: a task kept its client"
        time.sleep(0.002)
    del tasks, new, t


def let_go(tasks):
    # The look of the runner's next item: each ended task lets go of its parts (an upload given up may still have
    # to return).
    deadline = time.monotonic() + 60
    while not all(t.is_done() and t.client is None for t in tasks):
        assert time.monotonic() < deadline, "a task kept its client"
        time.sleep(0.002)


SETTLING = ("threads", "thread_objects", "events")
counts, rss = [], []
baseline = census()
for k in range(warm_up + rounds):
    run_round(k)
    if mode == "reuse":
        check(k, set())  # the last round's tasks were replaced by this round's
    # A thread that has just ended still holds its thread object (and its start event) while it leaves: with the
    # same ids, once the first rounds have set the counts, they are taken again until they are back (or they stay
    # higher).
    end = time.monotonic() + 10
    while True:
        found = census()
        if mode != "reuse" or len(counts) < 2 or time.monotonic() > end or \
                all(found[kind] <= counts[1][kind] for kind in SETTLING):
            break
        time.sleep(0.05)
    counts.append(found)
    rss.append(rss_kb())
# A task in the table keeps what tells what it was.
let_go(list(runner.auto_annotation_tasks.values()))
check(warm_up + rounds, KEPT)
summary = {"tasks": made, "table": len(runner.auto_annotation_tasks), "baseline": baseline,
           "counts": {kind: [c[kind] for c in counts] for kind in baseline}, "rss_kb": rss,
           "weakly_alive": weakly_alive, "outliving": outliving}
runner.stop()
print(json.dumps(summary), flush=True)
"""


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return str(make_video(tmp_path_factory.mktemp("tiny") / "tiny.mkv", frames=3, rate=25, codec="mjpeg"))


@pytest.fixture(scope="module")
def second(tmp_path_factory):
    """A video of a second, 25 frames: with a model that takes 40 ms a frame, a task runs for about a second."""
    return str(make_video(tmp_path_factory.mktemp("second") / "second.mkv", frames=25, rate=25, codec="mjpeg"))


def _hang(notice):
    """A PostAnnotations handler that holds every call carrying `notice` until the client cancels it, and stores
    the others."""
    def handler(request, call):
        if any("runner_notice" in a.data.metadata and a.data.metadata["runner_notice"] == notice
               for a in request.annotations):
            call.wait_for_cancel(60)
            return MultiAnnotationResponse()
        return items.store_annotations(request, call)

    return handler


# How the API answers the tasks' uploads: at once; never for a task's first notice ("task-active": its watchdog
# stops the task); never for its last ("task-completed": its end gives the call up).
UPLOADS = {"answered": None, "first hangs": _hang("task-active"), "last hangs": _hang("task-completed")}


def run_runner(video, mode, per_round, warm_up, rounds, frame_seconds=0.0, model="answers", uploads="answered",
               env=None, look="runner"):
    """Runs the scenario in a fresh process against a loopback API that serves each round's items to the primary
    polling loop and answers the uploads as `uploads` says; returns its summary."""
    waiting = queue.Queue()

    def feed(call):
        try:
            item = waiting.get(timeout=0.2)
        except queue.Empty:
            call.end()
            return
        call.send(item)
        call.recv(timeout=30)
        call.end()

    with LoopbackAPI() as api:
        api.keep_read_requests = False
        api.set_default_script("primary", feed)
        if UPLOADS[uploads] is not None:
            api.set_unary_handler("PostAnnotations", UPLOADS[uploads])
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SCENARIO), api.base_url, mode, str(per_round),
                                 str(warm_up), str(rounds), str(frame_seconds), model, look],
                                env=dict(ENV, **(env or {})), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        errors = []
        threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True).start()
        try:
            lines = []
            for line in proc.stdout:
                lines.append(line)
                if line.startswith("round "):
                    round_number = line.split()[1]
                    for task_id in line.split()[2:]:
                        waiting.put(items.work(items.auto_annotation_item(f"task-{task_id}-{round_number}",
                                                                          request(video, task_id=task_id))))
            assert proc.wait(120) == 0, "".join(errors)[-3000:]
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return json.loads(lines[-1])


def assert_only_hung_calls_keep_clients(result, table):
    """Only the table's tasks are alive; what outlives a replaced task is its client and that client's logger, kept
    by the one upload call of the task that the API has not answered, with that call's thread."""
    counts, baseline = result["counts"], result["baseline"]
    rounds = len(counts["tasks"])
    assert counts["tasks"] == [table] * rounds and result["weakly_alive"] == table, result
    assert counts["channels"] == [baseline["channels"]] * rounds, result
    assert all(set(kept) <= {"client", "logger"} for kept in result["outliving"].values()), result
    assert counts["loggers"] == counts["inputs"], result
    # At most one call hangs per task: threads, thread objects and events grow with the clients kept, no more. The
    # task that has just ended may still be letting its own threads go at the look (its watchdog's, its metrics
    # uploader's: a stopped task does not wait for them), hence a slack of two, which a growth of one a round
    # over fifteen rounds passes well beyond.
    for kind in ("threads", "thread_objects", "events"):
        assert all(counts[kind][i] - counts[kind][1] <= counts["inputs"][i] - counts["inputs"][1] + 2
                   for i in range(1, rounds)), (kind, result)


def assert_nothing_of_replaced_tasks_stays(result, table):
    counts, baseline = result["counts"], result["baseline"]
    rounds = len(counts["tasks"])
    # After every round only the table's tasks are alive, each with its logger, and none with its client: the
    # runner's channel is the only one.
    assert counts["tasks"] == [table] * rounds and result["weakly_alive"] == table, result
    assert counts["loggers"] == [table] * rounds and counts["inputs"] == [0] * rounds, result
    assert counts["channels"] == [baseline["channels"]] * rounds, result
    assert result["outliving"] == {}, result
    # Neither threads nor thread objects nor events grow with the rounds: after the first rounds (which bring the
    # table's tasks and the runner's own threads that the first item starts), no count goes beyond its value then.
    for kind in ("threads", "thread_objects", "events"):
        assert max(counts[kind][1:]) <= counts[kind][1], (kind, result)


# A task's watchdog and stop bound short enough for rounds in which uploads hang.
HANGING = {"MORVANE_TASK_FRAME_DELAY_STOP_SECONDS": "1", "MORVANE_TASK_STOP_TIMEOUT_SECONDS": "2"}

# The scenarios, each in a process of its own, run side by side: (video, mode, task ids a round, warm-up rounds,
# rounds, seconds the model takes a frame, and the keywords of run_runner).
SCENARIOS = {
    # Eight tasks at a time, the same eight ids each round, twelve rounds: each round's tasks replace the last
    # round's.
    "side by side": ("second", "reuse", 8, 2, 10, 0.04, {}),
    # One task at a time: sixteen items of one id, each coming once the last task has ended.
    "one id": ("tiny", "reuse", 1, 1, 15, 0.02, {}),
    # Eight new ids each round: the table keeps every ended task.
    "new ids": ("tiny", "new", 8, 4, 20, 0.0, {}),
    # Seen from outside: eight tasks at a time, the same ids for twelve rounds, each round's items as soon as the
    # last round's tasks have set _done (no is_done() but the runner's own); and eight new ids a round.
    "side by side, from outside": ("tiny", "reuse", 8, 2, 10, 0.0, {"look": "outside"}),
    "new ids, from outside": ("tiny", "new", 8, 2, 10, 0.0, {"look": "outside"}),
}

# The same with uploads that the API never answers: each task's last (its end gives the call up). The call given up
# goes on and keeps the task's client until the API ends it.
MIXES = {
    "side by side, last upload hangs": ("tiny", "reuse", 8, 2, 10, 0.0, {"uploads": "last hangs", "env": HANGING}),
    "one id, last upload hangs": ("tiny", "reuse", 1, 1, 15, 0.0, {"uploads": "last hangs", "env": HANGING}),
}


def run_all(scenarios, videos):
    with concurrent.futures.ThreadPoolExecutor(len(scenarios)) as pool:
        futures = {name: pool.submit(run_runner, videos[video], *rest, **keywords)
                   for name, (video, *rest, keywords) in scenarios.items()}
        return {name: future.result() for name, future in futures.items()}


@pytest.fixture(scope="module")
def results(tiny, second):
    return run_all(SCENARIOS, {"tiny": tiny, "second": second})


@pytest.fixture(scope="module")
def mix_results(tiny):
    return run_all(MIXES, {"tiny": tiny})


def test_with_the_same_task_ids_side_by_side_only_the_tasks_in_the_table_stay_alive(results):
    result = results["side by side"]
    assert result["tasks"] == 96 and result["table"] == 8, result
    assert_nothing_of_replaced_tasks_stays(result, 8)
    # The process stays as it is once warm: over rounds 3 to 12 it grows by 2 MB at most.
    rss = result["rss_kb"]
    assert SANITIZED or max(rss[2:]) - rss[1] <= 2048, rss


def test_one_task_id_item_after_item_keeps_only_its_last_task(results):
    result = results["one id"]
    assert result["tasks"] == 16 and result["table"] == 1, result
    assert_nothing_of_replaced_tasks_stays(result, 1)


def test_with_new_task_ids_each_ended_task_in_the_table_keeps_a_few_kilobytes(results):
    result = results["new ids"]
    assert result["tasks"] == 192 and result["table"] == 192, result
    counts = result["counts"]
    assert counts["tasks"][-1] == 192 and counts["inputs"][-1] == 0, result
    # Every ended task keeps what tells what it was, and nothing more.
    assert result["outliving"] == {}, result
    # Measured after the warm-up: an ended task in the table keeps under ten kB (its fields, its events, its ended
    # thread object and its native state; about 400 kB when each kept its parts).
    rss = result["rss_kb"]
    assert SANITIZED or (rss[-1] - rss[3]) / (8 * 20) < 40, rss


# Each round waits for the watchdog or the end's watch (a second): too slow for the pass under the sanitizers.
@pytest.mark.slow
@pytest.mark.parametrize("mix", list(MIXES))
def test_replaced_tasks_whose_uploads_hang_are_let_go(mix_results, mix):
    result = mix_results[mix]
    per_round, rounds = MIXES[mix][2], MIXES[mix][3] + MIXES[mix][4]
    assert result["tasks"] == per_round * rounds and result["table"] == per_round, result
    assert_only_hung_calls_keep_clients(result, per_round)


@pytest.mark.parametrize("form", ["side by side, from outside", "new ids, from outside"])
def test_seen_from_outside_only_the_tasks_in_the_table_stay_alive(results, form):
    result = results[form]
    per_round, rounds = SCENARIOS[form][2], SCENARIOS[form][3] + SCENARIOS[form][4]
    table = per_round if SCENARIOS[form][1] == "reuse" else per_round * rounds
    assert result["tasks"] == per_round * rounds and result["table"] == table, result
    counts, baseline = result["counts"], result["baseline"]
    # After every round, once collected: the tasks of the table, and nothing of a task it no longer holds. The
    # last round's tasks may still hold their clients (and channels) for a moment, no other task does.
    alive = [min(per_round * (k + 1), table) for k in range(rounds)]
    assert counts["tasks"] == alive and counts["loggers"] == alive and result["weakly_alive"] == table, result
    assert max(counts["inputs"]) <= per_round, result
    assert max(counts["channels"]) <= baseline["channels"] + per_round, result
    assert result["outliving"] == {}, result
    rss = result["rss_kb"]
    if SCENARIOS[form][1] == "reuse":
        assert SANITIZED or max(rss[2:]) - rss[1] <= 2048, rss
    else:
        assert SANITIZED or (rss[-1] - rss[1]) / (per_round * (rounds - 2)) < 40, rss
