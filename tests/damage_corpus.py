"""Small damaged videos made from tiny valid ones: cut short, bits flipped, the index missing, TS packets cut out;
and what ffprobe decodes of each."""

from __future__ import annotations

import json
import random
import subprocess

from aat_support import REAL_FFMPEG, REAL_FFPROBE

SECONDS = 4
RATE = 25
SOURCE = ("-f", "lavfi", "-i", f"testsrc=size=64x48:rate={RATE}:duration={SECONDS}")
X264 = ("-c:v", "libx264", "-bf", "2", "-g", "25", "-threads", "1", "-pix_fmt", "yuv420p")
# The valid files damaged below, by name: extension and encoding.
BASES = {
    "mp4_end": ("mp4", X264),  # the index (moov) after the frames
    "mp4_front": ("mp4", (*X264, "-movflags", "+faststart")),  # the index before them
    "mkv": ("mkv", X264),
    "webm": ("webm", ("-c:v", "libvpx", "-b:v", "100k", "-g", "25")),
    "ts": ("ts", ("-c:v", "mpeg2video", "-g", "12", "-q:v", "4")),
}


def make_base(d, name):
    ext, codec = BASES[name]
    path = d / f"{name}.{ext}"
    if not path.exists():
        subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-y", *SOURCE, *codec, str(path)], check=True,
                       stdin=subprocess.DEVNULL, timeout=60)
    return path


def truncated(data, percent):
    return data[:len(data) * percent // 100]


def flipped(data, seed, density):
    """`data` with about `density` of its bits flipped (at least one), past its first 64 bytes (a header so damaged
    that nothing opens tells nothing of the frames)."""
    rnd = random.Random(seed)
    data = bytearray(data)
    for _ in range(max(1, int(len(data) * 8 * density))):
        at = rnd.randrange(64, len(data))
        data[at] ^= 1 << rnd.randrange(8)
    return bytes(data)


def without_moov(data):
    """An MP4 whose index (its top-level moov box) is left out: no frame can be found."""
    at = 0
    while at + 8 <= len(data):
        size = int.from_bytes(data[at:at + 4], "big")
        if data[at + 4:at + 8] == b"moov":
            return data[:at] + data[at + size:]
        at += size
    raise AssertionError("no moov box")


def cut_packets(data, seed, share):
    """A TS with `share` of its 188-byte packets left out (a lossy link), or, with `share` 0, a cut in the middle
    of a packet (half a packet missing)."""
    if share == 0:
        at = (len(data) // 188 // 2) * 188 + 50
        return data[:at] + data[at + 94:]
    rnd = random.Random(seed)
    packets = [data[i:i + 188] for i in range(0, len(data), 188)]
    return b"".join(p for p in packets if rnd.random() >= share)


def damaged(name, data):
    """The damaged variant `name` (for example "mkv-cut50", "ts-flip3-1e-4", "ts-lost1-0.02") of `data`."""
    kind = name.split("-", 1)[1]
    if kind.startswith("cut"):
        return truncated(data, int(kind[3:]))
    if kind.startswith("flip"):
        seed, density = kind[4:].split("-", 1)
        return flipped(data, int(seed), float(density))
    if kind == "nomoov":
        return without_moov(data)
    if kind.startswith("lost"):
        seed, share = kind[4:].split("-", 1)
        return cut_packets(data, int(seed), float(share))
    raise ValueError(name)


def base_of(name):
    return name.split("-", 1)[0]


def probe(path):
    """What ffprobe makes of the video: frames decoded (0 when it cannot open it) and the span of the video
    (the first frame time and the end, in seconds; None when unknown)."""
    out = subprocess.run([REAL_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames,start_time,duration:format=start_time,duration", "-of", "json",
                          str(path)], capture_output=True, text=True, timeout=60)
    try:
        found = json.loads(out.stdout or "{}")
    except json.JSONDecodeError:
        found = {}
    streams = found.get("streams") or [{}]
    stream, fmt = streams[0], found.get("format", {})
    frames = int(stream.get("nb_read_frames", 0) or 0)

    def number(d, key):
        try:
            return float(d[key])
        except (KeyError, ValueError):
            return None

    start = number(stream, "start_time")
    if start is None:
        start = number(fmt, "start_time")
    duration = number(stream, "duration")
    if duration is None:
        duration = number(fmt, "duration")
    end = None if start is None or duration is None else start + duration
    return frames, start, end
