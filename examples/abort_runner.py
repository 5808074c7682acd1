"""A model author's runner that stops working on an item as soon as the API cancels it, through an abort callback.

    python examples/abort_runner.py --base-url http://127.0.0.1:50051

The model works on each unary item in steps (--steps of --step-seconds each). The API cancels an item on the
runner's control connection (or on the item's own stream); the runner then calls the one abort callback of the
process with the item's id, on a thread of its abort pool, while the model call still runs. The callback here
sets the item's event; the model sees it between two steps, gives up and returns an output with the status
RUNNER_ITEM_CANCELLED. Without a callback, the runner only logs "Item ... was cancelled, but abort callback not
implemented for this model" and the model works on to the end.

A model that calls an outside inference server passes get_item_id() along as the request id, so that the
callback can cancel that request. Stops on SIGTERM (exit status 0).
"""

import argparse
import threading

from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

from morvane_protocol import BaseRunner, get_item_id, register_item_abort_callback


class StepwiseModel(BaseRunner):
    steps = 100
    step_seconds = 0.1

    def setup(self):
        self._running = {}  # item id -> threading.Event set when the item is cancelled
        self._lock = threading.Lock()
        # One callback for the whole process; it may run on any thread and more than once for an id.
        register_item_abort_callback(self.abort)

    def abort(self, item_id):
        with self._lock:
            cancelled = self._running.get(item_id)
        if cancelled is not None:
            cancelled.set()

    def runner_item_predict(self, item):
        item_id = get_item_id()  # the same as item.id while the runner serves the item
        cancelled = threading.Event()
        with self._lock:
            self._running[item_id] = cancelled
        try:
            print(f"item {item_id!r}: started", flush=True)
            for step in range(self.steps):
                if cancelled.wait(self.step_seconds):  # one step of work
                    print(f"item {item_id!r}: cancelled, stopped after {step} of {self.steps} steps", flush=True)
                    status = status_pb2.Status(code=status_code_pb2.RUNNER_ITEM_CANCELLED,
                                               description=f"Cancelled after {step} steps")
                    return service_pb2.RunnerItemOutput(
                        multi_output_response=service_pb2.MultiOutputResponse(status=status))
            print(f"item {item_id!r}: done", flush=True)
            ok = status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success")
            outputs = [resources_pb2.Output(status=ok, data=inp.data) for inp in item.post_model_outputs_request.inputs]
            return service_pb2.RunnerItemOutput(
                multi_output_response=service_pb2.MultiOutputResponse(status=ok, outputs=outputs))
        finally:
            with self._lock:
                del self._running[item_id]

    def runner_item_generate(self, item):
        raise NotImplementedError("this model serves unary items only")

    def runner_item_stream(self, items):
        raise NotImplementedError("this model serves unary items only")

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(status=status))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", default="",
                        help="the API, e.g. http://127.0.0.1:50051 (default: MORVANE_API_BASE)")
    parser.add_argument("--polls", type=int, default=4, help="parallel polling loops (default 4)")
    parser.add_argument("--steps", type=int, default=StepwiseModel.steps, help="steps per item (default %(default)s)")
    parser.add_argument("--step-seconds", type=float, default=StepwiseModel.step_seconds,
                        help="seconds per step (default %(default)s)")
    args = parser.parse_args()
    model = StepwiseModel("abort-runner", "abort-nodepool", "abort-cluster", base_url=args.base_url,
                          num_parallel_polls=args.polls)
    model.steps, model.step_seconds = args.steps, args.step_seconds
    model.setup()
    model.start()


if __name__ == "__main__":
    main()
