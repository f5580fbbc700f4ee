#!/usr/bin/env bash
# The main job as it stands: builds the release setup and runs it under Wine
# for its two query words. Pass the release public key in
# TARNWICK_RELEASE_PUBKEY to build a setup that accepts your packages.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TARNWICK_BUILD:-$root/build/release}"

"$root/scripts/bootstrap.sh"

cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DTARNWICK_RELEASE_PUBKEY="${TARNWICK_RELEASE_PUBKEY:-}"
cmake --build "$build" -j"$(nproc)"

exe="$build/native/installer/TarnwickSetup.exe"
echo
echo "== $exe"
file -b "$exe"
echo "size: $(stat -c %s "$exe") bytes"

source "$root/scripts/wine-env.sh"
wine_env_start "$build/wineprefix"
trap wine_env_stop EXIT
unset DISPLAY

echo
echo '== TarnwickSetup.exe version'
wine "$exe" version
echo "exit code: $?"
echo
echo '== TarnwickSetup.exe arch-contract'
set +e
wine "$exe" arch-contract
code=$?
set -e
echo "exit code: $code"
exit "$code"
