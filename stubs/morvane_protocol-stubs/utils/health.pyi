"""Health server that should be used for liveliness probes."""

import http.server
import logging
from typing import Any


logger: logging.Logger = ...

EXTRA_LOGS: bool = False

class HealthProbeRequestHandler(http.server.BaseHTTPRequestHandler):
    """
    HTTP health probe that replies 200 OK, used for Kubernetes liveness probe.
    """

    def log_message(self, format: str, *args: Any) -> None:
        """Logs a request at debug level, only when EXTRA_LOGS is set."""

    is_ready: bool = False

    is_alive: bool = False

    is_startup: bool = False

    def do_GET(self) -> None:
        """
        Answers a GET of /healthz/liveness, /healthz/readiness or /healthz/startup.
        """

    def handle_liveness_probe(self) -> bool:
        """Whether the runner is alive (is_alive)."""

    def handle_readiness_probe(self) -> bool:
        """Whether the model is ready for work (is_ready)."""

    def handle_startup_probe(self) -> bool:
        """Whether the model has started (is_startup)."""

def is_server_running() -> bool:
    """Whether the health server of this process runs."""

def serve_health(address: str, port: int) -> None:
    """
    Serves the health probes on (address, port) in the calling thread, until the process ends.
    """

def start_health_server_thread(port: int = 8080, address: str = '') -> None:
    """
    Serves the health probes on a daemon thread; address "" is every interface.
    """
