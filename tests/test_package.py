from conftest import run_python
from support import MODULES


def test_every_module_imports_by_dotted_path():
    import importlib

    for name in MODULES:
        module = importlib.import_module(name)
        assert module.__name__ == name
        assert module.__spec__.name == name
        parent, _, child = name.rpartition(".")
        assert getattr(importlib.import_module(parent), child) is module


def test_utils_package_defines_nothing():
    import morvane_protocol.utils as utils

    own = {k for k in vars(utils) if not k.startswith("__")}
    submodules = {m.rpartition(".")[2] for m in MODULES if m.startswith("morvane_protocol.utils.")}
    submodules.add("auto_annotation_task")
    assert own <= submodules
    assert utils.__doc__ is None and not hasattr(utils, "__all__")


def test_load_order():
    proc = run_python(
        """
        import sys
        import morvane_protocol.utils.health
        # The import machinery moves each module to the end of sys.modules when its body has run, so
        # the keys come out in the order in which the bodies finished.
        print("\\n".join(k for k in sys.modules if k.startswith("morvane_protocol")))
        """,
        check=True,
    )
    order = proc.stdout.split()
    pos = {name: i for i, name in enumerate(order)}
    blocks = ["concept_filter", "frame_drop_chance", "logger", "metrics"]
    for block in blocks:
        assert pos["morvane_protocol.utils.auto_annotation_task." + block] < pos["morvane_protocol.auto_annotation_task"]
    # The runner module loads the task module, then the stream wrappers (which load the constants
    # first), then the health module; the package finishes last.
    assert (
        pos["morvane_protocol.auto_annotation_task"]
        < pos["morvane_protocol.utils.constants"]
        < pos["morvane_protocol.utils.buffered_stream"]
        < pos["morvane_protocol.utils.health"]
        < pos["morvane_protocol.base_runner"]
        < pos["morvane_protocol"]
    )


def test_child_process_and_demuxing_code_compiles_without_the_interpreter():
    # The process handling, command lines and the NUT reader build without any interpreter header on
    # the include path: they include none.
    import os
    import shutil
    import subprocess

    import pytest

    compiler = shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    src = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
    utils = os.path.join(src, "morvane_protocol", "utils")
    for name in ["child_process.cpp", "command_line.cpp", "nut_reader.cpp"]:
        proc = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-I", src, os.path.join(utils, name)],
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
