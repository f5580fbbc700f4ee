#!/usr/bin/env bash
# Runs the benchmarks (bench/run.py): builds the test configuration (the
# setup whose built-in release API and key are the tests' own, so that it
# installs from the loopback release service) and a release build with a
# linker map for the size breakdown, then measures everything side by side
# under a Wine prefix of this run and writes docs/benchmarks.md and
# docs/benchmarks.png. Arguments go to bench/run.py (e.g. --rounds 5).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TARNWICK_TEST_BUILD:-$root/build/test}"
size_build="$root/build/bench-size"
jobs=$(nproc)

"$root/scripts/bootstrap.sh"

cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DTARNWICK_TESTS=ON \
  -DTARNWICK_RELEASE_PUBKEY="$(cat "$root/tests/keys/test-release.pub")" \
  -DTARNWICK_API_PRIMARY=https://localhost:47443 \
  -DTARNWICK_API_FALLBACK=https://localhost:47444 >/dev/null
cmake --build "$build" -j"$jobs"

# The release flags with a map of what the linker kept; the key only has to
# be well-formed for the size.
cmake -S "$root" -B "$size_build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DTARNWICK_RELEASE_PUBKEY="$(cat "$root/tests/keys/test-release.pub")" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map=link.map" >/dev/null
cmake --build "$size_build" -j"$jobs" --target TarnwickSetup

source "$root/scripts/wine-env.sh"
trap wine_env_stop EXIT
unset DISPLAY
wine_env_start "$build/wineprefix-bench"
wine_env_hold "$build/tests/tools/holdDesktop.exe"
wine "$build/native/installer/TarnwickSetup.exe" version >/dev/null
/usr/bin/python3 "$root/bench/run.py" "$build" --size-build "$size_build" "$@"
