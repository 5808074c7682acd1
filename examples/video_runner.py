"""A model author's runner for auto-annotation tasks: each frame of the video comes to runner_item_predict as one
JPEG image, and the model answers with the concepts it sees and where.

    MORVANE_FFMPEG_PROTOCOL_WHITELIST=file python examples/video_runner.py --base-url http://127.0.0.1:50051

The "model" here finds the concept --concept (default test-pattern) in the upper half of every frame, with a score
that it derives from the frame's JPEG data, so that the annotations differ from frame to frame. A real model
decodes the image and runs its network instead. The task keeps what passes its concept filter (threshold,
polygon, time-of-day window) and uploads it as annotations.

Tasks open only the protocols of MORVANE_FFMPEG_PROTOCOL_WHITELIST (by default https,tcp,tls,crypto): set it to
"file" for a local video. It is read when the package is imported. Stops on SIGTERM or Ctrl-C, both through
the runner's stop(), which lets a running task end cleanly.
"""

import argparse
import hashlib
import signal

from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

from morvane_protocol import BaseRunner

SUCCESS = status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success")


class FrameModel(BaseRunner):
    concept = "test-pattern"

    def runner_item_predict(self, item):
        outputs = []
        for inp in item.post_model_outputs_request.inputs:
            jpeg = inp.data.image.base64  # the frame, encoded by ffmpeg as JPEG
            score = 0.5 + (hashlib.sha256(jpeg).digest()[0] / 255) * 0.5  # 0.5 to 1.0
            data = resources_pb2.Data()
            # The concept in the frame as a whole (a tag), and where in it (a region with a box).
            data.concepts.add(id=self.concept, value=round(score, 3))
            region = data.regions.add()
            # Coordinates are fractions of the image: top row, left column, bottom row, right column.
            region.region_info.bounding_box.CopyFrom(
                resources_pb2.BoundingBox(top_row=0.0, left_col=0.0, bottom_row=0.5, right_col=1.0))
            region.data.concepts.add(id=self.concept, value=round(score, 3))
            outputs.append(resources_pb2.Output(status=SUCCESS, data=data))
        return service_pb2.RunnerItemOutput(
            multi_output_response=service_pb2.MultiOutputResponse(status=SUCCESS, outputs=outputs))

    def runner_item_generate(self, item):
        raise NotImplementedError("this model serves unary items and auto-annotation tasks only")

    def runner_item_stream(self, items):
        raise NotImplementedError("this model serves unary items and auto-annotation tasks only")

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(status=status))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base-url", default="",
                        help="the API, e.g. http://127.0.0.1:50051 (default: MORVANE_API_BASE)")
    parser.add_argument("--concept", default=FrameModel.concept, help="the concept the model finds (default %(default)s)")
    parser.add_argument("--polls", type=int, default=1,
                        help="parallel polling loops (default 1; tasks run on the first loop only)")
    args = parser.parse_args()
    FrameModel.concept = args.concept
    runner = FrameModel("video-runner", "video-nodepool", "video-cluster", base_url=args.base_url,
                        num_parallel_polls=args.polls)
    # Ctrl-C stops the runner as SIGTERM does (left to the runner, it would interrupt the polling loop).
    signal.signal(signal.SIGINT, runner.stop)
    runner.start()


if __name__ == "__main__":
    main()
