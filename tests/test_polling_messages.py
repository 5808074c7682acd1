"""Request chunking, field copying and truncation of oversized unary outputs, on the messages themselves."""

import logging

import pytest
from loopback_api import items
from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2

import morvane_protocol.base_runner as br

SUFFIX = "\n\n[TRUNCATED - output exceeded size limit]"


# ---------------------------------------------------------------------------------------------
# process_chunked_request and safe_copy_field
# ---------------------------------------------------------------------------------------------

def rich_item(n_inputs):
    item = items.unary_item("chunk-me", n_inputs=n_inputs, description="d")
    item.properties["k"] = "v"
    item.post_model_outputs_request.model_id = "m-1"
    return item


@pytest.mark.parametrize(
    "n_inputs, limit, sizes, passes_item_itself",
    [(10, 4, [4, 4, 2], False), (4, 4, [4], True), (9, 0, [9], True), (9, None, [9], True), (0, 4, [0], True)],
    ids=["three-chunks", "exact-fit", "limit-zero", "limit-none", "no-inputs"],
)
def test_chunks(n_inputs, limit, sizes, passes_item_itself):
    item = rich_item(n_inputs)
    before = item.SerializeToString()
    chunks = list(br.process_chunked_request(item, limit, lambda chunk: chunk))
    assert [len(c.post_model_outputs_request.inputs) for c in chunks] == sizes
    assert (chunks[0] is item) == passes_item_itself
    texts = [i.data.text.raw for c in chunks for i in c.post_model_outputs_request.inputs]
    assert texts == [f"input {k}" for k in range(n_inputs)]
    for chunk in chunks:
        assert chunk.id == "chunk-me" and chunk.description == "d" and dict(chunk.properties) == {"k": "v"}
        assert chunk.processing_info.runner_method_type == items.UNARY
        assert chunk.post_model_outputs_request.model_id == "m-1"
    assert item.SerializeToString() == before


def test_chunks_are_made_on_demand_and_a_failure_stops_them():
    calls = []

    def func(chunk):
        calls.append(len(chunk.post_model_outputs_request.inputs))
        if len(calls) == 2:
            raise RuntimeError("second chunk failed")
        return len(calls)

    gen = br.process_chunked_request(rich_item(10), 4, func)
    assert calls == []  # making the generator runs nothing
    assert next(gen) == 1 and calls == [4]
    with pytest.raises(RuntimeError, match="second chunk failed"):
        next(gen)
    with pytest.raises(StopIteration):
        next(gen)
    assert calls == [4, 4]


def test_request_holding_only_inputs_leaves_the_base_request_unset():
    item = service_pb2.RunnerItem(id="x")
    item.post_model_outputs_request.inputs.extend([items.text_input(str(k)) for k in range(3)])
    chunks = list(br.process_chunked_request(item, 2, lambda c: c))
    assert [c.post_model_outputs_request.ListFields()[0][0].name for c in chunks] == ["inputs", "inputs"]


def test_safe_copy_field_kinds():
    source = rich_item(2)
    source.post_model_outputs_request.inputs[0].id = "src"
    target = service_pb2.RunnerItem()
    target.properties["old"] = "kept"
    target.post_model_outputs_request.inputs.add().id = "existing"
    fields = dict((d.name, (d, v)) for d, v in source.ListFields())
    for name in ("id", "processing_info", "properties"):
        br.safe_copy_field(target, *fields[name])
    inputs_desc, inputs = dict((d.name, (d, v)) for d, v in source.post_model_outputs_request.ListFields())["inputs"]
    br.safe_copy_field(target.post_model_outputs_request, inputs_desc, inputs)
    assert target.id == "chunk-me"
    assert target.processing_info == source.processing_info
    assert dict(target.properties) == {"old": "kept", "k": "v"}  # a map is updated by key
    # Appended after what the target held.
    assert [i.id for i in target.post_model_outputs_request.inputs] == ["existing", "src", "chunk-me-in-1"]


