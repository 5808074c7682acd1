"""A task's concept settings that can keep no prediction are told when the task begins: a threshold range that admits
no score is warned of once, and a task none of whose concepts' time-of-day windows can open (each starts where it
ends) ends at once with "task-failed" saying so, instead of waiting or ending without a word."""

from __future__ import annotations

import datetime
import logging
import math

import pytest
from loopback_api import items
from morvane_grpc.grpc.api import resources_pb2

from aat_support import Model, run_task

import morvane_protocol.auto_annotation_task as aat

NAN, INF = math.nan, math.inf


def _warnings(caplog, text):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and text in r.getMessage()]


def _concept(concept_id="concept-1", lower=0.0, upper=1.0, lower_inclusive=True, upper_inclusive=True, window=None):
    return items.task_concept(concept_id, lower=lower, upper=upper, lower_inclusive=lower_inclusive,
                              upper_inclusive=upper_inclusive, time_of_day_range=window)


def _at(seconds_from_now):
    """The UTC time of day `seconds_from_now` seconds from now, to the second."""
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=seconds_from_now)
    return items.time_of_day(t.hour, t.minute, t.second)


# ---- threshold ranges --------------------------------------------------------------------------------------------


@pytest.mark.parametrize("lower, upper, lower_inclusive, upper_inclusive, shown", [
    (0.9, 0.1, True, True, "[0.9, 0.1]"),  # inverted
    (NAN, 1.0, True, True, "[nan, 1.0]"),
    (0.0, NAN, True, True, "[0.0, nan]"),
    (0.5, 0.5, True, False, "[0.5, 0.5)"),  # one point, not both ends in it
    (0.0, 0.0, False, False, "(0.0, 0.0)"),  # a range left unset
    (0.5, math.nextafter(0.5, 1.0), False, False, "(0.5, 0.5000000000000001)"),  # no number strictly between
    (INF, INF, False, True, "(inf, inf]"),
])
def test_a_threshold_range_that_admits_no_score_is_warned_of_once(api, videos, local_files, caplog, lower, upper,
                                                                   lower_inclusive, upper_inclusive, shown):
    model = Model()
    concepts = [_concept("kept"), _concept("never", lower, upper, lower_inclusive, upper_inclusive)]
    with caplog.at_level(logging.WARNING, logger="morvane"):
        run_task(api, videos["small"], model=model, concepts=concepts)
    assert _warnings(caplog, "threshold_range") == [
        f"[t1] concept 'never' can keep no prediction: its threshold_range {shown} admits no score"]
    assert api.notices()[0] == "task-active" and api.notices()[-1] == "task-completed"
    assert len(model.items) == 30


@pytest.mark.parametrize("lower, upper, lower_inclusive, upper_inclusive", [
    (0.0, 1.0, True, True),
    (0.5, 0.5, True, True),  # admits 0.5 alone
    (0.0, 1.0, False, False),
    (-INF, INF, False, False),
    (0.5, math.nextafter(0.5, 1.0), True, False),
])
def test_a_threshold_range_that_admits_a_score_is_not_warned_of(api, videos, local_files, caplog, lower, upper,
                                                                lower_inclusive, upper_inclusive):
    with caplog.at_level(logging.WARNING, logger="morvane"):
        run_task(api, videos["small"], concepts=[_concept("a", lower, upper, lower_inclusive, upper_inclusive)])
    assert _warnings(caplog, "can keep no prediction") == []


# ---- time-of-day windows -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("opens_in", [2.0, 7200.0])  # within the longest wait for a window, and beyond it
@pytest.mark.parametrize("inclusive", [False, True])
def test_a_task_whose_every_window_starts_where_it_ends_fails_at_once_saying_so(api, videos, local_files, monkeypatch,
                                                                                 caplog, opens_in, inclusive):
    monkeypatch.setattr(aat, "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL", datetime.timedelta(seconds=0.3))
    at = _at(opens_in)
    window = resources_pb2.TimeOfDayRange(start=at, end=at, is_start_inclusive=inclusive, is_end_inclusive=inclusive)
    other = resources_pb2.TimeOfDayRange(start=_at(3 * 3600), end=_at(3 * 3600),
                                         is_start_inclusive=True, is_end_inclusive=True)
    model = Model()
    with caplog.at_level(logging.WARNING, logger="morvane"):
        run_task(api, videos["small"], model=model, concepts=[_concept("a", window=window),
                                                              _concept("b", window=other)], timeout=10)
    assert api.notices() == ["task-failed"]
    text = lambda tod: aat._format_time_of_day(tod)  # noqa: E731
    assert api.annotations()[-1].data.metadata["details"] == (
        "No concept of the task can become active: each one's time_of_day_range starts where it ends, which "
        f"leaves it no time open (concept 'a': {text(at)} to {text(at)}; concept 'b': {text(other.start)} to "
        f"{text(other.end)}).")
    assert model.items == []
    assert not [m for m in _warnings(caplog, "") if "time_of_day_range" in m and "failed" not in m]


def test_a_window_that_starts_where_it_ends_beside_an_open_one_is_warned_of(api, videos, local_files, caplog):
    at = _at(3600)
    window = resources_pb2.TimeOfDayRange(start=at, end=at)
    with caplog.at_level(logging.WARNING, logger="morvane"):
        run_task(api, videos["small"], concepts=[_concept("open"), _concept("shut", window=window)])
    assert _warnings(caplog, "can keep no prediction") == [
        f"[t1] concept 'shut' can keep no prediction: its time_of_day_range starts where it ends "
        f"({aat._format_time_of_day(at)} to {aat._format_time_of_day(at)}), which leaves it no time open"]
    assert api.notices()[0] == "task-active" and api.notices()[-1] == "task-completed"


def test_a_window_of_the_whole_day_is_no_window_that_starts_where_it_ends(api, videos, local_files, caplog):
    midnight = items.time_of_day(0, 0, 0)
    window = resources_pb2.TimeOfDayRange(start=midnight, end=midnight)
    with caplog.at_level(logging.WARNING, logger="morvane"):
        run_task(api, videos["small"], concepts=[_concept("a", window=window)])
    assert _warnings(caplog, "can keep no prediction") == []
    assert api.notices()[0] == "task-active" and api.notices()[-1] == "task-completed"
