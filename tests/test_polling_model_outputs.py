"""A model method that gives something other than RunnerItemOutputs fails its item with a TypeError that names the
method, what it gave and what was expected; the API receives that text as the item's failure, and the loop goes
on serving."""

import pytest
from loopback_api import items, recv, send
from morvane_grpc.grpc.api import service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2
from polling_support import EchoModel, answered, api, fast_retry, serve  # noqa: F401

FAILED = status_code_pb2.RUNNER_PROCESSING_FAILED
MODULE = "morvane_grpc.grpc.api.service_pb2"

# (value the model gives, its type as the error names it)
WRONG = [
    (None, "NoneType"),
    ("some text", "str"),
    ({"multi_output_response": {}}, "dict"),
    (service_pb2.MultiOutputResponse(), MODULE + ".MultiOutputResponse"),
]


class Wrong(EchoModel):
    """Gives `self.wrong` the way `self.mode` says, for items whose id starts with "bad"; serves the others."""

    wrong = None
    mode = "predict"

    def runner_item_predict(self, request):
        if request.id.startswith("bad") and self.mode == "predict":
            return self.wrong
        return super().runner_item_predict(request)

    def runner_item_generate(self, request):
        if request.id.startswith("bad"):
            if self.mode == "generate-returns":
                return self.wrong
            if self.mode == "generate-yields":
                return self._yield_wrong()
        return super().runner_item_generate(request)

    def _yield_wrong(self):
        yield items.text_output("fine")
        yield self.wrong

    def runner_item_stream(self, request_iterator):
        if self.mode == "stream-returns":
            return self.wrong
        return self._stream_wrong(request_iterator)

    def _stream_wrong(self, request_iterator):
        for _ in request_iterator:
            yield self.wrong


def bad_item(mode):
    if mode == "predict":
        return [send(items.work(items.unary_item("bad-1", n_inputs=2))), recv()]
    if mode.startswith("generate"):
        return [send(items.work(items.streaming_item("bad-1", n_inputs=2))), recv(2 if mode.endswith("yields") else 1)]
    return [*items.bidi_messages("bad-1", [["a"]]), recv()]


def expected_text(mode, type_name):
    if mode == "predict":
        return f"runner_item_predict returned {type_name}, expected a RunnerItemOutput"
    method = "runner_item_generate" if mode.startswith("generate") else "runner_item_stream"
    if mode.endswith("returns"):
        return f"{method} returned {type_name}, expected an iterable of RunnerItemOutput"
    return f"{method} yielded {type_name}, expected a RunnerItemOutput"


CASES = [pytest.param(mode, value, name, id=f"{mode}-{name.rsplit('.', 1)[-1]}")
         for mode in ["predict", "generate-returns", "generate-yields", "stream-yields"]
         for value, name in WRONG]
# Returning one output instead of yielding it, and a stream method that forgets to return its generator.
CASES += [
    pytest.param("generate-returns", items.text_output("x"), MODULE + ".RunnerItemOutput",
                 id="generate-returns-output"),
    pytest.param("stream-returns", None, "NoneType", id="stream-returns-NoneType"),
]


@pytest.mark.parametrize("mode, value, type_name", CASES)
def test_wrong_model_output_is_named_in_the_items_failure(api, serve, mode, value, type_name):
    Model = type("Model", (Wrong,), {"wrong": value, "mode": mode})
    api.script_work(bad_item(mode), primary=True)
    api.script_work([send(items.work(items.unary_item("good-after"))), recv()], primary=True)
    runner = serve(Model, max_batch_inputs=2)
    first, second = api.wait_for_calls(2, kind="primary")[:2]
    posted = answered(first, 2 if mode == "generate-yields" else 1)
    if mode == "generate-yields":
        assert items.output_texts(posted[0]) == ["fine"]  # what came before the wrong value was sent
    failure = posted[-1]
    assert failure.runner_item_id == "bad-1"
    assert failure.status.code == FAILED
    assert failure.status.description == "Failed to process with runner"
    text = expected_text(mode, type_name)
    assert failure.status.details == failure.status.internal_details == text
    assert any(line == f"TypeError: {text}" for line in failure.status.stack_trace)
    assert failure.runner_item_outputs[0].multi_output_response.status.code == FAILED
    # The loop goes on, with every input permit given back.
    (good,) = answered(second)
    assert items.output_texts(good) == ["INPUT 0"]
    assert runner.input_semaphore._value == 2
