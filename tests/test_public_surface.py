"""What help() and inspect.signature show of the package: every public class, function and method has
its real parameters and a docstring of its own; the package has a docstring and the version of its
distribution."""

import importlib
import importlib.metadata
import inspect
import pydoc

import pytest

import morvane_protocol
from morvane_protocol import BaseRunner
from support import MODULES



def own_doc(obj):
    """The docstring written for `obj`, without the signature line that nanobind puts first."""
    target = inspect.unwrap(obj) if not isinstance(obj, type) else obj
    target = getattr(target, "__func__", target)
    nb_signature = getattr(target, "__nb_signature__", None)
    if nb_signature is not None and getattr(obj, "__doc__", None) == getattr(target, "__doc__", None):
        return nb_signature[0][1] or ""
    return obj.__doc__ or ""


def public_surface():
    """(name, callable) for the package's exports and for every public class and function defined in a
    module of the package, with the public methods (and __init__) that each class defines itself."""
    found = [(f"morvane_protocol.{name}", getattr(morvane_protocol, name)) for name in morvane_protocol.__all__]
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in sorted(vars(module).items()):
            if name.startswith("_") or not callable(value) or getattr(value, "__module__", None) != module_name:
                continue
            found.append((f"{module_name}.{name}", value))
            if isinstance(value, type):
                for attr, member in sorted(vars(value).items()):
                    if (attr.startswith("_") and attr != "__init__") or isinstance(member, property):
                        continue
                    bound = getattr(value, attr)
                    if callable(bound):
                        found.append((f"{module_name}.{name}.{attr}", bound))
    return found


SURFACE = public_surface()
SURFACE_BY_NAME = dict(SURFACE)


@pytest.mark.parametrize("name,obj", SURFACE, ids=[name for name, _ in SURFACE])
def test_public_callable_has_signature_and_docstring(name, obj):
    if isinstance(obj, type) and issubclass(obj, BaseException):
        # Exception classes take their message as their one argument; inspect has no signature for
        # them, as for the interpreter's own exceptions.
        return
    signature = inspect.signature(obj)
    # Parameters show without the annotation `object` that nanobind gives every untyped argument.
    assert "object" not in str(signature), signature
    doc = own_doc(obj)
    if name.endswith(".__init__"):
        # A constructor may be documented by its class, as help() shows them together.
        doc = doc or own_doc(SURFACE_BY_NAME[name.rpartition(".")[0]])
    assert doc.strip(), f"{name} has no docstring"


def test_the_surface_is_walked():
    # Every module of the package that is loaded is walked (the packages themselves define nothing else).
    import sys

    loaded = {name for name in sys.modules if name.startswith("morvane_protocol.")}
    packages = {"morvane_protocol.utils", "morvane_protocol.utils.auto_annotation_task"}
    assert loaded - packages <= set(MODULES), loaded - packages - set(MODULES)
    names = {name for name, _ in SURFACE}
    assert "morvane_protocol.BaseRunner" in names
    assert "morvane_protocol.base_runner.BaseRunner.runner_item_predict" in names
    assert "morvane_protocol.utils.health.start_health_server_thread" in names
    assert len(names) > 100


def test_model_methods_and_runner_signatures():
    expected = {
        "runner_item_predict": "(self, item)",
        "runner_item_generate": "(self, item)",
        "runner_item_stream": "(self, items)",
        "get_runner_item_output_for_status": "(self, status)",
        "start": "(self)",
        "stop": "(self, signum=None, frame=None)",
        "force_stop": "(self, signum=None, frame=None)",
        "check_admission": "(self)",
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(BaseRunner, name))) == text, name
    init = inspect.signature(BaseRunner)
    assert list(init.parameters)[:10] == [
        "runner_id", "nodepool_id", "compute_cluster_id", "user_id", "check_runner_exists", "base_url", "pat",
        "token", "num_parallel_polls", "health_check_port"]
    # The further keyword arguments are the Runner message's fields (but id, which the runner id sets), each
    # optional and keyword-only.
    from morvane_grpc.grpc.api import resources_pb2

    fields = [field.name for field in resources_pb2.Runner.DESCRIPTOR.fields if field.name != "id"]
    assert fields and list(init.parameters)[10:] == fields
    assert {init.parameters[name].kind for name in fields} == {inspect.Parameter.KEYWORD_ONLY}
    assert str(init.parameters["description"]) == "description=..."
    assert init.parameters["base_url"].default == "https://api.morvane.com"
    assert init.parameters["num_parallel_polls"].default == 4
    assert str(inspect.signature(morvane_protocol.register_item_abort_callback)) == "(callback)"
    assert str(inspect.signature(morvane_protocol.get_item_id)) == "()"


