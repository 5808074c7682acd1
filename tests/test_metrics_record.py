"""Task metrics: the record, its text and message forms, and the collector's statistics and intervals."""

import copy
import gc
import threading
import weakref
from datetime import datetime, timedelta, timezone

import pytest
from google.protobuf.duration_pb2 import Duration
from google.protobuf.timestamp_pb2 import Timestamp
from google.protobuf.wrappers_pb2 import UInt64Value

from metrics_support import Pool, ms, sec
from morvane_protocol.utils.auto_annotation_task.metrics import METRICS_DESIRED_ATTRS, MetricsCollector, TaskMetrics

COUNTERS = [
    "frames_processed",
    "frames_dropped",
    "frames_skipped",
    "annotations_uploaded",
    "annotations_failed",
    "annotations_dropped",
    "batches_uploaded",
    "batches_failed",
    "batches_dropped",
]
TIMINGS = [
    "avg_upload_latency",
    "max_upload_latency",
    "last_upload_latency",
    "avg_stream_delay",
    "max_stream_delay",
    "last_stream_delay",
]
FIELDS = (
    COUNTERS
    + TIMINGS
    + ["upload_queue_size", "upload_in_progress_size", "current_frame_drop_chance"]
    + ["start_frame_time", "end_frame_time", "start_time", "end_time"]
)


def us(n):
    return timedelta(microseconds=n)


@pytest.fixture
def mc():
    return MetricsCollector(upload_executor=Pool())


# ---- TaskMetrics -----------------------------------------------------------------------------


def test_default_record_describes_an_empty_interval():
    m = TaskMetrics()
    assert all(getattr(m, name) == 0 for name in COUNTERS + ["upload_queue_size", "upload_in_progress_size"])
    assert m.current_frame_drop_chance == 0.0
    assert all(getattr(m, name) is None for name in TIMINGS + FIELDS[-4:])
    assert all(getattr(m, f"{name}_str") == "N/A" for name in TIMINGS)
    assert all(getattr(m, f"{name}_proto") is None for name in TIMINGS + FIELDS[-4:])
    assert m.current_frame_drop_chance_str == "0.00%"


def test_constructor_takes_every_field_in_order_and_by_name():
    values = list(range(1, 10)) + [us(i) for i in range(1, 7)] + [10, 11, 0.5, sec(1), sec(2)]
    values += [datetime(2024, 1, 1), datetime(2024, 1, 2)]
    by_position = TaskMetrics(*values)
    by_name = TaskMetrics(**dict(zip(FIELDS, values)))
    assert by_position == by_name
    assert [getattr(by_name, f) for f in FIELDS] == values
    with pytest.raises(TypeError):
        TaskMetrics(*values, 1)
    with pytest.raises(TypeError, match="unexpected keyword"):
        TaskMetrics(frames=1)
    with pytest.raises(TypeError, match="multiple values"):
        TaskMetrics(1, frames_processed=2)


@pytest.mark.parametrize(
    "field, value",
    [("frames_processed", 1.5), ("avg_upload_latency", 1.5), ("start_time", "2024-01-01"), ("start_frame_time", 3)],
)
def test_fields_refuse_values_of_another_type(field, value):
    with pytest.raises(TypeError):
        TaskMetrics(**{field: value})
    m = TaskMetrics()
    with pytest.raises(TypeError):
        setattr(m, field, value)


def test_record_has_value_semantics():
    a = TaskMetrics(frames_processed=1, avg_stream_delay=ms(3), start_time=datetime(2024, 5, 1))
    b = copy.deepcopy(a)
    c = copy.copy(a)
    assert a == b == c and b is not a
    b.frames_processed = 2
    b.avg_stream_delay = None
    assert a.frames_processed == 1 and a.avg_stream_delay == ms(3)
    assert a != b
    assert repr(TaskMetrics()).startswith("TaskMetrics(frames_processed=0, ")


@pytest.mark.parametrize(
    "value, text",
    [
        (None, "N/A"),
        (sec(1.5), "1.500s"),
        (sec(0), "0.000s"),
        (timedelta(days=1), "86400.000s"),
        (sec(-0.25), "-0.250s"),
        (us(500), "0.001s"),
        (us(1234500), "1.234s"),  # the double just below 1.2345 rounds down
    ],
)
def test_seconds_str(value, text):
    assert TaskMetrics._seconds_str(value) == text
    assert TaskMetrics(last_upload_latency=value).last_upload_latency_str == text


