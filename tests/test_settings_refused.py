"""Every environment setting the package reads, given a value that cannot work, stops the import (settings read
at load) or the runner's construction (settings read at construction) with an error that names the variable and
the value; the values at the edge of each range still work.

Settings are read at load, so each value runs in a fresh process; all of them are started at once."""

from __future__ import annotations

import os
import subprocess
import sys

from runner_support import runner_script

# Imports the package, then constructs a runner (which reads the construction-time settings).
SCRIPT = runner_script("""
    make_runner()
    print("constructed")
""")

TASK = "MORVANE_TASK_"
# (variable, value, the error type on the last line of the traceback)
BAD_SETTINGS = [
    # The runner, at construction.
    ("MORVANE_MAX_BATCH_SIZE", "abc", "ValueError"),
    ("MORVANE_MAX_BATCH_SIZE", "", "ValueError"),
    ("MORVANE_MAX_BATCH_SIZE", "0", "ValueError"),
    ("MORVANE_MAX_BATCH_SIZE", "1" + "0" * 26, "ValueError"),
    ("MAX_CONN_ERROR_INTERVAL_SEC", "abc", "ValueError"),
    ("MAX_CONN_ERROR_INTERVAL_SEC", "-1", "ValueError"),
    # The runner, at load.
    ("MORVANE_SEND_BACKLOG_MIB", "0", "ValueError"),
    ("MORVANE_SEND_BACKLOG_MIB", "1048577", "ValueError"),
    ("MORVANE_SEND_BACKLOG_MIB", "64.5", "ValueError"),
    # Below a tenth of a second the send watch would wake without pause.
    ("MORVANE_SEND_STALL_SECONDS", "0", "ValueError"),
    ("MORVANE_SEND_STALL_SECONDS", "0.05", "ValueError"),
    ("MORVANE_SEND_STALL_SECONDS", "abc", "ValueError"),
    ("MORVANE_SEND_STALL_SECONDS", "inf", "OverflowError"),
    ("MORVANE_SEND_MIN_RATE_KIB", "0", "ValueError"),
    ("MORVANE_SEND_MIN_RATE_KIB", "1048577", "ValueError"),
    ("MORVANE_SEND_MIN_RATE_KIB", "2.5", "ValueError"),
    # The timing constants, at load: below 1 s every bidirectional stream fails at its second message;
    # above 1796 s the load-time checks fail.
    ("MORVANE_TIME_BETWEEN_STREAM_REQUESTS", "abc", "ValueError"),
    ("MORVANE_TIME_BETWEEN_STREAM_REQUESTS", "60.0", "ValueError"),
    ("MORVANE_TIME_BETWEEN_STREAM_REQUESTS", "0", "ValueError"),
    ("MORVANE_TIME_BETWEEN_STREAM_REQUESTS", "-5", "ValueError"),
    ("MORVANE_TIME_BETWEEN_STREAM_REQUESTS", "1797", "AssertionError"),
    ("MORVANE_TIME_BETWEEN_STREAM_REQUESTS", "1837", "AssertionError"),
    # Auto-annotation tasks, at load.
    (TASK + "ANNOTATIONS_UPLOAD_BATCH_SIZE", "0", "ValueError"),
    (TASK + "ANNOTATIONS_UPLOAD_BATCH_SIZE", "-1", "ValueError"),
    (TASK + "ANNOTATIONS_UPLOAD_BATCH_SIZE", "1" + "0" * 26, "ValueError"),
    (TASK + "ANNOTATIONS_UPLOAD_BATCH_SIZE", "abc", "ValueError"),
    (TASK + "ANNOTATIONS_UPLOAD_QUEUE_SIZE", "1" + "0" * 26, "ValueError"),
    (TASK + "ANNOTATIONS_UPLOAD_QUEUE_SIZE", "0", "ValueError"),
    (TASK + "ANNOTATIONS_UPLOAD_QUEUE_SIZE", "1", "ValueError"),  # a live stream paces against a tenth of it
    (TASK + "ANNOTATIONS_UPLOAD_QUEUE_SIZE", "", "ValueError"),
    (TASK + "ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", "-1", "ValueError"),
    (TASK + "METRICS_UPLOAD_INTERVAL_SECONDS", "0", "ValueError"),
    (TASK + "METRICS_UPLOAD_INTERVAL_SECONDS", "0.000001", "ValueError"),  # an API post per wake-up
    (TASK + "METRICS_UPLOAD_INTERVAL_SECONDS", "nan", "ValueError"),
    (TASK + "METRICS_UPLOAD_INTERVAL_SECONDS", "1e300", "OverflowError"),
    (TASK + "METRICS_UPLOAD_INTERVAL_SECONDS", "inf", "OverflowError"),
    (TASK + "TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", "0.0000004", "ValueError"),
    (TASK + "TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", "0.000001", "ValueError"),
    (TASK + "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS", "0", "ValueError"),
    (TASK + "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS", "0.001", "ValueError"),
    (TASK + "TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", "-5", "ValueError"),
    (TASK + "FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS", "0", "ValueError"),
    (TASK + "FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS", "0.000001", "ValueError"),
    (TASK + "FRAME_DELAY_SYNC_INTERVAL_SECONDS", "2e9", "ValueError"),
    (TASK + "FRAME_DELAY_SKIP_SECONDS", "-1", "ValueError"),
    (TASK + "FRAME_DELAY_SKIP_SECONDS", "12.5", "ValueError"),
    (TASK + "FRAME_DELAY_STOP_SECONDS", "0", "ValueError"),
    (TASK + "FRAME_DELAY_STOP_SECONDS", "12.5", "ValueError"),
    (TASK + "STOP_TIMEOUT_SECONDS", "0", "ValueError"),
    ("MORVANE_FFMPEG_GLOBAL_ARGS", "-loglevel 'error", "ValueError"),
    ("MORVANE_FFMPEG_INPUT_ARGS", "-x 'unclosed", "ValueError"),
    ("MORVANE_FFMPEG_INPUT_ARGS", '-headers "a', "ValueError"),
    ("MORVANE_FFMPEG_OUTPUT_ARGS", "-write_index 0 \\", "ValueError"),
]

