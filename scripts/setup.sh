#!/usr/bin/env bash
# Sets up everything on a fresh machine: system packages, a virtual environment in .venv, the
# stand-in platform libraries (with their generated messages) and the package itself, built with warnings as
# errors. With MORVANE_SANITIZE=ON (and VENV naming another environment) it builds the package with
# AddressSanitizer and UndefinedBehaviorSanitizer instead, in a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(ffmpeg libavformat-dev libavcodec-dev libavutil-dev libgeos-dev pkg-config cmake ninja-build g++
              clang-format clang doctest-dev)
missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing system packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Python 3.13 wherever it is: $PYTHON, pyenv's versions, then the search path.
find_python() {
  if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
  local c
  for c in "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /root/.pyenv/versions/3.13*/bin/python3.13 \
           /usr/local/bin/python3.13 /usr/bin/python3.13 "$(command -v python3.13 || true)"; do
    if [ -n "$c" ] && [ -x "$c" ] && "$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
      echo "$c"; return
    fi
  done
  echo "python3.13 not found; set PYTHON to a Python 3.13 (or 3.11) interpreter" >&2
  exit 1
}

VENV=${VENV:-.venv}
if [ ! -x "$VENV/bin/python" ]; then
  PY=$(find_python)
  echo "== creating $VENV with $PY"
  "$PY" -m venv "$VENV"
fi
VPY="$VENV/bin/python"
"$VPY" -m pip install -q --upgrade pip >/dev/null
# nanobind: the exact version of pyproject.toml.
"$VPY" -m pip install -q grpcio grpcio-tools protobuf nanobind==3.1.0 scikit-build-core pytest mypy types-protobuf

echo "== generating the stand-in messages and installing the stand-ins"
"$VPY" standin/generate.py
"$VPY" -m pip install -q ./standin

# Our builds treat warnings as errors; a plain `pip install .` elsewhere leaves them warnings.
export MORVANE_WERROR=${MORVANE_WERROR:-ON}
BUILD_DIR="build/{wheel_tag}"
[ "${MORVANE_SANITIZE:-OFF}" = "ON" ] && BUILD_DIR="build/sanitize/{wheel_tag}"
echo "== building and installing morvane_protocol"
"$VPY" -m pip install -q --no-build-isolation -C build-dir="$BUILD_DIR" .
echo "== ready: $("$VPY" --version)"
