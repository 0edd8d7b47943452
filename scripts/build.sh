#!/usr/bin/env bash
# Configures and builds Quorvel into build/ (or build-asan/ with
# QUORVEL_SANITIZE=1). Warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=${QUORVEL_SANITIZE:-0}
dir=build
[ "$sanitize" = 1 ] && dir=build-asan
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
    -DQUORVEL_SANITIZE="$([ "$sanitize" = 1 ] && echo ON || echo OFF)"
fi
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
