import base64
import datetime
import hashlib
import secrets
import shutil
import subprocess
import threading
import time
from concurrent import futures

import grpc
import pytest

import morvane_protocol.utils.grpc_server as grpc_server
from platform_fakes import PlatformLogger
from morvane_protocol.utils.grpc_server import GRPCServer

SERVICE = "test.Probe"


# ---------------------------------------------------------------------------------------------
# A self-signed certificate for 127.0.0.1, made with the openssl program or in plain Python
# ---------------------------------------------------------------------------------------------


def openssl_certificate(directory):
    if shutil.which("openssl") is None:
        pytest.skip("no openssl program")
    key, cert = directory / "key.pem", directory / "cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", str(key), "-out", str(cert)],
        check=True, capture_output=True, timeout=60,
    )
    return key, cert


def _der(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def _int(value):
    return _der(0x02, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def _seq(*parts):
    return _der(0x30, b"".join(parts))


def _oid(dotted):
    nums = [int(x) for x in dotted.split(".")]
    out = bytes([40 * nums[0] + nums[1]])
    for n in nums[2:]:
        chunk = [n & 0x7F]
        n >>= 7
        while n:
            chunk.append(0x80 | (n & 0x7F))
            n >>= 7
        out += bytes(reversed(chunk))
    return _der(0x06, out)


def _probable_prime(bits):
    small = [p for p in range(3, 2000, 2) if all(p % q for q in range(3, int(p**0.5) + 1, 2))]
    while True:
        n = secrets.randbits(bits) | (1 << (bits - 1)) | (1 << (bits - 2)) | 1
        if any(n % p == 0 for p in small):
            continue
        d, r = n - 1, 0
        while d % 2 == 0:
            d, r = d // 2, r + 1
        for _ in range(20):
            x = pow(secrets.randbelow(n - 3) + 2, d, n)
            if x in (1, n - 1):
                continue
            for _ in range(r - 1):
                x = pow(x, 2, n)
                if x == n - 1:
                    break
            else:
                break
        else:
            return n


def python_certificate(directory):
    e = 65537
    while True:
        p, q = _probable_prime(1024), _probable_prime(1024)
        phi = (p - 1) * (q - 1)
        if p != q and phi % e:
            break
    n, d = p * q, pow(e, -1, phi)
    rsa_key = _seq(*map(_int, [0, n, e, d, p, q, d % (p - 1), d % (q - 1), pow(q, -1, p)]))
    rsa_alg = _seq(_oid("1.2.840.113549.1.1.1"), _der(0x05, b""))
    sha256_rsa = _seq(_oid("1.2.840.113549.1.1.11"), _der(0x05, b""))
    pkcs8 = _seq(_int(0), rsa_alg, _der(0x04, rsa_key))

    name = _seq(_der(0x31, _seq(_oid("2.5.4.3"), _der(0x0C, b"localhost"))))
    now = datetime.datetime.now(datetime.timezone.utc)
    validity = _seq(*(_der(0x17, t.strftime("%y%m%d%H%M%SZ").encode()) for t in (now - datetime.timedelta(days=1),
                                                                                 now + datetime.timedelta(days=2))))
    public_key = _seq(rsa_alg, _der(0x03, b"\0" + _seq(_int(n), _int(e))))
    alt_names = _seq(_der(0x87, bytes([127, 0, 0, 1])), _der(0x82, b"localhost"))
    extensions = _der(0xA3, _seq(
        _seq(_oid("2.5.29.19"), _der(0x01, b"\xff"), _der(0x04, _seq(_der(0x01, b"\xff")))),
        _seq(_oid("2.5.29.17"), _der(0x04, alt_names)),
    ))
    tbs = _seq(_der(0xA0, _int(2)), _int(secrets.randbits(63) + 1), sha256_rsa, name, validity, name, public_key,
               extensions)
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(tbs).digest()
    k = (n.bit_length() + 7) // 8
    padded = b"\x00\x01" + b"\xff" * (k - len(digest_info) - 3) + b"\x00" + digest_info
    signature = pow(int.from_bytes(padded, "big"), d, n).to_bytes(k, "big")
    cert_der = _seq(tbs, sha256_rsa, _der(0x03, b"\0" + signature))

    def pem(label, der):
        body = base64.encodebytes(der).decode().replace("\n", "")
        lines = [body[i:i + 64] for i in range(0, len(body), 64)]
        return f"-----BEGIN {label}-----\n" + "\n".join(lines) + f"\n-----END {label}-----\n"

    key, cert = directory / "key.pem", directory / "cert.pem"
    key.write_text(pem("PRIVATE KEY", pkcs8))
    cert.write_text(pem("CERTIFICATE", cert_der))
    return key, cert


# ---------------------------------------------------------------------------------------------
# Fixtures
# ---------------------------------------------------------------------------------------------


class RecordingLogger(PlatformLogger):
    def record(self, level, message, args, exc_info):
        self.calls.append((level, message, args))


@pytest.fixture
def logger(monkeypatch):
    recorder = RecordingLogger()
    monkeypatch.setattr(grpc_server, "logger", recorder)
    return recorder


class Service:
    """Echo, a reply of a requested size, and a call that holds its worker until released."""

    def __init__(self):
        self.release = threading.Event()
        self.started = threading.Semaphore(0)

    def echo(self, request, context):
        return request

    def sized(self, request, context):
        return b"r" * int(request)

    def hold(self, request, context):
        self.started.release()
        self.release.wait(20)
        return b"released"

    def handler(self):
        methods = {
            name: grpc.unary_unary_rpc_method_handler(
                getattr(self, name), request_deserializer=bytes, response_serializer=bytes
            )
            for name in ("echo", "sized", "hold")
        }
        return grpc.method_handlers_generic_handler(SERVICE, methods)


@pytest.fixture
def serve():
    """Builds, binds on 127.0.0.1 and starts a GRPCServer; stops everything afterwards."""
    started = []

    def build(workers=2, tls=False, **kwargs):
        pool = futures.ThreadPoolExecutor(max_workers=workers)
        service = Service()
        server = GRPCServer(pool, **kwargs)
        server.add_generic_rpc_handlers([service.handler()])
        started.append((server, pool, service))
        port = server.add_port_to_server("127.0.0.1:0", enable_tls=tls)
        assert port > 0
        server.start()
        return server, service, port

    yield build
    for server, pool, service in started:
        service.release.set()
        server.stop(None).wait(10)
        pool.shutdown(wait=True)


def method(channel, name):
    return channel.unary_unary(f"/{SERVICE}/{name}", request_serializer=bytes, response_deserializer=bytes)


# ---------------------------------------------------------------------------------------------
# Tests
# ---------------------------------------------------------------------------------------------

KEEPALIVE = [("grpc.http2.min_ping_interval_without_data_ms", 60000), ("grpc.keepalive_permit_without_calls", 1)]


class NoWorkerCount:
    """A pool stand-in without `_max_workers`."""


@pytest.mark.parametrize(
    "kwargs, options, cap",
    [
        ({}, [("grpc.max_receive_message_length", 67108864)] + KEEPALIVE, 13),
        ({"max_msg_length": 1024, "max_qsize": 0}, [("grpc.max_receive_message_length", 1024)] + KEEPALIVE, 3),
        ({"max_qsize": None, "pool": NoWorkerCount()},
         [("grpc.max_receive_message_length", 67108864)] + KEEPALIVE, None),
        ({"compression": grpc.Compression.Gzip},
         [("grpc.max_receive_message_length", 67108864)] + KEEPALIVE
         + [("grpc.default_compression_algorithm", grpc.Compression.Gzip)], 13),
    ],
)
def test_constructor_hands_settings_to_grpcio(monkeypatch, kwargs, options, cap):
    seen = []
    monkeypatch.setattr(grpc_server._Server, "__init__", lambda self, *args: seen.append(args))
    pool = kwargs.pop("pool", None) or futures.ThreadPoolExecutor(max_workers=3)
    GRPCServer(pool, **kwargs)
    ((got_pool, handlers, interceptors, got_options, got_cap, compression, xds),) = seen
    assert got_pool is pool and handlers == () and interceptors is None and xds is None
    assert got_options == options
    assert got_cap == cap
    assert compression is kwargs.get("compression")


def test_what_the_wrapper_needs_of_grpcio_internals_still_holds():
    """The wrapper derives from grpcio's private server class; a grpcio release that moves it fails here."""
    import inspect
    pool = futures.ThreadPoolExecutor(max_workers=1)
    try:
        public = grpc.server(pool)
        assert type(public) is grpc_server._Server and GRPCServer.__bases__ == (grpc_server._Server,)
        public.stop(None)
    finally:
        pool.shutdown()
    assert list(inspect.signature(grpc_server._Server.__init__).parameters)[1:] == [
        "thread_pool", "generic_handlers", "interceptors", "options", "maximum_concurrent_rpcs", "compression",
        "xds"]


def test_constructor_needs_worker_count_for_a_cap():
    with pytest.raises(AttributeError):
        GRPCServer(NoWorkerCount(), max_qsize=10)


@pytest.mark.parametrize("compression", [None, grpc.Compression.Gzip])
def test_received_messages_over_the_limit_are_refused(serve, logger, compression):
    server, _, port = serve(max_msg_length=1024, compression=compression)
    assert logger.calls == [("info", "Adding insecure port %s", ("127.0.0.1:0",))]
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        assert method(channel, "echo")(b"a" * 1024, timeout=10) == b"a" * 1024
        with pytest.raises(grpc.RpcError) as caught:
            method(channel, "echo")(b"a" * 1025, timeout=10)
        assert caught.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        # Only what the server receives is limited.
        assert len(method(channel, "sized")(b"1048576", timeout=10)) == 1048576


@pytest.mark.parametrize("workers, max_qsize", [(1, 0), (1, 2), (2, 1)])
def test_calls_beyond_workers_plus_queue_are_refused(serve, workers, max_qsize):
    server, service, port = serve(workers=workers, max_qsize=max_qsize)
    cap = workers + max_qsize
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        hold = method(channel, "hold")
        held = [hold.future(b"", timeout=20) for _ in range(cap)]
        for _ in range(workers):
            assert service.started.acquire(timeout=10)
        # The queued calls count once the server has taken them in.
        deadline = time.monotonic() + 10
        while server._state.active_rpc_count < cap and time.monotonic() < deadline:
            time.sleep(0.01)
        with pytest.raises(grpc.RpcError) as caught:
            method(channel, "echo")(b"x", timeout=10)
        assert caught.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
        service.release.set()
        assert [f.result(timeout=20) for f in held] == [b"released"] * cap
        assert method(channel, "echo")(b"x", timeout=10) == b"x"


def test_unlimited_queue_accepts_every_call(serve):
    server, service, port = serve(workers=1, max_qsize=None)
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        held = [method(channel, "hold").future(b"", timeout=20) for _ in range(5)]
        assert service.started.acquire(timeout=10)
        service.release.set()
        assert [f.result(timeout=20) for f in held] == [b"released"] * 5


@pytest.mark.parametrize("make_certificate", [openssl_certificate, python_certificate])
def test_tls_port_serves_a_client_that_trusts_the_certificate(serve, logger, monkeypatch, tmp_path,
                                                              make_certificate):
    key, cert = make_certificate(tmp_path)
    monkeypatch.setenv("TLS_KEY_PATH", str(key))
    monkeypatch.setenv("TLS_CERT_PATH", str(cert))
    _, _, port = serve(tls=True)
    assert logger.calls == [("info", "Adding secure port %s", ("127.0.0.1:0",))]

    credentials = grpc.ssl_channel_credentials(root_certificates=cert.read_bytes())
    with grpc.secure_channel(f"127.0.0.1:{port}", credentials) as channel:
        assert method(channel, "echo")(b"over tls", timeout=10) == b"over tls"
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        with pytest.raises(grpc.RpcError) as caught:
            method(channel, "echo")(b"plain", timeout=5)
        assert caught.value.code() == grpc.StatusCode.UNAVAILABLE


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    if shutil.which("openssl"):
        return openssl_certificate(directory)
    return python_certificate(directory)


@pytest.mark.parametrize(
    "key_path, cert_path, error, failing, note",
    [
        (None, "cert", FileNotFoundError, "", "TLS_KEY_PATH is unset or empty"),
        ("", "cert", FileNotFoundError, "", "TLS_KEY_PATH is unset or empty"),
        ("missing-key", "missing-cert", FileNotFoundError, "missing-key", "named by TLS_KEY_PATH"),
        ("dir", "cert", IsADirectoryError, "dir", "named by TLS_KEY_PATH"),
        ("key", None, FileNotFoundError, "", "TLS_CERT_PATH is unset or empty"),
        ("key", "missing-cert", FileNotFoundError, "missing-cert", "named by TLS_CERT_PATH"),
    ],
)
def test_tls_port_with_unusable_files_fails_clearly_and_adds_nothing(
    monkeypatch, logger, tmp_path, certificate, key_path, cert_path, error, failing, note
):
    places = {
        "key": certificate[0],
        "cert": certificate[1],
        "missing-key": tmp_path / "missing-key.pem",
        "missing-cert": tmp_path / "missing-cert.pem",
        "dir": tmp_path,
    }
    for variable, value in (("TLS_KEY_PATH", key_path), ("TLS_CERT_PATH", cert_path)):
        if value is None:
            monkeypatch.delenv(variable, raising=False)
        else:
            monkeypatch.setenv(variable, str(places[value]) if value else "")
    pool = futures.ThreadPoolExecutor(max_workers=1)
    server = GRPCServer(pool)
    try:
        with pytest.raises(error) as caught:
            server.add_port_to_server("127.0.0.1:0", enable_tls=True)
        assert caught.value.filename == (str(places[failing]) if failing else "")
        assert any(note in n for n in caught.value.__notes__)
        assert logger.calls == []

        # Both paths are read afresh at each call: once they are right, the secure port is added.
        monkeypatch.setenv("TLS_KEY_PATH", str(certificate[0]))
        monkeypatch.setenv("TLS_CERT_PATH", str(certificate[1]))
        assert server.add_port_to_server("127.0.0.1:0", enable_tls=True) > 0
        assert logger.calls == [("info", "Adding secure port %s", ("127.0.0.1:0",))]
    finally:
        server.stop(None)
        pool.shutdown()
