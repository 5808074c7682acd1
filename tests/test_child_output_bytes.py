"""What ffprobe and ffmpeg write is read whatever its bytes: a source whose header holds bytes that are not UTF-8
makes them quote those bytes in their warnings and errors, and no such byte fails a probe, a task or the notice
that tells of a failure; a credential next to such bytes is still masked."""

from __future__ import annotations

import json
import logging
import os

import pytest

from aat_support import REAL_FFMPEG, Model, request, run_task, write_wrapper
from support import make_video
from video_support import write_program

import morvane_protocol.utils.video_metadata as vm

SECRET = "s3cr3t-pat"
GOOD_JSON = json.dumps({"streams": [{"index": 0, "width": 320, "height": 240}],
                        "format": {"format_name": "mpegts", "duration": "10.010000"}})


def _encodable(text):
    """Whether `text` can be written as UTF-8 (a message, a log line, a notice's details): no lone surrogate."""
    text.encode("utf-8")
    return True


@pytest.fixture(scope="module")
def odd_headers(tmp_path_factory):
    """A ten-second Matroska video (250 frames, "clean") and copies whose EBML header holds a byte that is not UTF-8: in
    its doctype ("ma\\x8broska": ffprobe and ffmpeg warn "Unknown EBML doctype" and play it whole), and in its
    doctype with a maximum size length that libavformat refuses (ffprobe fails, quoting the doctype)."""
    d = tmp_path_factory.mktemp("odd-headers")
    data = make_video(d / "v.mkv", frames=250, rate=25, codec="mjpeg").read_bytes()
    doctype = data.index(b"matroska")
    max_size_length = data.index(b"\x42\xf3\x81")  # EBMLMaxSizeLength, one byte: 8
    playable = bytearray(data)
    playable[doctype + 2] = 0x8B
    (d / "playable.mkv").write_bytes(bytes(playable))
    refused = bytearray(data)
    refused[doctype + 7] = 0x87
    refused[max_size_length + 3] = 9
    (d / "refused.mkv").write_bytes(bytes(refused))
    return {"clean": str(d / "v.mkv"), "playable": str(d / "playable.mkv"), "refused": str(d / "refused.mkv")}


# ---- a whole task ----------------------------------------------------------------------------------------------


def test_a_playable_video_whose_header_is_not_utf8_is_annotated_whole(api, odd_headers, local_files, caplog):
    model = Model()
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        run_task(api, odd_headers["playable"], model=model, timeout=60)
    assert api.notices() == ["task-active", "task-completed"]
    assert len(model.items) == 250
    # ffprobe's warning reaches the log with the byte it quotes shown as an escape.
    (warning,) = [r.getMessage() for r in caplog.records if "ffprobe stderr: " in r.getMessage()]
    assert "Unknown EBML doctype 'ma\\x8broska'" in warning


def test_a_probe_that_fails_quoting_a_byte_that_is_not_utf8_says_why(api, odd_headers, local_files):
    from morvane_protocol.auto_annotation_task import AutoAnnotationTask

    task = AutoAnnotationTask("task-t1-1", request(odd_headers["refused"]), runner=Model(), base_url=api.base_url)
    with pytest.raises(RuntimeError) as info:
        task.start()
    message = str(info.value)
    assert message.startswith("ffprobe failed with non-zero exit code: 1 ([matroska,webm] EBML version 1, doctype "
                              "matrosk\\x87, doc version 2 is not implemented.")
    assert message.endswith(": Not yet implemented in FFmpeg, patches welcome)") and _encodable(message)
    assert task.ffmpeg is None


@pytest.mark.parametrize("where", ["failure", "end"])
def test_ffmpeg_lines_that_are_not_utf8_reach_the_failure_notice_with_the_credential_masked(
        api, odd_headers, local_files, tmp_path, monkeypatch, capfd, where):
    # ffmpeg says something of its input that holds bytes that are not UTF-8, right against the credential: the
    # "task-failed" notice tells it, each such byte as an escape, the credential masked. "failure": ffmpeg fails;
    # "end": it ends without a frame, with a read error of its input.
    model = Model()
    video = odd_headers["clean"]
    said = f"{video}: \\213{SECRET}\\377 Input/output error"
    body = f'printf "%b\\n" "{said}" >&2\n'
    if where == "failure":
        body += "exit 1"
    else:  # the stream's header and no frame
        body += ('for a in "$@"; do shift; [ "$a" = pipe:1 ] && set -- "$@" -frames:v 0; set -- "$@" "$a"; done\n'
                 f'exec "{REAL_FFMPEG}" "$@"')
    write_wrapper(tmp_path, "ffmpeg", body)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    run_task(api, video, model=model, authorization_value=SECRET)
    assert api.notices() == ["task-active", "task-failed"]
    details = api.annotations()[-1].data.metadata["details"]
    shown = f"{video}: \\x8b***REDACTED***\\xff Input/output error"
    if where == "failure":
        assert details == f"ffmpeg failed with non-zero exit code: 1 ({shown})"
    else:
        assert details.startswith("The video ended early: ") and f"ffmpeg: {shown}" in details
    assert model.items == []
    err = capfd.readouterr().err
    assert "***REDACTED***" in err and SECRET not in err


