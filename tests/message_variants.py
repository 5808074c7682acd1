"""Variants of the stand-in message library, generated at test time from standin/proto: the same messages with
every real declared `float` instead of `double`, with every field number moved, or both. The platform's written
interface fixes the modules, messages and field names but neither the numbers nor the widths, so code that reads
or writes wire bytes itself has to take both from the library's descriptors; a variant first on a child process's
path shows whether it does.

    path = generate_variant(tmp_dir, "float")      # <tmp_dir>/float/site, holding the package morvane_grpc
    env = variant_env(path)                        # PYTHONPATH with the variant first
"""

from __future__ import annotations

import importlib.resources
import os
import re
import shutil
from pathlib import Path

PROTO_ROOT = Path(__file__).resolve().parent.parent / "standin" / "proto"
PACKAGE = "morvane_grpc"

# name -> (every real as float, every field number moved)
VARIANTS = {
    "float": (True, False),
    "moved": (False, True),
    "float-moved": (True, True),
}

# A field declaration: `[repeated|optional] <type> <name> = <number>` and what follows. Enumeration values have
# no type before their name, options a quoted value, so neither matches.
_FIELD = re.compile(
    r"^(?P<indent>\s*)(?P<label>(?:repeated|optional)\s+)?(?P<type>map<[^>]+>|[A-Za-z_][\w.]*)\s+"
    r"(?P<name>[A-Za-z_]\w*)\s*=\s*(?P<number>\d+)(?P<rest>\s*[;\[].*)$"
)


def moved_number(number: int) -> int:
    """The field number of the moved variant: far from the original (three-byte tags where the stand-in has one-
    or two-byte ones) and in reverse order, so that a message's fields are also written in reverse order."""
    return 3000 - 5 * number


_BLOCK = re.compile(r"^\s*(?P<kind>message|enum|oneof|service)\s+(?P<name>\w+)\s*\{")


def rewrite_proto(text: str, reals_as_float: bool, move_numbers: bool, retype: dict | None = None,
                  retyped: set | None = None) -> str:
    """The .proto text with its field declarations rewritten; everything else (enumerations, services, options,
    comments) as it was. `retype` maps (message name, field name) to the declaration that replaces the field's
    label and type, such as "string" or "repeated double"; the keys it used are added to `retyped`."""
    retype = retype or {}
    out = []
    blocks = []  # (kind, name) of the blocks the line is in
    for line in text.splitlines(keepends=True):
        bare = line.split("//", 1)[0]
        block = _BLOCK.match(bare)
        match = _FIELD.match(line.rstrip("\n"))
        if match and not block and blocks and blocks[-1][0] in ("message", "oneof"):
            message = next(name for kind, name in reversed(blocks) if kind == "message")
            declared = (match["label"] or "") + match["type"]
            if reals_as_float and match["type"] == "double":
                declared = (match["label"] or "") + "float"
            if (message, match["name"]) in retype:
                declared = retype[message, match["name"]]
                if retyped is not None:
                    retyped.add((message, match["name"]))
            number = int(match["number"])
            if move_numbers:
                number = moved_number(number)
            newline = "\n" if line.endswith("\n") else ""
            line = f"{match['indent']}{declared} {match['name']} = {number}{match['rest']}{newline}"
        if block:
            blocks.append((block["kind"], block["name"]))
        del blocks[max(0, len(blocks) - bare.count("}")):]
        out.append(line)
    return "".join(out)


def generate_variant(root: Path, name: str, retype: dict | None = None) -> Path:
    """Writes the variant `name` under root/name: its .proto files under `proto`, the generated modules of the
    package morvane_grpc under `site`. Returns that `site`, the directory to put first on the path. `name` is a
    key of VARIANTS, or any other name for the stand-in's numbers and types; `retype` then changes single fields
    (see rewrite_proto). Uses the protocol compiler of the grpcio-tools installed beside the running
    interpreter, as the stand-in's own generator does."""
    from grpc_tools import protoc

    reals_as_float, move_numbers = VARIANTS.get(name, (False, False))
    top = Path(root) / name
    if top.exists():
        shutil.rmtree(top)
    proto_root, target = top / "proto", top / "site"
    target.mkdir(parents=True)
    sources = sorted((PROTO_ROOT / PACKAGE).rglob("*.proto"))
    if not sources:
        raise RuntimeError(f"no .proto files under {PROTO_ROOT / PACKAGE}")
    relative, retyped = [], set()
    for source in sources:
        rel = source.relative_to(PROTO_ROOT)
        destination = proto_root / rel
        destination.parent.mkdir(parents=True, exist_ok=True)
        destination.write_text(rewrite_proto(source.read_text(), reals_as_float, move_numbers, retype, retyped))
        relative.append(str(rel))
    if set(retype or {}) - retyped:
        raise ValueError(f"no such fields in the stand-in: {sorted(set(retype) - retyped)}")
    include = str(importlib.resources.files("grpc_tools") / "_proto")
    status = protoc.main(["grpc_tools.protoc", f"-I{proto_root}", f"-I{include}", f"--python_out={target}",
                          f"--grpc_python_out={target}", *relative])
    if status != 0:
        raise RuntimeError(f"protoc failed with status {status} for the variant {name}")
    package = target / PACKAGE
    for directory in [package, *(d for d in package.rglob("*") if d.is_dir())]:
        (directory / "__init__.py").touch()
    return target


def variant_env(path: Path, base: dict | None = None) -> dict:
    """An environment whose PYTHONPATH puts the variant at `path` first (before the installed stand-in)."""
    env = dict(os.environ if base is None else base)
    env["PYTHONPATH"] = os.pathsep.join([str(path), *filter(None, [env.get("PYTHONPATH")])])
    return env
