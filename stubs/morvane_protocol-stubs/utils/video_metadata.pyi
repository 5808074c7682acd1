import logging
from typing import Any

from morvane_protocol.utils.ffmpeg import redact_args as redact_args


DEFAULT_PROTOCOL_WHITELIST: str = 'https,tcp,tls,crypto'

FFPROBE_METADATA_TIMEOUT_SECONDS: int = 60

LOG_BUFFER_LIMIT: int = 5120

class VideoMetadata:
    """What ffprobe found out about a video: format, size, duration, stream."""

    format_name: str

    highest_resolution_stream_index: int

    width: int

    height: int

    duration_seconds: float

    def __init__(self, logger: logging.Logger | logging.LoggerAdapter[Any]) -> None: ...

    def set_format_name(self, value: object) -> None:
        """Sets the container format's name."""

    def set_highest_resolution_stream_index(self, value: object) -> None:
        """Sets the index of the video stream with the most pixels."""

    def set_width(self, value: object) -> None:
        """Sets the width in pixels."""

    def set_height(self, value: object) -> None:
        """Sets the height in pixels."""

    def set_duration_seconds(self, value: object) -> None:
        """Sets the duration in seconds ("N/A" for a live stream, kept as -1.0)."""

    @staticmethod
    def from_ffprobe_output(output: str, logger: logging.Logger | logging.LoggerAdapter[Any]) -> VideoMetadata:
        """Makes a VideoMetadata from the JSON text that ffprobe printed."""

    def __str__(self) -> str: ...

def get_video_metadata(video_input: str, logger: logging.Logger | logging.LoggerAdapter[Any], api_key: str = '', ffmpeg_protocol_whitelist: str = 'https,tcp,tls,crypto') -> VideoMetadata:
    """Probes a video with ffprobe and returns its VideoMetadata."""
