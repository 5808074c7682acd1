import pytest

from conftest import run_python

import morvane_protocol.utils.constants as constants

PROBE = """
import sys
try:
    import morvane_protocol.utils.constants as c
    print("ok", c.TIME_BETWEEN_STREAM_REQUESTS, c.SINGLE_BUFFER_WAIT_SECONDS)
except BaseException as e:
    left = [k for k in sys.modules if k == "morvane_protocol" or k.startswith("morvane_protocol.")]
    print(type(e).__name__, e, "|left:", left)
"""


NEED = "Invalid value for MORVANE_TIME_BETWEEN_STREAM_REQUESTS: '{}' (an integer from 1 to 1796 is needed)"


def test_default_values():
    c = constants
    assert (c.TIME_BETWEEN_STREAM_REQUESTS, c.SINGLE_BUFFER_WAIT_SECONDS) == (60, 63)
    assert (c.REQUEST_STREAM_TOTAL_TIMEOUT, c.TOTAL_BUFFER_EXECUTION_SECONDS) == (1845, 1840)
    assert (c.MAX_MODEL_EXECUTION_SECONDS, c.GRPC_STREAM_READ_MESSAGE_TIMEOUT) == (1800, 46)
    assert (c.MAX_CONN_ERRORS, c.MAX_CONN_ERROR_INTERVAL_SEC, c.BUFFERED_STREAM_THREAD_POOL_SIZE) == (120, 1800, 32)
    assert (c.GRPC_STREAM_FUTURE_TIMEOUT, c.TIME_TO_WAIT_FOR_DELETION) == (3, 300)
    assert type(c.TIME_BEFORE_RETRY) is float and c.TIME_BEFORE_RETRY == 1.0
    assert type(c.TIME_DELAY_BETWEEN_THREAD_STARTS) is float and c.TIME_DELAY_BETWEEN_THREAD_STARTS == 0.02
    assert type(c.REQUEST_STREAM_TOTAL_TIMEOUT) is int
    assert (c.REQ_ID_METADATA_KEY, c.TRACING_METADATA_KEY, c.REQ_ID_METADATA_REQUEST_KEY) == (
        "req_id",
        "tracing-span-info",
        "x-request-id",
    )


@pytest.mark.parametrize(
    "value, expected",
    [
        ("40", "ok 40 43"),
        ("1", "ok 1 43"),
        ("41", "ok 41 44"),
        (" 120 ", "ok 120 123"),
        ("1_0", "ok 10 43"),
        ("1796", "ok 1796 1799"),
        # Above 1796 the load-time checks refuse the value; the error names it and the range.
        ("1797", f"AssertionError {NEED.format('1797')}: Buffer waits too long [4] |left: []"),
        ("1836", f"AssertionError {NEED.format('1836')}: Buffer waits too long [4] |left: []"),
        ("1837", f"AssertionError {NEED.format('1837')}: Buffer waiting too long [3] |left: []"),
        ("1" + "0" * 30, f"AssertionError {NEED.format('1' + '0' * 30)}: Buffer waiting too long [3] |left: []"),
        # Below 1 s every bidirectional stream would fail at its second message.
        ("0", f"ValueError {NEED.format('0')} |left: []"),
        ("-10", f"ValueError {NEED.format('-10')} |left: []"),
        ("60.0", f"ValueError {NEED.format('60.0')} |left: []"),
        ("abc", f"ValueError {NEED.format('abc')} |left: []"),
        ("", f"ValueError {NEED.format('')} |left: []"),
    ],
)
def test_time_between_stream_requests_override(value, expected):
    proc = run_python(PROBE, env={"MORVANE_TIME_BETWEEN_STREAM_REQUESTS": value})
    assert proc.stdout.strip() == expected, proc.stderr


def test_failed_load_propagates_original_exception_and_can_be_retried():
    proc = run_python(
        """
        import os, sys, traceback
        os.environ["MORVANE_TIME_BETWEEN_STREAM_REQUESTS"] = "1797"
        try:
            import morvane_protocol
        except AssertionError as e:
            print("first:", type(e).__name__, e)
        assert not [k for k in sys.modules if k.startswith("morvane_protocol")]
        os.environ["MORVANE_TIME_BETWEEN_STREAM_REQUESTS"] = "70"
        import morvane_protocol.utils.constants as c
        print("second:", c.TIME_BETWEEN_STREAM_REQUESTS)
        """
    )
    assert proc.stdout.splitlines() == ["first: AssertionError " + NEED.format("1797") + ": Buffer waits too long [4]", "second: 70"], proc.stderr


def test_end_of_queue_is_a_unique_sentinel():
    from morvane_protocol.utils.constants import END_OF_QUEUE

    import morvane_protocol.utils.constants as again

    assert END_OF_QUEUE is again.END_OF_QUEUE
    assert type(END_OF_QUEUE) is object
    assert END_OF_QUEUE is not object()
    assert END_OF_QUEUE != object()


def test_stream_exceptions_are_distinct_plain_exceptions():
    names = ["RequestStreamTimeout", "RequestStreamEmpty", "RequestStreamUserTooSlow"]
    classes = [getattr(constants, n) for n in names]
    for cls in classes:
        assert cls.__bases__ == (Exception,)
        assert cls.__module__ == "morvane_protocol.utils.constants"
        assert cls.__doc__ is None
        with pytest.raises(Exception):
            raise cls("message")
        for sister in classes:
            if sister is not cls:
                with pytest.raises(cls):
                    try:
                        raise cls("x")
                    except sister:
                        pytest.fail(f"{sister.__name__} caught {cls.__name__}")
