"""Interface to the platform's runner API."""

import abc
from abc import abstractmethod
from collections.abc import (
    Callable,
    Iterable,
    Iterator,
    MutableSequence
)
import concurrent.futures
import logging
import threading
import types
from typing import Any

import google.protobuf.descriptor
import google.protobuf.message
import google.protobuf.struct_pb2
import google.protobuf.timestamp_pb2
import grpc
import morvane.client.base
import morvane_grpc.grpc.api.resources_pb2
import morvane_grpc.grpc.api.service_pb2
import morvane_grpc.grpc.api.status.status_pb2

import morvane_protocol.auto_annotation_task
from morvane_protocol.auto_annotation_task import (
    AutoAnnotationTask as AutoAnnotationTask,
    extract_task_id_from_runner_item_id as extract_task_id_from_runner_item_id
)
from morvane_protocol.utils.buffered_stream import (
    UnbufferedStream as UnbufferedStream
)
from morvane_protocol.utils.constants import (
    RequestStreamEmpty as RequestStreamEmpty,
    RequestStreamTimeout as RequestStreamTimeout,
    RequestStreamUserTooSlow as RequestStreamUserTooSlow
)
import morvane_protocol.utils.health
from morvane_protocol.utils.health import (
    HealthProbeRequestHandler as HealthProbeRequestHandler,
    is_server_running as is_server_running
)


logger: logging.Logger = ...

END_OF_QUEUE: object = ...

GRPC_STREAM_FUTURE_TIMEOUT: int = 3

GRPC_STREAM_READ_MESSAGE_TIMEOUT: int = 46

MAX_CONN_ERROR_INTERVAL_SEC: int = 1800

MAX_CONN_ERRORS: int = 120

REQ_ID_METADATA_KEY: str = 'req_id'

REQ_ID_METADATA_REQUEST_KEY: str = 'x-request-id'

REQUEST_STREAM_TOTAL_TIMEOUT: int = 1845

TIME_BEFORE_RETRY: float = 1.0

TIME_BETWEEN_STREAM_REQUESTS: int = 60

TIME_DELAY_BETWEEN_THREAD_STARTS: float = 0.02

TIME_TO_WAIT_FOR_DELETION: int = 300

TRACING_METADATA_KEY: str = 'tracing-span-info'

RUNTIME_EXECUTOR_SHUTDOWN_ERROR: str = 'cannot schedule new futures after'

EXTRA_LOGS: bool = False

MORVANE_CONTROL_CHANNEL_ENABLE: bool = True

MORVANE_ENABLE_PROCESS_CLEANUP: bool = False

MAX_RUNNER_RESPONSE_SIZE: int = 134217728

def safe_copy_field(target_msg: google.protobuf.message.Message, field_desc: google.protobuf.descriptor.FieldDescriptor, field_value: Any) -> None:
    """
    Copies one set field of a message into the field of the same name of `target_msg`.
    """

def process_chunked_request(req: morvane_grpc.grpc.api.service_pb2.RunnerItem, max_batch_inputs: int | None, func: Callable[[morvane_grpc.grpc.api.service_pb2.RunnerItem], Any]) -> Iterator[Any]:
    """
    Yields func(chunk) for consecutive chunks of at most `max_batch_inputs` inputs of the work item, or func(req) once when it needs no split. Lazy: nothing runs until the first value is asked for.
    """

def get_item_id() -> str | None:
    """
    The id of the work item that the current thread is serving, or None outside a request.

    Pass it as the request identifier when calling an outside inference server, so that a cancellation of the item can abort that request.
    """

def register_item_abort_callback(callback: Callable[[str], object] | None) -> None:
    """
    Installs the one abort callback of the process, called with the id of every cancelled item.

    Call it once during model initialisation. The callback may be called from any thread and must be idempotent: harmless when called again with the same id. It runs on the abort pool (threads named "abort-..."), while the item's model call may still run: it is how the model learns that it should stop working on that item. A later call replaces the callback; None turns aborts off for items that are not auto-annotation tasks. Without a callback, each cancellation logs "Item ... was cancelled, but abort callback not implemented for this model".
    """

def shutdown_abort_executor() -> None:
    """
    Shuts the abort pool down without waiting; aborts already queued still run.
    """

class UserError(Exception):
    """User Error"""

class MultiAcquireSemaphore:
    """
    Semaphore that allows acquiring multiple permits at once and releasing multiple permits at once.
    """

    def __init__(self, value: int) -> None: ...

    def acquire(self, n: int = 1) -> None:
        """
        Takes n permits, waiting (first come, first served) until they are free.
        """

    def release(self, n: int = 1) -> None:
        """Returns n permits and wakes the waiters that they let through."""

