#!/usr/bin/env bash
# Installs what Quorvel needs, builds it and starts it on the stand-in server.
# With no display it runs under Xvfb, writes a screenshot of the window to
# build/quorvel-screenshot.png, and quits.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
dir=$(bash scripts/build.sh | tail -n 1)
# Unlocking a vault asks polkit for the application's own action.
install -D -m 0644 data/polkit/local.quorvel.quorvel.policy \
  /usr/share/polkit-1/actions/local.quorvel.quorvel.policy
app="$PWD/$dir/Quorvel.app/Contents/bin/quorvel"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

work=$(mktemp -d)
cleanup() {
  set +e
  [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  sh "$PWD/$dir/Quorvel.app/Contents/Resources/launch.sh" --stop
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
  return 0
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$work/display")"

config="${FERROW_CONFIG_DIR:-$HOME/.config/ferrow}"
mkdir -p "$config" && : >"$config/ferrow-requests.log"
dbus-run-session -- "$app" "$@" &
app_pid=$!
echo "Quorvel is starting on $DISPLAY (no display of your own was found)..."
for _ in $(seq 300); do
  grep -q '^GET /_route' "$config/ferrow-requests.log" 2>/dev/null && break
  sleep 0.1
done
sleep 1
import -window root "$PWD/build/quorvel-screenshot.png"
echo "Screenshot of the running window: $PWD/build/quorvel-screenshot.png"
