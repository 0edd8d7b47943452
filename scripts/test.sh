#!/usr/bin/env bash
# Installs what Quorvel needs, builds it with warnings as errors and runs every
# test headless: unit tests and end-to-end tests of the real bundle under Xvfb.
# QUORVEL_SANITIZE=1 builds and tests with AddressSanitizer and UBSan (every
# test); QUORVEL_SANITIZE=thread builds with ThreadSanitizer and runs the unit
# tests, which drive the threaded parts (the updater's queues, the HTTP
# transport, the mixer): the end-to-end tests run GTK and WebKit, which are not
# instrumented, so TSan cannot see their threads' synchronisation there.
#
#   bash scripts/test.sh [ctest arguments...]    # default: every test
#
# QUORVEL_TEST_JOBS is ctest's -j (default 2). scripts/trixie-root.sh runs
# this script in its Debian 13 root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
dir=$(bash scripts/build.sh | tail -n 1)
select=()
case "${QUORVEL_SANITIZE:-0}" in
  1)
    # GTK and WebKit keep caches for the life of the process; only report
    # errors, not memory that is still reachable at exit.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  thread)
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
    select=(-LE e2e -E '^web_view_settings$')
    ;;
esac
# Marks every process the tests start, so that the last test can tell that
# none of them is still running.
export QUORVEL_E2E_RUN="test.sh-$$-$(date +%s%N)"
cd "$dir"
rm -rf Testing/skipped
status=0
ctest --output-on-failure -j "${QUORVEL_TEST_JOBS:-2}" "${select[@]}" "$@" || status=$?
# ctest names the tests it skipped whole; these are the single cases skipped
# inside test files, also inside ones that passed, each with its reason.
skips=$(cat Testing/skipped/*.txt 2>/dev/null || true)
if [ -n "$skips" ]; then
  printf 'Skipped end-to-end cases:\n%s\n' "$skips"
fi
exit "$status"
