"""The type stubs that the build ships: they match the built module, and a type checker reads the examples
against them."""

import ast
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from support import MODULES

ROOT = Path(__file__).resolve().parent.parent
SITE = Path(sysconfig.get_paths()["platlib"])


def test_installed_stubs_match_the_built_module():
    assert (SITE / "morvane_protocol-stubs" / "__init__.pyi").is_file(), "the build shipped no stubs"
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubs.py"), "--check", str(SITE)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def review(built, references=None):
    args = [sys.executable, str(ROOT / "scripts" / "stubs.py"), "--review", str(built)]
    if references is not None:
        args += ["--references", str(references)]
    return subprocess.run(args, capture_output=True, text=True, timeout=120)


def test_the_built_public_surface_is_the_reviewed_one():
    # stubs/ holds the stubs as last reviewed: a change of the public surface shows in review as a change there
    # (python scripts/stubs.py --refresh rewrites them after a deliberate one).
    done = review(SITE)
    assert done.returncode == 0, f"the built stubs differ from stubs/:\n{done.stdout}{done.stderr}"


REVIEWED = ROOT / "stubs" / "morvane_protocol-stubs"


def change_signature(tree):
    health = tree / "utils" / "health.pyi"
    text = health.read_text()
    changed = text.replace("def start_health_server_thread(port: int", "def start_health_server_thread(port: str", 1)
    assert changed != text
    health.write_text(changed)
    return ["-def start_health_server_thread(port: int", "+def start_health_server_thread(port: str"]


def drop_module(tree):
    (tree / "utils" / "watchdog.pyi").unlink()
    return ["--- reviewed/morvane_protocol-stubs/utils/watchdog.pyi", "-class Watchdog"]


def add_module(tree):
    (tree / "utils" / "extra.pyi").write_text("def extra() -> None: ...\n")
    return ["+++ built/morvane_protocol-stubs/utils/extra.pyi", "+def extra() -> None: ..."]


@pytest.mark.parametrize("change", [change_signature, drop_module, add_module])
def test_a_change_of_the_public_surface_fails_the_review_and_shows_its_lines(tmp_path, change):
    built = tmp_path / "built"
    shutil.copytree(REVIEWED, built / "morvane_protocol-stubs")
    assert review(built).returncode == 0
    shown = change(built / "morvane_protocol-stubs")
    done = review(built)
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    for line in shown:
        assert any(l.startswith(line) for l in lines), done.stdout
    assert "scripts/stubs.py --refresh" in done.stderr


