"""
Turns a machine-learning model into a runner of the platform's model-serving API.

Subclass BaseRunner, implement its four model methods (runner_item_predict, runner_item_generate, runner_item_stream, get_runner_item_output_for_status), construct it with the runner's ids and credentials and call start(). get_item_id, register_item_abort_callback and shutdown_abort_executor serve the cancellation of work items. Hosting code finds the health probes in morvane_protocol.utils.health and the gRPC server wrapper in morvane_protocol.utils.grpc_server.
"""

from morvane_protocol import (
    auto_annotation_task as auto_annotation_task,
    base_runner as base_runner,
    utils as utils
)
from morvane_protocol.base_runner import (
    BaseRunner as BaseRunner,
    get_item_id as get_item_id,
    register_item_abort_callback as register_item_abort_callback,
    shutdown_abort_executor as shutdown_abort_executor
)


__version__: str = '0.1.0'

__all__: list[str] = ['BaseRunner', 'get_item_id', 'register_item_abort_callback', 'shutdown_abort_executor']