@pytest.mark.parametrize(
    "value, seconds, nanos",
    [
        (sec(1.5), 1, 500_000_000),
        (sec(0), 0, 0),
        (sec(-0.25), 0, -250_000_000),
        (sec(-1.5), -1, -500_000_000),
        (timedelta(days=2, microseconds=7), 172800, 7000),
    ],
)
def test_duration_proto_is_the_standard_conversion(value, seconds, nanos):
    expected = Duration()
    expected.FromTimedelta(value)
    assert (expected.seconds, expected.nanos) == (seconds, nanos)
    assert TaskMetrics._duration_proto(value) == expected
    m = TaskMetrics(**{name: value for name in TIMINGS})
    assert all(getattr(m, f"{name}_proto") == expected for name in TIMINGS)


def test_message_forms_are_new_on_every_read():
    m = TaskMetrics(max_stream_delay=sec(1), start_time=datetime(2024, 1, 1), start_frame_time=sec(2))
    for name in ("max_stream_delay_proto", "start_time_proto", "start_frame_time_proto"):
        first = getattr(m, name)
        assert first is not getattr(m, name)
        first.Clear()
        assert getattr(m, name) != first


@pytest.mark.parametrize(
    "chance, text", [(0.125, "12.50%"), (0.0, "0.00%"), (0.9, "90.00%"), (0.2, "20.00%"), (1.5, "150.00%")]
)
def test_percent_text(chance, text):
    assert TaskMetrics(current_frame_drop_chance=chance).current_frame_drop_chance_str == text


@pytest.mark.parametrize(
    "frame_time, millis",
    [
        (sec(0), 0),
        (timedelta(seconds=12, microseconds=345678), 12345),
        (sec(1.001), 1000),
        (us(1234500), 1234),
        (us(999), 0),
        (timedelta(days=3), 259_200_000),
        # A frame time before zero is sent as 0 rather than failing the upload.
        (us(-999), 0),
        (ms(-1), 0),
        (sec(-5), 0),
    ],
)
def test_frame_time_proto_in_truncated_milliseconds(frame_time, millis):
    m = TaskMetrics(start_frame_time=frame_time, end_frame_time=frame_time)
    assert m.start_frame_time_proto == UInt64Value(value=millis)
    assert m.end_frame_time_proto == UInt64Value(value=millis)


@pytest.mark.parametrize(
    "value",
    [
        datetime(2024, 1, 1, 12, 0, 0, 250000),
        datetime(1969, 12, 31, 23, 59, 59, 1),
        datetime(2000, 2, 29, 6, 30),
        datetime(1, 1, 1),
        datetime(9999, 12, 31, 23, 59, 59, 999999),
    ],
)
def test_timestamp_proto_reads_a_naive_datetime_as_utc(value):
    expected = Timestamp()
    expected.FromDatetime(value)
    assert TaskMetrics._timestamp_proto(value) == expected
    m = TaskMetrics(start_time=value, end_time=value)
    assert m.start_time_proto == expected and m.end_time_proto == expected


def test_timestamp_proto_converts_an_aware_datetime_to_its_instant():
    aware = datetime(2024, 1, 1, 17, 30, tzinfo=timezone(timedelta(hours=5, minutes=30)))
    assert TaskMetrics._timestamp_proto(aware) == TaskMetrics._timestamp_proto(datetime(2024, 1, 1, 12, 0))
    assert TaskMetrics._timestamp_proto(None) is None
    assert TaskMetrics._duration_proto(None) is None


def test_desired_attrs():
    assert METRICS_DESIRED_ATTRS == [
        "frames_processed",
        "frames_dropped",
        "frames_skipped",
        "annotations_uploaded",
        "annotations_failed",
        "annotations_dropped",
        "avg_upload_latency_str",
        "max_upload_latency_str",
        "last_upload_latency_str",
        "avg_stream_delay_str",
        "max_stream_delay_str",
        "last_stream_delay_str",
        "upload_in_progress_size",
        "upload_queue_size",
        "current_frame_drop_chance_str",
    ]
    assert all(hasattr(TaskMetrics(), name) for name in METRICS_DESIRED_ATTRS)


# ---- MetricsCollector ------------------------------------------------------------------------


def test_start_time_is_the_construction_time_on_the_utc_clock():
    before = datetime.now(timezone.utc).replace(tzinfo=None)
    mc = MetricsCollector(upload_executor=Pool())
    after = datetime.now(timezone.utc).replace(tzinfo=None)
    assert before <= mc._m.start_time <= after
    assert mc._m.start_time.tzinfo is None
    assert (mc.stream_delay_count, mc.upload_latency_count) == (0, 0)


