"""Video probing: the record and its validating setters, and the ffprobe child program (found on
PATH, started without a shell, standard input the null device, time-out, exit statuses)."""

import json
import os
import shutil
import sys

import pytest

from morvane_protocol.utils import ffmpeg
from morvane_protocol.utils import video_metadata as vm
from support import make_video
from video_support import ListLogger, write_program

ENTRIES = ("stream=index,width,height,start_time,duration,nb_frames:stream_disposition=attached_pic:"
           "stream_tags=DURATION:format=format_name,duration,start_time,nb_streams,size")
TAIL = ["-hide_banner", "-v", "warning", "-select_streams", "v", "-show_entries", ENTRIES, "-of", "json"]
REAL_FFPROBE = shutil.which("ffprobe")


def recording_ffprobe(bin_dir, then="exec {real} \"$@\""):
    """An ffprobe first on PATH that records its arguments and its standard input, then `then`."""
    record = bin_dir / "record"
    body = (f'for a in "$@"; do printf "%s\\0" "$a"; done > {record}.args\n'
            f"readlink /proc/self/fd/0 > {record}.stdin\n" + then.format(real=REAL_FFPROBE) + "\n")
    write_program(bin_dir, "ffprobe", body)
    return lambda: ((record.parent / "record.args").read_bytes().decode().split("\0")[:-1],
                    (record.parent / "record.stdin").read_text().strip())


# ---------------------------------------------------------------------------------------------
# The probe of real files
# ---------------------------------------------------------------------------------------------

def test_probe_of_a_file(video, logger, bin_dir):
    recorded = recording_ffprobe(bin_dir)
    meta = vm.get_video_metadata(str(video), logger, ffmpeg_protocol_whitelist="file")
    assert (meta.highest_resolution_stream_index, meta.width, meta.height) == (0, 64, 48)
    assert meta.duration_seconds == 0.5
    assert meta.format_name.startswith("mov,mp4")
    args, stdin = recorded()
    # The wrapper first on PATH is what ran, with the 16 arguments, and the null device as input.
    assert args == ["-protocol_whitelist", "file", "-correct_ts_overflow", "0", "-i", str(video), *TAIL]
    assert stdin == "/dev/null"
    debug = logger.at("debug")
    assert debug[0] == ("Starting subprocess: ffprobe -protocol_whitelist file -correct_ts_overflow 0 -i " + str(video) + " "
                        + " ".join(TAIL[:6]) + f" {ENTRIES} -of json")
    assert debug[1] == "ffprobe finished with return code 0"
    assert debug[2].startswith("ffprobe stdout: {") and '"width": 64' in debug[2]
    assert logger.at("warning") == [] and logger.at("error") == []


def test_probe_with_a_credential_verifies_tls_and_never_logs_it(video, logger, bin_dir):
    recorded = recording_ffprobe(bin_dir)
    meta = vm.get_video_metadata(str(video), logger, api_key="s3cr3t", ffmpeg_protocol_whitelist="file")
    assert meta.width == 64
    args, _ = recorded()
    # The header line ends as ffmpeg expects; neither a redirect nor a plain http address is followed, and no
    # playlist is read (a video's own format, here mp4, is).
    whitelist = ffmpeg._credential_format_whitelist()
    assert args[:10] == ["-headers", "Authorization: Key s3cr3t\r\n", "-tls_verify", "1", "-max_redirects", "0",
                         "-protocol_blacklist", "http", "-format_whitelist", whitelist]
    assert args[10:] == ["-protocol_whitelist", "file", "-correct_ts_overflow", "0", "-i", str(video), *TAIL]
    # The log line shows the long list of formats shortened, naming those left out.
    line = logger.at("debug")[0]
    assert line.startswith("Starting subprocess: ffprobe -headers 'Authorization: Key ***REDACTED***' "
                           "-tls_verify 1 -max_redirects 0 -protocol_blacklist http -format_whitelist '<every demuxer "
                           "but concat,dash,hls,")
    assert "' -protocol_whitelist file -correct_ts_overflow 0 -i " in line and whitelist not in line
    assert all("s3cr3t" not in message for _, message in logger.lines)


