"""Serves the loopback API from the command line, for the demo and for trying a runner by hand.

    python -m loopback_api --port 50051 --unary 2 --streaming 1 --bidi 1 --exit-after-items
    python -m loopback_api --port 50051 --video build/test.mkv --concept test-pattern --exit-after-items

Without item options every stream is held open like a long-poll API without work. Each item
option queues that many work items of its kind (any work stream may take them); the outputs that
the runner posts back are printed when its call ends. --video queues one auto-annotation item for
the runner's primary polling loop and prints the task's notices and annotations as they are
uploaded. Stops on SIGINT or SIGTERM, or with --exit-after-items once every queued item's call has
ended and the video task has ended (a final notice followed by the task's last metrics, or an item
that failed to start the task).
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

from loopback_api import items
from loopback_api.calls import CONTROL, POST_ANNOTATIONS, POST_METRICS, Call
from loopback_api.server import LoopbackAPI
from loopback_api.steps import recv, send
from morvane_grpc.grpc.api import resources_pb2
from morvane_grpc.grpc.api.status import status_code_pb2

# The notices after which an auto-annotation task sends no annotation more.
FINAL_NOTICES = ("task-completed", "task-failed")
# After its final notice a task cleans up and uploads its metrics once more. The API waits for that upload:
# until a metrics call that began after the notice has ended and no other has come for METRICS_QUIET seconds
# (a periodic upload may just precede the last one), at most METRICS_WAIT seconds (more than the runner
# gives its last upload).
METRICS_QUIET = 1.0
METRICS_WAIT = 15.0
# The kinds of annotation that a runner's concept filter accepts (it refuses the others).
DATA_TYPES = {"tag": resources_pb2.TAG, "box": resources_pb2.BOUNDING_BOX}


def _status_name(code: int) -> str:
    return status_code_pb2.StatusCode.Name(code) if code in status_code_pb2.StatusCode.values() else str(code)


def _describe(call: Call) -> str:
    head = f"call #{call.index} {call.method} kind={call.kind} outcome={call.outcome}"
    if call.request_id:
        head += f" x-request-id={call.request_id}"
    if call.kind == CONTROL or call.method != "ProcessRunnerItems":
        return head
    lines = [head]
    for request in call.requests[1:]:
        texts = items.output_texts(request)
        line = f"  item {request.runner_item_id!r} status={_status_name(request.status.code)} outputs={texts}"
        if request.status.description:
            line += f" description={request.status.description!r}"
        if request.status.details:
            line += f" details={request.status.details!r}"
        lines.append(line)
    return "\n".join(lines)


def _describe_annotation(annotation) -> str:
    """One line per uploaded annotation: a notice, or the concepts found in a frame."""
    metadata = dict(annotation.data.metadata)
    if "runner_notice" in metadata:
        notice = metadata.pop("runner_notice")
        extra = "".join(f" {k}={v!r}" for k, v in sorted(metadata.items()))
        return f"  notice {notice}{extra}"
    if not annotation.data.frames:
        return f"  annotation without a frame: {annotation.data}"
    frame = annotation.data.frames[0]
    found = [f"{c.id}={c.value:.3g}" for c in frame.data.concepts]
    for region in frame.data.regions:
        concepts = ",".join(f"{c.id}={c.value:.3g}" for c in region.data.concepts)
        where = ""
        if region.region_info.HasField("bounding_box"):
            b = region.region_info.bounding_box
            where = f" box(top={b.top_row:.3g} left={b.left_col:.3g} bottom={b.bottom_row:.3g} right={b.right_col:.3g})"
        elif region.region_info.HasField("polygon"):
            where = " polygon(" + " ".join(f"{p.col:.3g},{p.row:.3g}" for p in region.region_info.polygon.points) + ")"
        found.append(concepts + where)
    return f"  annotation frame_time={frame.frame_info.time}ms {' '.join(found) or '(no concepts)'}"


def _number_range(text: str) -> tuple[float, float]:
    low, sep, high = text.partition(",")
    try:
        return float(low), float(high) if sep else 1.0
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected LOW or LOW,HIGH (scores), got {text!r}") from None


def _polygon(text: str) -> list[tuple[float, float]]:
    try:
        points = [tuple(float(v) for v in pair.split(",")) for pair in text.split()]
    except ValueError:
        points = []
    if len(points) < 3 or any(len(p) != 2 for p in points):
        raise argparse.ArgumentTypeError(f"expected at least three 'col,row' pairs separated by blanks, got {text!r}")
    return points


def _time_of_day_range(text: str) -> resources_pb2.TimeOfDayRange:
    match = re.fullmatch(r"(\d{1,2}):(\d{2})(?::(\d{2}))?-(\d{1,2}):(\d{2})(?::(\d{2}))?", text.strip())
    if not match:
        raise argparse.ArgumentTypeError(f"expected HH:MM[:SS]-HH:MM[:SS], got {text!r}")
    h1, m1, s1, h2, m2, s2 = (int(v or 0) for v in match.groups())
    return resources_pb2.TimeOfDayRange(start=items.time_of_day(h1, m1, s1), end=items.time_of_day(h2, m2, s2),
                                        is_start_inclusive=True, is_end_inclusive=True)


def _task_id(text: str) -> str:
    if not text or "-" in text:
        raise argparse.ArgumentTypeError(f"a task id is not empty and holds no '-', got {text!r}")
    return text


def _video_url(text: str) -> str:
    # A local file is handed out by its absolute path, so the runner finds it whatever its directory.
    if "://" not in text and os.path.exists(text):
        return os.path.abspath(text)
    return text


# How long the API's own probe of a local file may take (it runs while a call is being recorded).
HINT_PROBE_TIMEOUT = 30.0


def _local_file_hint(path: str, stopping: threading.Event) -> str:
    """Why a task may not have started on a local file: the file itself, when this host's ffprobe cannot read it
    either, else most likely the runner's protocol whitelist (which this API cannot see). Only a regular file is
    probed: ffprobe would wait for ever for a writer of a named pipe (which the runner refuses, saying so). The
    probe ends when the API stops (`stopping`) or after HINT_PROBE_TIMEOUT, with no hint then."""
    ffprobe = shutil.which("ffprobe")
    try:
        regular = stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        regular = False
    if ffprobe is None or (os.path.exists(path) and not regular):
        return ""
    probe = subprocess.Popen([ffprobe, "-v", "error", "-protocol_whitelist", "file", "-i", path],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + HINT_PROBE_TIMEOUT
    try:
        while True:
            try:
                _, err = probe.communicate(timeout=0.1)
                break
            except subprocess.TimeoutExpired:
                if stopping.is_set() or time.monotonic() >= deadline:
                    return ""
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.communicate()
    if probe.returncode != 0:
        reason = (err.strip().splitlines() or ["ffprobe failed"])[-1]
        return f" (ffprobe cannot read the file here either: {reason})"
    return (" (the file itself can be read: a local file opens only when the runner runs with "
            "MORVANE_FFMPEG_PROTOCOL_WHITELIST=file)")


def video_item(args: argparse.Namespace):
    """The auto-annotation work item that --video and its concept options describe."""
    low, high = args.threshold
    concepts = [
        items.task_concept(concept, data_types=DATA_TYPES[args.annotation_type], lower=low, upper=high,
                           polygon=args.polygon, time_of_day_range=args.time_of_day)
        for concept in args.concept or ["test-pattern"]
    ]
    request = items.auto_annotation_request(args.task_id, args.video, concepts=concepts, sample_ms=args.sample_ms)
    return items.auto_annotation_item(f"task-{args.task_id}-1", request)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m loopback_api", description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to bind (default: a free one)")
    parser.add_argument("--unary", type=int, default=0, help="number of unary items to hand out")
    parser.add_argument("--streaming", type=int, default=0, help="number of server-streaming items")
    parser.add_argument("--bidi", type=int, default=0, help="number of bidirectional items")
    parser.add_argument("--inputs", type=int, default=2, help="text inputs per item (default 2)")
    parser.add_argument("--text", default="hello", help="text of the inputs (default 'hello')")
    parser.add_argument("--exit-after-items", action="store_true",
                        help="exit once every item's call has ended (and the video task, if any, has ended)")
    parser.add_argument("--quiet", action="store_true", help="do not print calls as they end")
    video = parser.add_argument_group(
        "auto-annotation", "--video hands out one auto-annotation item, taken by the runner's primary polling loop. "
        "The runner opens a local file only when it runs with MORVANE_FFMPEG_PROTOCOL_WHITELIST=file.")
    video.add_argument("--video", metavar="URL", type=_video_url,
                       help="the video to annotate: a local file (handed out by its absolute path) or a URL")
    video.add_argument("--task-id", type=_task_id, default="video1", help="the task's id (default video1; no '-')")
    video.add_argument("--concept", action="append", metavar="ID",
                       help="a concept the task keeps (repeatable; default test-pattern); the options below apply "
                            "to every concept")
    video.add_argument("--threshold", type=_number_range, default=(0.0, 1.0), metavar="LOW[,HIGH]",
                       help="keep predictions whose score lies in [LOW, HIGH] (default 0,1)")
    video.add_argument("--polygon", type=_polygon, metavar="'C,R C,R C,R ...'",
                       help="keep only regions that intersect this polygon (relative columns and rows, 0 to 1)")
    video.add_argument("--time-of-day", type=_time_of_day_range, metavar="HH:MM-HH:MM",
                       help="annotate only inside this daily window (UTC)")
    video.add_argument("--sample-ms", type=int, default=0, metavar="MS",
                       help="one frame every MS milliseconds of video (default 0: every frame)")
    video.add_argument("--annotation-type", choices=sorted(DATA_TYPES), default="box",
                       help="what the concepts annotate: tag (whole frame) or box (regions; default)")
    args = parser.parse_args(argv)

    api = LoopbackAPI(host=args.host, port=args.port)
    texts = [f"{args.text} {i}" for i in range(args.inputs)]
    expected = 0
    for kind, count in (("unary", args.unary), ("streaming", args.streaming)):
        for i in range(count):
            item = items.runner_item(f"demo-{kind}-{i}", kind, texts=texts)
            api.script_work([send(items.work(item)), recv(timeout=None)])
            expected += 1
    for i in range(args.bidi):
        messages = items.bidi_messages(f"demo-bidi-{i}", [texts, texts])
        api.script_work([*(send(m) for m in messages), recv(timeout=None)])
        expected += 1
    task_item = None
    if args.video:
        task_item = video_item(args)
        api.script_work([send(items.work(task_item)), recv(timeout=None)], primary=True)
        expected += 1

    finished = threading.Event()
    served: list[Call] = []
    task_ended = threading.Event()
    lock = threading.Lock()
    # When the call that carried the task's final notice ended, and when the last metrics call that began
    # after it ended (time.monotonic()).
    final_notice_at: list[float] = []
    metrics_after_notice_at: list[float] = []
    output_lock = threading.Lock()

    def say(text: str) -> None:
        # Calls end on several serving threads at once; print() writes the text and its newline apart.
        with output_lock:
            print(text, flush=True)

    def on_end(call: Call) -> None:
        if call.method == POST_ANNOTATIONS and task_item is not None:
            if call.requests:
                notices = []
                for annotation in call.requests[0].annotations:
                    if not args.quiet:
                        say(_describe_annotation(annotation))
                    notices.append(annotation.data.metadata["runner_notice"]
                                   if "runner_notice" in annotation.data.metadata else None)
                if any(n in FINAL_NOTICES for n in notices):
                    with lock:
                        final_notice_at.append(call.ended_at)
            check_finished()
            return
        if call.method == POST_METRICS:
            with lock:
                if final_notice_at and call.started_at > final_notice_at[0]:
                    metrics_after_notice_at.append(call.ended_at)
        if not args.quiet:
            say(_describe(call))
        if call.script == "queued":
            if task_item is not None:
                for request in call.requests[1:]:
                    if request.runner_item_id == task_item.id and request.status.code != status_code_pb2.SUCCESS:
                        # The task did not start (the video could not be probed, the request was refused):
                        # the runner posts the item's failure and no notice.
                        hint = _local_file_hint(args.video, finished) if args.video.startswith("/") else ""
                        say(f"auto-annotation task {args.task_id!r} did not start: "
                            f"{_status_name(request.status.code)} {request.status.details}{hint}")
                        task_ended.set()
            with lock:
                served.append(call)
        check_finished()

    def last_metrics_in() -> bool:
        """The task's last metrics upload has ended, or the API has waited long enough for it."""
        now = time.monotonic()
        if not final_notice_at:
            return False
        if now - final_notice_at[0] >= METRICS_WAIT:
            return True
        running = any(c.outcome is None for c in api.calls_of(method=POST_METRICS))
        return bool(metrics_after_notice_at) and not running and now - metrics_after_notice_at[-1] >= METRICS_QUIET

    def check_finished() -> None:
        with lock:
            if not task_ended.is_set() and last_metrics_in():
                task_ended.set()
            done = len(served) >= expected and (task_item is None or task_ended.is_set())
        if args.exit_after_items and done:
            finished.set()

    api.add_listener(on_end)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: finished.set())

    api.start()
    say(f"loopback API serving on {api.base_url}")
    if task_item is not None:
        say(f"auto-annotation item {task_item.id!r} for {args.video}")
    check_finished()
    while not finished.wait(0.2):
        check_finished()  # the waits for the task's last metrics end with time
    api.stop(grace=0.5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
