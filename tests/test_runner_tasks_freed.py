"""A runner keeps what its ended auto-annotation tasks no longer need for no longer than they run. Its task table
keeps an ended task until an item for the same task id comes, possibly for the life of the process: with the
same task ids coming again, only the tasks in the table are alive (a replaced task is freed); with new task ids
the table grows, but each ended task in it keeps no client (nor the client's channel), upload pool, threads or
buffers, so that the process grows by a few kilobytes per task. Each case runs hundreds of short tasks in a fresh
process, against the loopback API of the test process."""

import json
import os
import queue
import subprocess
import sys
import textwrap
import threading

import pytest
from loopback_api import LoopbackAPI, items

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

# The runner's side: it asks for each round of eight items ("round k" on its output) and waits until the
# round's tasks have ended; the summary is its last output line.
SCENARIO = """
import collections, gc, json, sys, threading, time, weakref
from aat_support import output
from aat_scenarios import annotator

base_url, mode, warm_up, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
Annotator = annotator(lambda request: output(("concept-1", 0.9)))
runner = Annotator("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=base_url, num_parallel_polls=1)
threading.Thread(target=runner.start, daemon=True).start()


def rss_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))


def live(type_name):
    gc.collect()
    return sum(1 for o in gc.get_objects() if type(o).__name__ == type_name)


made = []  # weak references to every task of the runner


def run_round(k):
    ids = [f"a{i}" if mode == "reuse" else f"n{k}x{i}" for i in range(8)]
    print("round", k, " ".join(ids), flush=True)
    deadline = time.monotonic() + 60
    while True:
        # Read as a user would; is_done() is the runner's own look (it lets an ended task go).
        tasks = dict(runner.auto_annotation_tasks)
        new = [tasks.get(i) for i in ids]
        if all(t is not None and not hasattr(t, "_test_round") and t._done.is_set() and not t.thread.is_alive()
               for t in new):
            break
        assert time.monotonic() < deadline, f"round {k} did not end in time"
        time.sleep(0.01)
    for t in new:
        t._test_round = k  # a freed task's address may come again: marked instead
        made.append(weakref.ref(t))
    del tasks, new


alive = []
for k in range(warm_up):
    run_round(k)
    alive.append(live("AutoAnnotationTask"))
before = rss_kb()
for k in range(warm_up, warm_up + rounds):
    run_round(k)
    alive.append(live("AutoAnnotationTask"))
after = rss_kb()
summary = {"tasks": len(made), "table": len(runner.auto_annotation_tasks), "alive": alive,
           "weakly_alive": sum(r() is not None for r in made), "inputs": live("Inputs"),
           "kb_per_task": (after - before) / (8 * rounds)}
runner.stop()
print(json.dumps(summary), flush=True)
"""


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return str(make_video(tmp_path_factory.mktemp("tiny") / "tiny.mkv", frames=3, rate=25, codec="mjpeg"))


def run_runner(video, mode, warm_up, rounds):
    """Runs the scenario in a fresh process against a loopback API that serves each round's items to the primary
    polling loop; returns its summary."""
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
        proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SCENARIO), api.base_url, mode, str(warm_up),
                                 str(rounds)], env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        errors = []
        threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True).start()
        try:
            lines = []
            for line in proc.stdout:
                lines.append(line)
                if line.startswith("round "):
                    for task_id in line.split()[2:]:
                        waiting.put(items.work(items.auto_annotation_item(f"task-{task_id}-1",
                                                                          request(video, task_id=task_id))))
            assert proc.wait(60) == 0, "".join(errors)[-3000:]
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return json.loads(lines[-1])


def test_with_the_same_task_ids_only_the_tasks_in_the_table_stay_alive(tiny):
    result = run_runner(tiny, "reuse", warm_up=1, rounds=12)
    assert result["tasks"] == 104 and result["table"] == 8, result
    # Each round's tasks replace the last round's, which are freed: the table's eight stay, without their clients.
    assert result["alive"] == [8] * 13 and result["weakly_alive"] == 8, result
    assert result["inputs"] == 0, result
    # Nothing of a freed task, nor of the runner's handling of an item, stays: a few kB per item at most while
    # the allocator warms up, none after.
    assert SANITIZED or result["kb_per_task"] < 25, result


def test_with_new_task_ids_each_ended_task_in_the_table_keeps_a_few_kilobytes(tiny):
    result = run_runner(tiny, "new", warm_up=4, rounds=20)
    assert result["tasks"] == 192 and result["table"] == 192, result
    assert result["alive"][-1] == 192 and result["inputs"] == 0, result
    # Measured after the warm-up: an ended task in the table keeps under ten kB (its fields, its events, its ended
    # thread object and its native state; about 400 kB when each kept its parts).
    assert SANITIZED or result["kb_per_task"] < 40, result
