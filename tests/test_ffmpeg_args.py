"""The ffmpeg module: the protocol whitelist and the redaction of command lines for logs."""

import pytest

from morvane_protocol.utils import ffmpeg

R = "Authorization: Key ***REDACTED***"


def test_default_protocol_whitelist():
    assert ffmpeg.DEFAULT_PROTOCOL_WHITELIST == "https,tcp,tls,crypto"


@pytest.mark.parametrize(
    "args, expected",
    [
        ([], []),
        (["ffmpeg", "-i", "x"], ["ffmpeg", "-i", "x"]),
        (["ffprobe", "-headers", "Authorization: Key secret", "-tls_verify", "1"],
         ["ffprobe", "-headers", R, "-tls_verify", "1"]),
        # Every pair is handled, and "Authorization" may stand anywhere in the value.
        (["a", "-headers", "Authorization: Key s1", "-headers", "X: 1\r\nAuthorization: Key s2"],
         ["a", "-headers", R, "-headers", R]),
        # A header without the word (case counts), and a "-headers" at the very end, stay.
        (["a", "-headers", "X-Other: 1"], ["a", "-headers", "X-Other: 1"]),
        (["a", "-headers", "authorization: Key s"], ["a", "-headers", "authorization: Key s"]),
        (["a", "-headers"], ["a", "-headers"]),
        # Only the value right after "-headers" is replaced.
        (["a", "Authorization: Key s", "-headers"], ["a", "Authorization: Key s", "-headers"]),
        # Any text passes, a file name with an undecodable byte (a lone surrogate) included.
        (["ffmpeg", "-i", "v\udcff.mp4", "-headers", "Authorization: Key \udcff"],
         ["ffmpeg", "-i", "v\udcff.mp4", "-headers", R]),
    ],
)
def test_redact_args(args, expected):
    original = list(args)
    redacted = ffmpeg.redact_args(args)
    assert redacted == expected
    assert args == original
    assert redacted is not args
