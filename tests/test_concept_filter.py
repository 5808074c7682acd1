"""Concept filter: validation, thresholds, polygons, nested regions, stamping, time-of-day windows."""

import datetime

import pytest

from morvane_grpc.grpc.api import resources_pb2
from morvane_grpc.grpc.api.status import status_code_pb2
from morvane_grpc.grpc.api.utils import time_pb2
from morvane_protocol.utils.auto_annotation_task import concept_filter as cf

TAG = resources_pb2.TAG
BOX = resources_pb2.BOUNDING_BOX


def task_concept(cid, value=1.0, types=TAG | BOX, lower=0.5, upper=1.0, lower_inc=False, upper_inc=True,
                 polygon=None, window=None, status=status_code_pb2.ANNOTATION_SUCCESS):
    tc = resources_pb2.TaskConcept()
    tc.concept.id = cid
    tc.concept.value = value
    c = tc.auto_annotation_config
    c.annotation_data_types = types
    c.status_code = status
    t = c.threshold_range
    t.lower, t.upper, t.is_lower_inclusive, t.is_upper_inclusive = lower, upper, lower_inc, upper_inc
    for col, row in polygon or []:
        c.polygon.points.add(col=col, row=row)
    if window:
        c.time_of_day_range.CopyFrom(window)
    return tc


def tod(h=0, m=0, s=0, nanos=0):
    return time_pb2.TimeOfDay(hours=h, minutes=m, seconds=s, nanos=nanos)


def window(start, end, start_inc=False, end_inc=False):
    return resources_pb2.TimeOfDayRange(start=start, end=end, is_start_inclusive=start_inc,
                                        is_end_inclusive=end_inc)


def region(box=(0.1, 0.1, 0.2, 0.2), concepts=()):
    r = resources_pb2.Region()
    if box is not None:
        b = r.region_info.bounding_box
        b.left_col, b.top_row, b.right_col, b.bottom_row = box
    for cid, score in concepts:
        r.data.concepts.add(id=cid, value=score)
    return r


SQUARE = [(0.0, 0.0), (0.5, 0.0), (0.5, 0.5), (0.0, 0.5)]


def stored(value):
    """A real as the message library keeps it: the number itself where the library declares its reals `double`,
    the nearest float where it declares them `float` (tests/test_message_variants.py runs this file so)."""
    return resources_pb2.Concept(value=value).value


def tag(field_number, wire_type):
    """The tag of a field, as written on the wire (one varint)."""
    value, out = field_number << 3 | wire_type, b""
    while value >= 0x80:
        out += bytes([value & 0x7F | 0x80])
        value >>= 7
    return out + bytes([value])


# ----------------------------------------------------------------------------------------------
# Construction and validation
# ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "concepts, message",
    [
        ([task_concept("a", types=TAG | 4 | 64)], "Unsupported annotation data types: 68"),
        ([task_concept("a", status=status_code_pb2.ANNOTATION_FAILED)],
         f"Unsupported status code: {status_code_pb2.ANNOTATION_FAILED}"),
        # Both faults: the data types are reported.
        ([task_concept("a", types=8, status=0)], "Unsupported annotation data types: 8"),
        # The first failing concept in list order decides.
        ([task_concept("ok"), task_concept("b", status=0), task_concept("c", types=16)], "Unsupported status code: 0"),
    ],
)
def test_validation_errors(concepts, message):
    with pytest.raises(NotImplementedError) as info:
        cf.ConceptFilter(concepts)
    assert str(info.value) == message


def test_empty_filter_clears_everything():
    f = cf.ConceptFilter([])
    assert f.is_empty() and not f.is_active()
    assert f.time_until_active() is None and f.next_active_time_of_day() is None
    d = resources_pb2.Data()
    d.concepts.add(id="a", value=0.9)
    d.text.raw = "x"
    d.regions.append(region(concepts=[("a", 0.9)]))
    assert f.filter(d) is False
    assert d.ListFields() == []


