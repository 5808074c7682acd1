"""What tests of every module share: waiting for a condition, small test videos made with ffmpeg and the
lifetime of a loopback API."""

import contextlib
import os
import shutil
import subprocess
import time

# The ffmpeg found when the tests start: tests put wrapper programs of that name first on PATH.
FFMPEG = shutil.which("ffmpeg") or "ffmpeg"

# Whether this run is the one against the build with AddressSanitizer and UndefinedBehaviorSanitizer (their
# runtimes are preloaded into every process of it).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# A child forked from a process whose other threads allocate (the runner's loops, gRPC's, the loopback API's)
# inherits the sanitizers' allocator locks as they were at the fork: now and then one is held by a thread that
# the child does not have, and the child's first allocation then waits for good. Tests whose children run
# Python after the fork say so under the sanitizers instead of hanging.
FORK_UNSOUND_UNDER_SANITIZERS = "a child forked from a process with other threads may wait for good on the " \
    "sanitizers' allocator lock"


# Every module of the package, by its dotted name.
MODULES = [
    "morvane_protocol.base_runner",
    "morvane_protocol.auto_annotation_task",
    "morvane_protocol.utils.constants",
    "morvane_protocol.utils.buffered_stream",
    "morvane_protocol.utils.thread_pool_executor_limited_deque",
    "morvane_protocol.utils.health",
    "morvane_protocol.utils.grpc_server",
    "morvane_protocol.utils.batcher",
    "morvane_protocol.utils.watchdog",
    "morvane_protocol.utils.pid_controller",
    "morvane_protocol.utils.ffmpeg",
    "morvane_protocol.utils.video_metadata",
    "morvane_protocol.utils.auto_annotation_task.concept_filter",
    "morvane_protocol.utils.auto_annotation_task.frame_drop_chance",
    "morvane_protocol.utils.auto_annotation_task.logger",
    "morvane_protocol.utils.auto_annotation_task.metrics",
]


def wait_until(predicate, timeout=15.0, interval=0.01, steady=0.0, message="condition not reached in time"):
    """Calls `predicate()` every `interval` seconds until its value is true and returns that value; with `steady`,
    until its value is true and has stayed the same for `steady` seconds. Raises AssertionError (with `message`
    and the last value) after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last, since = predicate(), time.monotonic()
    while True:
        if last and time.monotonic() - since >= steady:
            return last
        if time.monotonic() >= deadline:
            raise AssertionError(f"{message} within {timeout} s (last value {last!r})")
        time.sleep(interval)
        value = predicate()
        if not steady or value != last:
            last, since = value, time.monotonic()


def make_video(path, frames=5, size="64x48", rate=10, codec=None, seconds=None, extra=()):
    """A small video of ffmpeg's lavfi test source at `path` (returned as given): `frames` frames, or `seconds`
    seconds when given; `codec` and `extra` are further output options."""
    length = ["-t", str(seconds)] if seconds is not None else ["-frames:v", str(frames)]
    codec_args = ["-c:v", codec] if codec else []
    subprocess.run(
        [FFMPEG, "-v", "error", "-nostdin", "-f", "lavfi", "-i",
         f"testsrc=size={size}:rate={rate}", *length, *codec_args, *extra, "-y", str(path)],
        check=True, stdin=subprocess.DEVNULL, timeout=60,
    )
    return path


@contextlib.contextmanager
def serving(raise_script_errors=True, **settings):
    """A loopback API serving on a free port for the duration of the block; at its end the API stops and, with
    `raise_script_errors`, the first error of a failed script is raised. `settings` go to the API."""
    from loopback_api import LoopbackAPI

    with LoopbackAPI(**settings) as server:
        yield server
    if raise_script_errors:
        server.raise_script_errors()
