"""Scenarios of the auto-annotation task that need settings read at load: run as
`python aat_scenarios.py <scenario> <video>` with the settings in the environment; the last line of the
output is a JSON summary."""

from __future__ import annotations

import json
import os
import random
import re
import sys
import threading
import time

from aat_support import CutServer, Model, request
from loopback_api import LoopbackAPI, sleep
from morvane_protocol.auto_annotation_task import AutoAnnotationTask


def run(api, video, model, task_id="t1"):
    task = AutoAnnotationTask(f"task-{task_id}-1", request(video, task_id=task_id), runner=model,
                              base_url=api.base_url)
    task.start()
    task.thread.join(60)
    return task


def skip(video):
    # Served over HTTP: a network source without a duration is a live stream (a local file never is).
    with LoopbackAPI() as api, CutServer(video) as server:
        # Slow on the first six frames (0.5 s each, far behind a 25 fps stream): skipping follows.
        model = Model(delay=lambda n: 0.5 if n <= 6 else 0.0)
        task = run(api, server.url, model)
        return {"notices": api.notices(), "predicted": len(model.items), "done": task.is_done()}


def stop(video):
    with LoopbackAPI() as api, CutServer(video) as server:
        # Always slower than the stream, while every frame still gets its annotations uploaded.
        model = Model(delay=lambda n: 0.5)
        task = run(api, server.url, model)
        details = failure_details(api)
        return {"notices": api.notices(), "predicted": len(model.items), "done": task.is_done(), "details": details}


def watchdog(video):
    with LoopbackAPI() as api:
        api.set_unary_handler("PostAnnotations", [sleep(2.5), lambda request, call: call.abort(
            __import__("grpc").StatusCode.UNAVAILABLE, "too slow")])
        task = run(api, video, Model(delay=lambda n: 0.02))
        return {"done": task.is_done(), "notices": api.notices()}


def children():
    pid = os.getpid()
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        count += 1
            except OSError:
                pass
    return count


def stops(video):
    rounds = 8
    all_done = True
    with LoopbackAPI() as api:
        for i in range(rounds):
            model = Model(delay=lambda n: 0.01)
            task = AutoAnnotationTask(f"task-s{i}-1", request(video, task_id=f"s{i}"), runner=model,
                                      base_url=api.base_url)
            task.start()
            time.sleep(random.uniform(0.0, 0.4))
            # Two overlapping stops from two threads, one waiting and one not.
            t = threading.Thread(target=task.stop, kwargs={"wait": bool(i % 2)})
            t.start()
            task.stop(wait=not (i % 2))
            t.join(30)
            task.thread.join(30)
            all_done = all_done and task.is_done() and task.ffmpeg.poll() is not None and not t.is_alive()
    return {"rounds": rounds, "all_done": all_done, "children_left": children()}


