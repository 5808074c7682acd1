"""A model author's runner: answers unary work items with one output per input, echoing each input's data.

    python examples/echo_runner.py --base-url http://127.0.0.1:50051

The API address comes from --base-url, else from MORVANE_API_BASE (read by the client library); the
credentials from MORVANE_USER_ID and MORVANE_PAT. Stops on SIGTERM (exit status 0).
"""

import argparse

from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

from morvane_protocol import BaseRunner
from morvane_protocol.utils.health import HealthProbeRequestHandler, start_health_server_thread


class EchoModel(BaseRunner):
    def runner_item_predict(self, item):
        # The inputs of the item (or of one chunk of it, see max_batch_inputs): one output per input, in order.
        outputs = []
        for inp in item.post_model_outputs_request.inputs:
            output = resources_pb2.Output(status=status_pb2.Status(code=status_code_pb2.SUCCESS))
            output.data.CopyFrom(inp.data)
            outputs.append(output)
        return service_pb2.RunnerItemOutput(
            multi_output_response=service_pb2.MultiOutputResponse(
                status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success"),
                outputs=outputs,
            )
        )

    # All four model methods are abstract: a model that serves unary items only still defines the other three.
    def runner_item_generate(self, item):
        raise NotImplementedError("this model serves unary items only")

    def runner_item_stream(self, items):
        raise NotImplementedError("this model serves unary items only")

    def get_runner_item_output_for_status(self, status):
        # The output posted for an item that failed (the model raised): it carries the failure's status.
        return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(status=status))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", default="",
                        help="the API, e.g. http://127.0.0.1:50051 (default: MORVANE_API_BASE)")
    parser.add_argument("--runner-id", default="echo-runner")
    parser.add_argument("--nodepool-id", default="echo-nodepool")
    parser.add_argument("--compute-cluster-id", default="echo-cluster")
    parser.add_argument("--polls", type=int, default=4, help="parallel polling loops (default 4)")
    parser.add_argument("--health-port", type=int, default=0,
                        help="serve the health probes on this port (default: none)")
    parser.add_argument("--health-address", default="", help="address of the health probes (default: all interfaces)")
    args = parser.parse_args()

    # An empty base_url leaves the address to the client library (MORVANE_API_BASE); user id and credential
    # likewise come from MORVANE_USER_ID and MORVANE_PAT.
    runner = EchoModel(args.runner_id, args.nodepool_id, args.compute_cluster_id,
                       base_url=args.base_url, num_parallel_polls=args.polls)
    if args.health_port:
        # The runner never starts the health server itself. Once it runs, only the primary polling loop takes
        # work until the model is declared ready.
        start_health_server_thread(args.health_port, args.health_address)
        HealthProbeRequestHandler.is_startup = True
        HealthProbeRequestHandler.is_ready = True
    runner.start()  # returns after SIGTERM


if __name__ == "__main__":
    main()
