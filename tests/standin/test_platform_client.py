"""The stand-in client library (`morvane`) against the loopback API."""

import logging
import shutil
import subprocess
import threading

import grpc
import pytest

from loopback_api import LoopbackAPI, abort, items
from morvane.client.base import BaseClient
from morvane.client.input import Inputs
from morvane.utils import logging as mlogging
from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2


@pytest.fixture(autouse=True)
def no_platform_env(monkeypatch):
    for name in ("MORVANE_USER_ID", "MORVANE_PAT", "MORVANE_SESSION_TOKEN", "MORVANE_API_BASE", "MORVANE_ROOT_CERTIFICATES"):
        monkeypatch.delenv(name, raising=False)


def metrics_request(client):
    return service_pb2.PostRunnerReplicaTaskMetricsRequest(
        user_app_id=client.user_app_id,
        runner_replica_task_metrics=[resources_pb2.RunnerReplicaTaskMetrics(task_id="t1", start_frame_time=None)],
    )


# ---- BaseClient ------------------------------------------------------------------------------


def test_base_client_sets_only_its_three_attributes_and_does_not_chain_init():
    class Other:
        def __init__(self, *args, **kwargs):
            raise AssertionError("BaseClient must not call the next __init__")

    class Mixed(BaseClient, Other):
        pass

    obj = Mixed.__new__(Mixed)
    BaseClient.__init__(obj, user_id="user-1", app_id="", base="127.0.0.1:1", pat="pat-1", token=None)
    assert set(vars(obj)) == {"auth_helper", "user_app_id", "base"}
    assert obj.base == "127.0.0.1:1"
    assert obj.user_app_id == resources_pb2.UserAppIDSet(user_id="user-1", app_id="")


@pytest.mark.parametrize(
    "kwargs, env, first_pair",
    [
        ({"pat": "p1"}, {}, ("authorization", "Key p1")),
        ({"pat": "p1", "token": "t1"}, {}, ("authorization", "Key p1")),
        ({"token": "t1"}, {}, ("x-morvane-session-token", "t1")),
        ({}, {"MORVANE_PAT": "env-pat"}, ("authorization", "Key env-pat")),
        ({}, {"MORVANE_SESSION_TOKEN": "env-t"}, ("x-morvane-session-token", "env-t")),
    ],
)
def test_auth_metadata_first_entry_is_the_credential(monkeypatch, kwargs, env, first_pair):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    client = BaseClient(user_id="user-1", app_id="", base="127.0.0.1:1", **kwargs)
    assert client.auth_helper.metadata[0] == first_pair
    assert len(client.auth_helper.metadata) > 1  # callers must take the first entry, not all


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"user_id": "", "pat": "p"}, "No user id"),
        ({"user_id": "u"}, "No credential"),
        ({"user_id": "u", "pat": "p", "base": "ftp://127.0.0.1:1"}, "unsupported scheme"),
        ({"user_id": "u", "pat": "p", "base": "127.0.0.1"}, "needs a port"),
        ({"user_id": "u", "pat": "p", "base": "http://127.0.0.1:1/v2"}, "path"),
    ],
)
def test_base_client_refuses_bad_configuration(kwargs, message):
    with pytest.raises(ValueError, match=message):
        BaseClient(app_id="", **kwargs)


@pytest.mark.parametrize("form", ["{host}:{port}", "http://{host}:{port}", "http://{host}:{port}/"])
def test_get_stub_and_channel_reaches_the_loopback_api(api, form):
    base = form.format(host=api.host, port=api.port)
    client = BaseClient(user_id="user-1", app_id="", base=base, pat="pat-1")
    stub, channel = client.auth_helper.get_stub_and_channel()
    try:
        assert isinstance(channel, grpc.Channel)
        # The plain stub adds no metadata: the caller passes it.
        response = stub.PostRunnerReplicaTaskMetrics(metrics_request(client), metadata=[client.auth_helper.metadata[0]])
        assert response.status.code == status_code_pb2.SUCCESS
    finally:
        channel.close()
    (call,) = api.calls_of(kind="metrics")
    assert ("authorization", "Key pat-1") in call.metadata
    assert call.requests[0].user_app_id.user_id == "user-1"


def test_https_base_uses_tls(api):
    """An https base makes a TLS channel: against the plain loopback server the handshake fails."""
    client = BaseClient(user_id="u", app_id="", base=f"https://127.0.0.1:{api.port}", pat="p")
    stub, channel = client.auth_helper.get_stub_and_channel()
    with channel, pytest.raises(grpc.RpcError) as info:
        stub.PostRunnerReplicaTaskMetrics(metrics_request(client), timeout=5)
    assert info.value.code() == grpc.StatusCode.UNAVAILABLE
    assert api.calls == []


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl program")
def test_https_base_reaches_a_tls_loopback_api(tmp_path, monkeypatch):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
        check=True, capture_output=True,
    )  # fmt: skip
    monkeypatch.setenv("MORVANE_ROOT_CERTIFICATES", str(cert))
    with LoopbackAPI(tls=(key.read_bytes(), cert.read_bytes())) as api:
        assert api.base_url.startswith("https://")
        client = BaseClient(user_id="u", app_id="", base=api.base_url, pat="p")
        stub, channel = client.auth_helper.get_stub_and_channel()
        with channel:
            assert stub.PostRunnerReplicaTaskMetrics(metrics_request(client), timeout=10).status.code == status_code_pb2.SUCCESS