def test_duplicate_ids_later_config_wins():
    f = cf.ConceptFilter([task_concept("a", value=1.0, lower=0.0), task_concept("b"),
                          task_concept("a", value=2.0, lower=0.8)])
    assert list(f._all_configs) == ["a", "b"]
    assert f._all_configs["a"].task_concept.concept.value == 2.0
    d = resources_pb2.Data()
    d.concepts.add(id="a", value=0.7)
    d.concepts.add(id="a", value=0.9)
    assert f.filter(d)
    assert [(c.value, c.metadata["prediction_score"]) for c in d.concepts] == [(2.0, stored(0.9))]


def test_supported_types_constant():
    assert cf.SUPPORTED_ANNOTATION_DATA_TYPES == TAG | BOX


NEEDS = ": a polygon needs at least 3 points that do not all lie on one line"


@pytest.mark.parametrize("points, message", [
    ([(0.5, 0.5)], "polygon has 1 point" + NEEDS),
    ([(0.0, 0.0), (0.5, 0.5)], "polygon has 2 points" + NEEDS),
    ([(0.2, 0.3), (0.2, 0.3), (0.2, 0.3)], "polygon has 1 distinct point (of 3)" + NEEDS),
    ([(0.0, 0.0), (0.5, 0.0), (0.0, 0.0), (0.5, 0.0)], "polygon has 2 distinct points (of 4)" + NEEDS),
    ([(0.0, 0.0), (0.5, 0.5), (1.0, 1.0)], "polygon points all lie on one line" + NEEDS),
    ([(0.1, 0.2), (0.3, 0.6), (0.2, 0.4), (0.1, 0.2)], "polygon points all lie on one line" + NEEDS),
    ([(0.0, 0.5), (1.0, 0.5), (0.25, 0.5), (0.75, 0.5), (0.0, 0.5)], "polygon points all lie on one line" + NEEDS),
])
def test_a_polygon_that_encloses_no_area_is_refused_saying_why(points, message):
    with pytest.raises(ValueError) as info:
        cf.ConceptFilter([task_concept("a", polygon=points)])
    assert str(info.value) == message


@pytest.mark.parametrize("points, inside, outside", [
    ([], (0.9, 0.9, 0.95, 0.95), None),  # no points: no polygon, every box passes
    ([(0.0, 0.0), (0.5, 0.0), (0.5, 0.5)], (0.1, 0.05, 0.2, 0.1), (0.6, 0.6, 0.7, 0.7)),
    ([(0.0, 0.0), (0.5, 0.0), (0.5, 0.0), (0.5, 0.5), (0.0, 0.0)], (0.1, 0.05, 0.2, 0.1), (0.6, 0.6, 0.7, 0.7)),
    ([(0.0, 0.0), (1e-6, 0.0), (0.0, 1e-6)], (0.0, 0.0, 0.1, 0.1), (0.2, 0.2, 0.3, 0.3)),  # small, not flat
])
def test_a_polygon_with_an_area_is_taken_repeated_points_and_all(points, inside, outside):
    f = cf.ConceptFilter([task_concept("a", polygon=points)])
    assert (f._all_configs["a"].polygon is None) == (not points)
    for box, passes in ((inside, True), (outside, False)):
        if box is not None:
            d = resources_pb2.Data()
            d.regions.append(region(box=box, concepts=[("a", 0.9)]))
            assert f.filter(d) is passes


# ----------------------------------------------------------------------------------------------
# Score tests
# ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "value, lower, upper, lower_inc, upper_inc, expected",
    [
        (0.5, 0.5, 1.0, False, False, False),
        (0.5, 0.5, 1.0, True, False, True),
        (1.0, 0.5, 1.0, False, False, False),
        (1.0, 0.5, 1.0, False, True, True),
        (0.0, 0.0, 0.0, False, False, False),
        (0.7, 0.9, 0.1, True, True, False),
        (0.75, 0.5, 1.0, False, False, True),
    ],
)
def test_in_range(value, lower, upper, lower_inc, upper_inc, expected):
    t = resources_pb2.ThresholdRange(lower=lower, upper=upper, is_lower_inclusive=lower_inc,
                                     is_upper_inclusive=upper_inc)
    assert cf._in_range(value, t) is expected
    assert cf._in_range(value, t) == (cf._is_above(value, t) and cf._is_below(value, t))


