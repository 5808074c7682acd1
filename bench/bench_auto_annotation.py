"""Frames per second through an auto-annotation task against ffmpeg alone, and the task's memory.

Makes a test video of N frames (lavfi test source), then, in one process, alternating, best of R repeats:
- baseline: the task's own ffmpeg command line, writing its NUT stream of JPEG images to the null device;
- task: an AutoAnnotationTask over the same video whose model returns at once (one concept per frame), its
  annotations uploaded to the loopback stand-in API; timed from the return of start() to the last frame.
Prints both rates and their ratio (task / ffmpeg alone; goal at least 0.9), and the growth of the process's
resident memory from the 200th frame to the end of the task (goal under 10 MB).

    python bench/bench_auto_annotation.py [--frames N] [--size WxH] [--repeats R]
"""

import argparse
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

os.environ.setdefault("MORVANE_FFMPEG_PROTOCOL_WHITELIST", "file")

from loopback_api import LoopbackAPI, items  # noqa: E402
from morvane.utils.logging import logger  # noqa: E402
from morvane_grpc.grpc.api import resources_pb2, service_pb2  # noqa: E402
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2  # noqa: E402

from morvane_protocol.auto_annotation_task import AutoAnnotationTask  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


class InstantModel:
    logger = logger

    def __init__(self, frames):
        self.frames = frames
        self.count = 0
        self.last = None
        self.rss_200 = None
        self.rss_max = 0
        self.done = threading.Event()
        self.output = service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(
            status=status_pb2.Status(code=status_code_pb2.SUCCESS),
            outputs=[resources_pb2.Output(data=resources_pb2.Data(concepts=[resources_pb2.Concept(id="c", value=0.9)]))]))

    def runner_item_predict(self, item):
        self.count += 1
        if self.count == 200:
            self.rss_200 = rss_bytes()
        elif self.count > 200 and self.count % 50 == 0:
            self.rss_max = max(self.rss_max, rss_bytes())
        if self.count == self.frames:
            self.last = time.perf_counter()
        out = service_pb2.RunnerItemOutput()
        out.CopyFrom(self.output)
        return out


def baseline(video, size):
    args = ["ffmpeg", "-loglevel", "warning", "-protocol_whitelist", "file", "-i", video, "-write_index", "0",
            "-map", "0:0", "-copyts", "-codec", "mjpeg", "-f", "nut", "-enc_time_base", "-1", "pipe:1"]
    start = time.perf_counter()
    subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def run_task(api, video, frames, n):
    model = InstantModel(frames)
    req = items.auto_annotation_request(f"b{n}", video, concepts=[items.task_concept("c")])
    task = AutoAnnotationTask(f"task-b{n}-1", req, runner=model, base_url=api.base_url)
    task.start()
    start = time.perf_counter()
    task.thread.join()
    model.rss_max = max(model.rss_max, rss_bytes())
    if model.count != frames or not task.is_done():
        raise SystemExit(f"the task saw {model.count} of {frames} frames")
    return model.last - start, model.rss_200, model.rss_max


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=2400)
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--repeats", type=int, default=5)
    a = parser.parse_args()
    logging.getLogger("morvane").setLevel(logging.WARNING)
    tmp = tempfile.mkdtemp(prefix="bench-aat-")
    try:
        video = os.path.join(tmp, "testsrc.mkv")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size={a.size}:rate=25",
                        "-frames:v", str(a.frames), "-c:v", "mjpeg", video], check=True, stdin=subprocess.DEVNULL)
        # Alternated, so that both see the same load of the machine.
        bases, runs = [], []
        with LoopbackAPI() as api:
            for n in range(a.repeats):
                bases.append(baseline(video, a.size))
                runs.append(run_task(api, video, a.frames, n))
        base = min(bases)
        best = min(r[0] for r in runs)
        growth = max(r[2] - r[1] for r in runs)
        print(f"video: {a.frames} frames of {a.size}")
        print(f"ffmpeg alone, NUT stream to the null device: {a.frames / base:9.1f} frames/s")
        print(f"auto-annotation task (model returns at once): {a.frames / best:9.1f} frames/s")
        print(f"ratio task / ffmpeg alone: {base / best:.3f} (goal >= 0.9)")
        print(f"resident memory growth after the first 200 frames: {growth / 1e6:.2f} MB (goal < 10 MB)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
