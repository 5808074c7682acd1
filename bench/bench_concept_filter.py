"""Cost of ConceptFilter.filter() on one model output, against a no-op call into the extension.

The output holds 10 top-level concepts and 10 regions, each region with a bounding box and one concept
of its own; the filter has 10 configured concepts. Two filters are measured: without polygons (every
prediction passes and is stamped) and with a polygon on every concept (the top-level concepts are
dropped, the regions' concepts are tested against their boxes and about half of the regions pass).
filter() rewrites its input, so every call gets its own copy, made before the clock starts. The baseline
is `is_empty()` on the same filter: one bound-method call into the extension that does almost nothing.
Best of several repeats; nanoseconds per call and the ratio to the baseline are printed. A third
column shows, for reference, what the Python protobuf library itself spends on one copy of the output:
SerializeToString() of the input and ParseFromString() of the filtered result, the round trip that
filter() makes around its native pass.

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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    template = model_output()
    print(f"{'case':<16} {'ns/call':>10} {'no-op ns':>9} {'ratio':>7} {'protobuf round trip ns':>23}")
    for label, with_polygon in (("no polygon", False), ("with polygon", True)):
        cf = ConceptFilter(task_concepts(with_polygon))
        check = resources_pb2.Data()
        check.CopyFrom(template)
        assert cf.filter(check)
        noop_calls = [()] * (args.calls * 10)
        expected = check.SerializeToString()
        best_filter = best_noop = best_round_trip = float("inf")
        for _ in range(args.repeats):
            copies = []
            for _ in range(args.calls):
                d = resources_pb2.Data()
                d.CopyFrom(template)
                copies.append((d,))
            best_noop = min(best_noop, per_call_ns(cf.is_empty, noop_calls))
            best_filter = min(best_filter, per_call_ns(cf.filter, copies))
            others = []
            for _ in range(args.calls):
                d = resources_pb2.Data()
                d.CopyFrom(template)
                others.append((d,))

            def round_trip(d):
                d.SerializeToString()
                d.ParseFromString(expected)

            best_round_trip = min(best_round_trip, per_call_ns(round_trip, others))
        print(
            f"{label:<16} {best_filter:>10.0f} {best_noop:>9.1f} {best_filter / best_noop:>7.1f}"
            f" {best_round_trip:>23.0f}"
        )


if __name__ == "__main__":
    main()