# Values at the edge of each range, which work.
EDGE_SETTINGS = [
    ("MORVANE_MAX_BATCH_SIZE", "1"),
    ("MAX_CONN_ERROR_INTERVAL_SEC", "0"),
    ("MORVANE_SEND_BACKLOG_MIB", "1"),
    ("MORVANE_SEND_BACKLOG_MIB", "1048576"),
    ("MORVANE_SEND_STALL_SECONDS", "0.1"),
    ("MORVANE_SEND_STALL_SECONDS", "1e9"),
    ("MORVANE_SEND_MIN_RATE_KIB", "1"),
    ("MORVANE_SEND_MIN_RATE_KIB", "1048576"),
    ("MORVANE_TIME_BETWEEN_STREAM_REQUESTS", "1"),
    ("MORVANE_TIME_BETWEEN_STREAM_REQUESTS", "1796"),
    (TASK + "ANNOTATIONS_UPLOAD_QUEUE_SIZE", "2"),
    (TASK + "ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", "0"),
    (TASK + "METRICS_UPLOAD_INTERVAL_SECONDS", "0.1"),
    (TASK + "TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", "0.01"),
    (TASK + "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS", "0.01"),
    (TASK + "FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS", "0.01"),
    (TASK + "FRAME_DELAY_STOP_SECONDS", "1"),
    ("MORVANE_FFMPEG_INPUT_ARGS", "-x 'closed' \\\\"),
]


def _run_all(table):
    procs = [(row, subprocess.Popen([sys.executable, "-c", SCRIPT], env=dict(os.environ, **{row[0]: row[1]}),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)) for row in table]
    return [(row, proc.returncode, out, err) for row, proc in procs for out, err in [proc.communicate(timeout=120)]]


def test_settings_that_cannot_work_are_refused():
    for (name, value, error), returncode, out, err in _run_all(BAD_SETTINGS):
        last = err.strip().splitlines()[-1] if err.strip() else ""
        assert returncode != 0 and "constructed" not in out, (name, value, out, err)
        assert last.startswith(f"{error}: Invalid value for {name}: {value!r} ("), (name, value, last)


def test_values_at_the_edge_of_each_range_work():
    for (name, value), returncode, out, err in _run_all(EDGE_SETTINGS):
        assert returncode == 0 and "constructed" in out, (name, value, err)
