"""Per-frame time of an auto-annotation task's thread against its floor, and its growth with the frame size.

For each video (lavfi test sources encoded as high-quality MJPEG), in one process, alternating, best of R repeats:
- task: an AutoAnnotationTask over the video whose model returns at once (one concept per frame), its
  annotations uploaded to the loopback stand-in API. Measured: the CPU time of the task thread and of the thread
  that makes its model calls, together, from the first model call to the last one, divided by the frames between
  them. That is everything done per frame: reading the frame from ffmpeg's pipe, building the model's input
  item, handing the model call over and back, the model call, the concept filter, the annotations and the
  batcher. The task thread's waits for ffmpeg are not counted; ffmpeg runs on its own.
- floor: the task's own ffmpeg command line over the same video, its NUT stream of JPEG images read from the pipe
  through the task's own demultiplexer and frame sequence (`_read_frames` of a task that is not started), each
  frame's bytes copied once into a message (`Image.base64`). CPU time of the reading thread per frame, measured
  the same way. This is the least a task can do per frame: take the frame up from ffmpeg and copy it once.
  The floor's reader is the task's own: it enlarges ffmpeg's pipe (up to 1 MiB) and reads without blocking
  while data is there, so what makes the reader cheaper lowers the floor as much as the task.
  The column "copy" is that one copy alone.
The ratio task / floor shows the per-frame overhead beyond that; the time per megabyte shows whether the task's
time grows linearly with the frame size (a per-megabyte cost that does not rise with the size) or faster. Reading
the pipe costs the more the more often the reader finds it empty and waits for ffmpeg: the floor's reader keeps up
with ffmpeg and waits for every piece of a frame, the task's reader falls behind on large frames and finds more
of a frame at once, so there the task can come in under the floor.

Two tables: the test source at 320x240, 1080p and 4K (frames of about 5 kB, 45 kB and 145 kB), then random noise
at growing sizes, whose JPEG frames range from about 20 kB to about 2 MB. Nothing here asserts anything.

With --compare, instead: the task with the reading of several frames per wake-up (the default for a file) against
the same task reading each frame as it comes (`auto_annotation_task._FRAME_READ_GATHERING = False`), alternating
in one process over the same videos; the task thread's CPU per frame, its ratio (gathering / not), and the frames
per second of each (wall time from the first model call to the last).

    python bench/bench_frames.py [--repeats R] [--scale F] [--compare]     (F multiplies the frame counts)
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

from morvane_protocol import auto_annotation_task  # noqa: E402
from morvane_protocol.auto_annotation_task import AutoAnnotationTask  # noqa: E402

# (label, lavfi source, frames)
TEST_SOURCE = [
    ("320x240", "testsrc=size=320x240:rate=25", 1500),
    ("1080p", "testsrc=size=1920x1080:rate=25", 400),
    ("4K", "testsrc=size=3840x2160:rate=25", 150),
]
NOISE = "color=c=gray:size={}:rate=25,noise=alls=100:allf=t"
NOISE_SIZES = [("320x180", 200), ("640x360", 120), ("1280x720", 60), ("1920x1080", 40), ("2560x1440", 30),
               ("3520x1980", 30)]


class InstantModel:
    logger = logger

    def __init__(self):
        self.count = 0
        self.measured = 0
        self.first = self.last = None
        self.first_wall = self.last_wall = None
        self.task_clock = None  # the CPU clock of the task thread, once it runs
        self.output = service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(
            status=status_pb2.Status(code=status_code_pb2.SUCCESS),
            outputs=[resources_pb2.Output(data=resources_pb2.Data(concepts=[resources_pb2.Concept(id="c", value=0.9)]))]))

    def runner_item_predict(self, item):
        self.count += 1
        if self.task_clock is not None:
            # This thread's CPU time and the task thread's, which hands the call over.
            now = time.thread_time_ns() + time.clock_gettime_ns(self.task_clock)
            wall = time.monotonic()
            self.measured += 1
            if self.first is None:
                self.first, self.first_wall = now, wall
            self.last, self.last_wall = now, wall
        out = service_pb2.RunnerItemOutput()
        out.CopyFrom(self.output)
        return out


def make_video(path, source, frames):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", str(frames),
                    "-c:v", "mjpeg", "-q:v", "2", path], check=True, stdin=subprocess.DEVNULL)


def start_ffmpeg(video):
    # The task's own ffmpeg command line.
    args = ["ffmpeg", "-loglevel", "warning", "-protocol_whitelist", "file", "-i", video, "-write_index", "0",
            "-map", "0:0", "-copyts", "-codec", "mjpeg", "-f", "nut", "-enc_time_base", "-1", "pipe:1"]
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)


def new_task(api, video, model, n):
    req = items.auto_annotation_request(f"b{n}", video, concepts=[items.task_concept("c")])
    return AutoAnnotationTask(f"task-b{n}-1", req, runner=model, base_url=api.base_url)


def floor_run(task, video):
    """Per-frame CPU ns of reading the frames from ffmpeg through the task's demultiplexer and copying each once into
    a message, of that copy alone, and the mean frame size."""
    ffmpeg = start_ffmpeg(video)
    container = auto_annotation_task._Container(os.dup(ffmpeg.stdout.fileno()))  # the container closes its copy
    ffmpeg.stdout.close()
    frames = task._read_frames(container)
    count = size = copy = 0
    start = None
    for _, data in frames:
        before = time.thread_time_ns()
        img = resources_pb2.Image()
        img.base64 = data
        after = time.thread_time_ns()
        if start is None:
            start = after  # from the first frame on, as the task's measurement
        else:
            count += 1
            size += len(data)
            copy += after - before
    end = time.thread_time_ns()
    container.close()
    if ffmpeg.wait() != 0:
        raise SystemExit("ffmpeg failed")
    return (end - start) / count, copy / count, size / count


def task_run(api, video, frames, n, with_fps=False):
    model = InstantModel()
    task = new_task(api, video, model, n)
    task.start()
    model.task_clock = time.pthread_getcpuclockid(task.thread.ident)
    task.thread.join()
    if model.count != frames or not task.is_done() or model.measured < 2:
        raise SystemExit(f"the task saw {model.count} of {frames} frames")
    per_frame = (model.last - model.first) / (model.measured - 1)
    if with_fps:
        return per_frame, (model.measured - 1) / (model.last_wall - model.first_wall)
    return per_frame


def compare(api, tmp, label, source, frames, repeats, counter):
    """Task CPU per frame and frames per second with the gathering reads and without, alternating; the medians."""
    import statistics

    video = os.path.join(tmp, f"{label}.mkv")
    make_video(video, source, frames)
    got = {True: [], False: []}
    try:
        for k in range(repeats):
            for gathering in ((True, False) if k % 2 == 0 else (False, True)):
                auto_annotation_task._FRAME_READ_GATHERING = gathering
                got[gathering].append(task_run(api, video, frames, next(counter), with_fps=True))
    finally:
        auto_annotation_task._FRAME_READ_GATHERING = True
        os.unlink(video)
    cpu = {g: statistics.median(c for c, _ in runs) for g, runs in got.items()}
    fps = {g: statistics.median(f for _, f in runs) for g, runs in got.items()}
    ratios = [on[0] / off[0] for on, off in zip(got[True], got[False])]
    return cpu[True], cpu[False], statistics.median(ratios), fps[True], fps[False]


def measure(api, tmp, label, source, frames, repeats, counter):
    video = os.path.join(tmp, f"{label}.mkv")
    make_video(video, source, frames)
    floor_task = new_task(api, video, InstantModel(), next(counter))
    floors, copies, tasks, size = [], [], [], 0
    for _ in range(repeats):
        f, c, size = floor_run(floor_task, video)
        floors.append(f)
        copies.append(c)
        tasks.append(task_run(api, video, frames, next(counter)))
    floor_task.stop(wait=True)
    os.unlink(video)
    return size, min(copies), min(floors), min(tasks)


def table(title, rows):
    print(title)
    print(f"{'video':>10} {'frame kB':>9} {'copy us':>8} {'floor us':>9} {'task us':>9} {'task/floor':>10} "
          f"{'task us/MB':>11} {'(task-floor) us/MB':>19}")
    for label, size, copy, floor, task in rows:
        mb = size / 1e6
        print(f"{label:>10} {size / 1e3:9.1f} {copy / 1e3:8.1f} {floor / 1e3:9.1f} {task / 1e3:9.1f} "
              f"{task / floor:10.2f} {task / 1e3 / mb:11.1f} {(task - floor) / 1e3 / mb:19.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--compare", action="store_true", help="gathering reads against reading frame by frame")
    a = parser.parse_args()
    logging.getLogger("morvane").setLevel(logging.WARNING)
    counter = iter(range(1_000_000))
    tmp = tempfile.mkdtemp(prefix="bench-frames-")
    if a.compare:
        try:
            with LoopbackAPI() as api:
                rows = [(label, *compare(api, tmp, label, source, max(3, int(frames * a.scale)), a.repeats,
                                         counter))
                        for label, source, frames in TEST_SOURCE]
            print(f"CPU time of the task thread per frame and frames per second, reading several frames per "
                  f"wake-up (gather) against frame by frame (single); medians of {a.repeats}, alternating")
            print(f"{'video':>10} {'gather us':>10} {'single us':>10} {'gather/single':>14} {'gather fps':>11} "
                  f"{'single fps':>11} {'fps ratio':>10}")
            for label, on, off, ratio, fps_on, fps_off in rows:
                print(f"{label:>10} {on / 1e3:10.1f} {off / 1e3:10.1f} {ratio:14.2f} {fps_on:11.1f} {fps_off:11.1f} "
                      f"{fps_on / fps_off:10.2f}")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        return
    try:
        with LoopbackAPI() as api:
            rows = [(label, *measure(api, tmp, label, source, max(3, int(frames * a.scale)), a.repeats, counter))
                    for label, source, frames in TEST_SOURCE]
            noise = [(size, *measure(api, tmp, f"noise{size}", NOISE.format(size), max(3, int(frames * a.scale)),
                                     a.repeats, counter))
                     for size, frames in NOISE_SIZES]
        print(f"CPU time of the task thread and its model-call thread per frame (task) against reading the same "
              f"frames through the task's demultiplexer from ffmpeg's pipe and copying each once into a message (floor); best of {a.repeats}")
        table("test source:", rows)
        table("random noise (growing frame sizes):", noise)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