# ----------------------------------------------------------------------------------------------
# Filtering
# ----------------------------------------------------------------------------------------------

def test_some_pass_in_order_stamped_and_other_fields_cleared():
    f = cf.ConceptFilter([task_concept("a", value=3.0), task_concept("b", value=0.0)])
    d = resources_pb2.Data()
    d.concepts.add(id="a", value=0.6, name="first")
    d.concepts.add(id="a", value=0.1)
    d.concepts.add(id="unknown", value=0.9)
    d.concepts.add(id="b", value=0.8, name="second")
    d.concepts[3].metadata["prediction_score"] = "old"
    d.concepts[3].metadata["keep"] = "me"
    d.text.raw = "gone"
    d.metadata["x"] = 1
    d.string_value = "gone"
    assert f.filter(d) is True
    assert [f.name for f, _ in d.ListFields()] == ["concepts"]
    assert [(c.id, c.name, c.value) for c in d.concepts] == [("a", "first", 3.0), ("b", "second", 0.0)]
    assert d.concepts[0].metadata["prediction_score"] == stored(0.6)
    assert d.concepts[1].metadata["prediction_score"] == stored(0.8)
    assert d.concepts[1].metadata.fields["prediction_score"].WhichOneof("kind") == "number_value"
    assert d.concepts[1].metadata["keep"] == "me"


def test_nothing_passes_clears_and_returns_false():
    f = cf.ConceptFilter([task_concept("a")])
    d = resources_pb2.Data()
    d.concepts.add(id="a", value=0.1)
    d.image.url = "u"
    assert f.filter(d) is False
    assert d.ListFields() == []


def test_data_type_bits():
    f = cf.ConceptFilter([task_concept("tag", types=TAG), task_concept("box", types=BOX),
                          task_concept("none", types=0)])
    d = resources_pb2.Data()
    for cid in ("tag", "box", "none"):
        d.concepts.add(id=cid, value=0.9)
    d.regions.append(region(concepts=[("tag", 0.9), ("box", 0.9), ("none", 0.9)]))
    assert f.filter(d)
    assert [c.id for c in d.concepts] == ["tag"]
    assert [c.id for c in d.regions[0].data.concepts] == ["box"]


@pytest.mark.parametrize(
    "box, passes",
    [
        ((0.1, 0.1, 0.2, 0.2), True),   # inside
        ((0.4, 0.4, 0.9, 0.9), True),   # overlaps
        ((0.5, 0.5, 0.9, 0.9), True),   # touches a corner
        ((-1.0, -1.0, 2.0, 2.0), True),  # contains the polygon
        ((0.6, 0.6, 0.9, 0.9), False),  # apart
        ((0.5, 0.1, 0.7, 0.2), True),   # touches an edge
        ((0.2, 0.2, 0.1, 0.1), True),   # bounds swapped, inside
        ((0.9, 0.9, 0.6, 0.6), False),  # bounds swapped, apart
        ((0.6, 0.1, 0.6, 0.2), False),  # a line beside it
        ((0.5, 0.1, 0.5, 0.2), True),   # a line on its edge
    ],
)
def test_polygon_against_region_box(box, passes):
    f = cf.ConceptFilter([task_concept("a", polygon=SQUARE)])
    d = resources_pb2.Data()
    d.concepts.add(id="a", value=0.9)  # a polygon never passes at the top level
    d.regions.append(region(box=box, concepts=[("a", 0.9)]))
    assert f.filter(d) is passes
    assert len(d.concepts) == 0
    assert len(d.regions) == (1 if passes else 0)
    polygon = f._all_configs["a"].polygon
    assert cf._is_region_in_polygon(region(box=box), polygon) is passes
    assert cf._is_region_in_polygon(None, polygon) is False
    assert cf._is_region_in_polygon(None, None) is True


