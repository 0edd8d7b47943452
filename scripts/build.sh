#!/usr/bin/env bash
# Configures and builds Quorvel into build/ (or build-asan/ with
# QUORVEL_SANITIZE=1, build-tsan/ with QUORVEL_SANITIZE=thread). Warnings are
# errors.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=${QUORVEL_SANITIZE:-0}
case "$sanitize" in
  0) dir=build; option=OFF ;;
  1) dir=build-asan; option=ON ;;
  thread) dir=build-tsan; option=thread ;;
  *) echo "QUORVEL_SANITIZE is 1, thread or unset, not '$sanitize'" >&2; exit 2 ;;
esac
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# A compiler cache, when there is one, makes rebuilds in fresh clones cheap.
if command -v ccache >/dev/null 2>&1; then
  generator+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
    -DQUORVEL_SANITIZE="$option"
fi
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
