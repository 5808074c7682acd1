"""Clang's thread-safety analysis (-Wthread-safety -Wthread-safety-beta -Werror) over every source of the build:
every native mutex is a utils::Mutex (utils/thread_safety.hpp) whose guarded fields, functions that need it and
order among the others are annotated, and the analysis checks them. A clang build of the package runs it itself
(cmake/morvane_core.cmake); this runs it whatever compiler the build uses. The seeded cases show that each kind of
fault fails the compile: a guarded field read without its lock, a function that requires the lock called without
it, two locks taken against their stated order, and a condition wait whose condition reads its fields without
stating the lock, or that is entered with the lock held."""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
from concurrent.futures import ThreadPoolExecutor
from functools import cache
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

ANALYSIS = ["-Wthread-safety", "-Wthread-safety-beta", "-Werror"]

# Header-only templates, checked through an explicit instantiation of every member.
TEMPLATES = {
    "morvane_protocol/utils/batch_buffer.hpp": "template class morvane_protocol::utils::batching::BatchBuffer<int>;",
}

pytestmark = pytest.mark.skipif(shutil.which("clang++") is None, reason="needs clang++ (scripts/setup.sh installs it)")


def core_sources():
    text = (ROOT / "cmake" / "morvane_core.cmake").read_text()
    block = re.search(r"set\(MORVANE_CORE_SOURCES\s+(.*?)\)", text, re.S)
    return block.group(1).split()


def every_source():
    # What the build compiles: the core library's sources and the extension's (every other source under
    # src/glue and src/morvane_protocol, as CMakeLists.txt globs them).
    found = sorted(str(p.relative_to(SRC)) for d in ("glue", "morvane_protocol") for p in (SRC / d).rglob("*.cpp"))
    assert set(core_sources()) <= set(found)
    return found


@cache
def include_flags():
    flags = ["-I", str(SRC), "-isystem", "/usr/include/geos"]
    for pkg in ("libavformat", "libavcodec", "libavutil"):
        out = subprocess.run(["pkg-config", "--cflags-only-I", pkg], capture_output=True, text=True)
        flags += out.stdout.split()
    nanobind = subprocess.run([sys.executable, "-m", "nanobind", "--include_dir"], capture_output=True, text=True,
                              check=True).stdout.strip()
    return flags + ["-isystem", sysconfig.get_paths()["include"], "-isystem", nanobind]


def clang(args, source=None):
    command = ["clang++", "-std=c++20", "-fsyntax-only", *ANALYSIS, *include_flags(), *args]
    return subprocess.run(command, input=source, capture_output=True, text=True, timeout=600)


@pytest.mark.slow  # a static check: the pass under the sanitizers would only repeat it
def test_every_source_passes_the_analysis():
    jobs = [(name, [str(SRC / name)], None) for name in every_source()]
    jobs += [(header, ["-x", "c++", "-"], f'#include "{header}"\n{instance}\n') for header, instance in TEMPLATES.items()]
    with ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        results = list(pool.map(lambda job: clang(*job[1:]), jobs))
    failures = [f"{name}:\n{r.stderr}" for (name, _, _), r in zip(jobs, results) if r.returncode != 0]
    assert not failures, "\n".join(failures)


# A mutex object of the standard library declared anywhere but in the wrapper itself; the scoped std::unique_lock
# of a wrapper (a scoped capability) is allowed.
NATIVE_LOCK = re.compile(r"std::(?:recursive_|shared_|timed_|recursive_timed_)?mutex\s+[*&]?\s*\w+\s*[;{=(]"
                         r"|std::(?:lock_guard|scoped_lock|shared_lock)\b|new\s+std::\w*mutex\b")


def test_every_native_mutex_is_a_utils_mutex():
    wrapper = SRC / "morvane_protocol" / "utils" / "thread_safety.hpp"
    found = []
    for path in sorted(SRC.rglob("*.[ch]pp")):
        if path == wrapper:
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            code = line.split("//", 1)[0]
            if NATIVE_LOCK.search(code):
                found.append(f"{path.relative_to(SRC)}:{number}: {line.strip()}")
    assert not found, "\n".join(found)


# A declaration of a function named `*_locked` (by convention: called with a lock held), with what follows its
# parameters; out-of-line definitions (`Class::name_locked`) and calls do not match.
LOCKED_DECLARATION = re.compile(
    r"(?m)^[ \t]*(?:(?:static|inline|virtual|constexpr|\[\[\w+\]\])\s+)*(?!return\b|else\b|if\b|co_return\b)"
    r"[\w:<>,]+(?:\s*[*&])?\s+[*&]?(\w+_locked)\s*\([^;{}]*?\)([^;{}]*)[;{]")


