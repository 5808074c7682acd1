"""The C++ sources are formatted as .clang-format says (scripts/setup.sh installs the formatter)."""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.skipif(shutil.which("clang-format") is None, reason="needs clang-format (scripts/setup.sh installs it)")
def test_cpp_sources_are_formatted():
    sources = sorted(str(p) for folder in ("src", "tests/native") for p in (ROOT / folder).rglob("*")
                     if p.suffix in (".cpp", ".hpp"))
    assert sources
    result = subprocess.run(["clang-format", "--dry-run", "--Werror", *sources], cwd=ROOT, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, "run clang-format -i on:\n" + "\n".join(
        sorted({line.split(":")[0] for line in result.stderr.splitlines() if ": error:" in line}))
