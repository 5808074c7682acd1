"""Demo: a runner serves unary, server-streaming and bidirectional work from the local stand-in API, and
annotates a small video.

Starts the loopback stand-in API on 127.0.0.1 in this process, queues a few work items on it, among them an
auto-annotation item for a small video that the demo makes with ffmpeg (a lavfi test source, under build/demo/),
and runs an example model (a subclass of BaseRunner) with two polling loops until every item has been answered
and the video annotated. Then it prints what the API received and stops the runner.

    .venv/bin/python scripts/demo.py
"""

from __future__ import annotations

import logging
import os
import signal
import subprocess
import sys
import threading
import time

# The demo's video is a local file; tasks open only the protocols of this list (read when the package loads).
os.environ.setdefault("MORVANE_FFMPEG_PROTOCOL_WHITELIST", "file")

from loopback_api import LoopbackAPI, items, recv, send
from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

from morvane_protocol import BaseRunner

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VIDEO = os.path.join(ROOT, "build", "demo", "testsrc.mkv")


def make_video() -> str:
    """A two-second test video (64 x 48 pixels, 25 frames per second), made once."""
    if not os.path.exists(VIDEO):
        os.makedirs(os.path.dirname(VIDEO), exist_ok=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25",
                        "-frames:v", "50", "-c:v", "mjpeg", VIDEO], check=True, stdin=subprocess.DEVNULL)
    return VIDEO


class ShoutingModel(BaseRunner):
    """An example model: it upper-cases texts. Unary items get one output per input, server-streaming items one
    output per word, and a bidirectional stream gets one output per message it sends."""

    def runner_item_predict(self, request):
        inputs = request.post_model_outputs_request.inputs
        if inputs and inputs[0].data.image.base64:
            # A frame of an auto-annotation task: "sees" a test pattern in the upper half of every frame.
            data = resources_pb2.Data()
            region = data.regions.add()
            region.region_info.bounding_box.CopyFrom(
                resources_pb2.BoundingBox(top_row=0.0, left_col=0.0, bottom_row=0.5, right_col=1.0))
            region.data.concepts.add(id="test-pattern", value=0.93)
            return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(
                status=status_pb2.Status(code=status_code_pb2.SUCCESS), outputs=[resources_pb2.Output(data=data)]))
        texts = [i.data.text.raw for i in inputs]
        return items.text_output(*[t.upper() for t in texts])

    def runner_item_generate(self, request):
        for inp in request.post_model_outputs_request.inputs:
            for word in inp.data.text.raw.split():
                time.sleep(0.05)  # a model that takes its time per output
                yield items.text_output(word.upper())

    def runner_item_stream(self, request_iterator):
        for request in request_iterator:
            texts = [i.data.text.raw for i in request.post_model_outputs_request.inputs]
            yield items.text_output(" | ".join(t.upper() for t in texts))

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(status=status))


def describe(call) -> list[str]:
    opening = call.requests[0] if call.requests else None
    lines = [f"call {call.index} ({call.kind} loop, request id {call.request_id}): outcome {call.outcome}"]
    if opening is not None:
        lines.append(f"  opening message: runner {opening.runner_id}, status {opening.status.description!r}")
    for response in call.responses:
        for item in response.runner_items:
            texts = [i.data.text.raw for i in item.post_model_outputs_request.inputs]
            method = {1: "unary", 2: "server-streaming", 3: "bidirectional"}.get(
                item.processing_info.runner_method_type, "?")
            lines.append(f"  API sent {method} item {item.id!r}: {texts}")
        if not response.runner_items and response.status.code:
            lines.append("  API sent the end of the client's request stream")
    for posted in call.requests[1:]:
        lines.append(f"  runner posted for {posted.runner_item_id!r}: {items.output_texts(posted)} "
                     f"({posted.status.description})")
    return lines


def main() -> int:
    started = time.monotonic()
    with LoopbackAPI() as api:
        print(f"loopback API serving on {api.base_url}")
        api.script_work([send(items.work(items.unary_item("predict-1", texts=["hello", "world"]))), recv()])
        api.script_work([send(items.work(items.streaming_item("generate-1", texts=["streams come word by word"]))),
                         recv(5)])
        api.script_work([*items.bidi_messages("stream-1", [["first chunk"], ["second", "chunk"], ["last"]]),
                         recv(3)])
        api.script_work([send(items.work(items.unary_item("predict-2", n_inputs=6))), recv()])
        expected = 4
        # An auto-annotation task over the demo video; only the primary polling loop takes these.
        request = items.auto_annotation_request("demo1", make_video(),
                                                concepts=[items.task_concept("test-pattern", data_types=2)])
        api.script_work([send(items.work(items.auto_annotation_item("task-demo1-1", request))), recv()],
                        primary=True)

        runner = ShoutingModel("demo-runner", "demo-nodepool", "demo-cluster", user_id="demo-user",
                               pat="demo-pat", base_url=api.base_url, num_parallel_polls=2)

        def answered():
            return [c for c in api.calls_of(method="ProcessRunnerItems")
                    if c.kind != "control" and c.done and len(c.requests) > 1
                    and c.responses and not c.responses[0].runner_items[0].HasField("auto_annotation_request")]

        def annotated():
            return any(n in ("task-completed", "task-failed") for n in api.notices())

        def watch():
            try:
                api.wait_for(lambda: len(answered()) >= expected and annotated(), timeout=40)
            except TimeoutError:
                print("not every item was answered in time", file=sys.stderr)
            # Stop the runner the way a container runtime does. The stop cancels the open long-poll calls,
            # which the runner logs at length as recoverable errors: those lines are left out here.
            print("all items answered; stopping the runner with SIGTERM")
            logging.getLogger("morvane").setLevel(logging.CRITICAL)
            os.kill(os.getpid(), signal.SIGTERM)

        threading.Thread(target=watch, daemon=True).start()
        runner.start()  # returns once SIGTERM has stopped the runner

        for call in sorted(answered(), key=lambda c: c.index):
            print("\n".join(describe(call)))
        predictions = [a for a in api.annotations() if "runner_notice" not in a.data.metadata]
        print(f"auto-annotation task 'demo1' on {VIDEO}:")
        print(f"  API received the notices {api.notices()}")
        print(f"  API received {len(predictions)} annotations, the last at frame time "
              f"{max((a.data.frames[0].frame_info.time for a in predictions), default=0)} ms, in "
              f"{len(api.calls_of(method='PostAnnotations'))} uploads, and "
              f"{len(api.calls_of(method='PostRunnerReplicaTaskMetrics'))} task metrics uploads")
        print(f"served {len(answered())} work items and annotated one video in {time.monotonic() - started:.1f} s")
        return 0 if len(answered()) >= expected and "task-completed" in api.notices() else 1


if __name__ == "__main__":
    sys.exit(main())
