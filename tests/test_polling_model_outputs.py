"""What the model gives reaches the API whole: a long stream of outputs arrives complete and in order, an output
object that the model gives for several chunks is posted merged and stays as the model made it. A model method
that gives something other than RunnerItemOutputs fails its item with a TypeError that names the method, what it
gave and what was expected; the API receives that text as the item's failure, and the loop goes on serving."""

import resource

import pytest
from loopback_api import items, recv, send, wait_for_cancel
from morvane_grpc.grpc.api import service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2
from polling_support import EchoModel, answered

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


# ---------------------------------------------------------------------------------------------
# Long streams, and one output object for several chunks
# ---------------------------------------------------------------------------------------------

class Chatty(EchoModel):
    """Yields `n_outputs` small outputs of one item as fast as it can."""

    n_outputs = 60_000

    def runner_item_generate(self, request):
        for k in range(self.n_outputs):
            yield items.text_output(str(k))


def read_everything(call):
    """Hands out one streaming item, takes every output until the runner closes its request side, then ends."""
    call.send(items.work(items.streaming_item("long")))
    while call.recv(timeout=60) is not None:
        pass
    call.end()


def test_a_long_stream_of_outputs_arrives_whole_and_in_order(api, serve):
    """The outputs still queued for sending when the model's stream ends belong to a live call: the runner does
    not cut it while gRPC is sending them, however long that takes."""
    api.script_work(read_everything, primary=True)
    serve(Chatty)
    call = api.wait_for_calls(1, kind="primary")[0]
    assert call.wait_done(timeout=120) == "ok"
    texts = [text for request in call.requests[1:] for text in items.output_texts(request)]
    assert len(texts) == Chatty.n_outputs
    assert texts == [str(k) for k in range(Chatty.n_outputs)]


class Few(Chatty):
    n_outputs = 200


def test_an_api_that_reads_slowly_gets_every_output(api, serve):
    """gRPC takes the runner's last output long before a slow API has read what flow control let through: the
    runner keeps the call until the API ends it, and nothing is cut."""
    api.read_pause = 0.05  # 200 outputs take the API about 10 s to read; gRPC takes them all at once
    api.script_work(read_everything, primary=True)
    serve(Few)
    call = api.wait_for_calls(1, kind="primary")[0]
    assert call.wait_done(timeout=120) == "ok"
    texts = [text for request in call.requests[1:] for text in items.output_texts(request)]
    assert texts == [str(k) for k in range(Few.n_outputs)]


class Rewriting(EchoModel):
    """Yields one output object over and over, rewriting its text (256 KiB, numbered) before each yield."""

    n_outputs = 120

    def runner_item_generate(self, request):
        output = items.text_output("")
        text = output.multi_output_response.outputs[0].data.text
        for k in range(self.n_outputs):
            text.raw = str(k).ljust(256 << 10, "x")
            yield output


@pytest.mark.parametrize("read_pause", [0.0, 0.02])
def test_an_output_object_rewritten_after_each_yield_arrives_as_yielded(api, serve, read_pause):
    """Each output is sent as it was when the model yielded it, whatever the model does with the object next and
    however long gRPC takes to send it: outputs wait in the queue, are written while the loop makes the next ones,
    and are handed back to the loop once written."""
    api.read_pause = read_pause
    api.script_work(read_everything, primary=True)
    serve(Rewriting)
    call = api.wait_for_calls(1, kind="primary")[0]
    assert call.wait_done(timeout=120) == "ok"
    texts = [text for request in call.requests[1:] for text in items.output_texts(request)]
    assert [t.rstrip("x") for t in texts] == [str(k) for k in range(Rewriting.n_outputs)]
    assert {len(t) for t in texts} == {256 << 10}


class Endless(EchoModel):
    """Yields outputs of 4 KiB as fast as it can, without end, and counts them."""

    yielded = 0

    def runner_item_generate(self, request):
        while True:
            Endless.yielded += 1
            yield items.text_output(str(Endless.yielded).ljust(4096))


