"""A source that needs a protocol which MORVANE_FFMPEG_PROTOCOL_WHITELIST leaves out fails saying so: after ffprobe's
or ffmpeg's own "Protocol 'file' not on whitelist 'https,tcp,tls,crypto'!", the task's error names the setting and
the protocol to add."""

from __future__ import annotations

import os

import pytest

from aat_support import Model, request, run_task, write_wrapper

import morvane_protocol.auto_annotation_task as aat
from morvane_protocol.auto_annotation_task import AutoAnnotationTask

ADVICE = ("; the protocols that ffprobe and ffmpeg may open are those of MORVANE_FFMPEG_PROTOCOL_WHITELIST: add "
          "'{}' to it to open this input")


@pytest.mark.parametrize("whitelist, protocol", [(aat.DEFAULT_PROTOCOL_WHITELIST, "file"), ("http,tcp", "file")])
def test_a_local_video_refused_by_the_whitelist_names_the_setting(api, videos, monkeypatch, whitelist, protocol):
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", whitelist)
    task = AutoAnnotationTask("task-t1-1", request(videos["small"]), runner=Model(), base_url=api.base_url)
    with pytest.raises(RuntimeError) as info:
        task.start()
    assert str(info.value) == (
        f"ffprobe failed with non-zero exit code: 1 ([{protocol}] Protocol '{protocol}' not on whitelist "
        f"'{whitelist}'!; {videos['small']}: Invalid argument{ADVICE.format(protocol)})")
    assert task.ffmpeg is None


def test_an_ffmpeg_refused_by_the_whitelist_names_the_setting(api, videos, local_files, tmp_path, monkeypatch):
    # An input whose later parts need another protocol (a playlist's segments over http): ffprobe read it, ffmpeg
    # did not.
    write_wrapper(tmp_path, "ffmpeg", "echo \"[http @ 0x55d1c0] Protocol 'http' not on whitelist 'file'!\" >&2\n"
                                      "echo 'segment.ts: Invalid argument' >&2\nexit 1")
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    run_task(api, videos["small"])
    assert api.notices() == ["task-active", "task-failed"]
    assert api.annotations()[-1].data.metadata["details"] == (
        "ffmpeg failed with non-zero exit code: 1 ([http] Protocol 'http' not on whitelist 'file'!; segment.ts: "
        f"Invalid argument{ADVICE.format('http')})")


def test_a_source_that_fails_otherwise_does_not_name_the_setting(api, videos, local_files, tmp_path):
    task = AutoAnnotationTask("task-t1-1", request(str(tmp_path / "missing.mkv")), runner=Model(),
                              base_url=api.base_url)
    with pytest.raises(RuntimeError) as info:
        task.start()
    assert "No such file or directory" in str(info.value)
    assert "MORVANE_FFMPEG_PROTOCOL_WHITELIST" not in str(info.value)