# ---- the probe on its own --------------------------------------------------------------------------------------


@pytest.mark.parametrize("script, lines", [
    # Warnings that are not UTF-8 beside a valid answer: the record is read, the warning shows the bytes.
    (f"printf '%s' '{GOOD_JSON}'\nprintf 'doctype \\213\\377 \\342\\202\\254\\n' >&2\n",
     {"warning": ["ffprobe stderr: doctype \\x8b\\xff \u20ac\n"]}),
    # An answer whose texts hold bytes that are not UTF-8 (an ffprobe that does not validate them) is read too.
    ("printf '{\"streams\": [{\"index\": 0, \"width\": 320, \"height\": 240}], \"format\": "
     "{\"format_name\": \"mp\\213eg\", \"duration\": \"10.01\"}}'\n",
     {"debug": ['ffprobe stdout: {"streams": [{"index": 0, "width": 320, "height": 240}], "format": '
                '{"format_name": "mp\\x8beg", "duration": "10.01"}}']}),
])
def test_a_probe_reads_output_that_is_not_utf8(logger, bin_dir, script, lines):
    write_program(bin_dir, "ffprobe", script)
    meta = vm.get_video_metadata("x", logger)
    assert (meta.width, meta.height, meta.duration_seconds) == (320, 240, 10.01)
    assert _encodable(meta.format_name) and _encodable(str(meta))
    for level, expected in lines.items():
        for line in expected:
            assert line in logger.at(level)


def test_a_failed_probe_quotes_bytes_that_are_not_utf8_with_the_credential_masked(logger, bin_dir):
    write_program(bin_dir, "ffprobe", f"printf 'x: \\213{SECRET}\\377 Invalid data\\n' >&2\nexit 1\n")
    with pytest.raises(RuntimeError) as info:
        vm.get_video_metadata("x", logger, api_key=SECRET)
    assert str(info.value) == "ffprobe failed with non-zero exit code: 1 (x: \\x8b***REDACTED***\\xff Invalid data)"
    assert logger.at("warning") == ["ffprobe stderr: x: \\x8b***REDACTED***\\xff Invalid data\n"]
    assert all(SECRET not in message for _, message in logger.lines)


@pytest.mark.parametrize("output, expected", [
    (b"ok\xff", "ok\\xff"),
    (b"\xe2\x82", "\\xe2\\x82"),  # a character cut short
    (b"\xed\xa0\x80", "\\xed\\xa0\\x80"),  # a surrogate's encoding is no character
    (b"\x8b" * 5121, "\\x8b" * 1280 + "... (truncated, total 5121 bytes)"),
])
def test_format_ffprobe_output_log_shows_bytes_that_are_not_utf8(output, expected):
    assert vm._format_ffprobe_output_log(output) == expected


def test_a_credential_between_bytes_that_are_not_utf8_in_the_answer_is_masked(logger, bin_dir):
    # An ffprobe that echoes the credential into a value of its answer, between bytes that are not UTF-8: the log
    # line of the answer and the values read from it are masked all the same.
    write_program(bin_dir, "ffprobe", "printf '{\"streams\": [{\"index\": 0, \"width\": 320, \"height\": 240}], "
                                      f"\"format\": {{\"format_name\": \"\\213{SECRET}\\377\", \"duration\": \"1\"}}}}'\n")
    meta = vm.get_video_metadata("x", logger, api_key=SECRET)
    assert meta.format_name == "\ufffd***REDACTED***\ufffd"
    (line,) = [m for m in logger.at("debug") if m.startswith("ffprobe stdout: ")]
    assert '"format_name": "\\x8b***REDACTED***\\xff"' in line
    assert all(SECRET not in message for _, message in logger.lines) and SECRET not in str(meta)
