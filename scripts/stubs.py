#!/usr/bin/env python3
"""Writes the type stubs of the built extension: a stub-only package `morvane_protocol-stubs` with one
`.pyi` per module of the package, made by nanobind's stub generator from the module itself.

    python scripts/stubs.py --out DIR [--path DIR]      # write DIR/morvane_protocol-stubs
    python scripts/stubs.py --check DIR                 # compare DIR/morvane_protocol-stubs with the module

--path puts a directory (the build's) first on the import path. With --optional, a module that cannot be
imported here (a build environment without the platform libraries) is reported and no stubs are written.
--check exits 1 when the stubs differ from what the importable module gives, listing the files.
"""

from __future__ import annotations

import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PACKAGE = "morvane_protocol"
STUBS = PACKAGE + "-stubs"

# What the generator writes that is no part of the package's interface: nanobind's own registration
# capsule, and imports it takes from dotted words inside default strings ("https://api.example.com").
DROP = [
    re.compile(r"^__nanobind_internals__: .*\n\n?", re.M),
]


def generate(out: Path, path: str | None) -> subprocess.CompletedProcess:
    """Runs the generator in a fresh interpreter (the package reads its settings at load) into `out`."""
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    # The defaults of the settings, whatever this environment says: the stubs show the defaults.
    for name in list(env):
        if name.startswith("MORVANE_") or name in ("MAX_CONN_ERROR_INTERVAL_SEC", "EXTRA_LOGS", "LOG_LEVEL"):
            del env[name]
    return subprocess.run(
        [sys.executable, "-m", "nanobind.stubgen", "-q", "-r", "-m", PACKAGE, "-O", str(out)],
        env=env, cwd=out, capture_output=True, text=True)


def tidy(tree: Path) -> None:
    for pyi in tree.rglob("*.pyi"):
        text = pyi.read_text()
        for pattern in DROP:
            text = pattern.sub("", text)
        # An import the generator made of a dotted word that is no importable module.
        lines = []
        for line in text.splitlines(keepends=True):
            m = re.match(r"^import ([\w.]+)\n$", line)
            if m and not importable(m.group(1), text):
                continue
            lines.append(line)
        pyi.write_text("".join(lines))
    (tree / "py.typed").write_text("partial\n")


def importable(module: str, text: str) -> bool:
    """Whether `module` is used as a qualifier outside string literals in the stub text."""
    code = re.sub(r"'(?:[^'\\\n]|\\.)*'|\"(?:[^\"\\\n]|\\.)*\"", "''", text)
    uses = re.findall(r"(?<![\w.])" + re.escape(module) + r"\.\w", code)
    return bool(uses)


def build(dest: Path, path: str | None, optional: bool) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        done = generate(Path(tmp), path)
        if done.returncode != 0:
            last = (done.stderr.strip().splitlines() or ["(no output)"])[-1]
            if optional:
                print(f"stubs.py: no type stubs: {PACKAGE} cannot be imported here: {last}", file=sys.stderr)
                return 0
            print(done.stderr, file=sys.stderr)
            return 1
        tree = Path(tmp) / PACKAGE
        tidy(tree)
        target = dest / STUBS
        shutil.rmtree(target, ignore_errors=True)
        shutil.copytree(tree, target)
    return 0


def check(installed: Path) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        if build(Path(tmp), None, False) != 0:
            return 1
        fresh = Path(tmp) / STUBS
        differ = []

        def walk(cmp: filecmp.dircmp, prefix: str) -> None:
            differ.extend(prefix + n for n in cmp.left_only + cmp.right_only + cmp.diff_files + cmp.funny_files)
            for name, sub in cmp.subdirs.items():
                walk(sub, prefix + name + "/")

        walk(filecmp.dircmp(fresh, installed / STUBS), "")
        for name in differ:
            print(f"stubs.py: {STUBS}/{name} differs from the built module", file=sys.stderr)
        return 1 if differ else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path)
    parser.add_argument("--path")
    parser.add_argument("--optional", action="store_true")
    parser.add_argument("--check", type=Path)
    args = parser.parse_args()
    if args.check:
        return check(args.check)
    if not args.out:
        parser.error("--out or --check is needed")
    return build(args.out, args.path, args.optional)


if __name__ == "__main__":
    sys.exit(main())
