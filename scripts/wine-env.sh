# Sourced by the test and demo scripts: a fresh Wine prefix for this run,
# with a persistent wineserver so that each Windows program starts quickly.
#   wine_env_start DIR   creates DIR as WINEPREFIX and starts its wineserver
#   wine_env_hold EXE    runs EXE (tests/tools/holdDesktop.exe) in the
#                        background, so the desktop process stays up
#   wine_env_stop        stops that wineserver and everything running in the
#                        prefix (the prefix stays for a look)

wine_env_start() {
  export WINEPREFIX="$1"
  export WINEDEBUG=-all
  # No Mono or Gecko install prompts, no menu entries or file associations
  # on the host.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export WINEARCH=win64
  # A server left over from an interrupted run would still hold the old prefix.
  wineserver -k 2>/dev/null || true
  # wineboot returns once the prefix is set up; the persistent server keeps
  # running for the programs that follow. Now and then Wine cannot start
  # the boot's process (exit 53): such a prefix is made anew.
  local attempt
  for attempt in 1 2 3; do
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineserver -p
    if wineboot --init >"$WINEPREFIX.boot.log" 2>&1; then
      break
    fi
    if [ "$attempt" = 3 ]; then
      echo "the prefix $WINEPREFIX did not boot:" >&2
      tail -n 20 "$WINEPREFIX.boot.log" >&2
      return 1
    fi
    wineserver -k 2>/dev/null || true
    sleep 1
  done
  # A program that crashes gets Wine's debugger, which on a display waits
  # for a click on its crash dialog: the run would hang instead of failing.
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >/dev/null 2>&1
  # Wine links the user's Desktop, Documents and the like to the host's home
  # folder: shortcuts and files the setup writes there would land in the
  # host's home, and the links read as reparse points. Plain folders keep the
  # prefix to itself.
  local link
  for link in "$WINEPREFIX"/drive_c/users/*/*; do
    if [ -L "$link" ]; then
      rm "$link"
      mkdir "$link"
    fi
  done
}

wine_env_hold() {
  wine "$1" >/dev/null 2>&1 &
}

wine_env_stop() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k 2>/dev/null || true
}
