"""The platform's client library as its interface is written, and nothing more.

The package runs against the platform's own `morvane` library in production and against the stand-in under
`standin/` here. A test passes here and fails there as soon as the stand-in offers a parameter, a keyword or an
attribute that the written interface lacks and the package comes to use it. This table holds every callable and
attribute of the library that the package uses, with its parameters as written; a stand-in that differs (a
widened signature, `**kwargs`, a missing member) fails here.
"""

from __future__ import annotations

import inspect
import logging

import pytest

from morvane.client.base import BaseClient
from morvane.client.input import Inputs
import morvane.utils.logging as mlogging


def _written(parameters):
    """The signature of a function written as `def f(<parameters>)`."""
    namespace = {}
    exec(f"def f({parameters}): pass", {"True": True}, namespace)
    return inspect.signature(namespace["f"])


def _shape(signature):
    """Names, kinds and written defaults of a signature (annotations are the library's own business)."""
    return [(p.name, p.kind, p.default) for p in signature.parameters.values()]


def _client():
    return BaseClient(user_id="user-1", app_id="", base="127.0.0.1:1", pat="pat-1", token=None)


def _inputs():
    return Inputs(user_id="user-1", app_id="app-1", pat="pat-1", base_url="127.0.0.1:1")


# (what, the object that has it, its parameters as written). Defaults are compared only where the interface
# writes one; a stand-in may give the others a default of its own.
CALLABLES = [
    ("BaseClient()", lambda: BaseClient.__init__, "self, user_id, app_id, base, pat, token"),
    ("auth_helper.get_stub_and_channel()", lambda: _client().auth_helper.get_stub_and_channel, ""),
    ("Inputs()", lambda: Inputs.__init__, "self, user_id, app_id, pat, base_url"),
    ("Inputs.upload_annotations()", lambda: _inputs().upload_annotations, "annotations, show_log=True"),
    ("set_logger_context()", lambda: mlogging.set_logger_context, "*, req_id, orig_req_id"),
    ("clear_logger_context()", lambda: mlogging.clear_logger_context, ""),
] + [
    # The shared logger is a logger of the host's logging module: a message, %-style arguments, and the
    # keyword exc_info (true: the traceback of the exception being handled) among logging's own keywords.
    (f"logger.{name}()", lambda name=name: getattr(mlogging.logger, name), "msg, *args, **kwargs")
    for name in ("debug", "info", "warning", "error", "fatal")
] + [
    ("logger.exception()", lambda: mlogging.logger.exception, "msg, *args, exc_info=True, **kwargs"),
    ("logger.isEnabledFor()", lambda: mlogging.logger.isEnabledFor, "level"),
]


@pytest.mark.parametrize("what, get, parameters", CALLABLES, ids=[row[0] for row in CALLABLES])
def test_each_callable_has_the_written_parameters(what, get, parameters):
    written = _written(parameters)
    actual = inspect.signature(get())
    assert [p.name for p in actual.parameters.values()] == list(written.parameters), what
    for name, kind, default in _shape(written):
        parameter = actual.parameters[name]
        assert parameter.kind == kind, (what, name)
        if default is not inspect.Parameter.empty:
            assert parameter.default == default, (what, name)


def test_the_written_attributes_are_there():
    client = _client()
    pair = client.auth_helper.metadata[0]
    assert isinstance(pair, tuple) and len(pair) == 2 and all(isinstance(part, str) for part in pair)
    assert client.user_app_id.user_id == "user-1" and client.base == "127.0.0.1:1"
    inputs = _inputs()
    assert inputs.user_app_id.app_id == "app-1"
    assert isinstance(inputs.logger, logging.Logger)
    inputs.logger = logging.getLogger("replaced")  # the task hands it its own logger
    assert callable(inputs.STUB.PostRunnerReplicaTaskMetrics)


def test_the_logger_is_one_shared_object():
    assert isinstance(mlogging.logger, logging.Logger)
    assert _inputs().logger is mlogging.logger