def test_default_whitelist_refuses_a_local_file(video, logger):
    # The message names the cause: ffprobe's last line, with the library's report before it.
    with pytest.raises(RuntimeError) as info:
        vm.get_video_metadata(str(video), logger)
    assert str(info.value) == ("ffprobe failed with non-zero exit code: 1 ([file] Protocol 'file' not on whitelist "
                               f"'https,tcp,tls,crypto'!; {video}: Invalid argument; the protocols that ffprobe and "
                               "ffmpeg may open are those of MORVANE_FFMPEG_PROTOCOL_WHITELIST: add 'file' to it to "
                               "open this input)")
    assert "https,tcp,tls,crypto" in logger.at("debug")[0]
    assert logger.at("warning") and logger.at("warning")[0].startswith("ffprobe stderr: ")


@pytest.mark.parametrize("kind, cause", [
    ("missing", "{path}: No such file or directory"),
    ("not a video", "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found; {path}: Invalid data found when processing input"),
    ("empty", "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found; {path}: Invalid data found when processing input"),
])
def test_probe_of_a_bad_input_fails_clearly(tmp_path, logger, kind, cause):
    path = tmp_path / "input.mp4"
    if kind == "not a video":
        path.write_text("hello, this is text\n" * 50)
    elif kind == "empty":
        path.write_bytes(b"")
    with pytest.raises(RuntimeError) as info:
        vm.get_video_metadata(str(path), logger, ffmpeg_protocol_whitelist="file")
    assert str(info.value) == f"ffprobe failed with non-zero exit code: 1 ({cause.format(path=path)})"
    assert "ffprobe finished with return code 1" in logger.at("debug")


def test_a_url_with_shell_metacharacters_reaches_ffprobe_unchanged(tmp_path, logger, bin_dir, monkeypatch):
    recorded = recording_ffprobe(bin_dir)
    monkeypatch.chdir(tmp_path)
    url = "x.mp4; touch pwned1 $(touch pwned2) `touch pwned3` | touch pwned4 'q\"\n"
    with pytest.raises(RuntimeError):
        vm.get_video_metadata(url, logger, ffmpeg_protocol_whitelist="file")
    args, _ = recorded()
    assert args[args.index("-i") + 1] == url
    assert not any(p.name.startswith("pwned") for p in tmp_path.iterdir())
    # The logged line quotes it for a shell.
    assert "-i 'x.mp4; touch pwned1 $(touch pwned2) `touch pwned3` | touch pwned4 '\"'\"'q\"\n' -hide_banner" \
        in logger.at("debug")[0]


def test_ffprobe_missing_from_path(logger, tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError) as info:
        vm.get_video_metadata("x", logger)
    assert info.value.filename == "ffprobe"
    assert [m for _, m in logger.lines] == [logger.lines[0][1]]
    assert logger.lines[0][1].startswith("Starting subprocess: ffprobe ")


# ---------------------------------------------------------------------------------------------
# Fake ffprobe programs: statuses, outputs, hanging
# ---------------------------------------------------------------------------------------------

def test_a_hanging_ffprobe_is_killed_after_the_timeout(logger, bin_dir, monkeypatch):
    # What was written before the time-out stays part of the output.
    write_program(bin_dir, "ffprobe", "printf '{\"partial\": 1'\nexec sleep 60\n")
    monkeypatch.setattr(vm, "FFPROBE_METADATA_TIMEOUT_SECONDS", 1)
    with pytest.raises(RuntimeError, match=r"^ffprobe failed with non-zero exit code: -9 \(timed out after 1 seconds\)$"):
        vm.get_video_metadata("x", logger)
    assert logger.at("error") == ["Killing ffprobe process after 1 sec timeout"]
    assert "ffprobe finished with return code -9" in logger.at("debug")
    assert 'ffprobe stdout: {"partial": 1' in logger.at("debug")


