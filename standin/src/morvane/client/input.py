"""Client for the inputs of an application: annotation upload."""

from __future__ import annotations

from typing import Any, Iterable

from morvane.client.base import AuthorizedStub, BaseClient, _LazyStub
from morvane.utils.logging import logger as _shared_logger
from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2


class Inputs(BaseClient):
    """Inputs of one application.

    Args:
        user_id, app_id: the application's owner and id.
        pat: the credential (see `BaseClient`; when empty, the environment's).
        base_url: the API base (see `BaseClient`).

    Attributes:
        logger: where this client logs; may be replaced (for example by a logging adapter).
        STUB: the API stub; its calls carry the authentication metadata by themselves. Made at
            first use.
        user_app_id: the `UserAppIDSet` of the application.
    """

    def __init__(
        self,
        user_id: str | None = None,
        app_id: str | None = None,
        pat: str | None = None,
        base_url: str | None = None,
    ) -> None:
        BaseClient.__init__(self, user_id=user_id, app_id=app_id, base=base_url, pat=pat)
        self.logger: Any = _shared_logger
        self._stub_holder = _LazyStub()

    @property
    def STUB(self) -> AuthorizedStub:  # noqa: N802 - the platform's name
        return self._stub_holder.get(self.auth_helper)

    def upload_annotations(
        self,
        annotations: Iterable[resources_pb2.Annotation],
        show_log: bool = True,
    ) -> list[resources_pb2.Annotation]:
        """Uploads annotations in one request and returns those that failed (empty when none did).

        The API answers SUCCESS (all stored), MIXED_STATUS (one entry per annotation, in order;
        those whose status code is not ANNOTATION_SUCCESS failed, as do any it leaves out) or any
        other code (all failed). Transport errors (`grpc.RpcError`) propagate to the caller. The call
        has no deadline: it waits for the API's answer.
        """
        batch = list(annotations)
        if not batch:
            return []
        request = service_pb2.PostAnnotationsRequest(user_app_id=self.user_app_id, annotations=batch)
        response = self.STUB.PostAnnotations(request)
        code = response.status.code
        if code == status_code_pb2.SUCCESS:
            failed: list[resources_pb2.Annotation] = []
        elif code == status_code_pb2.MIXED_STATUS:
            results = list(response.annotations)
            failed = [
                annotation
                for i, annotation in enumerate(batch)
                if i >= len(results) or results[i].status.code != status_code_pb2.ANNOTATION_SUCCESS
            ]
        else:
            failed = batch
        if failed:
            self.logger.warning(
                "Failed to upload %d of %d annotations: %s",
                len(failed),
                len(batch),
                _code_name(code),
            )
        elif show_log:
            self.logger.info("Uploaded %d annotations", len(batch))
        return failed


def _code_name(code: int) -> str:
    try:
        return status_code_pb2.StatusCode.Name(code)
    except ValueError:
        return str(code)
