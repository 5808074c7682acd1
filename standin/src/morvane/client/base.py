"""Base of the platform API clients: credentials, authentication metadata, stub and channel.

`BaseClient.__init__` sets exactly three attributes on the object it initialises: `auth_helper`,
`user_app_id` and `base`. It is a cooperative mix-in base for classes that keep their own state
(the runner among them): it sets nothing else and does not call the next class's `__init__`.

This library only connects to loopback addresses (127.0.0.0/8, ::1, localhost): the API it talks
to is the local stand-in API. Any other host is refused when a channel is requested.
"""

from __future__ import annotations

import ipaddress
import os
import threading
from dataclasses import dataclass
from typing import Any, Sequence
from urllib.parse import urlsplit

import grpc

from morvane_grpc.grpc.api import resources_pb2, service_pb2_grpc

DEFAULT_BASE = "https://127.0.0.1:18443"
"""API base used when none is given and MORVANE_API_BASE is unset."""

AUTHORIZATION_KEY = "authorization"
SESSION_TOKEN_KEY = "x-morvane-session-token"
CLIENT_KEY = "x-morvane-client"
CLIENT_VALUE = "morvane-python-standin/0.1.0"

# No size limit on the client side; the server decides what it accepts.
CHANNEL_OPTIONS = [
    ("grpc.max_send_message_length", -1),
    ("grpc.max_receive_message_length", -1),
]


