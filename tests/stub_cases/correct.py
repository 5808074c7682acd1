"""Everyday correct uses of the package's public surface: a type checker reading the installed stubs reports
nothing here. Never run; tests/test_stubs.py checks it."""

import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Iterator

from morvane_grpc.grpc.api import service_pb2

import morvane_protocol
from morvane_protocol import BaseRunner, get_item_id, register_item_abort_callback, shutdown_abort_executor
from morvane_protocol.auto_annotation_task import AutoAnnotationTask, extract_task_id_from_runner_item_id
from morvane_protocol.utils.buffered_stream import BufferedStream, UnbufferedStream
from morvane_protocol.utils.grpc_server import GRPCServer
from morvane_protocol.utils.health import HealthProbeRequestHandler, is_server_running, start_health_server_thread
from morvane_protocol.utils.thread_pool_executor_limited_deque import QueueFullBehavior, ThreadPoolExecutorLimitedDeque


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