def test_first_snapshot_starts_at_construction_and_intervals_are_contiguous():
    mc = MetricsCollector(upload_executor=Pool())
    created = mc._m.start_time
    first = mc.pop()
    second = mc.pop()
    assert first.start_time == created
    assert first.end_time == second.start_time
    assert second.end_time == mc._m.start_time
    assert first.start_time <= first.end_time <= second.end_time
    assert mc._m.end_time is None


@pytest.mark.parametrize(
    "samples, avg",
    [
        ([ms(1), ms(2), ms(4)], us(2333)),
        ([us(1), us(2)], us(1)),  # the half is rounded to the even value 0 before it is added
        ([us(1), us(4)], us(3)),
        ([us(4), us(1)], us(2)),
        ([us(0), us(1)], us(0)),  # a first sample of zero is present: the second already divides by 2
        ([sec(-1), sec(1)], sec(0)),
        ([timedelta.max, timedelta.max], timedelta.max),
    ],
)
def test_running_means_round_each_step_half_to_even(mc, samples, avg):
    for i, v in enumerate(samples):
        mc.record_frame_processed(sec(i), v)
        mc.record_annotations_uploaded(1, v)
    snap = mc.pop()
    assert snap.avg_stream_delay == avg and snap.avg_upload_latency == avg
    assert snap.max_stream_delay == max(samples) == snap.max_upload_latency
    assert snap.last_stream_delay == samples[-1] == snap.last_upload_latency


def test_one_sample_is_last_max_and_mean(mc):
    mc.record_frame_skipped(sec(1), ms(7))
    assert mc.stream_delay_count == 1
    snap = mc.pop()
    assert snap.last_stream_delay == snap.max_stream_delay == snap.avg_stream_delay == ms(7)
    assert snap.avg_upload_latency is None and mc.stream_delay_count == 0


def test_counters_and_which_events_feed_which_statistics(mc):
    mc.record_frame_processed(sec(5), ms(10))
    mc.record_frame_skipped(sec(7), ms(30))
    mc.record_frame_dropped(sec(3))
    mc.record_annotations_uploaded(4, ms(100))
    mc.record_annotations_uploaded(2, ms(300))
    mc.record_annotations_failed(3, ms(500))
    mc.record_batch_dropped(5)
    mc.record_batch_dropped(1)
    assert (mc.stream_delay_count, mc.upload_latency_count) == (2, 3)
    snap = mc.pop()
    assert [getattr(snap, c) for c in COUNTERS] == [1, 1, 1, 6, 3, 6, 2, 1, 2]
    # Stream delays from processed and skipped frames only; latencies from uploads and failures only.
    assert (snap.avg_stream_delay, snap.max_stream_delay, snap.last_stream_delay) == (ms(20), ms(30), ms(30))
    assert (snap.avg_upload_latency, snap.max_upload_latency, snap.last_upload_latency) == (ms(300), ms(500), ms(500))
    # The frame-time range follows call order (first and latest), not the smallest and largest.
    assert (snap.start_frame_time, snap.end_frame_time) == (sec(5), sec(3))


def test_dropped_batches_and_frames_leave_the_statistics_alone(mc):
    mc.record_batch_dropped(3)
    mc.record_frame_dropped(sec(1))
    assert (mc.stream_delay_count, mc.upload_latency_count) == (0, 0)
    snap = mc.pop()
    assert all(getattr(snap, name) is None for name in TIMINGS)
    assert (snap.batches_dropped, snap.annotations_dropped, snap.frames_dropped) == (1, 3, 1)
    assert snap.start_frame_time == snap.end_frame_time == sec(1)


def test_update_frame_time_and_reset_helpers(mc):
    for t in (5, 7, 3):
        mc._update_frame_time(sec(t))
    assert (mc._m.start_frame_time, mc._m.end_frame_time) == (sec(5), sec(3))
    mc.update_frame_drop_chance(0.4)
    mc.record_annotations_failed(2, ms(1))
    mc.record_frame_processed(sec(1), ms(1))
    new_start = datetime(2030, 1, 1, 8, 0)
    mc._reset_cumulative_metrics(new_start)
    m = mc._m
    assert all(getattr(m, c) == 0 for c in COUNTERS)
    assert all(getattr(m, t) is None for t in TIMINGS)
    assert (m.start_frame_time, m.end_frame_time) == (None, None)
    assert (mc.stream_delay_count, mc.upload_latency_count) == (0, 0)
    assert m.current_frame_drop_chance == 0.4 and m.start_time == new_start and m.end_time is None
    mc._update_frame_time(sec(9))
    assert (mc._m.start_frame_time, mc._m.end_frame_time) == (sec(9), sec(9))


