"""MP4 and MOV files served over HTTP, with their index (the moov box) after their frames (as ffmpeg writes them
by default) or before them, from a server that answers range requests and from a plain one that always sends the
whole body from its start. An index after the frames is read with range requests (forth to the index, back to the
frames): from a plain server no frame can be read, and the task fails with a reason that names the cause and the
remedy, not only ffmpeg's report of a body that "ends prematurely" (the server sent the whole body). Each other
case completes with every frame."""

import os

import pytest
from loopback_api import LoopbackAPI

from aat_scenarios import failure_details
from aat_support import CutServer, Model, run_task
from support import make_video

FRAMES = 12


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """MJPEG frames of a few kB each: the files are larger than what ffmpeg reads ahead, so that reaching the
    index at their end takes a seek."""
    d = tmp_path_factory.mktemp("index")
    made = {}
    for container in ("mp4", "mov"):
        for index, extra in (("after", ()), ("before", ("-movflags", "+faststart"))):
            path = d / f"{index}.{container}"
            make_video(path, frames=FRAMES, size="640x480", rate=25, codec="mjpeg", extra=("-q:v", "2", *extra))
            made[container, index] = str(path)
    assert min(os.path.getsize(p) for p in made.values()) > 256 * 1024
    return made


@pytest.fixture
def http_sources(monkeypatch):
    import morvane_protocol.auto_annotation_task as aat

    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")


CASES = [(container, index, ranges) for container in ("mp4", "mov") for index in ("after", "before")
         for ranges in (True, False)]


@pytest.mark.parametrize("container,index,ranges", CASES)
def test_an_index_after_the_frames_from_a_server_without_ranges_is_told_with_its_remedy(
        files, http_sources, container, index, ranges):
    with LoopbackAPI() as api, CutServer(files[container, index], content_type="video/mp4", ranges=ranges) as server:
        model = Model()
        run_task(api, server.url, model, timeout=60)
        notices, details = api.notices(), failure_details(api)
    if index == "after" and not ranges:
        assert notices == ["task-active", "task-failed"] and len(model.items) == 0, (notices, details)
        assert details[0].startswith("The video could not be read from its server: its index (the MP4 moov box) "
                                     "comes after its frames, which ffmpeg reads over HTTP only with range requests, "
                                     "and the server did not answer them; serve the video from a server that answers "
                                     "range requests, or move its index to the front"), details
        # ffmpeg's own report follows.
        assert "; ffmpeg failed with non-zero exit code: " in details[0], details
    else:
        assert notices == ["task-active", "task-completed"] and len(model.items) == FRAMES, (notices, details)
