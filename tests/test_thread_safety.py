"""Clang's thread-safety analysis (-Wthread-safety -Werror) over the sources whose locks carry the annotations
of utils/thread_safety.hpp: every source of the core library (cmake/morvane_core.cmake), the header-only
templates instantiated below, and the sources named in ANNOTATED (these include interpreter headers, so they
are compiled with Python's and nanobind's include paths)."""

import re
import shutil
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# Sources beyond the core library whose locks are annotated, relative to src/: the task's upload owner
# (task_uploads.hpp) and the sources that take its locks.
ANNOTATED = [f"morvane_protocol/auto_annotation_task/{name}.cpp"
             for name in ("task_uploads", "hand_over", "upload", "upload_calls", "batch_timer")]

# Header-only templates, checked through an explicit instantiation of every member.
TEMPLATES = {
    "morvane_protocol/utils/batch_buffer.hpp": "template class morvane_protocol::utils::batching::BatchBuffer<int>;",
}

pytestmark = pytest.mark.skipif(shutil.which("clang++") is None, reason="needs clang++ (scripts/setup.sh installs it)")


def core_sources():
    text = (ROOT / "cmake" / "morvane_core.cmake").read_text()
    block = re.search(r"set\(MORVANE_CORE_SOURCES\s+(.*?)\)", text, re.S)
    return block.group(1).split()


def include_flags():
    flags = ["-I", str(SRC), "-isystem", "/usr/include/geos"]
    for pkg in ("libavformat", "libavcodec", "libavutil"):
        out = subprocess.run(["pkg-config", "--cflags-only-I", pkg], capture_output=True, text=True)
        flags += out.stdout.split()
    return flags


def interpreter_flags():
    nanobind = subprocess.run([sys.executable, "-m", "nanobind", "--include_dir"], capture_output=True, text=True,
                              check=True).stdout.strip()
    return ["-isystem", sysconfig.get_paths()["include"], "-isystem", nanobind]


def clang(args, source=None):
    command = ["clang++", "-std=c++20", "-fsyntax-only", "-Wthread-safety", "-Werror", *args]
    return subprocess.run(command, input=source, capture_output=True, text=True, timeout=300)


def test_the_core_and_the_annotated_sources_pass_the_analysis():
    core = core_sources()
    assert "morvane_protocol/base_runner/send_backlog.cpp" in core
    jobs = [(name, include_flags() + [str(SRC / name)], None) for name in core]
    jobs += [(name, include_flags() + interpreter_flags() + [str(SRC / name)], None) for name in ANNOTATED]
    jobs += [(header, include_flags() + ["-x", "c++", "-"], f'#include "{header}"\n{instance}\n')
             for header, instance in TEMPLATES.items()]
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda job: clang(*job[1:]), jobs))
    failures = [f"{name}:\n{r.stderr}" for (name, _, _), r in zip(jobs, results) if r.returncode != 0]
    assert not failures, "\n".join(failures)


def test_the_analysis_sees_a_field_read_without_its_lock():
    # The annotations are live under clang: a guarded field touched without its mutex is an error.
    source = """
        #include "morvane_protocol/utils/thread_safety.hpp"
        struct Counter {
            morvane_protocol::utils::Mutex mutex;
            int count MORVANE_GUARDED_BY(mutex) = 0;
            int locked() { morvane_protocol::utils::MutexLock held(mutex); return count; }
            int unlocked() { return count; }
        };
    """
    result = clang(include_flags() + ["-x", "c++", "-"], source)
    assert result.returncode != 0
    assert "reading variable 'count' requires holding mutex 'mutex'" in result.stderr
    assert result.stderr.count("error:") == 1, result.stderr
