#!/usr/bin/env bash
# Runs the benchmarks (bench/run.py): builds the bench configuration (the
# test setup, whose built-in release API and key are the tests' own so that
# it installs from the loopback release service, with the benchmark
# programs) and a release build with a linker map for the size breakdown,
# then measures everything side by side under a Wine prefix of this run and
# writes docs/benchmarks.md and docs/benchmarks.png; last it prints every
# ratio with its goal; then the updates by ranges (bench/update.py), the
# install while downloading beside the sequential one (bench/stream.py) and
# the updates by patches of real releases from the npm registry behind
# nginx at 8 MiB/s, with the threshold's sweep (bench/patches.py), and the
# downloads on players' simulated lines beside the setup held to one
# connection (bench/wan.py, in a network namespace of its own).
# Arguments go to bench/run.py (e.g. --rounds 5,
# --packages 64m-1,100k-empty, --docs DIR to write the tables elsewhere).
# The release service listens on a fixed port: run it under
# `flock /tmp/tarnwick-bench.lock` so that two runs never meet.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TARNWICK_BENCH_BUILD:-$root/build/bench}"
size_build="$root/build/bench-size"
jobs=$(nproc)

"$root/scripts/bootstrap.sh"

# The key only has to be well-formed for the size map.
export TARNWICK_RELEASE_PUBKEY="$(cat "$root/tests/keys/test-release.pub")"
export TARNWICK_API_PRIMARY=https://localhost:47443
export TARNWICK_API_FALLBACK=https://localhost:47444
cmake -S "$root" --preset bench -B "$build" >/dev/null
cmake --build "$build" -j"$jobs"

# The release flags with a map of what the linker kept.
cmake -S "$root" --preset size-map -B "$size_build" >/dev/null
cmake --build "$size_build" -j"$jobs" --target TarnwickSetup

source "$root/scripts/wine-env.sh"
trap wine_env_stop EXIT
unset DISPLAY
wine_env_start "$build/wineprefix-bench"
wine_env_hold "$build/tests/tools/holdDesktop.exe"
wine "$build/native/installer/TarnwickSetup.exe" version >/dev/null
/usr/bin/python3 "$root/bench/run.py" "$build" --size-build "$size_build" "$@"
# The updates by ranges, with their own section of docs/benchmarks.md.
/usr/bin/python3 "$root/bench/update.py" "$build"
# The install while downloading, with its own section of docs/benchmarks.md.
/usr/bin/python3 "$root/bench/stream.py" "$build"
# The updates by patches, with their own section of docs/benchmarks.md.
/usr/bin/python3 "$root/bench/patches.py" "$build"
# The players' lines, with their own section of docs/benchmarks.md. A line
# is only made in a network namespace of the run's own, and a Windows
# program's sockets are its wineserver's: the run boots a prefix of its own
# inside that namespace instead of this one.
env -u WINEPREFIX /usr/bin/python3 "$root/bench/wan.py" "$build"
