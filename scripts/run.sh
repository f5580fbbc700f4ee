#!/usr/bin/env bash
# The main job: the whole product on this machine. Installs what is missing,
# makes a throwaway release key, builds the setup that trusts it and asks a
# release API on loopback (build/demo), runs its two query words, then
# publishes a release of a small demo launcher, serves it over HTTPS and
# installs it with TarnwickSetup.exe /S under a fresh Wine prefix, printing
# what the install left (scripts/demo.py).
#
#   scripts/run.sh            silent install
#   scripts/run.sh --window   install through the setup window under Xvfb,
#                             with screenshots in build/demo/demo-run/
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TARNWICK_DEMO_BUILD:-$root/build/demo}"
# Fixed loopback ports of the demo's release API; the tests use 47443 and 47444.
port=47543
fallback_port=47544

window=false
case "${1:-}" in
  "") ;;
  --window) window=true ;;
  *) echo "usage: scripts/run.sh [--window]" >&2; exit 64 ;;
esac
[ $# -le 1 ] || { echo "usage: scripts/run.sh [--window]" >&2; exit 64; }

started=$(date +%s)
"$root/scripts/bootstrap.sh"

# The demo's own release key, made once per build tree: a new key would
# mean a new setup build on every run. It never leaves build/demo.
key="$build/key/demo-release.key"
if [ ! -f "$key" ] || [ ! -f "$key.pub" ]; then
  mkdir -p "$build/key"
  echo "== a new demo release key"
  "$root/tools/tarnwick-release" keygen --force --out "$key" >/dev/null
fi

TARNWICK_RELEASE_PUBKEY="$(cat "$key.pub")" \
TARNWICK_API_PRIMARY="https://localhost:$port" \
TARNWICK_API_FALLBACK="https://localhost:$fallback_port" \
  cmake -S "$root" --preset demo -B "$build" >/dev/null
echo "== build $build (log: $build/build.log)"
if ! cmake --build "$build" -j"$(nproc)" >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log" >&2
  exit 1
fi

source "$root/scripts/wine-env.sh"
source "$root/scripts/xvfb-env.sh"
demo_pid=
cleanup() {
  if [ -n "$demo_pid" ] && kill -0 "$demo_pid" 2>/dev/null; then
    kill "$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
  fi
  wine_env_stop
  xvfb_stop
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

unset DISPLAY
window_args=()
if $window; then
  # A prefix booted on the display, so that its programs can show windows.
  xvfb_start
  export DISPLAY="$XVFB_DISPLAY"
  window_args=(--window "$XVFB_DISPLAY")
fi
echo "== Wine prefix $build/wineprefix"
wine_env_start "$build/wineprefix"
wine_env_hold "$build/demo/holdDesktop.exe"
unset DISPLAY

# In the background, so that the trap can stop it (and its services) too.
set +e
/usr/bin/python3 "$root/scripts/demo.py" --build "$build" --key "$key" \
  --port "$port" --fallback-port "$fallback_port" "${window_args[@]}" &
demo_pid=$!
wait "$demo_pid"
code=$?
demo_pid=
set -e
echo "wall time: $(( $(date +%s) - started )) s"
exit "$code"
