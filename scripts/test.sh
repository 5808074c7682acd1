#!/usr/bin/env bash
# Sets everything up, then runs every test: the native tests of the core library (built with AddressSanitizer
# and UndefinedBehaviorSanitizer), the pytest suite, and the suite's part not marked slow once more against a
# build of the package with both sanitizers, in .venv-sanitize. Any failure, and any sanitizer report, fails
# the run. Arguments go to both pytest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== native tests of the core library"
cmake -S tests/native -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build/native >/dev/null
build/native/morvane_native_tests

echo "== pytest"
.venv/bin/python -m pytest "$@"

echo "== pytest against the package built with AddressSanitizer and UndefinedBehaviorSanitizer"
VENV=.venv-sanitize MORVANE_SANITIZE=ON bash scripts/setup.sh
# The sanitizers' runtimes load before the interpreter, and every process of the run inherits them (the
# runner's children included). Reports go to files, one per reporting process, wherever its output goes: a
# child whose standard error a test reads or throws away still fails the run. UBSan's runtime comes first: loaded
# after ASan's it writes its reports to standard error whatever its log_path; it defines none of the functions
# that ASan's runtime intercepts, so ASan's check that its runtime comes first can be off.
reports="$PWD/build/sanitize/reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
LD_PRELOAD="$(g++ -print-file-name=libubsan.so) $(g++ -print-file-name=libasan.so)" \
  ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0:halt_on_error=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
  .venv-sanitize/bin/python -m pytest -m "not slow" "$@" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do
    echo "== sanitizer report $report"
    cat "$report"
  done
  echo "FAILED: $(ls "$reports" | wc -l) sanitizer report(s) in $reports"
  exit 1
fi
exit "$status"