class Warnings:
    """Stands in for the task's logger: keeps the warnings."""

    def __init__(self):
        self.lines = []

    def warning(self, text):
        self.lines.append(text)


NAN, INF = float("nan"), float("inf")
NON_FINITE_BOX = ("Dropped a predicted region whose bounding box has a coordinate that is not a finite number: "
                  "it lies outside every polygon. Further such regions are dropped without a warning.")


# A box with a coordinate that is not a finite number lies outside every polygon, whichever the coordinate
# (the geometry library used to refuse some and let others in).
@pytest.mark.parametrize("box", [
    (0.1, 0.1, NAN, 0.2), (NAN, 0.1, 0.2, 0.2), (0.1, NAN, 0.2, 0.2), (0.1, 0.1, 0.2, NAN),
    (NAN, NAN, NAN, NAN), (-INF, -INF, INF, INF), (0.1, 0.1, INF, 0.2), (-INF, 0.1, 0.2, 0.2),
    (0.1, -INF, 0.2, 0.2), (0.1, 0.1, 0.2, INF), (INF, INF, -INF, -INF),
])
def test_box_that_is_no_box_is_outside_every_polygon(box):
    logger = Warnings()
    f = cf.ConceptFilter([task_concept("a", polygon=SQUARE), task_concept("b")], logger=logger)
    polygon = f._all_configs["a"].polygon
    assert cf._is_region_in_polygon(region(box=box), polygon) is False
    d = resources_pb2.Data()
    d.regions.append(region(box=box, concepts=[("a", 0.9)]))
    d.regions.append(region(box=(0.1, 0.1, 0.2, 0.2), concepts=[("a", 0.9)]))
    assert f.filter(d) is True
    assert len(d.regions) == 1 and d.regions[0].region_info.bounding_box.right_col == pytest.approx(0.2)
    # The same box with a concept that has no polygon is not tested against one.
    d = resources_pb2.Data()
    d.regions.append(region(box=box, concepts=[("b", 0.9)]))
    assert f.filter(d) is True
    # Once per filter, whatever the path that met it.
    for _ in range(3):
        d = resources_pb2.Data()
        d.regions.append(region(box=box, concepts=[("a", 0.9)]))
        assert f.filter(d) is False and d.ListFields() == []
        assert f._filter_region(region(box=box, concepts=[("a", 0.9)])) is False
        assert f.filter(resources_pb2.Data(concepts=[resources_pb2.Concept(id="a", value=0.9)]), BOX,
                        region(box=box)) is False
    assert logger.lines == [NON_FINITE_BOX]
    # Without a logger the region is dropped all the same.
    quiet = cf.ConceptFilter([task_concept("a", polygon=SQUARE)])
    d = resources_pb2.Data()
    d.regions.append(region(box=box, concepts=[("a", 0.9)]))
    assert quiet.filter(d) is False


@pytest.mark.parametrize("points, message", [
    ([(0.0, 0.0), (0.5, NAN), (0.5, 0.5)], "polygon point 1 has a coordinate that is not a finite number "
                                           "(col=0.5, row=nan)"),
    ([(INF, 0.0), (0.5, 0.0), (0.5, 0.5)], "polygon point 0 has a coordinate that is not a finite number "
                                           "(col=inf, row=0)"),
    ([(0.0, 0.0), (0.5, 0.0), (0.5, 0.5), (-INF, 0.5)], "polygon point 3 has a coordinate that is not a finite "
                                                        "number (col=-inf, row=0.5)"),
])
def test_polygon_vertex_that_is_not_finite_is_refused(points, message):
    with pytest.raises(ValueError) as info:
        cf.ConceptFilter([task_concept("a", polygon=points)])
    assert str(info.value) == message


