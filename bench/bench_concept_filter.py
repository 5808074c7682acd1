"""Cost of ConceptFilter.filter() on one model output, against a no-op call into the extension.

The output holds 10 top-level concepts and 10 regions, each region with a bounding box and one concept
of its own; the filter has 10 configured concepts. Two filters are measured: without polygons (every
prediction passes and is stamped) and with a polygon on every concept (the top-level concepts are
dropped, the regions' concepts are tested against their boxes and about half of the regions pass).
filter() rewrites its input, so every call gets its own copy, made before the clock starts.

Baseline: `is_empty()` on the same filter, a bound-method call into the extension that does almost
nothing (the extension has no module-level no-op function; a method call is also what filter() is).

filter() serialises the message once, decides and rewrites on the bytes natively and parses the result
back into the same message. The last lines show the floor that this sets: the Python protobuf
library's own SerializeToString() of the same input and ParseFromString() of the filtered result into
it, with no native pass between, in nanoseconds and as a ratio to the same no-op.
Best of several repeats. Nothing here asserts anything.

    python bench/bench_concept_filter.py [--calls N] [--repeats R]
"""

import argparse
import time

from morvane_grpc.grpc.api import resources_pb2
from morvane_grpc.grpc.api.status import status_code_pb2
from morvane_protocol.utils.auto_annotation_task.concept_filter import ConceptFilter

CONCEPTS = 10
REGIONS = 10
# Covers the left half of the image, so the boxes of the left-hand regions meet it.
POLYGON = [(0.0, 0.0), (0.5, 0.0), (0.5, 1.0), (0.0, 1.0)]


def task_concepts(with_polygon):
    out = []
    for i in range(CONCEPTS):
        tc = resources_pb2.TaskConcept()
        tc.concept.id = f"concept-{i}"
        tc.concept.value = 1.0
        config = tc.auto_annotation_config
        config.annotation_data_types = resources_pb2.TAG | resources_pb2.BOUNDING_BOX
        config.status_code = status_code_pb2.ANNOTATION_SUCCESS
        config.threshold_range.lower = 0.5
        config.threshold_range.upper = 1.0
        config.threshold_range.is_upper_inclusive = True
        if with_polygon:
            for col, row in POLYGON:
                config.polygon.points.add(col=col, row=row)
        out.append(tc)
    return out


def model_output():
    data = resources_pb2.Data()
    for i in range(CONCEPTS):
        data.concepts.add(id=f"concept-{i}", name=f"name-{i}", value=0.6 + 0.03 * i)
    for i in range(REGIONS):
        region = data.regions.add(id=f"region-{i}")
        box = region.region_info.bounding_box
        box.left_col = 0.09 * i
        box.right_col = 0.09 * i + 0.05
        box.top_row = 0.1
        box.bottom_row = 0.3
        region.data.concepts.add(id=f"concept-{i}", value=0.7)
    return data


def per_call_ns(fn, args_list):
    start = time.perf_counter_ns()
    for args in args_list:
        fn(*args)
    return (time.perf_counter_ns() - start) / len(args_list)


def copies(template, n):
    out = []
    for _ in range(n):
        d = resources_pb2.Data()
        d.CopyFrom(template)
        out.append((d,))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    template = model_output()
    rows = []
    floors = []
    best_noop = float("inf")
    for label, with_polygon in (("no polygon", False), ("with polygon", True)):
        cf = ConceptFilter(task_concepts(with_polygon))
        check = resources_pb2.Data()
        check.CopyFrom(template)
        assert cf.filter(check)
        expected = check.SerializeToString()
        noop_calls = [()] * (args.calls * 10)

        def round_trip(d):
            d.SerializeToString()
            d.ParseFromString(expected)

        best_filter = best_floor = float("inf")
        for _ in range(args.repeats):
            best_noop = min(best_noop, per_call_ns(cf.is_empty, noop_calls))
            best_filter = min(best_filter, per_call_ns(cf.filter, copies(template, args.calls)))
            best_floor = min(best_floor, per_call_ns(round_trip, copies(template, args.calls)))
        rows.append((f"filter(), {label}", best_filter))
        floors.append((f"floor, {label}: protobuf serialize+parse", best_floor))

    print(f"{'case':<48} {'ns/call':>10} {'ratio':>8}")
    print(f"{'no-op: ConceptFilter.is_empty()':<48} {best_noop:>10.1f} {1.0:>8.1f}")
    for label, ns in rows + floors:
        print(f"{label:<48} {ns:>10.0f} {ns / best_noop:>8.1f}")
    print("goal: filter() with polygon at most 100 x the no-op")


if __name__ == "__main__":
    main()