# ---------------------------------------------------------------------------------------------
# _truncate_runner_item_output
# ---------------------------------------------------------------------------------------------

class Truncator:
    logger = logging.getLogger("morvane")
    _truncate_runner_item_output = br.BaseRunner._truncate_runner_item_output


def output_with(*datas, outer_code=status_code_pb2.SUCCESS):
    out = service_pb2.RunnerItemOutput()
    mor = out.multi_output_response
    if outer_code is not None:
        mor.status.code = outer_code
    for data in datas:
        mor.outputs.add(status=items.status(status_code_pb2.SUCCESS, "ok"), data=data)
    return out


def text_data(text):
    return resources_pb2.Data(text=resources_pb2.Text(raw=text))


def truncate_at(monkeypatch, result, limit):
    monkeypatch.setattr(br, "MAX_RUNNER_RESPONSE_SIZE", limit)
    return Truncator()._truncate_runner_item_output(result)


def test_output_within_the_limit_or_without_a_response_is_untouched(monkeypatch):
    result = output_with(text_data("x" * 5000))
    size = result.ByteSize()
    same, truncated = truncate_at(monkeypatch, result, size)
    assert same is result and truncated is False and result.ByteSize() == size
    raw = service_pb2.RunnerItemOutput(raw_response=b"y" * 5000)
    assert truncate_at(monkeypatch, raw, 10) == (raw, False)


def test_text_one_byte_over_the_limit(monkeypatch, caplog):
    """A first output with a text of 1001 characters in a result measured one byte over the real limit (the
    second output's id makes up the size): 855 characters are kept, and the estimate drops by 104."""
    limit = br.MAX_RUNNER_RESPONSE_SIZE
    result = output_with(text_data("a" * 1001), text_data(""))
    filler = result.multi_output_response.outputs[1]
    filler.id = "f" * (limit - result.ByteSize())
    filler.id = "f" * (len(filler.id) + limit + 1 - result.ByteSize())
    assert result.ByteSize() == limit + 1
    same, truncated = Truncator()._truncate_runner_item_output(result)
    assert same is result and truncated is True
    text = result.multi_output_response.outputs[0].data.text.raw
    assert text == "a" * 855 + SUFFIX and len(text.encode()) == 897
    status = result.multi_output_response.status
    assert status.code == status_code_pb2.SUCCESS
    assert status.description == "Success (output truncated to fit size limit)"
    assert status.details == f"Original size: {limit + 1} bytes, truncated to approx: {limit + 1 - 104} bytes"
    assert f"Runner response size ({limit + 1} bytes) exceeds maximum allowed size ({limit} bytes)" in caplog.text


@pytest.mark.parametrize(
    "text, limit, expected",
    [
        ("a" * 1000, None, "a" * 1000),  # not longer than 1000 bytes: never cut
        ("é" * 600, None, "é" * 600 + SUFFIX),  # 1200 bytes in 600 characters: kept whole, gains the suffix
        ("b" * 50_000, 100, "b" * 100 + SUFFIX),  # a tiny ratio still keeps 100 characters
    ],
    ids=["1000-bytes", "multibyte-kept-whole", "shortest-prefix"],
)
def test_cutting_rule(monkeypatch, text, limit, expected):
    result = output_with(text_data(text))
    size = result.ByteSize()
    truncate_at(monkeypatch, result, size - 1 if limit is None else limit)
    assert result.multi_output_response.outputs[0].data.text.raw == expected
    if text.startswith("é"):
        assert result.multi_output_response.status.details.endswith(f"approx: {size + 42} bytes")


