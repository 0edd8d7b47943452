#!/usr/bin/env bash
# Installs what Quorvel needs, builds it and starts it on the stand-in server.
# With no display it runs under Xvfb with a session bus of its own, writes a
# screenshot of the window to build/quorvel-screenshot.png, and quits, ending
# every process it started.
#
# QUORVEL_BUNDLE=<build>/Quorvel.app runs that bundle as built, without
# installing, building or installing the polkit action (the end-to-end test
# of this script does so); the screenshot then goes beside the bundle.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${QUORVEL_BUNDLE:-}" ]; then
  bundle=$(cd "$QUORVEL_BUNDLE" && pwd)
else
  bash scripts/install-deps.sh
  dir=$(bash scripts/build.sh | tail -n 1)
  # Unlocking a vault asks polkit for the application's own action.
  install -D -m 0644 data/polkit/local.quorvel.quorvel.policy \
    /usr/share/polkit-1/actions/local.quorvel.quorvel.policy
  bundle="$PWD/$dir/Quorvel.app"
fi
app="$bundle/Contents/bin/quorvel"
screenshot="$(dirname "$bundle")/quorvel-screenshot.png"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

# Everything started from here on carries this mark in its environment,
# children included (WebKit's processes, what the bus activates), so that the
# end can find whatever is still running, whichever parent it has by then.
mark="$$-$(date +%s%N)"
export QUORVEL_RUN_SH="$mark"

work=$(mktemp -d)
marked() {
  local entry
  for entry in /proc/[0-9]*; do
    # Only the environment a process started with is in /proc; this shell's
    # own is from before the mark.
    if tr '\0' '\n' 2>/dev/null <"$entry/environ" | grep -qxF "QUORVEL_RUN_SH=$mark"; then
      echo "${entry#/proc/}"
    fi
  done
}
end_pid() {  # pid [seconds]: SIGTERM, then SIGKILL after that long
  local pid=$1
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq $((${2:-5} * 10))); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  set +e
  # The tools below must not carry the mark, or they would find themselves.
  export -n QUORVEL_RUN_SH
  unset QUORVEL_RUN_SH
  # The program first (it remembers its route as it quits), then the server
  # it started, then the bus and the display; whatever is left after that
  # (a helper the bus started, a web process) is ended by its mark.
  [ -n "${app_pid:-}" ] && end_pid "$app_pid" 10
  wait "${app_pid:-}" 2>/dev/null
  sh "$bundle/Contents/Resources/launch.sh" --stop >/dev/null 2>&1
  [ -n "${bus_pid:-}" ] && end_pid "$bus_pid"
  [ -n "${xvfb_pid:-}" ] && end_pid "$xvfb_pid"
  local left
  left=$(marked)
  if [ -n "$left" ]; then
    kill $left 2>/dev/null
    for _ in $(seq 30); do
      left=$(marked)
      [ -z "$left" ] && break
      sleep 0.1
    done
    [ -n "$left" ] && kill -KILL $left 2>/dev/null
  fi
  wait 2>/dev/null
  rm -rf "$work"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"

# A session bus of the script's own, so that ending it is in the script's
# hands (dbus-run-session leaves its daemon running when it is killed).
dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$work/bus" </dev/null >/dev/null 2>&1 &
bus_pid=$!
for _ in $(seq 50); do [ -s "$work/bus" ] && break; sleep 0.1; done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS

config="${FERROW_CONFIG_DIR:-$HOME/.config/ferrow}"
mkdir -p "$config" && : >"$config/ferrow-requests.log"
"$app" "$@" </dev/null &
app_pid=$!
echo "Quorvel is starting on $DISPLAY (no display of your own was found)..."
for _ in $(seq 300); do
  grep -q '^GET /_route' "$config/ferrow-requests.log" 2>/dev/null && break
  sleep 0.1
done
sleep 1
import -window root "$screenshot"
echo "Screenshot of the running window: $screenshot"