def test_the_timeout_default_is_60_seconds():
    assert vm.FFPROBE_METADATA_TIMEOUT_SECONDS == 60
    assert vm.LOG_BUFFER_LIMIT == 5120


GOOD_JSON = json.dumps({"streams": [{"index": 0, "width": 320, "height": 240}],
                        "format": {"format_name": "mpegts", "duration": "10.010000"}})


@pytest.mark.parametrize(
    "script, error, expected_lines",
    [
        # A non-zero status wins over valid output: nothing is parsed.
        (f"printf '%s' '{GOOD_JSON}'\nexit 1\n", (RuntimeError, "non-zero exit code: 1$"), []),
        (f"printf '%s' '{GOOD_JSON}'\nkill -TERM $$\n", (RuntimeError, "non-zero exit code: -15$"), []),
        # Empty standard output with status 0: the JSON reader fails.
        ("exit 0\n", (ValueError, None), ["ffprobe stdout: "]),
        # An output that is not UTF-8 is no failure of its own: the status decides (test_child_output_bytes.py).
        ("printf '\\377'\nexit 1\n", (RuntimeError, "non-zero exit code: 1$"), ["ffprobe stdout: \\xff"]),
    ],
)
def test_fake_ffprobe_outcomes(logger, bin_dir, script, error, expected_lines):
    write_program(bin_dir, "ffprobe", script)
    with pytest.raises(error[0], match=error[1]):
        vm.get_video_metadata("x", logger)
    for line in expected_lines:
        assert line in logger.at("debug")
    assert not [m for m in logger.at("warning") if m.startswith("Invalid")]


def test_fake_ffprobe_success_and_stderr_warning(logger, bin_dir):
    write_program(bin_dir, "ffprobe", f"printf '%s' '{GOOD_JSON}'\necho 'some warning' >&2\n")
    meta = vm.get_video_metadata("x", logger)
    assert str(meta) == ("[format_name: mpegts; highest_resolution_stream_index: 0; width: 320; height: 240; "
                         "duration_seconds: 10.01]")
    assert logger.at("warning") == ["ffprobe stderr: some warning\n"]


def test_large_outputs_are_read_whole_while_logged_cut(logger, bin_dir):
    # Both pipes carry far more than a pipe buffer: read together, neither stalls the child.
    padding = " " * 300000
    write_program(bin_dir, "ffprobe",
                  f"printf '%s' '{GOOD_JSON}'\nprintf '%300000s' '' \nprintf '%300000s' '' >&2\n")
    meta = vm.get_video_metadata("x", logger)
    assert meta.width == 320
    stdout_line = [m for m in logger.at("debug") if m.startswith("ffprobe stdout: ")][0]
    total = len(GOOD_JSON) + len(padding)
    assert stdout_line.endswith(f"... (truncated, total {total} bytes)")
    assert len(stdout_line) == len("ffprobe stdout: ") + 5120 + len(f"... (truncated, total {total} bytes)")


@pytest.mark.parametrize(
    "output, expected",
    [
        (b"", ""),
        (b"a" * 5120, "a" * 5120),
        (b"a" * 5121, "a" * 5120 + "... (truncated, total 5121 bytes)"),
        ("é".encode() * 3, "ééé"),
    ],
)
def test_format_ffprobe_output_log(output, expected):
    assert vm._format_ffprobe_output_log(output) == expected


# ---------------------------------------------------------------------------------------------
# Reading the output
# ---------------------------------------------------------------------------------------------

def parse(document, logger):
    text = document if isinstance(document, str) else json.dumps(document)
    return vm.VideoMetadata.from_ffprobe_output(text, logger)


