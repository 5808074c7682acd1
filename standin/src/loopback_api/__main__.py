"""Serves the loopback API from the command line, for the demo.

    python -m loopback_api --port 50051 --unary 2 --streaming 1 --bidi 1 --exit-after-items

Without item options every stream is held open like a long-poll API without work. Each item
option queues that many work items of its kind (any work stream may take them); the outputs that
the runner posts back are printed when its call ends. Stops on SIGINT or SIGTERM, or with
--exit-after-items once every queued item's call has ended.
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading

from loopback_api import items
from loopback_api.server import CONTROL, LoopbackAPI, Call
from loopback_api.steps import recv, send
from morvane_grpc.grpc.api.status import status_code_pb2


def _describe(call: Call) -> str:
    head = f"call #{call.index} {call.method} kind={call.kind} outcome={call.outcome}"
    if call.request_id:
        head += f" x-request-id={call.request_id}"
    if call.kind == CONTROL or call.method != "ProcessRunnerItems":
        return head
    lines = [head]
    for request in call.requests[1:]:
        texts = items.output_texts(request)
        code = request.status.code
        name = status_code_pb2.StatusCode.Name(code) if code in status_code_pb2.StatusCode.values() else code
        lines.append(f"  item {request.runner_item_id!r} status={name} outputs={texts}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m loopback_api", description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1", help="loopback address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port to bind (default: a free one)")
    parser.add_argument("--unary", type=int, default=0, help="number of unary items to hand out")
    parser.add_argument("--streaming", type=int, default=0, help="number of server-streaming items")
    parser.add_argument("--bidi", type=int, default=0, help="number of bidirectional items")
    parser.add_argument("--inputs", type=int, default=2, help="text inputs per item (default 2)")
    parser.add_argument("--text", default="hello", help="text of the inputs (default 'hello')")
    parser.add_argument("--exit-after-items", action="store_true", help="exit once every item's call has ended")
    parser.add_argument("--quiet", action="store_true", help="do not print calls as they end")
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

    finished = threading.Event()
    served: list[Call] = []
    lock = threading.Lock()

    def on_end(call: Call) -> None:
        if not args.quiet:
            print(_describe(call), flush=True)
        if call.script == "queued":
            with lock:
                served.append(call)
                if args.exit_after_items and len(served) >= expected:
                    finished.set()

    api.add_listener(on_end)
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: finished.set())

    api.start()
    print(f"loopback API serving on {api.base_url}", flush=True)
    if args.exit_after_items and expected == 0:
        finished.set()
    while not finished.wait(0.2):
        pass
    api.stop(grace=0.5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
