"""Everyday correct uses of the package's public surface: a type checker reading the installed stubs reports
nothing here. Never run; tests/test_stubs.py checks it."""

import datetime
import logging
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Iterator

from morvane.client.input import Inputs
from morvane_grpc.grpc.api import resources_pb2, service_pb2

import morvane_protocol
from morvane_protocol import BaseRunner, get_item_id, register_item_abort_callback, shutdown_abort_executor
from morvane_protocol.auto_annotation_task import AutoAnnotationTask, extract_task_id_from_runner_item_id
from morvane_protocol.utils.auto_annotation_task.concept_filter import (
    ConceptFilter, ConceptFilterConfig, ConceptFilterRefresher)
from morvane_protocol.utils.auto_annotation_task.frame_drop_chance import FrameDropChanceController
from morvane_protocol.utils.auto_annotation_task.logger import FrameLogger, Logger
from morvane_protocol.utils.auto_annotation_task.metrics import (
    METRICS_DESIRED_ATTRS, MetricsCollector, MetricsUploader, TaskMetrics)
from morvane_protocol.utils.batcher import Batcher
from morvane_protocol.utils.buffered_stream import BufferedStream, UnbufferedStream
from morvane_protocol.utils.ffmpeg import DEFAULT_PROTOCOL_WHITELIST, redact_args
from morvane_protocol.utils.grpc_server import GRPCServer
from morvane_protocol.utils.health import HealthProbeRequestHandler, is_server_running, start_health_server_thread
from morvane_protocol.utils.pid_controller import PIDController
from morvane_protocol.utils.thread_pool_executor_limited_deque import QueueFullBehavior, ThreadPoolExecutorLimitedDeque
from morvane_protocol.utils.video_metadata import VideoMetadata, get_video_metadata
from morvane_protocol.utils.watchdog import Watchdog


class Model(BaseRunner):
    def runner_item_predict(self, item: service_pb2.RunnerItem) -> service_pb2.RunnerItemOutput:
        self.logger.info("item %s of runner %s", item.id, self.runner_id)
        return service_pb2.RunnerItemOutput()

    def runner_item_generate(self, item: service_pb2.RunnerItem) -> Iterator[service_pb2.RunnerItemOutput]:
        yield service_pb2.RunnerItemOutput()

    def runner_item_stream(self, items: Iterator[service_pb2.RunnerItem]) -> Iterator[service_pb2.RunnerItemOutput]:
        for _ in items:
            yield service_pb2.RunnerItemOutput()

    def get_runner_item_output_for_status(self, status) -> service_pb2.RunnerItemOutput:
        return service_pb2.RunnerItemOutput()

    def check_admission(self) -> bool:
        return self.max_batch_inputs > 0 and not self.is_stop


def on_abort(item_id: str) -> None:
    print(item_id)


def hosting_code() -> None:
    print(morvane_protocol.__version__.split("."), morvane_protocol.__all__)
    runner = Model("runner", "nodepool", "cluster", user_id="me", pat="token", base_url="", num_parallel_polls=2,
                   description="a runner", labels=["a", "b"], metadata={"k": "v"})
    print(runner.description, list(runner.labels), runner.id, runner.runner_info.description, str(runner))
    # A launcher's own values for the arguments that are accepted and ignored.
    Model("runner", "nodepool", "cluster", check_runner_exists=None, health_check_port=None)
    Model("runner", "nodepool", "cluster", check_runner_exists="yes", health_check_port="8080")
    print(runner.admission_control_backoff + 1.0, runner.input_semaphore, runner.auto_annotation_tasks)
    register_item_abort_callback(on_abort)
    register_item_abort_callback(None)
    item_id = get_item_id()
    if item_id is not None:
        print(extract_task_id_from_runner_item_id(item_id).upper())
    start_health_server_thread(8080)
    start_health_server_thread(port=8081, address="127.0.0.1")
    HealthProbeRequestHandler.is_ready = is_server_running()
    pool = ThreadPoolExecutorLimitedDeque(max_workers=2, max_queue_size=10, queue_full_behavior=QueueFullBehavior.DROP,
                                          drop_callback=lambda fn, args, kwargs: print(fn, args, kwargs))
    pool.submit(print, "task", 1, sep=" ")
    pool.wait_until_idle(threading.Event())
    print(pool.get_pending_queue_size() + pool.get_in_progress_size(), pool.is_shutdown())
    pool.shutdown(wait=False, cancel_futures=True)
    server = GRPCServer(ThreadPoolExecutor(4), max_qsize=None)
    port: int = server.add_port_to_server("127.0.0.1:0")
    print(port)
    with UnbufferedStream(iter([1, 2])) as stream:
        for value in stream:
            print(value)
    with BufferedStream([1, 2], buffer_size=4) as buffered:
        print(next(buffered))
    BufferedStream.shutdown_executor()
    tasks: dict[str, AutoAnnotationTask] = runner.auto_annotation_tasks
    for task in tasks.values():
        if not task.is_done():
            task.stop(wait=True)
        print(task.item_id)
    runner.start()
    runner.stop()
    shutdown_abort_executor()