def fields(meta):
    return (meta.format_name, meta.highest_resolution_stream_index, meta.width, meta.height, meta.duration_seconds)


@pytest.mark.parametrize(
    "document, expected, warnings",
    [
        ({"streams": [{"index": 0, "width": 1280, "height": 720}, {"index": 1, "width": 1920, "height": 1080}],
          "format": {"format_name": "mov", "duration": "1.5"}}, ("mov", 1, 1920, 1080, 1.5), []),
        # Equal resolutions: the earliest stays chosen, also when width and height are swapped.
        ({"streams": [{"index": 0, "width": 1920, "height": 1080}, {"index": 1, "width": 1080, "height": 1920}],
          "format": {"duration": "0"}}, ("", 0, 1920, 1080, 0.0), []),
        ({"streams": [{"index": 2, "width": "1920", "height": 1080}], "format": {"duration": "N/A"}},
         ("", 2, 1920, 1080, -1.0), []),
        ({"streams": [{"index": 0, "width": 1920}], "format": {"duration": "1"}}, ("", 0, 0, 0, 1.0),
         ["Invalid width and/or height values: 1920, 0"]),
        # No duration at all (a live stream, a raw stream) is no reason to warn.
        ({}, ("", 0, 0, 0, 0.0), []),
        ({"format": {"format_name": "dash"}}, ("dash", 0, 0, 0, -1.0), []),
        ({"format": {"format_name": "dash", "duration": "120.5"}}, ("dash", 0, 0, 0, 120.5), []),
        ({"format": {"duration": "-3"}}, ("", 0, 0, 0, 0.0), ["Invalid duration value: -3"]),
        # A chosen stream whose index is rejected still gives its size.
        ({"streams": [{"index": 1, "width": 10, "height": 10}, {"index": -4, "width": 20, "height": 20}],
          "format": {"duration": "2"}}, ("", 1, 20, 20, 2.0), ["Invalid stream index value: -4"]),
        ({"streams": "", "format": {"duration": "2"}}, ("", 0, 0, 0, 2.0), []),
        ({"streams": [{"width": "abc", "height": -1}], "format": {"duration": "2"}}, ("", 0, 0, 0, 2.0),
         ["Invalid width and/or height values: abc, -1"]),
    ],
)
def test_from_ffprobe_output(logger, document, expected, warnings):
    meta = parse(document, logger)
    assert fields(meta) == expected
    assert logger.at("warning") == warnings
    assert meta._logger is logger


