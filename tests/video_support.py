"""A small video made with ffmpeg's lavfi test source, wrapper programs put first on PATH, and a
logger that keeps its lines, for the video tooling tests."""

import os
import stat

import pytest

from support import make_video


def write_program(directory, name, body):
    """An executable shell script `name` in `directory`."""
    path = directory / name
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


class ListLogger:
    """Keeps (level, message) pairs; formats %-style arguments like logging does."""

    def __init__(self):
        self.lines = []

    def _log(self, level, message, *args, **kwargs):
        self.lines.append((level, message % args if args else message))

    def debug(self, message, *args, **kwargs):
        self._log("debug", message, *args)

    def info(self, message, *args, **kwargs):
        self._log("info", message, *args)

    def warning(self, message, *args, **kwargs):
        self._log("warning", message, *args)

    def error(self, message, *args, **kwargs):
        self._log("error", message, *args)

    def at(self, level):
        return [m for lvl, m in self.lines if lvl == level]


@pytest.fixture
def logger():
    return ListLogger()


@pytest.fixture(scope="session")
def video(tmp_path_factory):
    return make_video(tmp_path_factory.mktemp("video") / "clip.mp4")


@pytest.fixture
def bin_dir(tmp_path, monkeypatch):
    """A directory put first on PATH for wrapper programs."""
    directory = tmp_path / "bin"
    directory.mkdir()
    monkeypatch.setenv("PATH", f"{directory}{os.pathsep}{os.environ['PATH']}")
    return directory
