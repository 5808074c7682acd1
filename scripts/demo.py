"""Demo: a runner serves unary, server-streaming and bidirectional work from the local stand-in API.

Starts the loopback stand-in API on 127.0.0.1 in this process, queues a few work items on it, and runs an
example model (a subclass of BaseRunner) with two polling loops until every item has been answered. Then it
prints what the API received and stops the runner.

    .venv/bin/python scripts/demo.py
"""

from __future__ import annotations

import logging
import os
import signal
import sys
import threading
import time

from loopback_api import LoopbackAPI, items, recv, send
from morvane_grpc.grpc.api import service_pb2

from morvane_protocol import BaseRunner


class ShoutingModel(BaseRunner):
    """An example model: it upper-cases texts. Unary items get one output per input, server-streaming items one
    output per word, and a bidirectional stream gets one output per message it sends."""

    def runner_item_predict(self, request):
        texts = [i.data.text.raw for i in request.post_model_outputs_request.inputs]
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

        runner = ShoutingModel("demo-runner", "demo-nodepool", "demo-cluster", user_id="demo-user",
                               pat="demo-pat", base_url=api.base_url, num_parallel_polls=2)

        def answered():
            return [c for c in api.calls_of(method="ProcessRunnerItems")
                    if c.kind != "control" and c.done and len(c.requests) > 1]

        def watch():
            try:
                api.wait_for(lambda: len(answered()) >= expected, timeout=40)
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
        print(f"served {len(answered())} work items in {time.monotonic() - started:.1f} s")
        return 0 if len(answered()) >= expected else 1


if __name__ == "__main__":
    sys.exit(main())
