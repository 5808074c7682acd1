"""Loopback stand-in of the platform API, for tests, benchmarks and the demo.

    from loopback_api import LoopbackAPI, send, recv, end, abort, sleep, items

    with LoopbackAPI() as api:                       # serves on 127.0.0.1:<free port>
        api.script_work([send(items.work(items.unary_item("item-1"))), recv(), end()], primary=True)
        ... run a client against api.base_url / api.address ...
        call = api.wait_for_calls(1, kind="primary")[0]
        call.wait_done()
        assert call.requests[1].runner_item_id == "item-1"

Every call is recorded as a `Call` (`api.calls`). `ProcessRunnerItems` calls are classified once
their opening message has arrived ("control" when its runner_id begins with "control-", else
"primary" when the "x-request-id" metadata ends with "-p", else "work") and then served by the
first matching queued script, else the kind's default script, else held open until the client
cancels, the deadline passes or the server stops. The full description is in standin/README.md.
"""

from loopback_api import items
from loopback_api.calls import (
    ANNOTATIONS,
    CONTROL,
    METRICS,
    POST_ANNOTATIONS,
    POST_METRICS,
    PRIMARY,
    PROCESS_RUNNER_ITEMS,
    WORK,
    Call,
    CallEnded,
)
from loopback_api.links import ThrottledLink
from loopback_api.readers import OrderedReader
from loopback_api.server import LoopbackAPI
from loopback_api.steps import (
    abort,
    do,
    end,
    initial_metadata,
    recv,
    send,
    sleep,
    wait_closed,
    wait_for_cancel,
    wait_until,
)

__all__ = [
    "ANNOTATIONS",
    "CONTROL",
    "METRICS",
    "POST_ANNOTATIONS",
    "POST_METRICS",
    "PRIMARY",
    "PROCESS_RUNNER_ITEMS",
    "WORK",
    "Call",
    "CallEnded",
    "LoopbackAPI",
    "OrderedReader",
    "ThrottledLink",
    "abort",
    "do",
    "end",
    "initial_metadata",
    "items",
    "recv",
    "send",
    "sleep",
    "wait_closed",
    "wait_for_cancel",
    "wait_until",
]
