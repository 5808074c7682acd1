"""The NUT demuxer over a pipe: the JPEG packets that ffmpeg writes, and streams that are empty, cut
short, of another format, or never end (an interrupted read)."""

import os
import subprocess
import threading
import time
from fractions import Fraction

import pytest

from morvane_protocol.utils import ffmpeg
from support import make_video

read = ffmpeg._read_nut_packets


def nut_bytes(tmp_path, frames=5, extra=("-write_index", "0")):
    path = make_video(tmp_path / "clip.nut", frames=frames, extra=("-codec", "mjpeg", *extra, "-f", "nut"))
    return path.read_bytes()


def read_bytes(data, **kw):
    """Feeds `data` through a pipe and reads it."""
    r, w = os.pipe()

    def feed():
        try:
            for i in range(0, len(data), 4096):
                os.write(w, data[i:i + 4096])
        finally:
            os.close(w)

    t = threading.Thread(target=feed)
    t.start()
    try:
        return read(r, **kw)
    finally:
        t.join()
        os.close(r)


def test_packets_from_a_real_ffmpeg_pipe():
    proc = subprocess.Popen(
        ["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "12",
         "-map", "0:0", "-copyts", "-codec", "mjpeg", "-f", "nut", "pipe:1"],
        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        packets, ending = read(proc.stdout.fileno())
    finally:
        proc.stdout.close()
        assert proc.wait(timeout=30) == 0
    assert ending == "end"
    assert len(packets) == 12
    times = [pts * Fraction(*tb) for _, pts, tb, _ in packets]
    assert times == [Fraction(i, 10) for i in range(12)]
    for size, _, _, payload in packets:
        assert size == len(payload) > 0
        assert payload[:2] == b"\xff\xd8" and payload[-2:] == b"\xff\xd9"


def test_a_stream_with_index_and_many_packets_reads_whole(tmp_path):
    data = nut_bytes(tmp_path, frames=40, extra=())
    packets, ending = read_bytes(data)
    assert (len(packets), ending) == (40, "end")
    pts = [p[1] for p in packets]
    assert pts == sorted(pts) and len(set(pts)) == 40


def test_a_stream_cut_inside_a_packet_keeps_the_complete_ones(tmp_path):
    data = nut_bytes(tmp_path)
    whole, _ = read_bytes(data)
    for cut in (len(data) - 1, len(data) - 100, len(data) // 2):
        packets, ending = read_bytes(data[:cut])
        assert ending == "the NUT stream ends inside a packet"
        assert 0 < len(packets) < len(whole)
        assert packets == whole[: len(packets)]


@pytest.mark.parametrize(
    "data, ending",
    [
        (b"", "cannot open the NUT stream: the stream is empty"),
        (b"nut/multim", "cannot open the NUT stream: Invalid data found when processing input"),
        (b"\x00" * 5000, "cannot open the NUT stream: Invalid data found when processing input"),
    ],
)
def test_streams_that_cannot_be_opened(data, ending):
    assert read_bytes(data) == ([], ending)


def test_the_format_of_the_stream_is_probed(tmp_path):
    # The container is opened without a named format, so a stream of another one is read for what it is.
    data = make_video(tmp_path / "clip.mkv").read_bytes()
    packets, ending = read_bytes(data)
    assert len(packets) == 5 and ending == "end"


def test_a_nut_stream_without_frames_ends_without_packets(tmp_path):
    data = nut_bytes(tmp_path, frames=0)
    assert read_bytes(data) == ([], "end")
    # So does a NUT stream whose header was cut short (ffmpeg ended early): whether that was a failure
    # is for ffmpeg's exit status to tell.
    assert read_bytes(data[: len(data) // 2]) == ([], "end")


@pytest.mark.parametrize("prefix", ["nothing", "header", "all packets"])
def test_a_blocked_read_is_interrupted(tmp_path, prefix):
    data = nut_bytes(tmp_path)
    whole, _ = read_bytes(data)
    written = {"nothing": b"", "header": nut_bytes(tmp_path, frames=0), "all packets": data}[prefix]
    r, w = os.pipe()
    try:
        os.write(w, written)
        start = time.monotonic()
        packets, ending = read(r, interrupt_after=0.3)   # the writer stays open: the read blocks
        took = time.monotonic() - start
    finally:
        os.close(w)
        os.close(r)
    assert ending == "interrupted"
    assert 0.25 < took < 20  # not a read that blocks for ever
    assert packets == (whole if prefix == "all packets" else [])


@pytest.mark.parametrize("ending", ["writer closes", "writer stalls"])
def test_gathering_reads_every_frame_of_a_writer_that_trickles(tmp_path, ending):
    # Reading several frames per wake-up waits for the pipe to fill: a writer that puts frames in one at a
    # time and then ends or stalls (keeping its end open) still has every frame read, and a stall ends in the
    # interrupt, not in a wait for frames that never come.
    data = nut_bytes(tmp_path, frames=12)
    whole, _ = read_bytes(data)
    header = nut_bytes(tmp_path, frames=0)
    r, w = os.pipe()

    def feed():
        os.write(w, data[:len(header) + 2000])
        for i in range(len(header) + 2000, len(data), 3000):
            time.sleep(0.01)
            os.write(w, data[i:i + 3000])
        if ending == "writer closes":
            os.close(w)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        start = time.monotonic()
        packets, how = read(r, interrupt_after=None if ending == "writer closes" else 2.0, gathering=True)
        took = time.monotonic() - start
    finally:
        feeder.join()
        if ending == "writer stalls":
            os.close(w)
        os.close(r)
    assert packets == whole
    assert how == ("end" if ending == "writer closes" else "interrupted")
    assert took < 10


def test_ending_the_writer_ends_a_blocked_read():
    # The task's stop ends ffmpeg: its pipe then ends, and a read that blocked on it returns.
    # ffmpeg writes in real time (10 frames a second) and reports its progress; it is ended once it has
    # written a few frames, however long it took to start.
    proc = subprocess.Popen(
        ["ffmpeg", "-v", "error", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
         "-codec", "mjpeg", "-f", "nut", "-stats_period", "0.1", "-progress", "pipe:2", "pipe:1"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    killed = {}

    def kill_after_a_few_frames():
        for line in proc.stderr:
            if line.startswith(b"frame=") and int(line.split(b"=")[1]) >= 5:
                killed["at"] = time.monotonic()
                proc.kill()
                break
        proc.stderr.read()

    killer = threading.Thread(target=kill_after_a_few_frames, daemon=True)
    killer.start()
    try:
        packets, ending = read(proc.stdout.fileno())
        ended = time.monotonic()
    finally:
        proc.kill()
        proc.stdout.close()
        proc.wait(timeout=30)
        killer.join(30)
        proc.stderr.close()
    assert ending in ("end", "the NUT stream ends inside a packet")
    # At least the frames reported before the kill; at most what 10 frames a second give until the read ended.
    assert "at" in killed and 3 <= len(packets) <= 10 * (ended - killed["at"]) + 20, len(packets)



def test_the_reader_enlarges_its_pipe(tmp_path):
    # ffmpeg writes a frame in pieces of 32 KiB: the reader asks for a pipe of 1 MiB, within the system's
    # limit, so that ffmpeg can write frames ahead and a large frame is taken up in a few reads.
    import fcntl
    with open("/proc/sys/fs/pipe-max-size") as f:
        want = min(1 << 20, int(f.read()))
    data = nut_bytes(tmp_path, frames=40, extra=())
    whole, _ = read_bytes(data)
    r, w = os.pipe()
    try:
        assert fcntl.fcntl(w, fcntl.F_GETPIPE_SZ) < want
        feeder = threading.Thread(target=lambda: (os.write(w, data), os.close(w)))
        feeder.start()
        packets, ending = read(r)
        feeder.join()
        assert fcntl.fcntl(r, fcntl.F_GETPIPE_SZ) == want
    finally:
        os.close(r)
    assert (packets, ending) == (whole, "end")
