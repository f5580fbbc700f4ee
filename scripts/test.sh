#!/usr/bin/env bash
# Runs the tests: installs what is missing, builds the test configuration
# (the setup with the tests' own release key), then runs the unit tests and
# the end-to-end tests.
#
#   scripts/test.sh                  every test: the unit tests, then the
#                                    end-to-end tests (tests/e2e, tests/harness,
#                                    tests/source)
#   scripts/test.sh PYTEST-ARGS...   the same set-up, then only the
#                                    end-to-end tests these pytest arguments
#                                    name: a file, a node id, -k EXPRESSION...
#
# The end-to-end tests run in pytest-xdist workers side by side, each with
# its own Wine prefix, Xvfb display and loopback (tests/support/workers.py,
# scripts/netns.sh); the tests marked `alone` run after them, one by one in
# a single process. TARNWICK_TEST_WORKERS sets the number of workers.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TARNWICK_TEST_BUILD:-$root/build/test}"
jobs=$(nproc)
# More workers than this stop paying: the machine's cores are then busy
# with Wine's own processes.
max_workers=12

started=$SECONDS
stage() {
  echo "test: $1 took $((SECONDS - started)) s" >&2
  started=$SECONDS
}

"$root/scripts/bootstrap.sh"
stage bootstrap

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
stage build
# The real releases from the npm registry that the update tests take,
# fetched once into the build tree: the test processes' own network
# namespaces reach no registry. A package that cannot be had is said here,
# and the tests that need it skip.
/usr/bin/python3 "$root/tests/support/npm_packages.py" "$build/npm-cache"

source "$root/scripts/wine-env.sh"
source "$root/scripts/xvfb-env.sh"
cleanup() {
  wine_env_stop
  xvfb_stop
  if [ -n "${unit_pid:-}" ]; then
    kill "$unit_pid" 2>/dev/null || true
    wait "$unit_pid" 2>/dev/null || true
  fi
  [ -d "$build/wineprefix-unit" ] && WINEPREFIX="$build/wineprefix-unit" wineserver -k 2>/dev/null || true
  # What the end-to-end processes left running if they were cut short.
  local prefix
  for prefix in "$build"/workers/*/wineprefix*; do
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  done
}
trap cleanup EXIT
unset DISPLAY

unit_tests() {
  # Unit tests: a prefix booted on the Xvfb display, every test program run
  # with it (none shows a message box). Each program that needs the desktop
  # restarts the prefix's desktop process, so it must find the same display
  # that the prefix was set up with, or it waits for a driver.
  trap 'wine_env_stop; xvfb_stop' EXIT
  xvfb_start
  DISPLAY="$XVFB_DISPLAY" wine_env_start "$build/wineprefix-unit"
  DISPLAY="$XVFB_DISPLAY" wine_env_hold "$build/tests/tools/holdDesktop.exe"
  DISPLAY="$XVFB_DISPLAY" wine "$build/native/installer/TarnwickSetup.exe" version >/dev/null
  DISPLAY="$XVFB_DISPLAY" ctest --test-dir "$build" -j"$jobs" --output-on-failure
}

# The unit tests run beside the parallel end-to-end pass, in a prefix and
# on a display of their own: most of either is waiting on Wine and on
# time-outs, not on the cores. Their output follows that pass.
unit_pid=
if [ $# -eq 0 ]; then
  unit_log="$build/unit-tests.log"
  (unit_tests) >"$unit_log" 2>&1 &
  unit_pid=$!
  set -- "$root/tests/e2e" "$root/tests/harness" "$root/tests/source"
fi

# End-to-end tests. Every test process makes its own prefix (booted without
# a display, as silent runs must never wait on a message box: without a
# display Wine returns from MessageBoxW at once) and its own Xvfb display
# for the tests that need a window (TARNWICK_TEST_DISPLAY); none may find
# the caller's.
unset WINEPREFIX TARNWICK_TEST_DISPLAY
export TARNWICK_BUILD="$build"
# Every process leaves its reliability rows here; the last pass to end
# writes the table of all of them (build/test/reliability.md).
export TARNWICK_RELIABILITY_ROWS="$build/reliability-rows"
rm -rf "$TARNWICK_RELIABILITY_ROWS" "$build/workers"

workers="${TARNWICK_TEST_WORKERS:-$(( jobs < max_workers ? jobs : max_workers ))}"
isolate=("$root/scripts/netns.sh")
if ! "$root/scripts/netns.sh" --check; then
  # Without network namespaces the workers would share the built-in ports.
  echo "test: no network namespaces here: the end-to-end tests run in one process" >&2
  isolate=()
  workers=1
fi
pytest=(/usr/bin/python3 -m pytest -q -p no:cacheprovider --durations=15)

# A pass that selects no test (pytest's code 5) is no failure.
passed() { [ "$1" -eq 0 ] || [ "$1" -eq 5 ]; }

code=0
if [ "$workers" -gt 1 ]; then
  "${pytest[@]}" --alone=exclude --dist loadgroup \
    --tx "$workers*popen//python=${isolate[*]} /usr/bin/python3" "$@" || code=$?
else
  "${isolate[@]}" "${pytest[@]}" --alone=exclude "$@" || code=$?
fi
stage "end-to-end tests in parallel"
unit=0
if [ -n "$unit_pid" ]; then
  # The tests that run alone wait for the unit tests too.
  wait "$unit_pid" || unit=$?
  unit_pid=
  cat "$unit_log"
  stage "unit tests (beside them)"
fi
alone=0
"${isolate[@]}" "${pytest[@]}" --alone=only "$@" || alone=$?
stage "end-to-end tests alone"
[ "$unit" -eq 0 ] || exit "$unit"
if [ "$code" -eq 5 ] && [ "$alone" -eq 5 ]; then
  exit 5
fi
passed "$code" && passed "$alone"