@pytest.mark.parametrize("base", ["https://api.example.invalid", "http://10.1.2.3:80", "192.0.2.1:443"])
def test_channels_only_to_loopback(base):
    client = BaseClient(user_id="u", app_id="", base=base, pat="p")
    with pytest.raises(ValueError, match="loopback"):
        client.auth_helper.get_stub_and_channel()


# ---- Inputs ----------------------------------------------------------------------------------


def annotation(i, notice=False):
    data = resources_pb2.Data()
    if notice:
        data.metadata.update({"runner_notice": "task-active"})
    else:
        data.frames.add(frame_info=resources_pb2.FrameInfo(time=40 * i))
    return resources_pb2.Annotation(
        input_id="input-1",
        task_id="task-1",
        data=data,
        status=status_pb2.Status(code=status_code_pb2.ANNOTATION_SUCCESS),
    )


@pytest.fixture
def inputs(api):
    return Inputs(user_id="user-1", app_id="app-1", pat="task-pat", base_url=api.base_url)


@pytest.mark.parametrize(
    "handler, failed",
    [
        (None, []),
        (items.fail_annotations(1), [1]),
        (items.fail_annotations(0, 2), [0, 2]),
        (items.fail_annotations(), [0, 1, 2]),
        (service_pb2.MultiAnnotationResponse(status=status_pb2.Status(code=status_code_pb2.MIXED_STATUS)), [0, 1, 2]),
    ],
)
def test_upload_annotations_returns_the_failed_ones(api, inputs, handler, failed):
    batch = [annotation(0), annotation(1, notice=True), annotation(2)]
    if handler is not None:
        api.script_unary("PostAnnotations", handler)
    result = inputs.upload_annotations(batch, show_log=False)
    assert result == [batch[i] for i in failed]
    (call,) = api.calls_of(kind="annotations")
    assert list(call.requests[0].annotations) == batch
    assert call.requests[0].user_app_id == resources_pb2.UserAppIDSet(user_id="user-1", app_id="app-1")
    assert call.metadata_dict["authorization"] == "Key task-pat"


def test_upload_annotations_transport_error_propagates(api, inputs):
    api.script_unary("PostAnnotations", abort(grpc.StatusCode.UNAVAILABLE, "down"))
    with pytest.raises(grpc.RpcError) as info:
        inputs.upload_annotations([annotation(0)], show_log=True)
    assert info.value.code() == grpc.StatusCode.UNAVAILABLE
    assert inputs.upload_annotations([], show_log=True) == []
    assert len(api.calls) == 1  # an empty batch makes no call


def test_upload_annotations_waits_for_the_answer_and_what_the_api_stored(api, inputs):
    from loopback_api import sleep

    api.script_unary("PostAnnotations", [sleep(0.3), items.store_annotations])
    api.script_unary("PostAnnotations", items.fail_annotations(0))
    assert inputs.upload_annotations([annotation(1)], show_log=False) == []
    inputs.upload_annotations([annotation(2), annotation(3)], show_log=False)
    api.wait_for(lambda: all(c.done for c in api.calls))
    assert len(api.annotations()) == 3
    assert api.stored_annotations() == [annotation(1), annotation(3)]


def test_inputs_logger_is_replaceable_and_used(api, inputs):
    lines = []

    class Recorder:
        def info(self, msg, *args):
            lines.append(("info", msg % args))

        def warning(self, msg, *args):
            lines.append(("warning", msg % args))

    inputs.logger = Recorder()
    inputs.upload_annotations([annotation(0)], show_log=True)
    inputs.upload_annotations([annotation(0)], show_log=False)
    api.script_unary("PostAnnotations", items.fail_annotations())
    inputs.upload_annotations([annotation(0)], show_log=False)
    assert [level for level, _ in lines] == ["info", "warning"]
    assert "FAILURE" in lines[1][1]


def test_inputs_stub_carries_auth_for_metrics_upload(api, inputs):
    request = metrics_request(inputs)
    request.runner_replica_task_metrics[0].current_frame_drop_chance = 0.125
    api.script_unary("PostRunnerReplicaTaskMetrics", items.metrics_response(status_code_pb2.FAILURE, "busy"))
    assert inputs.STUB.PostRunnerReplicaTaskMetrics(request).status.code == status_code_pb2.FAILURE
    assert inputs.STUB.PostRunnerReplicaTaskMetrics(request).status.code == status_code_pb2.SUCCESS
    calls = api.calls_of(kind="metrics")
    assert [c.metadata_dict["authorization"] for c in calls] == ["Key task-pat"] * 2
    sent = calls[0].requests[0].runner_replica_task_metrics[0]
    assert sent.current_frame_drop_chance == 0.125 and not sent.HasField("start_frame_time")


# ---- logging ---------------------------------------------------------------------------------


def test_shared_logger_and_thread_context(caplog):
    logger = mlogging.logger
    assert isinstance(logger, logging.Logger) and logger.name == mlogging.LOGGER_NAME
    caplog.set_level(logging.DEBUG, logger=mlogging.LOGGER_NAME)
    mlogging.set_logger_context(req_id="r-1", orig_req_id="runner-1")
    mlogging.set_logger_context(req_id="r-2", orig_req_id="runner-1")
    try:
        logger.info("with %s", "context")
        other = threading.Thread(target=lambda: logger.info("other thread"))
        other.start()
        other.join()
        mlogging.clear_logger_context()
        logger.fatal("cleared")
    finally:
        mlogging.clear_logger_context()
    first, second, third = caplog.records
    assert first.getMessage() == "with context"
    assert (first.req_id, first.orig_req_id) == ("r-2", "runner-1")
    assert second.logger_context == {} and not hasattr(second, "req_id")
    assert third.levelno == logging.CRITICAL and third.logger_context == {}