@pytest.mark.parametrize("streams, fmt, expected, end", [
    # A cover picture is never chosen, however big; without another stream nothing is.
    ([{"index": 0, "width": 320, "height": 240, "duration": "2.0", "disposition": {"attached_pic": 0}},
      {"index": 1, "width": 1000, "height": 1000, "disposition": {"attached_pic": 1}}],
     {"duration": "2.0", "nb_streams": 2}, (0, 320, 240), 2.0),
    ([{"index": 1, "width": 1000, "height": 1000, "disposition": {"attached_pic": 1}}], {"duration": "2.0"},
     (0, 0, 0), None),
    # Where the chosen stream ends: its own start and duration (a length).
    ([{"index": 0, "width": 64, "height": 48, "start_time": "1.44", "duration": "20.0"}],
     {"start_time": "1.4", "duration": "25.0"}, (0, 64, 48), 21.44),
    # The container's duration counts only when the container holds the video alone, and like a Matroska tag it
    # may be the end time rather than a length: the earlier of the two readings counts.
    ([{"index": 0, "width": 64, "height": 48}], {"start_time": "1.5", "duration": "20.0", "nb_streams": 1},
     (0, 64, 48), 20.0),
    ([{"index": 0, "width": 64, "height": 48, "duration": "N/A"}], {"duration": "3.0", "nb_streams": 1},
     (0, 64, 48), 3.0),
    ([{"index": 0, "width": 64, "height": 48}], {"duration": "12.0", "nb_streams": 2}, (0, 64, 48), None),
    ([{"index": 0, "width": 64, "height": 48}], {"duration": "12.0"}, (0, 64, 48), None),
    # Matroska keeps a stream's end in its tags; the format's may be later (its audio).
    ([{"index": 0, "width": 64, "height": 48, "start_time": "0.003", "tags": {"DURATION": "00:00:02.003000000"}}],
     {"duration": "4.0", "nb_streams": 2}, (0, 64, 48), 2.003),
    ([{"index": 0, "width": 64, "height": 48, "start_time": "30", "tags": {"DURATION": "00:00:32.000000000"}}],
     {"start_time": "30", "duration": "32.0", "nb_streams": 1}, (0, 64, 48), 32.0),
    ([{"index": 0, "width": 64, "height": 48, "tags": {"DURATION": "1:02:03.5"}}], {"duration": "9999"},
     (0, 64, 48), 3723.5),
    ([{"index": 0, "width": 64, "height": 48, "tags": {"DURATION": "2 s"}}], {"duration": "4.0", "nb_streams": 1},
     (0, 64, 48), 4.0),
    # Unknown without a duration, and for a live stream.
    ([{"index": 0, "width": 64, "height": 48}], {}, (0, 64, 48), None),
    ([{"index": 0, "width": 64, "height": 48, "duration": "5.0"}], {"duration": "N/A"}, (0, 64, 48), None),
])
def test_cover_pictures_and_the_end_of_the_chosen_stream(logger, streams, fmt, expected, end):
    meta = parse({"streams": streams, "format": fmt}, logger)
    assert (meta.highest_resolution_stream_index, meta.width, meta.height) == expected
    assert meta._expected_end_seconds == (pytest.approx(end) if end is not None else None)
    assert (meta._expected_start_seconds is None) == (end is None)
    assert "_expected" not in str(meta)


@pytest.mark.parametrize("nb_frames, expected", [("10", 10), (10, 10), ("N/A", None), ("0", None), (None, None)])
def test_the_number_of_frames_of_the_chosen_stream(logger, nb_frames, expected):
    stream = {"index": 0, "width": 64, "height": 48}
    if nb_frames is not None:
        stream["nb_frames"] = nb_frames
    meta = parse({"streams": [{"index": 1, "width": 8, "height": 8, "nb_frames": "99"}, stream],
                  "format": {"duration": "1.0"}}, logger)
    assert meta._expected_frames == expected


@pytest.mark.parametrize("nb_streams, expected", [(1, 1), ("2", 2), ("N/A", None), (0, None), (None, None)])
def test_the_number_of_streams_of_the_input(logger, nb_streams, expected):
    # Every stream counts, not only the video streams listed: a file that holds the video alone has 1.
    fmt = {"duration": "1.0"} if nb_streams is None else {"duration": "1.0", "nb_streams": nb_streams}
    meta = parse({"streams": [{"index": 0, "width": 64, "height": 48}], "format": fmt}, logger)
    assert meta._stream_count == expected
    assert "_stream_count" not in str(meta)


@pytest.mark.parametrize(
    "text, error",
    [
        ("", ValueError),
        ("{not json", ValueError),
        ("[1, 2]", TypeError),
        ('{"streams": "abc"}', TypeError),
        ('{"streams": [1]}', TypeError),
        ('{"format": [1]}', TypeError),
    ],
)
def test_from_ffprobe_output_errors(logger, text, error):
    with pytest.raises(error) as info:
        parse(text, logger)
    if error is TypeError:
        assert not isinstance(info.value, ValueError)


def test_text_form():
    meta = vm.VideoMetadata(ListLogger())
    assert str(meta) == "[format_name: ; highest_resolution_stream_index: 0; width: 0; height: 0; duration_seconds: 0.0]"
    meta = parse({"streams": [{"index": 2, "width": 1280, "height": 720}], "format": {"format_name": "dash"}},
                 ListLogger())
    assert str(meta) == ("[format_name: dash; highest_resolution_stream_index: 2; width: 1280; height: 720; "
                         "duration_seconds: -1.0]")