def test_a_model_that_yields_faster_than_the_api_reads_is_held_back(api, serve):
    """gRPC sends only as fast as the API reads: once about a thousand outputs wait to be sent, the runner holds
    the model's generator back instead of keeping the rest of an endless stream in memory; a stop still ends it."""
    api.read_pause = 0.01  # about 100 outputs a second
    api.script_work(read_everything, primary=True)
    runner = serve(Endless)
    call = api.wait_for_calls(1, kind="primary")[0]
    api.wait_for(lambda: len(call.requests) > 300, timeout=60)  # 3 s of reading
    # Unchecked, the model yields tens of thousands a second; held back, it yields as the API reads, a thousand
    # queued and what gRPC's flow control lets through ahead.
    assert Endless.yielded < 20_000
    runner.stop()
    runner.thread.join(15)
    assert not runner.thread.is_alive()
    assert call.wait_done(timeout=30) == "cancelled"


@pytest.fixture
def memory_cap():
    """Caps the process's address space a few GiB above its size now, so that a merge that grows without end
    fails with MemoryError instead of taking the machine's memory."""
    with open("/proc/self/status") as status:
        size_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, ((size_kib << 10) + (4 << 30), hard))
    yield
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


class Constant(EchoModel):
    """Returns one output object for every call (a cached answer), and yields it for every chunk."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.answer = items.text_output("same")

    def runner_item_predict(self, request):
        self._record(request)
        return self.answer

    def runner_item_generate(self, request):
        self._record(request)
        yield self.answer


@pytest.mark.parametrize("method", ["predict", "generate"])
@pytest.mark.parametrize("n_chunks", [2, 3])
def test_one_output_object_for_every_chunk_is_merged_into_a_new_output(api, serve, memory_cap, method, n_chunks):
    make = items.unary_item if method == "predict" else items.streaming_item
    for k in range(2):
        api.script_work([send(items.work(make(f"item-{k}", n_inputs=n_chunks))), recv()], primary=True)
    runner = serve(Constant, max_batch_inputs=1)
    before = runner.answer.SerializeToString()
    for call in api.wait_for_calls(2, kind="primary")[:2]:
        (posted,) = answered(call)
        assert items.output_texts(posted) == ["same"] * n_chunks
        assert posted.runner_item_outputs[0].multi_output_response.status.code == status_code_pb2.SUCCESS
    assert len(runner.seen) == 2 * n_chunks
    # The model's own object is as it made it, also after the second item.
    assert runner.answer.SerializeToString() == before
    assert len(runner.answer.multi_output_response.outputs) == 1


def test_one_output_object_for_many_items_keeps_memory_flat(api, serve, memory_cap):
    n_items = 100
    api.set_default_script("primary", [send(items.work(items.unary_item("item", n_inputs=2))), recv()])
    runner = serve(Constant, max_batch_inputs=1)
    served = lambda: [c for c in api.calls_of(kind="primary") if len(c.requests) > 1]  # noqa: E731
    api.wait_for(lambda: len(served()) >= 10, 30, "the first items were not answered")
    rss_early = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    api.wait_for(lambda: len(served()) >= n_items, 60, f"fewer than {n_items} items answered")
    rss_late = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for call in served()[:n_items]:
        assert items.output_texts(call.requests[1]) == ["same", "same"]
    assert len(runner.answer.multi_output_response.outputs) == 1
    assert rss_late - rss_early < 64 * 1024  # KiB: nothing grows from item to item


class Large(EchoModel):
    """Answers every item with one output of 2 MiB of text, the same object every time (a cached answer)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.answer = items.text_output("x" * (2 << 20))

    def runner_item_predict(self, request):
        self._record(request)
        return self.answer