def test_bound_methods_leave_out_self():
    from morvane_protocol.base_runner import MultiAcquireSemaphore
    from morvane_protocol.utils.pid_controller import PIDController

    class Model(BaseRunner):
        runner_item_predict = runner_item_generate = runner_item_stream = None
        get_runner_item_output_for_status = None

    assert str(inspect.signature(MultiAcquireSemaphore(2).acquire)) == "(n=1)"
    assert str(inspect.signature(PIDController)).startswith("(kp, ki, kd")
    # A subclass's own methods are Python functions; the inherited ones keep their signatures.
    assert str(inspect.signature(Model.stop)) == "(self, signum=None, frame=None)"
    assert inspect.signature(BaseRunner.__init__).parameters["base_url"].default == "https://api.morvane.com"


def test_package_docstring_and_version():
    assert morvane_protocol.__doc__ and "BaseRunner" in morvane_protocol.__doc__
    assert morvane_protocol.__version__ == importlib.metadata.version("morvane_protocol")


def test_help_shows_real_signatures():
    text = pydoc.render_doc(BaseRunner, renderer=pydoc.plaintext)
    assert "runner_item_predict(self, item)" in text
    assert "stop(self, signum=None, frame=None)" in text
    assert "(*args, **kwargs)" not in text.split("Methods inherited from")[0]


# A nanobind extension of another package, built with nanobind's defaults (no domain of its own).
OTHER_EXTENSION = r"""
#include <nanobind/nanobind.h>
namespace nb = nanobind;
NB_MODULE(other_ext, m) {
    m.def("add", [](int a, int b) { return a + b; }, nb::arg("a"), nb::arg("b") = 1);
}
"""

OTHER_EXTENSION_CHECK = r"""
import inspect, other_ext

def shown(function):
    try:
        return str(inspect.signature(function))
    except ValueError as error:  # what inspect makes of it depends on the interpreter's version
        return f"no signature: {error}"

function_type = type(other_ext.add)
before = (sorted(vars(function_type)), shown(other_ext.add))
import morvane_protocol
after = (sorted(vars(function_type)), shown(other_ext.add))
assert after == before, (before, after)
assert str(inspect.signature(morvane_protocol.register_item_abort_callback)) == "(callback)"
print("ok")
"""


def test_other_nanobind_extensions_are_left_alone(tmp_path):
    # The package gives its nanobind function types a __signature__; another package's nanobind
    # functions, loaded in the same process, keep what they had.
    import shutil
    import subprocess
    import sys
    import sysconfig

    import nanobind

    compiler = shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler")
    include, sources = nanobind.include_dir(), nanobind.source_dir()
    source = tmp_path / "other_ext.cpp"
    source.write_text(OTHER_EXTENSION)
    target = tmp_path / ("other_ext" + sysconfig.get_config_var("EXT_SUFFIX"))
    # One translation unit holds all of nanobind's own sources; unoptimised, it builds in seconds.
    subprocess.run(
        [compiler, "-std=c++17", "-O0", "-shared", "-fPIC", "-fvisibility=hidden",
         f"-I{include}", f"-I{sources}/../ext/robin_map/include", f"-I{sysconfig.get_paths()['include']}",
         str(source), f"{sources}/nb_combined.cpp", "-o", str(target)],
        check=True, capture_output=True, timeout=300)
    done = subprocess.run([sys.executable, "-c", OTHER_EXTENSION_CHECK], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stdout + done.stderr