def test_regions_nested_and_without_box():
    f = cf.ConceptFilter([task_concept("a", value=5.0)])
    d = resources_pb2.Data()
    outer = region(concepts=[("a", 0.2)])  # its own concept fails ...
    outer.data.regions.append(region(box=(0.3, 0.3, 0.4, 0.4), concepts=[("a", 0.9)]))  # ... a nested region passes
    d.regions.append(outer)
    d.regions.append(region(box=None, concepts=[("a", 0.9)]))  # no box: dropped
    d.regions.append(region(concepts=[("a", 0.1)]))  # keeps nothing: dropped
    d.regions[0].id = "outer"
    assert f.filter(d) is True  # only regions pass
    assert [r.id for r in d.regions] == ["outer"]
    kept = d.regions[0]
    assert len(kept.data.concepts) == 0
    inner = kept.data.regions[0].data.concepts[0]
    assert (inner.value, inner.metadata["prediction_score"]) == (5.0, stored(0.9))
    assert kept.region_info.bounding_box.right_col == pytest.approx(0.2)

    d2 = resources_pb2.Data()
    d2.regions.append(region(box=None, concepts=[("a", 0.9)]))
    assert f.filter(d2) is False and d2.ListFields() == []


# Fields that `Data` does not know (another version of the messages may add them) are not the filter's
# to remove: they stay, at the top level and inside kept regions, whatever passes.
UNKNOWN = b"\xa0\x06\x07"         # field 100, varint 7
UNKNOWN_NESTED = b"\xa8\x06\x09"  # field 101, varint 9
# `concepts` written as a varint: unknown to the message.
WRONG_WIRE = tag(resources_pb2.Data.DESCRIPTOR.fields_by_name["concepts"].number, 0) + b"\x01"


def with_unknown_fields(passes):
    inner = region(concepts=[("a", 0.9 if passes else 0.1)])
    inner.data.MergeFromString(UNKNOWN_NESTED)
    d = resources_pb2.Data()
    d.concepts.add(id="a", value=0.9 if passes else 0.1)
    d.text.raw = "gone"
    d.regions.append(inner)
    d.MergeFromString(UNKNOWN + WRONG_WIRE)
    return d


@pytest.mark.parametrize("passes", [True, False])
def test_unknown_fields_are_kept(passes):
    f = cf.ConceptFilter([task_concept("a")])
    d = with_unknown_fields(passes)
    assert f.filter(d) is passes
    wire = d.SerializeToString()
    assert UNKNOWN in wire and WRONG_WIRE in wire
    assert (UNKNOWN_NESTED in wire) is passes
    if passes:
        assert {x.name for x, _ in d.ListFields()} == {"concepts", "regions"}
        assert d.concepts[0].metadata["prediction_score"] == stored(0.9)
    else:
        assert d.ListFields() == []


# A group (a deprecated wire type that an older writer may still use) in a field that `Data` does not know:
# field 102 holding a varint and a nested group 2, closed by its own end tag.
UNKNOWN_GROUP = b"\xb3\x06" + b"\x08\x05" + b"\x13\x08\x01\x14" + b"\xb4\x06"


@pytest.mark.parametrize("passes", [True, False])
@pytest.mark.parametrize("where", ["top", "nested"])
def test_unknown_group_fields_are_kept(passes, where):
    f = cf.ConceptFilter([task_concept("a")])
    d = resources_pb2.Data()
    d.concepts.add(id="a", value=0.9 if passes else 0.1)
    d.regions.append(region(concepts=[("a", 0.9 if passes else 0.1)]))
    (d if where == "top" else d.regions[0].data).MergeFromString(UNKNOWN_GROUP)
    assert f.filter(d) is passes
    assert (UNKNOWN_GROUP in d.SerializeToString()) is (passes or where == "top")
    if passes:
        assert d.concepts[0].metadata["prediction_score"] == stored(0.9)
        assert d.regions[0].data.concepts[0].metadata["prediction_score"] == stored(0.9)


