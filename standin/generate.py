#!/usr/bin/env python3
"""Generates the Python message and stub modules of the stand-in API library `morvane_grpc`.

Runs the protocol compiler of the grpcio-tools installed beside the running interpreter's
grpcio and protobuf, so the generated code always matches the runtime it is imported by:

    python standin/generate.py

The output goes to standin/src/morvane_grpc/ (git-ignored), with an __init__.py at every
package level. The tree is rebuilt from scratch on every run, so running it again is harmless.
"""

from __future__ import annotations

import importlib.resources
import shutil
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PROTO_ROOT = HERE / "proto"
SRC_ROOT = HERE / "src"
PACKAGE = "morvane_grpc"


def _protoc_include() -> str:
    """Directory holding the well-known types (google/protobuf/*.proto) shipped with grpc_tools."""
    return str(importlib.resources.files("grpc_tools") / "_proto")


def generate() -> Path:
    try:
        from grpc_tools import protoc
    except ImportError as exc:  # pragma: no cover - depends on the environment
        raise SystemExit(
            f"grpcio-tools is not installed for {sys.executable}; install grpcio grpcio-tools protobuf"
        ) from exc

    protos = sorted(str(p.relative_to(PROTO_ROOT)) for p in (PROTO_ROOT / PACKAGE).rglob("*.proto"))
    if not protos:
        raise SystemExit(f"no .proto files under {PROTO_ROOT / PACKAGE}")

    target = SRC_ROOT / PACKAGE
    # Generate into a scratch directory first and swap it in, so a failed run leaves the previous
    # tree untouched and a successful one leaves no stale modules behind.
    with tempfile.TemporaryDirectory(dir=SRC_ROOT, prefix=".gen-") as scratch:
        args = [
            "grpc_tools.protoc",
            f"-I{PROTO_ROOT}",
            f"-I{_protoc_include()}",
            f"--python_out={scratch}",
            f"--pyi_out={scratch}",
            f"--grpc_python_out={scratch}",
            *protos,
        ]
        status = protoc.main(args)
        if status != 0:
            raise SystemExit(f"protoc failed with status {status}")

        generated = Path(scratch) / PACKAGE
        for directory in [generated, *(d for d in generated.rglob("*") if d.is_dir())]:
            init = directory / "__init__.py"
            if not init.exists():
                init.write_text("")

        if target.exists():
            shutil.rmtree(target)
        shutil.move(str(generated), str(target))
    return target


def main() -> int:
    target = generate()
    modules = sorted(str(p.relative_to(SRC_ROOT)) for p in target.rglob("*.py"))
    print(f"generated {len(modules)} modules under {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