def building_blocks(runner: Model, inputs: Inputs, task: resources_pb2.TaskConcept) -> None:
    second = datetime.timedelta(seconds=1)
    pool = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=500)
    log = Logger(runner.logger, task_id="task-1")
    log.warning("dropped %d frames", 3, frame_time=datetime.timedelta(seconds=5))
    Logger(logging.getLogger("runner"), "task-1").info("ready")
    Logger(log, "task-1").debug("an adapter wraps an adapter")

    batcher = Batcher(batch_size=128, max_interval=second)
    batcher.add([resources_pb2.Annotation(id="a")])
    if batcher.peek_last() is not None:
        batch = batcher.get(force=True)
        print(len(batch or []), batcher.batch_size, batcher.max_interval.total_seconds(), batcher.current_batch)

    pid = PIDController(kp=0.4, ki=0.1, kd=0.2, integral_decay_rate=0.1, integral_min=-8.0, integral_max=1.0)
    print(pid.compute(setpoint=50.0, measured_value=350, dt=1.0) * 2)
    watchdog = Watchdog(datetime.timedelta(seconds=300), lambda: print("no upload for a while"))
    watchdog.start()
    watchdog.reset()
    print(watchdog.interval.total_seconds())
    watchdog.stop(wait=True)

    controller = FrameDropChanceController(executor=pool, update_interval=5 * second)
    adjusted = controller.adjust()
    print(controller.get() + (adjusted or 0.0), controller.updated_interval, controller.executor.is_shutdown())

    collector = MetricsCollector(upload_executor=pool)
    collector.record_frame_processed(5 * second, datetime.timedelta(milliseconds=40))
    collector.record_annotations_failed(3, second, uploaded_count=1)
    collector.update_frame_drop_chance(adjusted or 0.0)
    snapshot: TaskMetrics = collector.pop()
    if snapshot.max_upload_latency is not None and snapshot.end_frame_time_proto is not None:
        print(snapshot.max_upload_latency.total_seconds(), snapshot.end_frame_time_proto.value)
    print(snapshot.frames_processed + snapshot.frames_dropped, snapshot.current_frame_drop_chance_str,
          [getattr(snapshot, name) for name in METRICS_DESIRED_ATTRS], snapshot == TaskMetrics())
    uploader = MetricsUploader(collector, inputs, "input", "task-1", "model-version", 5 * second, log)
    uploader.start()
    uploader.stop(wait=True, timeout=None)

    frames = FrameLogger(log, metrics_collector=collector)
    frames.skip(5 * second, 40 * second, controller.get())
    concept_filter = ConceptFilter([task], logger=log)
    data = resources_pb2.Data(concepts=[resources_pb2.Concept(id="cat", value=0.9)])
    if concept_filter.filter(data) and concept_filter.is_active():
        print(data.concepts[0].value)
    config = ConceptFilterConfig(task)
    print(config.task_concept.concept.id, config.polygon.wkt if config.polygon else None)
    refresher = ConceptFilterRefresher(concept_filter, log, second, inactive_callback=lambda: None)
    if refresher.wait_for_task_activation(600 * second, wait_interval=5 * second, wait_callback=lambda: None):
        refresher.start()
    until = concept_filter.time_until_active()
    start = concept_filter.next_active_time_of_day()
    print(until.total_seconds() if until else 0.0, start.hours if start else 0, refresher.interval)
    refresher.stop(wait=False)

    metadata: VideoMetadata = get_video_metadata("https://example.com/video.mp4", log, api_key="",
                                                 ffmpeg_protocol_whitelist=DEFAULT_PROTOCOL_WHITELIST)
    print(metadata.width * metadata.height, metadata.duration_seconds < 0, metadata.format_name.upper(), str(metadata))
    print(" ".join(redact_args(["ffprobe", "-headers", "Authorization: Key secret"])))
