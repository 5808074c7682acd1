#!/usr/bin/env python3
"""Writes the type stubs of the built extension: a stub-only package `morvane_protocol-stubs` with one
`.pyi` per module of the package, made by nanobind's stub generator from the module itself.

    python scripts/stubs.py --out DIR [--path DIR]      # write DIR/morvane_protocol-stubs
    python scripts/stubs.py --check DIR                 # compare DIR/morvane_protocol-stubs with the module
    python scripts/stubs.py --review DIR                # compare DIR/morvane_protocol-stubs with stubs/
    python scripts/stubs.py --refresh                   # write the module's stubs into stubs/

stubs/morvane_protocol-stubs holds the stubs of the public surface as reviewed: a change of a signature, a
default or a docstring shows in review as a change there. --review exits 1 when the stubs in DIR differ from
them, printing the difference as a unified diff; after a deliberate change, --refresh (run with the Python
of the environment the package is installed in) rewrites them, and the change is committed with its cause.

--path puts a directory (the build's) first on the import path. With --optional, a module that cannot be
imported here (a build environment without the platform libraries) is reported and no stubs are written.
--check exits 1 when the stubs differ from what the importable module gives, listing the files.

The types come from the bindings: the signatures given to nanobind (nb::sig), and the `__annotations__`
of the package's modules and classes for their attributes. The generator is nanobind's, taught what the
package's bindings use beyond plain nanobind functions (see PackageStubGen): methods that bind like Python
functions (abstract ones among them), `__version__`, the attributes that a module or class declares in
`__annotations__`, the runner's attribute delegation, and the private classes that a signature names.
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
# The reviewed stubs, committed with the sources.
REFERENCES = Path(__file__).resolve().parent.parent / "stubs"

# What the generator writes that is no part of the package's interface: nanobind's own registration
# capsule, and imports it takes from dotted words inside default strings ("https://api.example.com").
DROP = [
    re.compile(r"^__nanobind_internals__: .*\n\n?", re.M),
]


# Modules of the package that its import does not load; the stubs cover them too.
LOADED_ON_DEMAND = ["morvane_protocol.utils.grpc_server"]


def generate(out: Path, path: str | None) -> subprocess.CompletedProcess:
    """Runs the generator in a fresh interpreter (the package reads its settings at load) into `out`."""
    env = dict(os.environ)
    if path:
        env["PYTHONPATH"] = path + os.pathsep + env.get("PYTHONPATH", "")
    # The defaults of the settings, whatever this environment says: the stubs show the defaults.
    for name in list(env):
        if name.startswith("MORVANE_") or name in ("MAX_CONN_ERROR_INTERVAL_SEC", "EXTRA_LOGS", "LOG_LEVEL"):
            del env[name]
    return subprocess.run([sys.executable, str(Path(__file__).resolve()), "--generate", str(out)],
                          env=env, cwd=out, capture_output=True, text=True)


def package_stub_generator(stubgen):
    """nanobind's StubGen, taught what the package's bindings use beyond plain nanobind functions."""
    import inspect

    def declared(owner) -> dict:
        annotations = vars(owner).get("__annotations__")
        return annotations if isinstance(annotations, dict) else {}

    def binds_like_function(value) -> bool:
        # glue::PyClass::def_function: a callable of the package's own type `function` around a nanobind
        # method, which binds like a Python function.
        kind = type(value)
        return kind.__module__ == PACKAGE and kind.__name__ == "function" and \
            type(getattr(value, "__wrapped__", None)).__module__ == "nanobind"

    def signature_texts(owner):
        # The signature texts of an object's nanobind functions and properties, its own and its classes'.
        for value in vars(owner).values():
            if isinstance(value, type) and value.__module__ == getattr(owner, "__name__", None):
                yield from signature_texts(value)
                continue
            for part in (value.fget, value.fset) if isinstance(value, property) else (value,):
                part = getattr(part, "__wrapped__", part)
                for entry in getattr(part, "__nb_signature__", None) or ():
                    yield entry[0]

    class PackageStubGen(stubgen.StubGen):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            # Private classes of the module that a signature names (what a public property returns, say):
            # the stub declares them, so that the name it shows is defined.
            module = self.module.__name__
            named = re.compile(r"(?<![\w.])" + re.escape(module) + r"\.(_[A-Za-z]\w*)")
            self.named_private = {m for text in signature_texts(self.module) for m in named.findall(text)}

        def private(self, name: str) -> bool:
            return not self.include_private and len(name) > 1 and name[0] == "_" and name[1] != "_"

        def annotation(self, ann) -> str:
            return self.simplify_types(ann) if isinstance(ann, str) else self.type_str(ann)

        def put(self, value, name=None, parent=None):
            if name and binds_like_function(value):
                # Its signature is the nanobind method's; its docstring its own.
                if not self.private(name):
                    method = value.__wrapped__
                    if getattr(value, "__isabstractmethod__", False):
                        self.write_ln(f"@{self.bind('abc', 'abstractmethod')}")
                    for signature, _, defaults in method.__nb_signature__:
                        self.put_nb_overload(method, (signature, value.__doc__, defaults), name)
                return
            if inspect.ismodule(value) and value.__name__ in LOADED_ON_DEMAND and inspect.ismodule(parent):
                # Not an attribute of its package until it is imported itself.
                return
            if name in self.named_private and isinstance(value, type) and parent is self.module:
                shown, self.include_private = self.include_private, True
                try:
                    super().put(value, name, parent)
                finally:
                    self.include_private = shown
                return
            if name == "__abstractmethods__":
                # What abc computes from the methods marked abstract above; a type checker does the same.
                return
            if name == "__version__" and inspect.ismodule(parent):
                self.put_value(value, name, parent)
                return
            if name == "__getattr__" and isinstance(parent, type) and declared(parent):
                # A class that declares the attributes it reads from another object (its __getattr__):
                # the declarations stand for the delegation, so that a misspelt attribute is reported.
                return
            super().put(value, name, parent)

        def put_value(self, value, name, parent=None, abbrev=True):
            ann = declared(parent).get(name) if parent is not None else None
            if ann is None:
                return super().put_value(value, name, parent, abbrev)
            value_str = self.expr_str(value, abbrev) or "..."
            self.write_ln(f"{name}: {self.annotation(ann)} = {value_str}\n")

        def apply_pattern(self, query, value):
            # Entered at the top of every module and class body: the attributes declared there without a
            # value (those of instances) come first.
            if query.endswith(".__prefix__") and self.stack:
                owner = self.stack[-1]
                for name, ann in declared(owner).items():
                    if name not in vars(owner) and not self.private(name):
                        self.write_ln(f"{name}: {self.annotation(ann)}\n")
            return super().apply_pattern(query, value)

    return PackageStubGen


def generate_here(out: Path) -> None:
    """Writes out/morvane_protocol/... from the package as this interpreter imports it."""
    import importlib

    os.environ["NB_STUBGEN"] = "1"
    from nanobind import stubgen

    importlib.import_module(PACKAGE)
    for name in LOADED_ON_DEMAND:
        importlib.import_module(name)
    generator = package_stub_generator(stubgen)
    for name in sorted(n for n in sys.modules if n == PACKAGE or n.startswith(PACKAGE + ".")):
        module = sys.modules[name]
        target = out.joinpath(*name.split("."))
        target = target / "__init__.pyi" if hasattr(module, "__path__") else target.with_suffix(".pyi")
        target.parent.mkdir(parents=True, exist_ok=True)
        stubs = generator(module=module, recursive=False, include_docstrings=True, include_private=False,
                          max_expr_length=50, patterns=[], quiet=True, output_file=target)
        stubs.put(module)
        target.write_text(stubs.get(), encoding="utf-8")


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


def stub_files(tree: Path) -> dict[str, Path]:
    return {str(p.relative_to(tree)): p for p in sorted(tree.rglob("*")) if p.is_file()}


def review(built: Path, references: Path = REFERENCES) -> int:
    """Prints how the stubs under `built` differ from the reviewed ones, as a unified diff; 1 when they do."""
    import difflib

    new, old = stub_files(built / STUBS), stub_files(references / STUBS)
    if not new:
        print(f"stubs.py: no stubs under {built / STUBS}", file=sys.stderr)
        return 1
    changed = 0
    for name in sorted(new.keys() | old.keys()):
        before = old[name].read_text().splitlines(keepends=True) if name in old else []
        after = new[name].read_text().splitlines(keepends=True) if name in new else []
        diff = list(difflib.unified_diff(before, after, f"reviewed/{STUBS}/{name}", f"built/{STUBS}/{name}"))
        if diff:
            changed += 1
            sys.stdout.writelines(line if line.endswith("\n") else line + "\n" for line in diff)
    if changed:
        print(f"stubs.py: {changed} stub file(s) differ from the reviewed ones in {references / STUBS}; after a "
              f"deliberate change of the public surface run: python scripts/stubs.py --refresh", file=sys.stderr)
    return 1 if changed else 0


def refresh(references: Path = REFERENCES) -> int:
    """Rewrites the reviewed stubs from the module that this interpreter imports."""
    done = build(references, None, False)
    if done == 0:
        print(f"stubs.py: wrote {references / STUBS}; review and commit the change", file=sys.stderr)
    return done


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path)
    parser.add_argument("--path")
    parser.add_argument("--optional", action="store_true")
    parser.add_argument("--check", type=Path)
    parser.add_argument("--review", type=Path)
    parser.add_argument("--references", type=Path, default=REFERENCES, help=argparse.SUPPRESS)
    parser.add_argument("--refresh", action="store_true")
    parser.add_argument("--generate", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.generate:
        generate_here(args.generate)
        return 0
    if args.check:
        return check(args.check)
    if args.review:
        return review(args.review, args.references)
    if args.refresh:
        return refresh(args.references)
    if not args.out:
        parser.error("--out, --check, --review or --refresh is needed")
    return build(args.out, args.path, args.optional)


if __name__ == "__main__":
    sys.exit(main())
