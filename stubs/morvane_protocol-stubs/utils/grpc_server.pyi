import concurrent.futures
import logging

import grpc
import grpc._server


logger: logging.Logger = ...

class GRPCServer(grpc._server._Server):
    """
    A gRPC server with the runner's message-size, keep-alive and compression settings.
    """

    def __init__(self, thread_pool: concurrent.futures.ThreadPoolExecutor, max_msg_length: int = 67108864, max_qsize: int | None = 10, compression: grpc.Compression | None = None) -> None:
        """
        Builds a gRPC server with the runner's channel settings.

        Args:
            thread_pool: the futures thread pool executor whose workers serve the calls.
            max_msg_length: the largest message, in bytes, that the server accepts (64 MiB by default).
            max_qsize: how many calls the server accepts beyond those that the pool's workers already have in flight; None for no limit.
        """

    def add_port_to_server(self, addr: str, enable_tls: bool = False) -> int:
        """
        Adds a port; with enable_tls, a TLS port with the key and certificate named by TLS_KEY_PATH and TLS_CERT_PATH.
        """