def test_large_outputs_follow_one_another_when_the_api_keeps_a_call_open(api, serve):
    # A loop sends a large output only once its previous large one has gone, but an API that leaves the previous
    # call open delays the next output only briefly; the model's object stays as it was.
    api.script_work([send(items.work(items.unary_item("first"))), recv(), wait_for_cancel(60)], primary=True)
    api.script_work([send(items.work(items.unary_item("second"))), recv()], primary=True)
    runner = serve(Large)
    before = runner.answer.SerializeToString()
    first, second = api.wait_for_calls(2, kind="primary", timeout=30)[:2]
    for call in (first, second):
        (posted,) = answered(call, timeout=30)
        assert [len(t) for t in items.output_texts(posted)] == [2 << 20]
    assert not first.done  # the API still holds the first call open
    assert runner.answer.SerializeToString() == before


@pytest.mark.parametrize("kind", ["streaming", "bidi"])
def test_a_generator_that_yields_nothing_closes_the_call_without_output(api, serve, caplog, kind):
    """The API sees the runner's opening message and the end of its request stream: no output, no status for the
    item, no log line above debug; the loop goes on serving."""

    class Silent(EchoModel):
        def runner_item_generate(self, request):
            self._record(request)
            yield from ()

        def runner_item_stream(self, request_iterator):
            for request in request_iterator:
                self._record(request)
            yield from ()

    # The client's stream of a bidirectional item ends after its one message.
    ending = [send(items.stream_end())] if kind == "bidi" else []
    api.script_work([send(items.work(items.runner_item("silent", kind))), *ending, recv(count=2, timeout=10)],
                    primary=True)
    api.script_work([send(items.work(items.unary_item("next"))), recv()], primary=True)
    runner = serve(Silent)
    silent, following = api.wait_for_calls(2, kind="primary")[:2]
    assert silent.wait_done() == "ok"
    assert [r.runner_item_id for r in silent.requests] == [""]  # the opening message only
    assert not silent.requests[0].runner_item_outputs
    assert answered(following)[0].runner_item_id == "next"
    assert [r.id for r in runner.seen] == ["silent", "next"]
    assert [r.getMessage() for r in caplog.records if r.levelno > 20] == []


class Varied(EchoModel):
    """Yields outputs of every kind of content: text beyond ASCII, bytes, nested and repeated messages, numbers, a
    field that this side's message types do not know; small ones and outputs of 1 MiB, one object rewritten."""

    @staticmethod
    def outputs():
        output = items.text_output("")
        content = output.multi_output_response.outputs[0].data
        for k in range(24):
            content.text.raw = f"{k} é ✓ 日本 " + "z" * (k % 3 * (1 << 19))
            content.image.base64 = bytes(range(256)) * (1 + k % 4 * 1024)
            del content.regions[:]
            for r in range(k % 5):
                region = content.regions.add(id=f"r{r}", value=r / 7)
                region.data.int_value = -(1 << 40) - r
            content.metadata.update({"k": k, "tags": ["a", "ü"]})
            if k % 2:
                # Field 999 (a varint, 1): unknown here, kept as it came.
                output.MergeFromString(b"\xb8\x3e\x01")
            yield output, output.SerializeToString()

    def runner_item_generate(self, request):
        for output, _ in self.outputs():
            yield output


def test_streamed_outputs_of_every_content_arrive_as_yielded(api, serve):
    """Every streamed output reaches the API exactly as the model yielded it, byte for byte, whatever it holds."""

    def read_varied(call):  # an item id of its own: no earlier test's abort of it is remembered
        call.send(items.work(items.streaming_item("varied")))
        while call.recv(timeout=60) is not None:
            pass
        call.end()

    api.script_work(read_varied, primary=True)
    serve(Varied)
    call = api.wait_for_calls(1, kind="primary")[0]
    assert call.wait_done(timeout=120) == "ok"
    got = [o.SerializeToString() for request in call.requests[1:] for o in request.runner_item_outputs]
    assert got == [serialized for _, serialized in Varied.outputs()]