@pytest.mark.parametrize(
    "setter, value, field, stored, warning",
    [
        ("set_highest_resolution_stream_index", 0, "highest_resolution_stream_index", 0, None),
        ("set_highest_resolution_stream_index", " 3 ", "highest_resolution_stream_index", 3, None),
        ("set_highest_resolution_stream_index", -1, "highest_resolution_stream_index", 7, "Invalid stream index value: -1"),
        ("set_width", 0, "width", 7, "Invalid width value: 0"),
        ("set_width", 12.7, "width", 12, None),
        ("set_width", True, "width", 1, None),
        ("set_width", "12.5", "width", 7, "Invalid width value: 12.5"),
        ("set_width", None, "width", 7, "Invalid width value: None"),
        ("set_width", float("inf"), "width", 7, "Invalid width value: inf"),
        ("set_height", "abc", "height", 7, "Invalid height value: abc"),
        ("set_height", [720], "height", 7, "Invalid height value: [720]"),
        ("set_duration_seconds", -1, "duration_seconds", 7, "Invalid duration value: -1"),
        ("set_duration_seconds", "N/A", "duration_seconds", -1.0, None),
        ("set_duration_seconds", "n/a", "duration_seconds", 7, "Invalid duration value: n/a"),
        ("set_duration_seconds", "1e3", "duration_seconds", 1000.0, None),
        ("set_duration_seconds", "nan", "duration_seconds", 7, "Invalid duration value: nan"),
        ("set_duration_seconds", "inf", "duration_seconds", float("inf"), None),
        ("set_duration_seconds", 0, "duration_seconds", 0.0, None),
        ("set_format_name", 5, "format_name", 5, None),
    ],
)
def test_setters(setter, value, field, stored, warning):
    log = ListLogger()
    meta = vm.VideoMetadata(log)
    setattr(meta, field, 7)
    getattr(meta, setter)(value)
    assert getattr(meta, field) == stored
    assert type(getattr(meta, field)) is type(stored)
    assert log.at("warning") == ([warning] if warning else [])


@pytest.mark.parametrize(
    "value, as_int, as_float",
    [
        (12.7, 12, 12.7), (-12.7, -12, -12.7), (True, 1, 1.0), (" -3 ", -3, -3.0), ("12.5", None, 12.5),
        ("", None, None), ("abc", None, None), (None, None, None), ({}, None, None), (float("nan"), None, None),
        (10**30, 10**30, 1e30), ("10.010000", None, 10.01),
    ],
)
def test_lenient_conversions(value, as_int, as_float):
    assert vm._to_int(value) == as_int
    result = vm._to_float(value)
    if value != value:  # not a number
        assert result != result
    else:
        assert result == as_float


# ---------------------------------------------------------------------------------------------
# With the runner's process clean-up, the probe still sees the exit status
# ---------------------------------------------------------------------------------------------