def mypy(*args, cwd, env=None):
    pytest.importorskip("mypy")
    return subprocess.run([sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-incremental", *args],
                          cwd=cwd, capture_output=True, text=True, timeout=300, env=env)


def test_the_examples_type_check_against_the_stubs():
    done = mypy(".", cwd=ROOT / "examples")
    assert done.returncode == 0, done.stdout + done.stderr


def test_a_type_checker_sees_the_real_signatures(tmp_path):
    (tmp_path / "wrong.py").write_text(
        "from morvane_protocol.utils.health import start_health_server_thread\n"
        "from morvane_protocol import BaseRunner\n"
        "start_health_server_thread(8080, '', 3)\n"
        "BaseRunner.start()\n")
    done = mypy("wrong.py", cwd=tmp_path)
    assert 'Too many arguments for "start_health_server_thread"' in done.stdout, done.stdout
    assert 'Missing positional argument "self"' in done.stdout or "Too few arguments" in done.stdout, done.stdout


# The modules that README names, the auto-annotation task's building blocks among them: their whole public
# surface is typed.
DOCUMENTED = ["morvane_protocol", *MODULES]


def stub_path(module):
    parts = module.split(".")
    parts[0] += "-stubs"
    path = SITE.joinpath(*parts)
    return path / "__init__.pyi" if path.is_dir() else path.with_suffix(".pyi")


def test_every_module_has_stubs():
    for module in ["morvane_protocol", "morvane_protocol.utils", *MODULES]:
        assert stub_path(module).is_file(), module


# Annotations that type nothing: a generic without its parameters, or a value the generator could not type.
UNTYPED = re.compile(r"^(list|dict|set|frozenset|tuple|morvane_protocol\.function|types\.MethodDescriptorType)$")

# Where `object` is the real type: any object is accepted (or compared, or written as text).
ANY_OBJECT = {
    "END_OF_QUEUE",  # the end-of-queue sentinel, compared by identity
    # A probe's setters take a value as ffprobe's JSON holds it, and convert or refuse it.
    "VideoMetadata.set_format_name(value)", "VideoMetadata.set_highest_resolution_stream_index(value)",
    "VideoMetadata.set_width(value)", "VideoMetadata.set_height(value)", "VideoMetadata.set_duration_seconds(value)",
    # A log message, its arguments and options are anything the logging module accepts.
    "Logger.process(msg)", "Logger.log(msg)", "Logger.log(args)", "Logger.log(kwargs)",
    "TaskMetrics.__eq__(other)",
    # Accepted and ignored, whatever the value.
    "BaseRunner.__init__(check_runner_exists)", "BaseRunner.__init__(health_check_port)",
}


def loose(annotation):
    """What makes an annotation type nothing, or None: `object` or a generic without its parameters, alone or as
    one member of a union."""
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return loose(annotation.left) or loose(annotation.right)
    text = ast.unparse(annotation)
    return text if text == "object" or UNTYPED.match(text) else None


@pytest.mark.parametrize("module", DOCUMENTED)
def test_the_documented_modules_are_typed_throughout(module):
    tree = ast.parse(stub_path(module).read_text())
    untyped = []

    def check(name, annotation, sep=": "):
        if annotation is None:
            untyped.append(f"{name}{sep}?")
        elif loose(annotation) and name not in ANY_OBJECT:
            untyped.append(f"{name}{sep}{ast.unparse(annotation)}")

    def visit(node, scope):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.ClassDef):
                visit(child, f"{scope}{child.name}.")
            elif isinstance(child, ast.FunctionDef):
                name = scope + child.name
                assert child.name != "__getattr__", f"{name}: any attribute would pass"
                args = child.args
                params = args.posonlyargs + args.args
                if scope and not any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in child.decorator_list):
                    params = params[1:]  # self or cls
                params += args.kwonlyargs + [a for a in (args.vararg, args.kwarg) if a]
                for p in params:
                    check(f"{name}({p.arg})", p.annotation)
                check(name, child.returns, " -> ")
            elif isinstance(child, ast.AnnAssign):
                check(f"{scope}{ast.unparse(child.target)}", child.annotation)

    visit(tree, "")
    assert not untyped, untyped


CASES = ROOT / "tests" / "stub_cases"
MARK = re.compile(r"#\s*mistake:\s*([\w-]+)(\s+platform)?\s*$")
REPORTED = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*\[(?P<code>[\w-]+)\]$")


@pytest.mark.parametrize("platform_types", [False, True], ids=["platform-untyped", "platform-typed"])
def test_a_type_checker_reports_each_everyday_mistake(tmp_path, platform_types):
    # Each marked line of stub_cases/mistakes.py is reported with its error code, and nothing else is: not the
    # correct uses of stub_cases/correct.py, nor the examples. The platform libraries ship no types of their own
    # here; a user whose platform libraries are typed (here: their installed sources on MYPYPATH) gets the
    # lines that need them too: a misspelt attribute of a runner (BaseRunner derives from the client library's
    # BaseClient, and a base that a type checker cannot see lets every attribute pass), a model that leaves out
    # a model method, and messages of the wrong type.
    import morvane
    import morvane_grpc

    env = None
    if platform_types:
        typed = tmp_path / "platform"
        typed.mkdir()
        for package in (morvane, morvane_grpc):
            source = Path(package.__file__).parent
            (typed / source.name).symlink_to(source)
        env = {**os.environ, "MYPYPATH": str(typed)}
    mistakes = CASES / "mistakes.py"
    files = [mistakes, CASES / "correct.py", *sorted((ROOT / "examples").glob("*.py"))]
    done = mypy("--check-untyped-defs", "--follow-imports=silent", *map(str, files), cwd=tmp_path, env=env)
    reported = {}
    for line in done.stdout.splitlines():
        m = REPORTED.match(line)
        if m:
            assert Path(m["file"]).resolve() == mistakes, line
            reported.setdefault(int(m["line"]), set()).add(m["code"])
    expected = {}
    for number, text in enumerate(mistakes.read_text().splitlines(), 1):
        m = MARK.search(text)
        if m and (platform_types or not m[2]):
            expected[number] = m[1]
    assert len(expected) >= 9
    missed = {n: code for n, code in expected.items() if code not in reported.get(n, set())}
    assert not missed, (missed, done.stdout)
    assert set(reported) <= {n for n, text in enumerate(mistakes.read_text().splitlines(), 1) if MARK.search(text)}, \
        done.stdout
