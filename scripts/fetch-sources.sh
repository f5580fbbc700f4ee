#!/usr/bin/env bash
# Downloads and unpacks the Debian source packages of the third-party
# libraries that the setup links statically:
#   DEST/libsodium   libsodium 1.0.18 (Debian patches applied)
#   DEST/minizip     minizip 1.1 (Debian patches applied)
#   DEST/libzstd     zstd 1.5.4 (Debian patches applied; the setup builds
#                    its decoder only)
#
# Usage: fetch-sources.sh DEST
#
# apt runs with a private configuration under DEST/.apt: its own deb-src
# list, package lists and cache. The machine's source lists, package lists
# and caches are neither read nor changed, so this works on a machine that
# has no deb-src entries. apt checks the archive's signature (InRelease,
# against the Debian archive keyring) and the checksums of every file it
# downloads; dpkg-source checks the checksums again against the .dsc.
#
# Idempotent: when every package is already unpacked it returns at once.
set -euo pipefail

if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DEST" >&2
  exit 2
fi
mkdir -p "$1"
dest=$(cd "$1" && pwd)

# Source package and the upstream version the build is written for. A
# newer Debian revision of the same upstream version (a security fix) is
# taken; a different upstream version is refused.
packages=(libsodium:1.0.18 minizip:1.1 libzstd:1.5.4+dfsg2 zlib:1.2.13.dfsg)
stampName=.fetched

allThere() {
  local entry
  for entry in "${packages[@]}"; do
    [ -f "$dest/${entry%%:*}/$stampName" ] || return 1
  done
}
allThere && exit 0

# One fetch at a time per destination (two configures of the same build
# tree, say).
exec 9>"$dest/.lock"
flock 9
allThere && exit 0

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
if [ ! -r "$keyring" ]; then
  echo "fetch-sources: $keyring is missing: install debian-archive-keyring (scripts/bootstrap.sh)" >&2
  exit 1
fi
for tool in apt-get dpkg-source; do
  if ! command -v "$tool" >/dev/null; then
    echo "fetch-sources: $tool is missing: install dpkg-dev (scripts/bootstrap.sh)" >&2
    exit 1
  fi
done

aptDir=$dest/.apt
mkdir -p "$aptDir/lists/partial" "$aptDir/cache/archives/partial"
cat >"$aptDir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
aptOptions=(
  -q
  -o "Dir::Etc::SourceList=$aptDir/sources.list"
  -o "Dir::Etc::SourceParts=-"
  -o "Dir::State::Lists=$aptDir/lists"
  -o "Dir::Cache=$aptDir/cache"
)

downloadDir=$dest/.download
rm -rf "$downloadDir"
mkdir -p "$downloadDir"
# As root, apt downloads as its unprivileged user _apt; let it write here
# so that the download stays sandboxed.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown _apt "$downloadDir"
fi

echo "fetch-sources: updating the source package lists" >&2
apt-get "${aptOptions[@]}" update >"$aptDir/update.log" 2>&1 || {
  cat "$aptDir/update.log" >&2
  echo "fetch-sources: apt-get update failed (is deb.debian.org reachable?)" >&2
  exit 1
}

for entry in "${packages[@]}"; do
  name=${entry%%:*}
  upstream=${entry#*:}
  [ -f "$dest/$name/$stampName" ] && continue

  echo "fetch-sources: downloading $name" >&2
  if ! (cd "$downloadDir" && apt-get "${aptOptions[@]}" source --download-only --only-source "$name") \
    >"$aptDir/source-$name.log" 2>&1; then
    # A mirror that lacks the newest revision's files (it happens with the
    # security archive) still has the release's own: the newest revision of
    # the same upstream version that can be had is taken, and said.
    fetched=
    for version in $(apt-cache "${aptOptions[@]}" showsrc "$name" 2>/dev/null |
                     sed -n 's/^Version: *//p' | sort -u -r -V); do
      candidate=${version#*:}
      [ "${candidate%-*}" = "$upstream" ] || continue
      rm -f "$downloadDir/${name}_"*
      if (cd "$downloadDir" && apt-get "${aptOptions[@]}" source --download-only --only-source \
          "$name=$version") >>"$aptDir/source-$name.log" 2>&1; then
        echo "fetch-sources: the newest $name could not be had; took $version" >&2
        fetched=$version
        break
      fi
    done
    if [ -z "$fetched" ]; then
      cat "$aptDir/source-$name.log" >&2
      echo "fetch-sources: apt-get source $name failed" >&2
      exit 1
    fi
  fi
  dscs=("$downloadDir/${name}_"*.dsc)
  if [ ${#dscs[@]} -ne 1 ] || [ ! -f "${dscs[0]}" ]; then
    echo "fetch-sources: expected one ${name}_*.dsc in $downloadDir" >&2
    exit 1
  fi
  dsc=${dscs[0]}
  version=$(sed -n 's/^Version: *//p' "$dsc" | head -n 1)
  # Debian version: [epoch:]upstream[-revision]
  got=${version#*:}
  got=${got%-*}
  if [ "$got" != "$upstream" ]; then
    echo "fetch-sources: Debian offers $name $version, the build expects upstream $upstream" >&2
    exit 1
  fi

  rm -rf "${dest:?}/${name:?}" "$dest/$name.tmp"
  # The .dsc's own maintainer signature cannot be checked without the
  # debian-keyring package (dpkg-source warns in the log); the archive
  # signature and the checksums above already vouch for the files.
  dpkg-source --no-copy -x "$dsc" "$dest/$name.tmp" >"$aptDir/unpack-$name.log" 2>&1 || {
    cat "$aptDir/unpack-$name.log" >&2
    echo "fetch-sources: dpkg-source -x $dsc failed" >&2
    exit 1
  }
  echo "$name $version" >"$dest/$name.tmp/$stampName"
  mv "$dest/$name.tmp" "$dest/$name"
  echo "fetch-sources: $name $version unpacked in $dest/$name" >&2
done

rm -rf "$downloadDir"
