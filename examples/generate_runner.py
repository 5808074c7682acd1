"""A model author's runner for server-streaming items: runner_item_generate answers one work item with a stream
of outputs, here one output per word of each input, upper-cased, as a text model streams its tokens.

    python examples/generate_runner.py --base-url http://127.0.0.1:50051

Each output is posted to the API as soon as the generator yields it. An item with more inputs than
max_batch_inputs is split into chunks that stream side by side (see the README). Stops on SIGTERM (exit status 0).
"""

import argparse
import time

from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

from morvane_protocol import BaseRunner

SUCCESS = status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success")


def text_output(text):
    return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(
        status=SUCCESS,
        outputs=[resources_pb2.Output(status=SUCCESS, data=resources_pb2.Data(text=resources_pb2.Text(raw=text)))]))


class WordStreamModel(BaseRunner):
    def runner_item_generate(self, item):
        # A generator: the runner posts each output as it comes, while the next one is being made.
        for inp in item.post_model_outputs_request.inputs:
            for word in inp.data.text.raw.split():
                time.sleep(0.02)  # a model that takes its time per token
                yield text_output(word.upper())

    def runner_item_predict(self, item):
        raise NotImplementedError("this model serves server-streaming items only")

    def runner_item_stream(self, items):
        raise NotImplementedError("this model serves server-streaming items only")

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(status=status))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", default="",
                        help="the API, e.g. http://127.0.0.1:50051 (default: MORVANE_API_BASE)")
    parser.add_argument("--polls", type=int, default=4, help="parallel polling loops (default 4)")
    args = parser.parse_args()
    WordStreamModel("generate-runner", "generate-nodepool", "generate-cluster", base_url=args.base_url,
                    num_parallel_polls=args.polls).start()


if __name__ == "__main__":
    main()
