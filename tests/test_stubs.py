"""The type stubs that the build ships: they match the built module, and a type checker reads the examples
against them."""

import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SITE = Path(sysconfig.get_paths()["platlib"])


def test_installed_stubs_match_the_built_module():
    assert (SITE / "morvane_protocol-stubs" / "__init__.pyi").is_file(), "the build shipped no stubs"
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "stubs.py"), "--check", str(SITE)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def mypy(*args, cwd):
    pytest.importorskip("mypy")
    return subprocess.run([sys.executable, "-m", "mypy", "--ignore-missing-imports", "--no-incremental", *args],
                          cwd=cwd, capture_output=True, text=True, timeout=300)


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