def counted_stops(video):
    """Rounds in which a stop (waiting or not, at a random moment) races the task's uploads, one call of which
    never ends, and its watchdog (MORVANE_TASK_FRAME_DELAY_STOP_SECONDS), which that call sets off: however the
    task ends, its metrics count every annotation that the API did not store, and so does the count of its
    failure notice (the notice itself aside) when it sent one, and so do the metrics that the API received. They
    may count more only by what they say the API did not confirm: a call that the stop no longer waited for
    may still have stored its batch."""
    import logging

    from aat_support import (HangsOnce, counting_task_class, losses_match, losses_told, metrics_not_uploaded,
                             not_confirmed_told)

    lines = []

    class Lines(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    logger = logging.getLogger("morvane")
    logger.addHandler(Lines())
    logger.setLevel(logging.DEBUG)
    rounds, mismatches = 6, []
    for i in range(rounds):
        with LoopbackAPI() as api:
            hangs = HangsOnce(which=random.randint(2, 4))
            api.set_unary_handler("PostAnnotations", hangs)
            model = Model(delay=lambda n: 0.01)
            task = counting_task_class()(f"task-c{i}-1", request(video, task_id=f"c{i}"), runner=model,
                                         base_url=api.base_url)
            uploader, executor = task.metrics_uploader, task.executor  # the ended task lets go of them
            task.start()
            time.sleep(random.uniform(0.0, 1.5))
            task.stop(wait=bool(i % 2))
            task.thread.join(30)
            uploader.stop(wait=True)
            wait_for(lambda: executor.get_in_progress_size() == 0)
            stored = api.stored_annotations()
            not_stored = task.made - len(stored)
            own = [m for m in lines if m.startswith(f"[c{i}]") or m.startswith(f"[c{i} ")]
            told, not_confirmed = metrics_not_uploaded(own), not_confirmed_told(own)
            final = [a.data.metadata["details"] for a in stored
                     if "runner_notice" in a.data.metadata and a.data.metadata["runner_notice"] == "task-failed"]
            # The failure notice is made by the task but not counted by it (when it was not stored).
            expected = not_stored - (task.failure_notices - len(final))
            said = [(losses_told(d), not_confirmed_told([d])) for d in final]
            # What the API's metrics received says the same as the metrics lines.
            sent = sum(c.requests[0].runner_replica_task_metrics[0].annotations_failed
                       for c in api.calls_of(kind="metrics") if c.requests)
            if (not losses_match(expected, told, not_confirmed) or sent != told
                    or not all(losses_match(expected, *counts) for counts in said)):
                mismatches.append({"round": i, "not_stored": not_stored, "metrics": told,
                                   "not_confirmed": not_confirmed, "notice": said, "sent": sent})
    return {"rounds": rounds, "mismatches": mismatches}


def writing_blocked(pid):
    """Whether ffmpeg (`pid`) waits to write its output pipe, whose read end this process holds: the kernel says so
    (its wait channel), or a write end of the same pipe, opened here without writing, could not write either (the
    kernel counts a pipe's room in pages: a pipe of small frames is full with much of its bytes free)."""
    import select

    try:
        with open(f"/proc/{pid}/wchan") as f:
            if "pipe_write" in f.read():
                return True
        pipe = os.readlink(f"/proc/{pid}/fd/1")
    except OSError:
        return False
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") != pipe:
                continue
            end = os.open(f"/proc/self/fd/{fd}", os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            poll = select.poll()
            poll.register(end, select.POLLOUT)
            return not poll.poll(0)
        finally:
            os.close(end)
    return False


def full_pipe_stops(video):
    """Stops that wait, each while ffmpeg is blocked writing its full output pipe (the model's first call holds the
    task thread, so nothing reads it): ffmpeg must end on its own, not by the SIGKILL that follows the grace of its
    SIGTERM. Returns ffmpeg's exit statuses."""
    from support import wait_until

    rounds = 4
    statuses = []
    with LoopbackAPI() as api:
        for i in range(rounds):
            release = threading.Event()
            model = Model(on_predict=lambda n: n == 1 and release.wait(60))
            task = AutoAnnotationTask(f"task-fp{i}-1", request(video, task_id=f"fp{i}"), runner=model,
                                      base_url=api.base_url)
            task.start()
            wait_until(lambda: model.items and writing_blocked(task.ffmpeg.pid), timeout=30)
            stopper = threading.Thread(target=task.stop, kwargs={"wait": True})
            stopper.start()
            # The stop waits for the model call in hand; it is let go once ffmpeg has ended, however it did.
            wait_until(lambda: task.ffmpeg.poll() is not None, timeout=30)
            release.set()
            stopper.join(30)
            statuses.append(task.ffmpeg.poll())
            task.thread.join(30)
    return {"statuses": statuses, "children_left": children()}


def window_closes(video):
    """The task's time-of-day window closes at a random moment near the task's own end: the refresher's
    stop and the task thread's final clean-up race, and neither may wait for the other."""
    import datetime

    from loopback_api import items
    from morvane_grpc.grpc.api import resources_pb2

    rounds = 8
    all_done = True
    with LoopbackAPI() as api:
        for i in range(rounds):
            now = datetime.datetime.now(datetime.timezone.utc)

            def tod(seconds):
                t = now + datetime.timedelta(seconds=seconds)
                return items.time_of_day(t.hour, t.minute, t.second, t.microsecond * 1000)

            window = resources_pb2.TimeOfDayRange(start=tod(-3600), end=tod(random.uniform(0.3, 0.9)))
            req = items.auto_annotation_request(
                f"w{i}", video, concepts=[items.task_concept("concept-1", time_of_day_range=window)])
            task = AutoAnnotationTask(f"task-w{i}-1", req, runner=Model(delay=lambda n: 0.015),
                                      base_url=api.base_url)
            refresher = task.concept_filter_refresher._refresh_thread  # the ended task lets go of its refresher
            task.start()
            task.thread.join(30)
            if refresher.ident is not None:  # started once the task was active
                refresher.join(30)
            all_done = (all_done and task.is_done() and not task.thread.is_alive() and not refresher.is_alive()
                        and task.ffmpeg.poll() is not None)
            task.stop(wait=True)
    return {"rounds": rounds, "all_done": all_done, "children_left": children()}


def runner(video):
    """A runner that takes an auto-annotation item from its primary polling loop."""
    from aat_support import output
    from loopback_api import items, recv, send

    Annotator = annotator(lambda request: output(("concept-1", 0.8)))

    with LoopbackAPI() as api:
        item = items.auto_annotation_item("task-t9-1", request(video, task_id="t9"))
        api.script_work([send(items.work(item)), recv()], primary=True)
        r = Annotator("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=1)

        def watch():
            try:
                api.wait_for(lambda: "task-completed" in api.notices(), timeout=60)
            finally:
                r.stop()

        threading.Thread(target=watch, daemon=True).start()
        r.start()
        (call,) = [c for c in api.calls_of(kind="primary") if len(c.requests) > 1]
        ack = call.requests[1].runner_item_outputs[0].multi_output_response.status.description
        predictions = [a for a in api.annotations() if "runner_notice" not in a.data.metadata]
        return {"ack": ack, "notices": api.notices(), "predictions": len(predictions),
                "task_done": r.auto_annotation_tasks["t9"].is_done()}


def stall(url):
    """A source that stalls (`url`, a server that holds its connection after the first part of a long
    video): the annotations of every predicted frame are uploaded while no frame comes, and a waiting
    stop returns promptly with ffmpeg collected."""
    from support import wait_until

    rounds = 2
    result = {"rounds": rounds, "all_uploaded": True, "all_done": True, "stop_seconds": 0.0}
    with LoopbackAPI() as api:
        for i in range(rounds):
            model = Model()
            task = AutoAnnotationTask(f"task-st{i}-1", request(url, task_id=f"st{i}"), runner=model,
                                      base_url=api.base_url)
            task.start()
            predicted = wait_until(lambda: len(model.items), timeout=30, interval=0.05, steady=1.0)

            def uploaded():
                return len([a for a in api.annotations()
                            if a.task_id == f"st{i}" and "runner_notice" not in a.data.metadata])

            # Frames predicted after a long pause (a loaded machine) count too.
            deadline = time.monotonic() + 20
            while uploaded() < max(predicted, len(model.items)) and time.monotonic() < deadline:
                time.sleep(0.05)
            result["all_uploaded"] = result["all_uploaded"] and uploaded() == max(predicted, len(model.items))
            started = time.monotonic()
            task.stop(wait=True)
            result["stop_seconds"] = max(result["stop_seconds"], round(time.monotonic() - started, 2))
            result["all_done"] = (result["all_done"] and task.is_done() and task.ffmpeg.poll() is not None
                                  and not task.thread.is_alive())
    result["children_left"] = children()
    return result


def failure_details(api):
    """The details of every "task-failed" notice the API received, in order."""
    return [a.data.metadata["details"] for a in api.annotations()
            if "runner_notice" in a.data.metadata and a.data.metadata["runner_notice"] == "task-failed"]


def hang(first, last, tell=1):
    """A model whose calls `first` to `last` (1-based, counted over all its calls) never return, and whose
    other calls answer at once; it prints "hung" once `tell` calls hang. A hung call sleeps in short naps
    for ever, so that its thread keeps coming back for the GIL, also while the interpreter finalises."""
    from aat_support import output

    calls = []
    lock = threading.Lock()

    def predict(item):
        with lock:
            calls.append(time.monotonic())
            n = len(calls)
        if first <= n <= last:
            if n - first + 1 == tell:
                print("hung", flush=True)
            while True:
                time.sleep(0.02)
        return output(("concept-1", 0.8))

    return predict, calls


def annotator(predict):
    from morvane_grpc.grpc.api import service_pb2
    from morvane_protocol import BaseRunner

    class Annotator(BaseRunner):
        def runner_item_predict(self, request):
            return predict(request)

        def runner_item_generate(self, request):
            return iter(())

        def runner_item_stream(self, request_iterator):
            return iter(())

        def get_runner_item_output_for_status(self, status):
            return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(status=status))

    return Annotator


def hung_runner(video):
    """A runner with MORVANE_TEST_TASKS tasks (1 by default) whose model calls hang from the first task's
    third frame on: prints "hung" once every task's model call hangs, and polls until it is stopped (the
    test sends SIGTERM); the model calls never return. MORVANE_TEST_POLLS sets the number of polling
    loops."""
    from loopback_api import items, recv, send

    count = int(os.environ.get("MORVANE_TEST_TASKS", "1"))
    predict, _ = hang(3, 10**9, tell=count)
    with LoopbackAPI() as api:
        for i in range(count):
            item = items.auto_annotation_item(f"task-t{i}-1", request(video, task_id=f"t{i}"))
            api.script_work([send(items.work(item)), recv()], primary=True)
        r = annotator(predict)("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=api.base_url,
                               num_parallel_polls=int(os.environ.get("MORVANE_TEST_POLLS", "1")))
        r.start()
        tasks = list(r.auto_annotation_tasks.values())
        return {"stopped": True, "tasks": len(tasks), "task_done": wait_for(lambda: all(t.is_done() for t in tasks)),
                "notices": api.notices()}


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.02)
    return bool(predicate())


def hung_task_sent_again(video):
    """A runner whose model call hangs on the task's third frame; the watchdog (a short
    MORVANE_TASK_FRAME_DELAY_STOP_SECONDS) stops the task, and the API sends the same task again as soon
    as it has received "task-failed", which it answers only after a while: the new item is acknowledged
    and its task completes, while the first model call still hangs."""
    from loopback_api import items, recv, send
    from loopback_api import wait_until as script_wait
    from morvane_grpc.grpc.api import service_pb2
    from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

    def slow_failure(request, call):
        if any("runner_notice" in a.data.metadata and a.data.metadata["runner_notice"] == "task-failed"
               for a in request.annotations):
            time.sleep(1.5)
        return service_pb2.MultiAnnotationResponse(
            status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Ok"),
            annotations=list(request.annotations))

    predict, calls = hang(3, 3)
    with LoopbackAPI() as api:
        api.set_unary_handler("PostAnnotations", slow_failure)
        first = items.auto_annotation_item("task-t9-1", request(video, task_id="t9"))
        again = items.auto_annotation_item("task-t9-2", request(video, task_id="t9"))
        api.script_work([send(items.work(first)), recv()], primary=True)
        api.script_work([script_wait(lambda: "task-failed" in api.notices(), timeout=60),
                         send(items.work(again)), recv()], primary=True)
        r = annotator(predict)("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=api.base_url,
                               num_parallel_polls=1)

        def watch():
            try:
                api.wait_for(lambda: "task-completed" in api.notices(), timeout=60)
            finally:
                r.stop()

        threading.Thread(target=watch, daemon=True).start()
        r.start()
        acks = [c.requests[1].runner_item_outputs[0].multi_output_response.status.description
                for c in api.calls_of(kind="primary") if len(c.requests) > 1]
        details = failure_details(api)
        return {"acks": acks, "notices": api.notices(), "details": details, "calls": len(calls),
                "task_done": r.auto_annotation_tasks["t9"].is_done()}


def runner_signalled(url):
    """A runner whose primary polling loop started a task on `url`; prints "ffmpeg <pid>" once the task's
    ffmpeg runs, then polls until it is stopped (the test signals it). MORVANE_TEST_POLLS sets the
    number of polling loops."""
    from aat_support import output
    from loopback_api import items, recv, send
    from morvane_protocol import BaseRunner

    class Annotator(BaseRunner):
        def runner_item_predict(self, request):
            return output(("concept-1", 0.8))

        def runner_item_generate(self, request):
            return iter(())

        def runner_item_stream(self, request_iterator):
            return iter(())

        def get_runner_item_output_for_status(self, status):
            from morvane_grpc.grpc.api import service_pb2

            return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(status=status))

    with LoopbackAPI() as api:
        item = items.auto_annotation_item("task-t9-1", request(url, task_id="t9"))
        api.script_work([send(items.work(item)), recv()], primary=True)
        r = Annotator("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=api.base_url,
                      num_parallel_polls=int(os.environ.get("MORVANE_TEST_POLLS", "1")))

        def watch():
            while True:
                task = r.auto_annotation_tasks.get("t9")
                if task is not None and task.ffmpeg is not None:
                    print("ffmpeg", task.ffmpeg.pid, flush=True)
                    return
                time.sleep(0.02)

        threading.Thread(target=watch, daemon=True).start()
        r.start()
    return {"stopped": True, "children_left": children()}


