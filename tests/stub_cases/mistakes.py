"""Everyday mistakes with the package's public surface: a type checker reading the installed stubs reports each
marked line with the error code after "# mistake:". Lines marked "platform" need the platform libraries' own
types too (their classes are a base of BaseRunner and the messages' types). Never run; tests/test_stubs.py
checks it."""

import logging
from concurrent.futures import ThreadPoolExecutor
from datetime import timedelta

from morvane_grpc.grpc.api import resources_pb2, service_pb2

import morvane_protocol
from morvane_protocol import BaseRunner, get_item_id, register_item_abort_callback
from morvane_protocol.auto_annotation_task import AutoAnnotationTask
from morvane_protocol.utils.auto_annotation_task.concept_filter import ConceptFilter, ConceptFilterRefresher
from morvane_protocol.utils.auto_annotation_task.frame_drop_chance import FrameDropChanceController
from morvane_protocol.utils.auto_annotation_task.logger import FrameLogger, Logger
from morvane_protocol.utils.auto_annotation_task.metrics import MetricsCollector, MetricsUploader, TaskMetrics
from morvane_protocol.utils.batcher import Batcher
from morvane_protocol.utils.buffered_stream import BufferedStream, UnbufferedStream
from morvane_protocol.utils.ffmpeg import redact_args
from morvane_protocol.utils.grpc_server import GRPCServer
from morvane_protocol.utils.health import HealthProbeRequestHandler, start_health_server_thread
from morvane_protocol.utils.pid_controller import PIDController
from morvane_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque
from morvane_protocol.utils.video_metadata import get_video_metadata
from morvane_protocol.utils.watchdog import Watchdog


class Model(BaseRunner):
    def runner_item_predict(self, item: service_pb2.RunnerItem) -> service_pb2.RunnerItemOutput:
        return service_pb2.RunnerItemOutput()

    def runner_item_generate(self, item):
        yield service_pb2.RunnerItemOutput()

    def runner_item_stream(self, items):
        yield service_pb2.RunnerItemOutput()

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()


class OnlyPredicts(BaseRunner):
    def runner_item_predict(self, item):
        return service_pb2.RunnerItemOutput()


def model_code(r: Model, task: AutoAnnotationTask, pool: ThreadPoolExecutor) -> None:
    Model(123, "nodepool", "cluster")  # mistake: arg-type
    Model("runner", "nodepool", "cluster", num_parallel_polls="4")  # mistake: arg-type
    Model("runner", "nodepool", "cluster", pat=42)  # mistake: arg-type
    r.strat()  # mistake: attr-defined platform
    start_health_server_thread("8080")  # mistake: arg-type
    register_item_abort_callback(5)  # mistake: arg-type
    x: int = get_item_id()  # mistake: assignment
    version: int = morvane_protocol.__version__  # mistake: assignment
    GRPCServer(thread_pool=5)  # mistake: arg-type
    Model("runner", "nodepool", "cluster", descripton="a typo of a Runner field")  # mistake: call-arg
    Model("runner", "nodepool", "cluster", labels="one label, not a list")  # mistake: arg-type
    Model("runner", "nodepool", "cluster", num_parallel_polls=None)  # mistake: arg-type
    OnlyPredicts("runner", "nodepool", "cluster")  # mistake: abstract platform
    r.runner_item_predict("not an item")  # mistake: arg-type platform
    count: str = r.max_batch_inputs  # mistake: assignment
    r.stop(wait=True)  # mistake: call-arg
    r.start(5)  # mistake: call-arg
    HealthProbeRequestHandler.is_ready = "yes"  # mistake: assignment
    ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size="10")  # mistake: arg-type
    ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=10, queue_full_behavior="drop")  # mistake: arg-type
    ThreadPoolExecutorLimitedDeque(1, 10)  # mistake: call-arg
    UnbufferedStream([1, 2, 3])  # mistake: arg-type
    BufferedStream(iter([1]), buffer_size="2")  # mistake: arg-type
    GRPCServer(pool).add_port_to_server(50051)  # mistake: arg-type
    task.stop()  # mistake: call-arg
    done: str = task.is_done()  # mistake: assignment


def building_blocks(pool: ThreadPoolExecutorLimitedDeque, log: Logger, concept_filter: ConceptFilter,
                    collector: MetricsCollector, uploader: MetricsUploader, watchdog: Watchdog) -> None:
    Batcher(batch_size="3", max_interval=timedelta(seconds=1))  # mistake: arg-type
    Batcher(128, 1.0)  # mistake: arg-type
    batch: list[resources_pb2.Annotation] = Batcher(128, timedelta(seconds=1)).get()  # mistake: assignment
    PIDController(kp="1", ki=0.0, kd=0.0)  # mistake: arg-type
    Watchdog(300, lambda: None)  # mistake: arg-type
    watchdog.stop()  # mistake: call-arg
    seconds: float = watchdog.interval  # mistake: assignment
    FrameDropChanceController(pool, update_interval=5.0)  # mistake: arg-type
    chance: float = FrameDropChanceController(pool).adjust()  # mistake: assignment
    Logger(logging.getLogger("runner"), task_id=42)  # mistake: arg-type
    FrameLogger(log).drop(2.5, 0.1)  # mistake: arg-type
    ConceptFilterRefresher(concept_filter, log, interval=5)  # mistake: arg-type
    concept_filter.filter({"concepts": []})  # mistake: arg-type platform
    concept_filter.time_until_active() + 5  # mistake: operator
    TaskMetrics(frames_processed="3")  # mistake: arg-type
    latency: float = collector.pop().max_upload_latency  # mistake: assignment
    collector.record_annotations_uploaded(3, 0.5)  # mistake: arg-type
    uploader.stop(timeout=timedelta(seconds=10))  # mistake: arg-type
    get_video_metadata("https://example.com/video.mp4", log, api_key=None)  # mistake: arg-type
    get_video_metadata("https://example.com/video.mp4", log).duration_seconds.upper()  # mistake: attr-defined
    line: str = redact_args(["ffmpeg", "-headers", "Authorization: Key secret"])  # mistake: assignment
