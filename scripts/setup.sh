#!/usr/bin/env bash
# Sets up everything on a fresh machine: system packages, a virtual environment in .venv, the
# stand-in platform libraries (with their generated messages) and the package itself, built with warnings as
# errors. With MORVANE_SANITIZE=ON (and VENV naming another environment) it builds the package with
# AddressSanitizer and UndefinedBehaviorSanitizer instead, in a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(ffmpeg libavformat-dev libavcodec-dev libavutil-dev libgeos-dev pkg-config cmake ninja-build g++
              clang-format clang doctest-dev)
# Installs the Debian packages named that are not installed yet.
install_system_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing system packages: ${missing[*]}"
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}
install_system_packages "${APT_PACKAGES[@]}"

# Python 3.13 wherever it is: $PYTHON, pyenv's versions, then the search path. Without one, Python 3.11 (Debian's
# own on Debian 12), with the system packages that its virtual environments and the build need.
python_of() {
  local minor=$1 c
  for c in "$HOME"/.pyenv/versions/3."$minor"*/bin/python3."$minor" /root/.pyenv/versions/3."$minor"*/bin/python3."$minor" \
           /usr/local/bin/python3."$minor" /usr/bin/python3."$minor" "$(command -v python3."$minor" || true)"; do
    if [ -n "$c" ] && [ -x "$c" ] && "$c" -c "import sys; assert sys.version_info[:2] == (3, $minor)" 2>/dev/null; then
      echo "$c"; return 0
    fi
  done
  return 1
}
find_python() {
  if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
  local c
  if c=$(python_of 13); then echo "$c"; return; fi
  if ! c=$(python_of 11) && [ -x /usr/bin/apt-get ]; then
    install_system_packages python3.11 >&2
    c=$(python_of 11) || true
  fi
  if [ -z "$c" ]; then
    echo "neither python3.13 nor python3.11 found; set PYTHON to a Python 3.13 (or 3.11) interpreter" >&2
    exit 1
  fi
  if [ "$c" = /usr/bin/python3.11 ]; then
    install_system_packages python3.11-venv python3.11-dev >&2
  fi
  echo "== python3.13 not found; using Python 3.11 ($c)" >&2
  echo "$c"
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
