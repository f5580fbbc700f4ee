#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the test configuration
# (the setup with the tests' own release key), then runs the unit tests and
# the end-to-end tests under a Wine prefix of this run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TARNWICK_TEST_BUILD:-$root/build/test}"
jobs=$(nproc)

"$root/scripts/bootstrap.sh"

# The test setup trusts the tests' release key and asks the release API on
# two fixed loopback ports, where the end-to-end tests start the service
# (TARNWICK_TEST_API_PORT moves them, for two test runs on one machine).
api_port="${TARNWICK_TEST_API_PORT:-47443}"
export TARNWICK_TEST_API_PORT="$api_port"
# The demo's programs come too: a test runs the demo against this build.
TARNWICK_RELEASE_PUBKEY="$(cat "$root/tests/keys/test-release.pub")" \
TARNWICK_API_PRIMARY="https://localhost:$api_port" \
TARNWICK_API_FALLBACK="https://localhost:$((api_port + 1))" \
  cmake -S "$root" --preset test -B "$build" >/dev/null
cmake --build "$build" -j"$jobs"

source "$root/scripts/wine-env.sh"
source "$root/scripts/xvfb-env.sh"
cleanup() {
  wine_env_stop
  xvfb_stop
}
trap cleanup EXIT
unset DISPLAY
xvfb_start
export TARNWICK_TEST_DISPLAY="$XVFB_DISPLAY"

# Unit tests: a prefix booted on the Xvfb display, every test program run
# with it (none shows a message box). Each program that needs the desktop
# restarts the prefix's desktop process, so it must find the same display
# that the prefix was set up with, or it waits for a driver.
DISPLAY="$XVFB_DISPLAY" wine_env_start "$build/wineprefix-unit"
DISPLAY="$XVFB_DISPLAY" wine_env_hold "$build/tests/tools/holdDesktop.exe"
DISPLAY="$XVFB_DISPLAY" wine "$build/native/installer/TarnwickSetup.exe" version >/dev/null
DISPLAY="$XVFB_DISPLAY" ctest --test-dir "$build" -j"$jobs" --output-on-failure
wine_env_stop

# End-to-end tests (tests/e2e), the tests of the harness itself
# (tests/harness) and of the source tree's shape (tests/source): a prefix
# without a display, as silent runs must never wait on a message box
# (without a display Wine returns from MessageBoxW at once). Tests that need
# a window get the display from TARNWICK_TEST_DISPLAY.
wine_env_start "$build/wineprefix-e2e"
wine_env_hold "$build/tests/tools/holdDesktop.exe"
wine "$build/native/installer/TarnwickSetup.exe" version >/dev/null
TARNWICK_BUILD="$build" /usr/bin/python3 -m pytest -q -p no:cacheprovider --durations=10 \
  "$root/tests/e2e" "$root/tests/harness" "$root/tests/source"