def runner_windows(video):
    """A runner with eight tasks on `video` whose time-of-day window opens in five minutes: each task thread waits
    for it while its ffmpeg fills the output pipe that nobody reads. Prints "blocked" once every ffmpeg waits to
    write, then polls until the test sends SIGTERM; the summary gives how each ffmpeg ended."""
    import datetime

    from loopback_api import items, recv, send
    from morvane_grpc.grpc.api import resources_pb2

    now = datetime.datetime.now(datetime.timezone.utc)

    def tod(seconds):
        t = now + datetime.timedelta(seconds=seconds)
        return items.time_of_day(t.hour, t.minute, t.second)

    window = resources_pb2.TimeOfDayRange(start=tod(300), end=tod(3600))
    Annotator = annotator(lambda request: None)
    with LoopbackAPI() as api:
        ids = [f"w{i}" for i in range(8)]
        for task_id in ids:
            req = items.auto_annotation_request(
                task_id, video, concepts=[items.task_concept("concept-1", time_of_day_range=window)])
            api.script_work([send(items.work(items.auto_annotation_item(f"task-{task_id}-1", req))), recv()],
                            primary=True)
        r = Annotator("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=1)

        def watch():
            def blocked():
                tasks = dict(r.auto_annotation_tasks)
                return len(tasks) == 8 and all(t.ffmpeg is not None and writing_blocked(t.ffmpeg.pid)
                                               for t in tasks.values())

            if wait_for(blocked, timeout=60):
                print("blocked", flush=True)

        threading.Thread(target=watch, daemon=True).start()
        r.start()
        statuses = [r.auto_annotation_tasks[i].ffmpeg.poll() for i in ids if i in r.auto_annotation_tasks]
    return {"statuses": statuses, "children_left": children()}


def runner_stopped(video):
    """A runner annotating `video` against an API that MORVANE_TEST_API makes "slow" (2 s per upload),
    "silent" (annotation uploads never answered), "silent-all" (no call answered) or "normal", with
    MORVANE_TEST_TASKS tasks (1 by default) on it; prints "ready" once every task has predicted 20 frames, then
    runs until the test signals it. The summary counts the predictions and what the API stored, and the
    annotations not uploaded as the tasks' metrics lines count them and as the metrics that the API received
    count them."""
    import logging

    import grpc  # noqa: F401 - loaded before the signal, as a runner has it

    from aat_support import metrics_not_uploaded, output
    from loopback_api import items, recv, send, wait_for_cancel

    lines = []

    class Lines(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    logging.getLogger("morvane").addHandler(Lines(logging.DEBUG))
    logging.getLogger("morvane").setLevel(logging.DEBUG)

    predicted = []
    lock = threading.Lock()
    tasks = int(os.environ.get("MORVANE_TEST_TASKS", "1"))

    # Each task makes its model calls on a thread of its own: ready once every task has made 20 (every task has
    # started by then, so that the signal does not come while the runner starts one).
    per_thread = {}

    def predict(request):
        time.sleep(0.02)
        with lock:
            predicted.append(1)
            key = threading.get_ident()
            per_thread[key] = per_thread.get(key, 0) + 1
            if per_thread[key] == 20 and sum(n >= 20 for n in per_thread.values()) == tasks:
                print("ready", flush=True)
        return output(("concept-1", 0.8))

    Annotator = annotator(predict)

    mode = os.environ.get("MORVANE_TEST_API", "normal")
    with LoopbackAPI() as api:
        if mode == "slow":
            api.set_unary_handler("PostAnnotations", [sleep(2.0), items.store_annotations])
        elif mode.startswith("silent"):
            api.set_unary_handler("PostAnnotations", [wait_for_cancel()])
            if mode == "silent-all":
                api.set_unary_handler("PostRunnerReplicaTaskMetrics", [wait_for_cancel()])
        for t in range(tasks):
            item = items.auto_annotation_item(f"task-t{9 + t}-1", request(video, task_id=f"t{9 + t}"))
            api.script_work([send(items.work(item)), recv()], primary=True)
        r = Annotator("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=1)
        r.start()
        stored = [(a.task_id, a.data.frames[0].frame_info.time) for a in api.stored_annotations()
                  if "runner_notice" not in a.data.metadata]
        metrics_sent = sum(c.requests[0].runner_replica_task_metrics[0].annotations_failed
                           for c in api.calls_of(kind="metrics") if c.requests)
        return {"predicted": len(predicted), "stored": len(stored), "stored_once": len(set(stored)) == len(stored),
                "not_uploaded_counted": metrics_not_uploaded(lines), "not_uploaded_sent": metrics_sent}


def final_upload_hangs(video):
    """A runner with one task whose final notice's upload the API never answers. MORVANE_TEST_HOW "sigterm":
    prints "hung" once that call has come and runs until the test signals it; "again": once the task has ended by
    itself, an item for the same task id comes, and the runner stops once the fresh task has ended. The summary
    tells whether the first task ended, whether the second was a task of its own, the notices posted and the
    annotations that the metrics count as lost."""
    import logging

    import grpc

    from aat_support import metrics_not_uploaded, output
    import queue

    from loopback_api import items

    lines = []

    class Lines(logging.Handler):
        def emit(self, record):
            lines.append(record.getMessage())

    logging.getLogger("morvane").addHandler(Lines(logging.DEBUG))
    logging.getLogger("morvane").setLevel(logging.DEBUG)
    how = os.environ["MORVANE_TEST_HOW"]
    hung = threading.Event()

    def post_annotations(request, call):
        if not hung.is_set() and any("runner_notice" in a.data.metadata and
                                     a.data.metadata["runner_notice"] == "task-completed"
                                     for a in request.annotations):
            hung.set()
            print("hung", flush=True)
            call.wait_for_cancel(None)
            call.abort(grpc.StatusCode.CANCELLED, "gone")
        return items.store_annotations(request, call)

    # The items, each served to the runner's next poll (a poll that finds none ends soon, and the runner polls
    # again).
    waiting = queue.Queue()
    waiting.put(items.auto_annotation_item("task-t1-1", request(video)))

    def feed(call):
        try:
            item = waiting.get(timeout=0.2)
        except queue.Empty:
            call.end()
            return
        call.send(items.work(item))
        call.recv(timeout=30)
        call.end()

    Annotator = annotator(lambda request: output(("concept-1", 0.8)))
    with LoopbackAPI() as api:
        api.set_unary_handler("PostAnnotations", post_annotations)
        api.set_default_script("primary", feed)
        r = Annotator("r1", "np-1", "cc-1", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=1)
        summary = {}
        if how == "sigterm":
            r.start()
            # The signal's stop goes on on a thread of its own once start() has returned.
            for thread in threading.enumerate():
                if thread.name == "runner-stop":
                    thread.join(60)
            first = r.auto_annotation_tasks.get("t1")
            # The task's thread ends within the stop's limit, possibly just after the stop has returned (the
            # last metrics upload has the end of that limit).
            if first is not None and first.thread is not None:
                first.thread.join(30)
            summary["first_done"] = first is not None and first.is_done()
        else:
            threading.Thread(target=r.start, daemon=True).start()
            deadline = time.monotonic() + 60
            while not (r.auto_annotation_tasks.get("t1") is not None and r.auto_annotation_tasks["t1"].is_done()):
                assert time.monotonic() < deadline, "the first task did not end"
                time.sleep(0.01)
            first = r.auto_annotation_tasks["t1"]
            summary["first_done"] = True
            waiting.put(items.auto_annotation_item("task-t1-2", request(video)))
            while not (r.auto_annotation_tasks["t1"] is not first and r.auto_annotation_tasks["t1"].is_done()):
                assert time.monotonic() < deadline + 30, "the second task did not end"
                time.sleep(0.01)
            summary["second_is_new"] = True
            r.stop()
        summary.update(notices=api.notices(), counted_lost=metrics_not_uploaded(lines))
        return summary


if __name__ == "__main__":
    import platform_fakes

    platform_fakes.written_platform()
    scenario, video = sys.argv[1], sys.argv[2]
    print(json.dumps(globals()[scenario](video)))
