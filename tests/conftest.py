import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, env=None, timeout=60, check=False):
    """Runs `code` in a fresh interpreter (settings read at import need one per value)."""
    full_env = dict(os.environ)
    for key in list(full_env):
        if key.startswith("MORVANE_"):
            del full_env[key]
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


@pytest.fixture
def python():
    return run_python
