#!/usr/bin/env bash
# Sets everything up, then runs the demo against the local stand-in API.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python scripts/demo.py "$@"
