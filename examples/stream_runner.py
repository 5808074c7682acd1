"""A model author's runner for bidirectional items: runner_item_stream reads the client's stream of requests and
answers each one as it arrives, keeping state across the stream (here a running count of the words seen).

    python examples/stream_runner.py --base-url http://127.0.0.1:50051

`items` yields one RunnerItem per message of the client's stream, all with the same id, until the client ends
its stream; the model may yield any number of outputs, each posted as it comes. Stops on SIGTERM (exit status 0).
"""

import argparse

from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

from morvane_protocol import BaseRunner

SUCCESS = status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success")


def text_output(text):
    return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(
        status=SUCCESS,
        outputs=[resources_pb2.Output(status=SUCCESS, data=resources_pb2.Data(text=resources_pb2.Text(raw=text)))]))


class RunningCountModel(BaseRunner):
    def runner_item_stream(self, items):
        words = 0
        for item in items:  # waits for the client's next message
            texts = [inp.data.text.raw for inp in item.post_model_outputs_request.inputs]
            words += sum(len(t.split()) for t in texts)
            yield text_output(f"[{words}] " + " ".join(t.upper() for t in texts))

    def runner_item_predict(self, item):
        raise NotImplementedError("this model serves bidirectional items only")

    def runner_item_generate(self, item):
        raise NotImplementedError("this model serves bidirectional items only")

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(status=status))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", default="",
                        help="the API, e.g. http://127.0.0.1:50051 (default: MORVANE_API_BASE)")
    parser.add_argument("--polls", type=int, default=4, help="parallel polling loops (default 4)")
    args = parser.parse_args()
    RunningCountModel("stream-runner", "stream-nodepool", "stream-cluster", base_url=args.base_url,
                      num_parallel_polls=args.polls).start()


if __name__ == "__main__":
    main()
