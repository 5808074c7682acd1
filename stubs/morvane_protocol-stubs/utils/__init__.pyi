from morvane_protocol.utils import (
    auto_annotation_task as auto_annotation_task,
    batcher as batcher,
    buffered_stream as buffered_stream,
    constants as constants,
    ffmpeg as ffmpeg,
    health as health,
    pid_controller as pid_controller,
    thread_pool_executor_limited_deque as thread_pool_executor_limited_deque,
    video_metadata as video_metadata,
    watchdog as watchdog
)