def test_process_cleanup_leaves_the_probe_its_exit_status(python, tmp_path, video):
    from runner_support import runner_script

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_program(bin_dir, "ffprobe", f"printf '%s' '{GOOD_JSON}'\nexit 3\n")
    code = f"""
        import signal
        from morvane_protocol.utils import video_metadata as vm
        from video_support import ListLogger
        runner = make_runner()
        runner._run_init_process()
        print("reaper", signal.getsignal(signal.SIGCHLD).__name__)
        # The probes run on a thread while the main thread keeps running the reaper, as a SIGCHLD of
        # any other child would: it must never take the status of the probe's child.
        codes = []
        def probes():
            for i in range(20):
                try:
                    vm.get_video_metadata("x", ListLogger())
                    codes.append("0")
                except RuntimeError as e:
                    codes.append(str(e)[-1])
        t = threading.Thread(target=probes)
        t.start()
        reaper = signal.getsignal(signal.SIGCHLD)
        while t.is_alive():
            reaper(signal.SIGCHLD, None)
        t.join()
        os.environ["PATH"] = os.environ["PATH"].split(os.pathsep, 1)[1]
        meta = vm.get_video_metadata({str(video)!r}, ListLogger(), ffmpeg_protocol_whitelist="file")
        print("codes", "".join(codes), meta.width)
    """
    env = {"MORVANE_ENABLE_PROCESS_CLEANUP": "1", "MORVANE_CONTROL_CHANNEL_ENABLE": "false",
           "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
           "PYTHONPATH": os.path.dirname(__file__)}
    for _ in range(3):
        proc = python(runner_script(code), env=env, timeout=60)
        assert proc.returncode == 0, proc.stderr
        assert "reaper reap_children" in proc.stdout
        assert "codes " + "3" * 20 + " 64" in proc.stdout