@dataclass(frozen=True)
class ApiTarget:
    """Where an API base points: a gRPC target and whether the channel uses TLS."""

    host: str
    port: int
    secure: bool

    @property
    def target(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"

    @property
    def is_loopback(self) -> bool:
        if self.host == "localhost":
            return True
        try:
            return ipaddress.ip_address(self.host).is_loopback
        except ValueError:
            return False


def parse_base(base: str) -> ApiTarget:
    """Parses an API base: "host:port" or "http://host:port" (plain), "https://host[:port]" (TLS)."""
    if not isinstance(base, str) or not base.strip():
        raise ValueError(f"API base must be a non-empty text, got {base!r}")
    text = base.strip()
    if "://" not in text:
        text = "grpc://" + text
    parts = urlsplit(text)
    scheme = parts.scheme.lower()
    if scheme not in ("grpc", "http", "https"):
        raise ValueError(f"API base {base!r}: unsupported scheme {parts.scheme!r} (use http or https)")
    if parts.path not in ("", "/") or parts.query or parts.fragment:
        raise ValueError(f"API base {base!r} must not carry a path, query or fragment")
    if parts.username or parts.password:
        raise ValueError(f"API base {base!r} must not carry credentials")
    host = parts.hostname
    if not host:
        raise ValueError(f"API base {base!r} has no host")
    try:
        port = parts.port
    except ValueError as exc:
        raise ValueError(f"API base {base!r} has an invalid port") from exc
    if port is None:
        if scheme == "grpc":
            raise ValueError(f"API base {base!r} needs a port (host:port)")
        port = 443 if scheme == "https" else 80
    return ApiTarget(host=host, port=port, secure=(scheme == "https"))


class AuthorizedStub:
    """A stub whose calls carry the client's authentication metadata.

    Each method of the wrapped stub is offered with the same calling forms (call, `future`,
    `with_call`); metadata that a caller passes is appended after the authentication entries.
    """

    def __init__(self, stub: Any, metadata: Sequence[tuple[str, str]]) -> None:
        self._stub = stub
        self._metadata = tuple(metadata)

    def __getattr__(self, name: str) -> "_AuthorizedMethod":
        method = getattr(self._stub, name)
        return _AuthorizedMethod(method, self._metadata)


class _AuthorizedMethod:
    def __init__(self, method: Any, metadata: tuple[tuple[str, str], ...]) -> None:
        self._method = method
        self._metadata = metadata

    def _merged(self, metadata: Sequence[tuple[str, str]] | None) -> tuple[tuple[str, str], ...]:
        return self._metadata + tuple(metadata or ())

    def __call__(self, request: Any, *args: Any, metadata=None, **kwargs: Any) -> Any:
        return self._method(request, *args, metadata=self._merged(metadata), **kwargs)

    def future(self, request: Any, *args: Any, metadata=None, **kwargs: Any) -> Any:
        return self._method.future(request, *args, metadata=self._merged(metadata), **kwargs)

    def with_call(self, request: Any, *args: Any, metadata=None, **kwargs: Any) -> Any:
        return self._method.with_call(request, *args, metadata=self._merged(metadata), **kwargs)


class ClientAuthHelper:
    """Credentials of one client and the means to reach the API with them.

    `metadata` is the list of request metadata pairs of every call; its first entry is the
    authentication pair ("authorization", "Key <pat>"), or the session-token pair when only a
    session token is known.
    """

    def __init__(self, user_id: str, app_id: str, pat: str | None, token: str | None, base: str) -> None:
        self.user_id = user_id
        self.app_id = app_id
        self.base = base
        self.api = parse_base(base)
        self._pat = pat
        self._token = token
        if pat:
            auth = (AUTHORIZATION_KEY, f"Key {pat}")
        else:
            auth = (SESSION_TOKEN_KEY, token or "")
        self.metadata: list[tuple[str, str]] = [auth, (CLIENT_KEY, CLIENT_VALUE)]

    def __repr__(self) -> str:  # never shows the credential
        return f"ClientAuthHelper(user_id={self.user_id!r}, app_id={self.app_id!r}, base={self.base!r})"

    def make_channel(self) -> grpc.Channel:
        """Opens a new gRPC channel to the API base (TLS for https bases)."""
        api = self.api
        if not api.is_loopback:
            raise ValueError(
                f"API base {self.base!r}: this client library only connects to loopback addresses "
                "(127.0.0.1, ::1, localhost)"
            )
        if api.secure:
            roots = None
            roots_path = os.environ.get("MORVANE_ROOT_CERTIFICATES")
            if roots_path:
                with open(roots_path, "rb") as f:
                    roots = f.read()
            credentials = grpc.ssl_channel_credentials(root_certificates=roots)
            return grpc.secure_channel(api.target, credentials, options=CHANNEL_OPTIONS)
        return grpc.insecure_channel(api.target, options=CHANNEL_OPTIONS)

    def get_stub_and_channel(self) -> tuple[service_pb2_grpc.APIStub, grpc.Channel]:
        """A new channel to the API base and the API stub on it, as (stub, channel).

        Calls on this stub carry no metadata of their own: the caller passes `metadata`.
        """
        channel = self.make_channel()
        return service_pb2_grpc.APIStub(channel), channel

    def get_stub(self) -> AuthorizedStub:
        """An API stub on a new channel whose calls carry `metadata` by themselves."""
        stub, _channel = self.get_stub_and_channel()
        return AuthorizedStub(stub, self.metadata)


class BaseClient:
    """Base of the platform clients.

    Args:
        user_id: the user; when empty, MORVANE_USER_ID.
        app_id: the application ("" for none).
        base: the API base, "host:port", "http://host:port" or "https://host[:port]"; when empty,
            MORVANE_API_BASE, else `DEFAULT_BASE`.
        pat: personal access token; when empty, MORVANE_PAT.
        token: session token; when empty, MORVANE_SESSION_TOKEN.

    Raises ValueError when no user id or no credential is available or the base is malformed.
    """

    def __init__(
        self,
        user_id: str | None = None,
        app_id: str | None = None,
        base: str | None = None,
        pat: str | None = None,
        token: str | None = None,
    ) -> None:
        user_id = user_id or os.environ.get("MORVANE_USER_ID", "")
        if not user_id:
            raise ValueError("No user id: pass user_id or set MORVANE_USER_ID")
        app_id = app_id or ""
        pat = pat or os.environ.get("MORVANE_PAT") or None
        token = token or os.environ.get("MORVANE_SESSION_TOKEN") or None
        if not pat and not token:
            raise ValueError(
                "No credential: pass pat or token, or set MORVANE_PAT or MORVANE_SESSION_TOKEN"
            )
        base = base or os.environ.get("MORVANE_API_BASE") or DEFAULT_BASE
        # Only these three attributes: objects that mix this class in keep their own state.
        self.auth_helper = ClientAuthHelper(user_id, app_id, pat, token, base)
        self.user_app_id = resources_pb2.UserAppIDSet(user_id=user_id, app_id=app_id)
        self.base = base


class _LazyStub:
    """Holder of a stub made at first use (thread-safe)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._stub: AuthorizedStub | None = None

    def get(self, helper: ClientAuthHelper) -> AuthorizedStub:
        with self._lock:
            if self._stub is None:
                self._stub = helper.get_stub()
            return self._stub
