"""Refuses to build before the API messages have been generated (python standin/generate.py)."""

from pathlib import Path

from setuptools import setup

_GENERATED = Path(__file__).resolve().parent / "src" / "morvane_grpc" / "grpc" / "api" / "service_pb2.py"
if not _GENERATED.exists():
    raise SystemExit(
        f"{_GENERATED} is missing: run 'python standin/generate.py' before installing the stand-ins"
    )

setup()
