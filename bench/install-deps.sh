#!/usr/bin/env bash
# Installs what only the benchmarks need, beside scripts/install-deps.sh
# (which CI runs and which stays lean): Debian's Chromium, the second
# reference of bench/startup.py and bench/memory.py. Both benchmarks say
# "skipped" for it where it is missing.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

$SUDO apt-get update
# The apt lock may be held by another installation on a shared machine: wait
# for it rather than fail.
$SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 chromium