def test_filter_concept_and_filter_region_directly():
    f = cf.ConceptFilter([task_concept("a", value=2.0, polygon=SQUARE)])
    config = f._all_configs["a"]
    c = resources_pb2.Concept(id="a", value=0.9)
    assert cf.ConceptFilter._filter_concept(config, c, TAG, None) is False
    assert c.value == stored(0.9) and not c.HasField("metadata")
    assert cf.ConceptFilter._filter_concept(config, c, BOX, region()) is True
    assert (c.value, c.metadata["prediction_score"]) == (2.0, stored(0.9))
    assert cf.ConceptFilter._filter_concept(None, c, TAG, None) is False
    r = region(concepts=[("a", 0.9), ("a", 0.1)])
    assert f._filter_region(r) is True
    assert [x.value for x in r.data.concepts] == [2.0]
    assert f._filter_region(region(box=None, concepts=[("a", 0.9)])) is False


def test_unknown_concept_with_parent_region_argument():
    f = cf.ConceptFilter([task_concept("a", polygon=SQUARE)])
    d = resources_pb2.Data()
    d.concepts.add(id="a", value=0.9)
    assert f.filter(d, BOX, region(box=(0.9, 0.9, 1.0, 1.0))) is False
    d.concepts.add(id="a", value=0.9)
    assert f.filter(d, BOX, region(box=(0.1, 0.1, 0.2, 0.2))) is True


# ----------------------------------------------------------------------------------------------
# Time-of-day windows
# ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "rng, at, active",
    [
        (None, tod(3), True),
        (window(tod(), tod()), tod(12), True),
        (window(tod(), tod(), True, True), tod(12), True),
        (window(tod(8), tod(17)), tod(8), False),
        (window(tod(8), tod(17)), tod(17), False),
        (window(tod(8), tod(17)), tod(8, nanos=1000), True),
        (window(tod(8), tod(17)), tod(16, 59, 59, 999999000), True),
        (window(tod(8), tod(17), True, True), tod(8), True),
        (window(tod(8), tod(17), True, True), tod(17), True),
        (window(tod(22), tod(6)), tod(23), True),
        (window(tod(22), tod(6)), tod(3), True),
        (window(tod(22), tod(6)), tod(12), False),
        (window(tod(22), tod(6)), tod(22), False),
        (window(tod(22), tod(6), start_inc=True), tod(22), True),
        (window(tod(22), tod(6)), tod(6), False),
        (window(tod(22), tod(6), end_inc=True), tod(6), True),
        (window(tod(12), tod(12), True, True), tod(12), True),
        (window(tod(12), tod(12), True, False), tod(12), False),
        (window(tod(12), tod(12), True, True), tod(12, 0, 1), False),
    ],
)
def test_window_test(rng, at, active):
    assert cf._is_time_of_day_range_active_at(rng, at) is active


@pytest.mark.parametrize(
    "rng, now, hours",
    [
        (window(tod(8), tod(17)), tod(7), 1),
        (window(tod(8), tod(17)), tod(10), 0),
        (window(tod(8), tod(17)), tod(18), 14),
        (window(tod(22), tod(6)), tod(12), 10),
        (window(tod(8), tod(17)), tod(8), 0),  # exclusive start: not active, wait zero
    ],
)
def test_time_until_window(rng, now, hours):
    assert cf._time_until_time_of_day_range_active(rng, now) == datetime.timedelta(hours=hours)


@pytest.mark.parametrize("end, field, value, most", [
    ("start", "hours", -30, 23), ("start", "hours", 24, 23), ("end", "hours", 25, 23),
    ("start", "minutes", -1, 59), ("end", "minutes", 60, 59), ("start", "seconds", 60, 59),
    ("end", "seconds", -5, 59), ("start", "nanos", -1, 999999999), ("end", "nanos", 1000000000, 999999999),
])
def test_time_of_day_out_of_range_is_refused(end, field, value, most):
    rng = window(tod(8), tod(17))
    setattr(getattr(rng, end), field, value)
    with pytest.raises(ValueError) as info:
        cf.ConceptFilter([task_concept("ok"), task_concept("a", window=rng)])
    assert str(info.value) == f"Invalid time_of_day_range.{end}.{field}: {value} (must be from 0 to {most})"