def test_pop_with_nothing_between_and_the_chance_carried_over():
    pool = Pool(pending=4, in_progress=1)
    mc = MetricsCollector(upload_executor=pool)
    mc.update_frame_drop_chance(0.9)
    mc.record_frame_processed(sec(1), ms(2))
    mc.record_annotations_uploaded(1, ms(3))
    first = mc.pop()
    pool.pending, pool.in_progress = 2, 0
    second = mc.pop()
    assert (first.upload_queue_size, first.upload_in_progress_size) == (4, 1)
    assert (second.upload_queue_size, second.upload_in_progress_size) == (2, 0)
    assert all(getattr(second, c) == 0 for c in COUNTERS)
    assert all(getattr(second, t) is None for t in TIMINGS + ["start_frame_time", "end_frame_time"])
    assert second.start_time == first.end_time
    assert first.current_frame_drop_chance == second.current_frame_drop_chance == 0.9
    mc.update_frame_drop_chance(7.5)  # stored as given
    assert mc.pop().current_frame_drop_chance == 7.5
    # The live record's queue sizes and end time are never written.
    assert (mc._m.upload_queue_size, mc._m.upload_in_progress_size, mc._m.end_time) == (0, 0, None)


def test_snapshot_is_independent_of_the_live_record(mc):
    mc.record_frame_processed(sec(1), ms(1))
    snap = mc.pop()
    mc.record_frame_processed(sec(2), ms(2))
    assert snap.frames_processed == 1 and snap.last_stream_delay == ms(1)
    snap.frames_processed = 50
    assert mc._m.frames_processed == 1


def test_a_failing_pool_query_loses_no_count():
    class Broken(Pool):
        def get_in_progress_size(self):
            raise RuntimeError("pool gone")

    mc = MetricsCollector(upload_executor=Broken())
    mc.record_frame_processed(sec(1), ms(1))
    with pytest.raises(RuntimeError, match="pool gone"):
        mc.pop()
    assert mc._m.frames_processed == 1 and mc.stream_delay_count == 1


def test_wrongly_typed_arguments_change_nothing(mc):
    with pytest.raises(TypeError, match="delay"):
        mc.record_frame_processed(sec(1), 0.5)
    with pytest.raises(TypeError, match="count"):
        mc.record_annotations_uploaded(1.0, ms(1))
    assert mc._m.frames_processed == 0 and mc._m.start_frame_time is None and mc._m.batches_uploaded == 0


def test_concurrent_recording_and_popping_lose_nothing():
    mc = MetricsCollector(upload_executor=Pool())
    threads_n, per_thread = 4, 5000
    snapshots = []
    done = threading.Event()

    def record():
        for i in range(per_thread):
            mc.record_frame_processed(sec(i), us(i))
            mc.record_annotations_uploaded(2, us(1))

    def popper():
        while not done.is_set():
            snapshots.append(mc.pop())

    workers = [threading.Thread(target=record) for _ in range(threads_n)]
    p = threading.Thread(target=popper)
    p.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    done.set()
    p.join()
    snapshots.append(mc.pop())
    assert sum(s.frames_processed for s in snapshots) == threads_n * per_thread
    assert sum(s.annotations_uploaded for s in snapshots) == 2 * threads_n * per_thread
    assert sum(s.batches_uploaded for s in snapshots) == threads_n * per_thread
    for a, b in zip(snapshots, snapshots[1:]):
        assert a.end_time == b.start_time


def test_collector_is_collected_with_a_reference_cycle():
    class Pool2(Pool):
        pass

    pool = Pool2()
    pool.collector = MetricsCollector(upload_executor=pool)  # pool -> collector -> pool
    ref = weakref.ref(pool)
    del pool
    gc.collect()
    assert ref() is None


def test_collector_wall_clock_is_utc_under_another_time_zone(python):
    proc = python(
        """
        import time
        from datetime import datetime, timezone
        from morvane_protocol.utils.auto_annotation_task.metrics import MetricsCollector

        class Pool:
            def get_pending_queue_size(self): return 0
            def get_in_progress_size(self): return 0

        assert time.localtime().tm_gmtoff == 19800, time.localtime().tm_gmtoff
        before = datetime.now(timezone.utc).timestamp()
        snap = MetricsCollector(upload_executor=Pool()).pop()
        after = datetime.now(timezone.utc).timestamp()
        for ts in (snap.start_time_proto, snap.end_time_proto):
            sent = ts.seconds + ts.nanos / 1e9
            assert before - 1e-6 <= sent <= after + 1e-6, (before, sent, after)
        print("ok")
        """,
        env={"TZ": "Asia/Kolkata"},
        check=True,
    )
    assert proc.stdout.strip() == "ok"

