"""The package against variants of the message library (tests/message_variants.py): every real declared `float`,
every field number moved, or both. The concept filter's, the truncation's and the whole auto-annotation tasks'
own cases run in a child process with the variant first on its path; and a library that declares a field that
the package reads on the wire with a type it cannot read is refused when the package loads, with an error that
names the message and the field."""

import subprocess
import sys
from pathlib import Path

import pytest

from message_variants import VARIANTS, generate_variant, moved_number, variant_env

ROOT = Path(__file__).resolve().parent.parent

# The cases that run against each variant: the concept filter's and the truncation's files whole, and of the whole
# tasks those whose predictions pass through the filter into annotations (the stops and time-of-day windows of the
# same file read no message on the wire and repeat scenarios in fresh processes).
CASES = {
    "concept-filter": ["tests/test_concept_filter.py"],
    "truncation": ["tests/test_polling_messages.py"],
    "video-tasks": ["tests/test_auto_annotation_task_runs.py", "-k",
                    "local_video_completes or no_box or fail_or_find_nothing or can_make_no_annotation or "
                    "hands_an_item or uploads_that_fail"],
}


def child_env(path):
    env = variant_env(path)
    for key in [k for k in env if k.startswith("MORVANE_")]:
        del env[key]
    return env


@pytest.fixture(scope="session")
def variants(tmp_path_factory):
    """The variant libraries, each generated once per session, by name."""
    root = tmp_path_factory.mktemp("message-variants")
    made = {}

    def get(name):
        if name not in made:
            made[name] = generate_variant(root, name)
        return made[name]

    return get


# What a child sees of the variant: where the messages come from, and Concept.value's type and number.
SHOW_VARIANT = """
from morvane_grpc.grpc.api import resources_pb2
value = resources_pb2.Concept.DESCRIPTOR.fields_by_name["value"]
print(resources_pb2.__file__)
print(value.type == value.TYPE_FLOAT, value.number)
"""


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("variant", list(VARIANTS))
def test_cases_pass_against_the_variant(variants, variant, case):
    path = variants(variant)
    env = child_env(path)
    shown = subprocess.run([sys.executable, "-c", SHOW_VARIANT], env=env, capture_output=True, text=True,
                           timeout=60, check=True).stdout.splitlines()
    reals_as_float, move_numbers = VARIANTS[variant]
    assert shown[0].startswith(str(path)), shown
    assert shown[1] == f"{reals_as_float} {moved_number(3) if move_numbers else 3}"
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", *CASES[case]],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, (
        f"{' '.join(CASES[case])} against the variant {variant}:\n{proc.stdout[-6000:]}\n{proc.stderr[-2000:]}")


REAL = "the package reads it as a single double or float"


@pytest.mark.parametrize(
    "retype, error",
    [
        ({("Concept", "value"): "string"}, f"field value of message morvane.api.Concept is declared string; {REAL}"),
        ({("BoundingBox", "top_row"): "int32"},
         f"field top_row of message morvane.api.BoundingBox is declared int32; {REAL}"),
        ({("Concept", "value"): "repeated double"},
         f"field value of message morvane.api.Concept is declared repeated double; {REAL}"),
        ({("Data", "regions"): "repeated string"},
         "field regions of message morvane.api.Data is declared repeated string; the package reads it as a message"),
        ({("Concept", "id"): "uint64"},
         "field id of message morvane.api.Concept is declared uint64; the package reads it as a string"),
        ({("Concept", "id"): "bytes"},
         "field id of message morvane.api.Concept is declared bytes; the package reads it as a string"),
        # Read only by the truncation of oversized outputs, checked when base_runner loads.
        ({("Text", "raw"): "int64"},
         "field raw of message morvane.api.Text is declared int64; the package reads it as a string or bytes"),
        ({("Output", "data"): "bytes"},
         "field data of message morvane.api.Output is declared bytes; the package reads it as a message"),
    ],
    ids=["score-string", "box-int32", "score-repeated", "regions-strings", "id-number", "id-bytes", "text-number",
         "output-data-bytes"],
)
def test_a_field_the_package_cannot_read_is_refused_at_load(tmp_path, retype, error):
    path = generate_variant(tmp_path, "refused", retype=retype)
    proc = subprocess.run([sys.executable, "-c", "import morvane_protocol"], env=child_env(path),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr.rstrip().splitlines()[-1] == f"TypeError: {error}"


@pytest.mark.parametrize("variant", ["as-written", *VARIANTS])
def test_a_configured_value_replaces_the_score(tmp_path, variants, variant):
    """The case as a user meets it: a task concept of value 7.0 and a prediction scored 0.75 (both exact in either
    width) between the bounds 0.5 and 1.0. The stand-in's copy as written is also the control of the refusals
    above: they come from the changed field alone."""
    path = generate_variant(tmp_path, variant) if variant not in VARIANTS else variants(variant)
    code = """
from morvane_grpc.grpc.api import resources_pb2
from morvane_grpc.grpc.api.status import status_code_pb2
from morvane_protocol.utils.auto_annotation_task.concept_filter import ConceptFilter
tc = resources_pb2.TaskConcept()
tc.concept.id, tc.concept.value = "a", 7.0
config = tc.auto_annotation_config
config.annotation_data_types = resources_pb2.TAG | resources_pb2.BOUNDING_BOX
config.status_code = status_code_pb2.ANNOTATION_SUCCESS
config.threshold_range.lower, config.threshold_range.upper = 0.5, 1.0
config.polygon.points.add(col=0.0, row=0.0)
config.polygon.points.add(col=0.5, row=0.0)
config.polygon.points.add(col=0.5, row=0.5)
data = resources_pb2.Data()
region = data.regions.add()
box = region.region_info.bounding_box
box.left_col, box.top_row, box.right_col, box.bottom_row = 0.125, 0.125, 0.25, 0.25
region.data.concepts.add(id="a", value=0.75)
kept = ConceptFilter([tc]).filter(data)
concept = data.regions[0].data.concepts[0] if data.regions else None
print(kept, concept and concept.value, concept and concept.metadata["prediction_score"])
"""
    proc = subprocess.run([sys.executable, "-c", code], env=child_env(path), capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "7.0", "0.75"]