class BaseRunner(morvane.client.base.BaseClient, morvane_protocol.utils.health.HealthProbeRequestHandler, abc.ABC):
    """
    Base class for remote inference runners. This should be subclassed with the actual inference model implementation, and calling start() on the subclass starts the run loop.

    A subclass implements the four model methods runner_item_predict, runner_item_generate, runner_item_stream and get_runner_item_output_for_status (all abstract), and may override check_admission. A model calls start() (blocks until the runner stops), stop() (also the SIGTERM handler) and force_stop(); get_item_id() and register_item_abort_callback() of the package tell it which item it serves and which items are cancelled.

    The class also derives from the platform client (BaseClient) and from the health-probe request handler (morvane_protocol.utils.health.HealthProbeRequestHandler), whose flags it shares; the HTTP-handler methods that help() lists as inherited serve the health server, not the model.
    """

    runner_id: str

    nodepool_id: str

    compute_cluster_id: str

    user_id: str

    logger: logging.Logger

    kwargs: dict[str, Any]

    runner_info: morvane_grpc.grpc.api.resources_pb2.Runner

    num_parallel_polls: int

    is_stop: bool

    input_semaphore: MultiAcquireSemaphore

    max_batch_inputs: int

    auto_annotation_tasks_lock: threading.Lock

    auto_annotation_tasks: dict[str, morvane_protocol.auto_annotation_task.AutoAnnotationTask]

    max_conn_error_interval_sec: int

    runner_replica_id: str

    stub: Any

    channel: grpc.Channel | None

    pool: concurrent.futures.ThreadPoolExecutor

    id: str

    description: str

    created_at: google.protobuf.timestamp_pb2.Timestamp

    modified_at: google.protobuf.timestamp_pb2.Timestamp

    metadata: google.protobuf.struct_pb2.Struct

    labels: MutableSequence[str]

    worker: morvane_grpc.grpc.api.resources_pb2.Worker

    compute_info: morvane_grpc.grpc.api.resources_pb2.ComputeInfo

    def __init__(self, runner_id: str, nodepool_id: str, compute_cluster_id: str, user_id: str | None = None, check_runner_exists: object = True, base_url: str = 'https://api.morvane.com', pat: str | None = None, token: str | None = None, num_parallel_polls: int = 4, health_check_port: object = 8080, *, description: str = ..., created_at: google.protobuf.timestamp_pb2.Timestamp | dict[str, Any] = ..., modified_at: google.protobuf.timestamp_pb2.Timestamp | dict[str, Any] = ..., metadata: google.protobuf.struct_pb2.Struct | dict[str, Any] = ..., labels: list[str] | tuple[str, ...] = ..., worker: morvane_grpc.grpc.api.resources_pb2.Worker | dict[str, Any] = ..., compute_info: morvane_grpc.grpc.api.resources_pb2.ComputeInfo | dict[str, Any] = ...) -> None:
        """
        Creates a runner for an existing runner id of the API.

        base_url is the API's address, by default the hosted API; pass base_url="" to let the client library's MORVANE_API_BASE decide. user_id falls back to MORVANE_USER_ID; pat and token can also come from the MORVANE_PAT and MORVANE_SESSION_TOKEN environment variables. num_parallel_polls is the number of polling loops. check_runner_exists and health_check_port are accepted and not used, whatever their value (None included): the runner never opens the health server itself. Further keyword arguments are fields of the Runner message (for example description=...), readable as attributes of the runner.
        """

    def start(self) -> None:
        """
        Asks the API for work, runs the model on the inputs, posts the results back and asks for more work again. Also starts a dedicated control connection for listening to cancellation signals.

        Blocks until the polling loops end, normally after stop() (the SIGTERM handler).
        """

    def stop(self, signum: int | None = None, frame: types.FrameType | None = None) -> None:
        """
        Stops the runner: start() returns once the polling loops have ended.

        Installed as the SIGTERM handler (when the runner is constructed on the main thread) and as an exit hook. Stops every auto-annotation task and waits for it, cancels the open work streams (their items' results are not posted), shuts the polling pool down and waits for the model calls that run, then shuts the abort pool down.
        """

    def force_stop(self, signum: int | None = None, frame: types.FrameType | None = None) -> None:
        """
        Stops the runner without waiting: stops the auto-annotation tasks and cancels the open work streams, shuts the polling pool down and cancels its queued work; the abort pool keeps running.

        The runner calls it itself when Ctrl-C reaches the wait for its polling loops, and then exits with status 130.
        """

    @abstractmethod
    def get_runner_item_output_for_status(self, status: morvane_grpc.grpc.api.status.status_pb2.Status) -> morvane_grpc.grpc.api.service_pb2.RunnerItemOutput:
        """
        Makes the RunnerItemOutput of a failed work item from its status: puts the error message into the output's sub-message during exception handling, where only a status is at hand.
        """

    @abstractmethod
    def runner_item_predict(self, item: morvane_grpc.grpc.api.service_pb2.RunnerItem) -> morvane_grpc.grpc.api.service_pb2.RunnerItemOutput:
        """
        Runs the model on one work item and returns its RunnerItemOutput.

        Called for unary items, once per chunk of at most max_batch_inputs inputs, and by auto-annotation tasks with one image per call.
        """

    @abstractmethod
    def runner_item_generate(self, item: morvane_grpc.grpc.api.service_pb2.RunnerItem) -> Iterable[morvane_grpc.grpc.api.service_pb2.RunnerItemOutput]:
        """
        Runs the model on one work item and returns an iterator of RunnerItemOutput.

        Called for server-streaming items, once per chunk of at most max_batch_inputs inputs.
        """

    @abstractmethod
    def runner_item_stream(self, items: Iterator[morvane_grpc.grpc.api.service_pb2.RunnerItem]) -> Iterable[morvane_grpc.grpc.api.service_pb2.RunnerItemOutput]:
        """
        Runs the model on an iterator of work items and returns an iterator of RunnerItemOutput.

        Called for bidirectional items: `items` yields one RunnerItem per message of the client's stream.
        """

    @property
    def admission_control_backoff(self) -> float: ...

    def check_admission(self) -> bool:
        """
        Whether the runner is ready to accept new work; override it for custom admission control.

        Asked by every polling loop but the first before each request for work; while it is false the loop sleeps admission_control_backoff seconds. By default true while the health server does not run, else HealthProbeRequestHandler.is_ready.
        """

    def __str__(self) -> str: ...
