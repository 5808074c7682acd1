"""Smoke run: loads the package and exchanges one work item with the local stand-in API."""
import queue

import morvane_protocol
from morvane_protocol.utils.constants import END_OF_QUEUE, REQ_ID_METADATA_REQUEST_KEY

from loopback_api import LoopbackAPI, items
from morvane.client.base import BaseClient
from morvane_grpc.grpc.api import service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2


def main():
    with LoopbackAPI() as api:
        api.script_work([items.work(items.unary_item("item-1", texts=["hello"]))])
        client = BaseClient(user_id="demo-user", app_id="", base=api.base_url, pat="demo-pat", token=None)
        stub, channel = client.auth_helper.get_stub_and_channel()
        sends = queue.Queue()
        sends.put(
            service_pb2.PostRunnerItemOutputsRequest(
                runner_id="demo-runner",
                status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START),
            )
        )
        metadata = [client.auth_helper.metadata[0], (REQ_ID_METADATA_REQUEST_KEY, "runner-demo")]
        call = stub.ProcessRunnerItems(iter(sends.get, END_OF_QUEUE), metadata=metadata, timeout=10)
        for response in call:
            for item in response.runner_items:
                print(f"received work item {item.id!r}")
                sends.put(
                    service_pb2.PostRunnerItemOutputsRequest(
                        runner_item_id=item.id, runner_item_outputs=[items.text_output("hello back")]
                    )
                )
            sends.put(END_OF_QUEUE)
        channel.close()
        print(f"package {morvane_protocol.__name__} loaded; the stand-in API recorded {len(api.calls)} call(s)")


if __name__ == "__main__":
    main()
