#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the test configuration
# (the setup with the tests' own release key), then runs the unit tests and
# the end-to-end tests under a Wine prefix of this run.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TARNWICK_TEST_BUILD:-$root/build/test}"
jobs=$(nproc)

"$root/scripts/bootstrap.sh"

cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DTARNWICK_TESTS=ON \
  -DTARNWICK_RELEASE_PUBKEY="$(cat "$root/tests/keys/test-release.pub")" >/dev/null
cmake --build "$build" -j"$jobs"

source "$root/scripts/wine-env.sh"
source "$root/scripts/xvfb-env.sh"
cleanup() {
  wine_env_stop
  xvfb_stop
}
trap cleanup EXIT
# Silent runs must never wait on a message box: without a display Wine
# returns from MessageBoxW at once. Tests that need a window get the Xvfb
# display from TARNWICK_TEST_DISPLAY.
unset DISPLAY
xvfb_start
export TARNWICK_TEST_DISPLAY="$XVFB_DISPLAY"
# The prefix's desktop process starts during the boot and serves every
# window of the run: it needs the display then, even though most programs
# later run without one.
DISPLAY="$XVFB_DISPLAY" wine_env_start "$build/wineprefix"
# The first start of a program in a new prefix loads and registers much of
# Wine; do it once here rather than inside the first test's time.
wine "$build/native/installer/TarnwickSetup.exe" version >/dev/null

# No unit test shows a message box, so they all may have the display.
DISPLAY="$XVFB_DISPLAY" ctest --test-dir "$build" -j"$jobs" --output-on-failure

TARNWICK_BUILD="$build" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/tests/e2e"