def test_time_of_day_at_the_ends_of_its_ranges_is_taken():
    f = cf.ConceptFilter([task_concept("a", window=window(tod(0), tod(23, 59, 59, 999999999), True, True))])
    assert f.is_active() and f.time_until_active() == datetime.timedelta(0)
    # Validation order: the data types and the status code are reported first.
    bad = window(tod(-1), tod(1))
    with pytest.raises(NotImplementedError, match="Unsupported annotation data types: 8"):
        cf.ConceptFilter([task_concept("a", types=8, window=bad)])
    with pytest.raises(NotImplementedError, match="Unsupported status code: 0"):
        cf.ConceptFilter([task_concept("a", status=0, window=bad)])


@pytest.mark.parametrize("seconds", [float("inf"), float("-inf"), float("nan"), 1e300, -1e300, -1.5,
                                     2147483648 * 3600.0])
def test_seconds_to_time_of_day_out_of_range(seconds):
    with pytest.raises(ValueError, match="seconds must be a finite number of at least 0"):
        cf._time_of_day_from_seconds(seconds)


def test_seconds_conversions():
    assert cf._time_of_day_to_seconds(tod(1, 2, 3, 500000000)) == 3723.5
    assert isinstance(cf._time_of_day_to_seconds(tod()), float)
    assert cf._time_of_day_from_seconds(1.5) == tod(0, 0, 1, 500000000)
    assert cf._time_of_day_from_seconds(90000.0) == tod(25)
    assert cf._time_of_day_from_seconds(2147483647 * 3600.0 + 3599.5) == tod(2147483647, 59, 59, 500000000)
    now = cf._now_tod()
    utc = datetime.datetime.now(datetime.timezone.utc)
    assert abs(cf._time_of_day_to_seconds(now) - (utc.hour * 3600 + utc.minute * 60 + utc.second)) < 5 or \
        utc.hour == 0
    assert now.nanos % 1000 == 0


@pytest.fixture
def clock(monkeypatch):
    """The filter reads the module's `_now_tod` at each use; pins it to a settable time of day."""
    now = [tod(12)]
    monkeypatch.setattr(cf, "_now_tod", lambda: now[0])
    return now


def test_refresh_follows_clock_and_filter_uses_last_refresh(clock):
    f = cf.ConceptFilter([task_concept("day", window=window(tod(8), tod(17))),
                          task_concept("night", window=window(tod(22), tod(6))),
                          task_concept("always")])
    assert list(f._active_configs) == ["day", "always"]
    clock[0] = tod(23)
    d = resources_pb2.Data()
    d.concepts.add(id="night", value=0.9)
    assert f.filter(d) is False  # not refreshed yet
    f.refresh_active_configs()
    assert list(f._active_configs) == ["night", "always"]
    d.concepts.add(id="night", value=0.9)
    assert f.filter(d) is True


def test_next_activation(clock):
    f = cf.ConceptFilter([task_concept("a", window=window(tod(8), tod(17))),
                          task_concept("b", window=window(tod(20), tod(21))),
                          task_concept("c", window=window(tod(8), tod(9)))])
    clock[0] = tod(18)
    f.refresh_active_configs()
    assert not f.is_active()
    assert f._active_configs == {}
    assert f.time_until_active() == datetime.timedelta(hours=2)
    assert f.next_active_time_of_day() == tod(20)
    clock[0] = tod(21, 30)
    # a and c open at the same moment: the first inserted wins.
    assert f._next_activation() == (datetime.timedelta(hours=10, minutes=30), tod(8))
    clock[0] = tod(10)
    assert f.time_until_active() == datetime.timedelta(0)
    assert f.next_active_time_of_day() == tod(8)