def test_every_locked_function_states_its_lock():
    declared, unstated = [], []
    for path in sorted(SRC.rglob("*.[ch]pp")):
        for match in LOCKED_DECLARATION.finditer(path.read_text()):
            declared.append(match.group(1))
            if "MORVANE_REQUIRES" not in match.group(2):
                unstated.append(f"{path.relative_to(SRC)}: {match.group(1)}")
    assert "release_all_locked" in declared and "grant_locked" in declared
    assert not unstated, "\n".join(unstated)


PRELUDE = """
    #include "glue/waits.hpp"
    #include "morvane_protocol/utils/thread_safety.hpp"
    #include <condition_variable>
    using morvane_protocol::utils::Mutex;
    using morvane_protocol::utils::MutexLock;
    namespace glue = morvane_protocol::glue;
"""

# Each case compiles clean as written, and fails with the stated error once SEEDED is defined.
SEEDED = {
    "guarded-field-read-unlocked": ("""
        struct Counter {
            Mutex mutex;
            int count MORVANE_GUARDED_BY(mutex) = 0;
            int read() {
            #ifndef SEEDED
                MutexLock held(mutex);
            #endif
                return count;
            }
        };
    """, "reading variable 'count' requires holding mutex 'mutex'"),
    "locked-helper-called-without-the-lock": ("""
        struct Counter {
            Mutex mutex;
            int count MORVANE_GUARDED_BY(mutex) = 0;
            void bump_locked() MORVANE_REQUIRES(mutex) { ++count; }
            void bump() {
            #ifndef SEEDED
                MutexLock held(mutex);
            #endif
                bump_locked();
            }
        };
    """, "calling function 'bump_locked' requires holding mutex 'mutex' exclusively"),
    "nested-order-inverted": ("""
        struct Pair {
            Mutex outer MORVANE_ACQUIRED_BEFORE(inner);
            Mutex inner;
            int value MORVANE_GUARDED_BY(inner) = 0;
            void set(int v) {
            #ifndef SEEDED
                MutexLock first(outer);
                MutexLock second(inner);
            #else
                MutexLock first(inner);
                MutexLock second(outer);
            #endif
                value = v;
            }
        };
    """, "mutex 'outer' must be acquired before 'inner'"),
    "condition-wait-reads-without-stating-the-lock": ("""
        struct Flag {
            Mutex mutex;
            std::condition_variable cv;
            bool set MORVANE_GUARDED_BY(mutex) = false;
            bool wait() {
            #ifndef SEEDED
                return glue::wait_until(mutex, cv, [&]() MORVANE_REQUIRES(mutex) { return set; }, std::nullopt);
            #else
                return glue::wait_until(mutex, cv, [&] { return set; }, std::nullopt);
            #endif
            }
        };
    """, "reading variable 'set' requires holding mutex 'mutex'"),
    "condition-wait-entered-with-the-lock-held": ("""
        struct Flag {
            Mutex mutex;
            std::condition_variable cv;
            bool set MORVANE_GUARDED_BY(mutex) = false;
            bool wait() {
            #ifdef SEEDED
                MutexLock held(mutex);
            #endif
                return glue::wait_until(mutex, cv, [&]() MORVANE_REQUIRES(mutex) { return set; }, std::nullopt);
            }
        };
    """, "cannot call function 'wait_until' while mutex 'mutex' is held"),
    "condition-wait-loop-reads-unlocked": ("""
        struct Flag {
            Mutex mutex;
            std::condition_variable cv;
            bool set MORVANE_GUARDED_BY(mutex) = false;
            void wait() {
                MutexLock held(mutex);
                while (!set)
                    cv.wait(held.unique());
            }
            bool peek() {
            #ifndef SEEDED
                MutexLock held(mutex);
            #endif
                return set;
            }
        };
    """, "reading variable 'set' requires holding mutex 'mutex'"),
}


@pytest.mark.parametrize("case", SEEDED)
def test_a_seeded_fault_fails_the_compile(case):
    body, error = SEEDED[case]
    clean = clang(["-x", "c++", "-"], PRELUDE + body)
    assert clean.returncode == 0, clean.stderr
    seeded = clang(["-DSEEDED", "-x", "c++", "-"], PRELUDE + body)
    assert seeded.returncode != 0
    assert error in seeded.stderr, seeded.stderr
    assert seeded.stderr.count("error:") == 1, seeded.stderr