def test_payloads_are_cleared_on_every_output_the_walk_enters(monkeypatch, caplog):
    big = resources_pb2.Data(text=resources_pb2.Text(raw="t" * 20_000), image=resources_pb2.Image(base64=b"i" * 100))
    result = output_with(big, resources_pb2.Data(text=resources_pb2.Text(raw="u" * 20_000),
                                                 video=resources_pb2.Video(base64=b"v" * 100, url="keep")))
    truncate_at(monkeypatch, result, result.ByteSize() - 1)
    first, second = result.multi_output_response.outputs
    # Cutting the first text reached the target, yet the first output's image is cleared too.
    assert first.data.text.raw.endswith(SUFFIX) and first.data.image.base64 == b""
    assert first.status.code == status_code_pb2.FAILURE
    assert first.status.description == "Binary data cleared due to size limit"
    assert second.data.text.raw == "u" * 20_000 and second.data.video.base64 == b"v" * 100
    assert second.status.code == status_code_pb2.SUCCESS
    assert "Cleared image.base64 due to size limit" in caplog.text


def test_parts_stop_being_cut_at_the_target(monkeypatch):
    data = resources_pb2.Data(parts=[resources_pb2.Part(data=text_data("")) for _ in range(3)])
    data.parts[0].data.string_value = "q" * 20_000
    for part in data.parts[1:]:
        part.data.string_value = "p" * 10_000
    data.audio.base64 = b"a" * 10
    result = output_with(data)
    truncate_at(monkeypatch, result, result.ByteSize() - 1)
    values = [p.data.string_value for p in result.multi_output_response.outputs[0].data.parts]
    assert values[0].endswith(SUFFIX) and values[1:] == ["p" * 10_000] * 2
    assert result.multi_output_response.outputs[0].data.audio.base64 == b""


@pytest.mark.parametrize(
    "outer_code, expected_code",
    [(status_code_pb2.SUCCESS, status_code_pb2.SUCCESS), (None, status_code_pb2.SUCCESS),
     (status_code_pb2.FAILURE, status_code_pb2.FAILURE)],
    ids=["success", "unset", "failure-kept"],
)
def test_truncation_never_turns_a_failure_into_a_success(monkeypatch, outer_code, expected_code):
    result = output_with(text_data("z" * 5000), outer_code=outer_code)
    if outer_code == status_code_pb2.FAILURE:
        result.multi_output_response.status.details = "model failed"
    truncate_at(monkeypatch, result, result.ByteSize() - 1)
    status = result.multi_output_response.status
    assert status.code == expected_code
    if outer_code == status_code_pb2.FAILURE:
        assert status.details.startswith("model failed (Original size: ")


def test_empty_outputs_over_the_limit(monkeypatch):
    result = service_pb2.RunnerItemOutput()
    result.multi_output_response.status.description = "x" * 100
    size = result.ByteSize()
    assert truncate_at(monkeypatch, result, size - 1)[1] is True
    assert result.multi_output_response.status.details == (
        f"Original size: {size} bytes, truncated to approx: {size} bytes")


def test_outputs_holding_unknown_group_fields_are_truncated(monkeypatch):
    """A group (a deprecated wire type that an older writer may still use) in fields the messages do not know, at
    every level the walk reads: the walk steps over it and cuts the text."""
    group = b"\xb3\x06" + b"\x08\x05" + b"\x13\x08\x01\x14" + b"\xb4\x06"  # field 102 { 1: 5, group 2 { 1: 1 } }
    result = output_with(text_data("g" * 5000))
    output = result.multi_output_response.outputs[0]
    for message in (result, result.multi_output_response, output, output.data, output.data.text):
        message.MergeFromString(group)
    same, truncated = truncate_at(monkeypatch, result, result.ByteSize() - 1)
    assert same is result and truncated is True
    assert output.data.text.raw.endswith(SUFFIX)
    assert result.SerializeToString().count(group) == 5


def test_140_mib_text_is_truncated_below_the_real_limit():
    text = "x" * (140 * 1024 * 1024)
    result = output_with(text_data(text))
    del text
    assert br.MAX_RUNNER_RESPONSE_SIZE == 134217728
    same, truncated = Truncator()._truncate_runner_item_output(result)
    assert truncated is True
    assert result.ByteSize() <= br.MAX_RUNNER_RESPONSE_SIZE
    assert result.multi_output_response.outputs[0].data.text.raw.endswith(SUFFIX)
