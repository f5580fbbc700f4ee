#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with nothing but its own
# loopback: every port on 127.0.0.1 and ::1 is free there, whoever else on
# the machine listens on the same numbers. scripts/test.sh starts each
# end-to-end test process through this, so that the release API ports built
# into the test setup are every process's own.
#
# The command also gets a mount namespace with a hosts file of its own over
# /etc/hosts (a copy of the machine's), so that a test can name a test host
# of its own (tests/support/wan_support.py) for every program it starts,
# Wine's included, without touching the machine's file.
# TARNWICK_PRIVATE_HOSTS names that mount namespace.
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
  hosts=$(mktemp)
  cp /etc/hosts "$hosts"
  if mount --bind "$hosts" /etc/hosts; then
    export TARNWICK_PRIVATE_HOSTS="$(readlink /proc/self/ns/mnt)"
  fi
  # The mount holds the copy; its name is no longer needed.
  rm -f "$hosts"
  exec "$@"
fi

namespace=(unshare --net --mount)
if ! unshare --net --mount true 2>/dev/null; then
  namespace=(unshare --user --map-root-user --net --mount)
  if ! unshare --user --map-root-user --net --mount true 2>/dev/null; then
    [ "${1:-}" = --check ] && exit 1
    echo "netns: cannot make a network namespace here" >&2
    exit 1
  fi
fi
[ "${1:-}" = --check ] && exit 0
TARNWICK_NETNS=inside exec "${namespace[@]}" -- "$0" "$@"
