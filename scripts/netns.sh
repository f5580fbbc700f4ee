#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with nothing but its own
# loopback: every port on 127.0.0.1 and ::1 is free there, whoever else on
# the machine listens on the same numbers. scripts/test.sh starts each
# end-to-end test process through this, so that the release API ports built
# into the test setup are every process's own.
#
#   scripts/netns.sh COMMAND [ARGUMENT...]
#   scripts/netns.sh --check   exits 0 when namespaces can be made here
#
# As root it needs nothing else; otherwise it makes a user namespace too,
# where the kernel allows unprivileged ones.
set -euo pipefail

if [ "${TARNWICK_NETNS:-}" = inside ]; then
  unset TARNWICK_NETNS
  ip link set lo up
  exec "$@"
fi

namespace=(unshare --net)
if ! unshare --net true 2>/dev/null; then
  namespace=(unshare --user --map-root-user --net)
  if ! unshare --user --map-root-user --net true 2>/dev/null; then
    [ "${1:-}" = --check ] && exit 1
    echo "netns: cannot make a network namespace here" >&2
    exit 1
  fi
fi
[ "${1:-}" = --check ] && exit 0
TARNWICK_NETNS=inside exec "${namespace[@]}" -- "$0" "$@"
