#!/usr/bin/env bash
# Installs what Quorvel needs, builds it with warnings as errors and runs every
# test headless: unit tests and end-to-end tests of the real bundle under Xvfb.
# QUORVEL_SANITIZE=1 builds and tests with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
dir=$(bash scripts/build.sh | tail -n 1)
if [ "${QUORVEL_SANITIZE:-0}" = 1 ]; then
  # GTK and WebKit keep caches for the life of the process; only report
  # errors, not memory that is still reachable at exit.
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi
# Marks every process the tests start, so that the last test can tell that
# none of them is still running.
export QUORVEL_E2E_RUN="test.sh-$$-$(date +%s%N)"
cd "$dir"
ctest --output-on-failure -j 2