def test_a_status_collected_elsewhere_counts_as_0_and_the_output_decides(python, tmp_path):
    # The child exits with 3 while a process of its own keeps both pipes open for a second; a thread
    # that waits for any child (as an outside reaper would) collects the status meanwhile. The probe
    # then finds none to collect: the return-code line shows 0 and the complete output is read.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    write_program(bin_dir, "ffprobe", f"printf '%s' '{GOOD_JSON}'\n(sleep 1) &\nexit 3\n")
    code = """
        import os, threading, time
        from morvane_protocol.utils import video_metadata as vm
        from video_support import ListLogger
        collected = []
        def reaper():
            deadline = time.monotonic() + 30
            while not collected and time.monotonic() < deadline:
                try:
                    collected.append(os.waitpid(-1, 0))
                except ChildProcessError:
                    time.sleep(0.005)
        t = threading.Thread(target=reaper)
        t.start()
        log = ListLogger()
        meta = vm.get_video_metadata("x", log)
        t.join()
        print("collected", os.waitstatus_to_exitcode(collected[0][1]))
        print("width", meta.width)
        print("lines", log.at("debug")[1])
    """
    env = {"PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}", "PYTHONPATH": os.path.dirname(__file__)}
    proc = python(code, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "collected 3" in proc.stdout
    assert "width 320" in proc.stdout
    assert "lines ffprobe finished with return code 0" in proc.stdout


def test_no_descriptor_of_the_runner_reaches_ffprobe(logger, bin_dir, tmp_path):
    # An inheritable descriptor of this process stays here; the child has only its three standard ones.
    record = tmp_path / "fds"
    write_program(bin_dir, "ffprobe", f"ls /proc/$$/fd > {record}\nprintf '%s' '{GOOD_JSON}'\n")
    fd = os.open(tmp_path / "open-file", os.O_CREAT | os.O_WRONLY)
    try:
        os.set_inheritable(fd, True)
        vm.get_video_metadata("x", logger)
    finally:
        os.close(fd)
    # dash keeps the script it runs open at a descriptor of 10 or more, with close-on-exec.
    assert sorted(int(n) for n in record.read_text().split() if int(n) < 10) == [0, 1, 2]


@pytest.mark.parametrize("where", ["video_input", "api_key", "ffmpeg_protocol_whitelist"])
def test_an_argument_with_a_nul_character_is_refused(logger, bin_dir, where):
    # The child would see only the text before it: a different URL, credential or whitelist.
    recorded = recording_ffprobe(bin_dir)
    kwargs = {"video_input": "https://127.0.0.1/a.mp4", "api_key": "key", where: "https://127.0.0.1/a\0b"}
    with pytest.raises(ValueError, match="^embedded null byte$"):
        vm.get_video_metadata(logger=logger, **kwargs)
    assert not (bin_dir / "record.args").exists()


def test_the_credential_echoed_by_ffprobe_is_masked_in_the_log(logger, bin_dir):
    # Also where the cut of a long output would fall inside it.
    secret = "SeCrEt-" * 6
    write_program(bin_dir, "ffprobe",
                  f"printf '%s' '{GOOD_JSON}'\necho \"$@\" >&2\n"
                  f"printf '%5110s{secret}' '' >&2\n")
    meta = vm.get_video_metadata("x", logger, api_key=secret)
    assert meta.width == 320
    assert all("SeCrEt" not in message for _, message in logger.lines)
    (warning,) = logger.at("warning")
    assert warning.startswith("ffprobe stderr: -headers Authorization: Key ***REDACTED***\r\n -tls_verify 1 ")
    assert "... (truncated, total " in warning


def test_the_credential_echoed_into_the_probed_values_is_masked(logger, bin_dir):
    # An ffprobe that echoes its arguments into the values it reports: every text the record and its
    # warnings show is masked like the raw output line, also where JSON escapes spell the credential.
    secret = "SeCrEt/pat-42"
    escaped = "\\u0053eCrEt\\/pat-42"
    write_program(bin_dir, "ffprobe", f"""args=$(printf '%s' "$*" | tr -d '\\r\\n')
printf '{{"streams": [{{"index": 0, "width": 320, "height": 240}},
  {{"index": "%s", "width": 640, "height": 480}}, {{"width": "%s", "height": 10}}],
  "format": {{"format_name": "%s", "duration": "{escaped}"}}}}' "$args" "$args" "$args"
""")
    meta = vm.get_video_metadata("x", logger, api_key=secret)
    masked = ("-headers Authorization: Key ***REDACTED*** -tls_verify 1 -max_redirects 0 -protocol_blacklist http "
              f"-format_whitelist {ffmpeg._credential_format_whitelist()} -protocol_whitelist https,tcp,tls,crypto -correct_ts_overflow 0 -i x")
    assert all(secret not in message and "SeCrEt" not in message for _, message in logger.lines)
    assert logger.at("warning") == [f"Invalid stream index value: {masked} " + " ".join(TAIL),
                                    f"Invalid width and/or height values: {masked} " + " ".join(TAIL) + ", 10",
                                    "Invalid duration value: ***REDACTED***"]
    assert (meta.highest_resolution_stream_index, meta.width, meta.height) == (0, 640, 480)
    assert meta.format_name == f"{masked} " + " ".join(TAIL) and secret not in str(meta)
    # Without a credential in it, the output reaches the reader unchanged.
    logger.lines.clear()
    write_program(bin_dir, "ffprobe", f"printf '%s' '{GOOD_JSON}'\n")
    assert fields(vm.get_video_metadata("x", logger, api_key=secret)) == ("mpegts", 0, 320, 240, 10.01)
    assert logger.at("warning") == []


def test_a_file_name_with_an_undecodable_byte_is_probed(tmp_path, logger):
    # The interpreter holds such a name with a lone surrogate; ffprobe gets the original byte back.
    path = make_video(tmp_path / os.fsdecode(b"clip-\xff.mp4"))
    meta = vm.get_video_metadata(str(path), logger, ffmpeg_protocol_whitelist="file")
    assert meta.width == 64
    assert f"-i '{path}'" in logger.at("debug")[0]


@pytest.mark.parametrize("size, expected", [("9273", 9273), (512, 512), ("N/A", None), ("0", None), (None, None)])
def test_the_size_of_the_input(logger, size, expected):
    # What the probe found of the input's size (a file's, or a body's whose length the server announced).
    fmt = {"format_name": "matroska,webm"} if size is None else {"format_name": "matroska,webm", "size": size}
    meta = parse({"streams": [{"index": 0, "width": 64, "height": 48}], "format": fmt}, logger)
    assert meta._size_bytes == expected
    assert "_size_bytes" not in str(meta)
