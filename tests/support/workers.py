"""What each pytest process of an end-to-end run has to itself.

scripts/test.sh runs the end-to-end tests in several pytest processes side
by side (pytest-xdist workers, then one process for the tests marked
`alone`). Each process starts its own:

- Wine prefix, build/test/workers/NAME/wineprefix, booted without a display
  (so that a message box of a silent run returns at once), with its own
  persistent wineserver and desktop keeper, plain user folders, its own
  TEMP and with it the setup's download folder and log;
- Xvfb display, on a free display number that Xvfb picks itself, for the
  tests that boot a prefix of their own on a display
  (TARNWICK_TEST_DISPLAY);
- folder for whatever else a test keeps per process (`worker_dir`): the
  window tests' prefix, the 32-bit prefix, display prefixes.

Loopback ports are the process's own through scripts/netns.sh: each worker
runs in a network namespace of its own, so that the release API ports built
into the test setup, and every other port, are free in every worker.

NAME is the xdist worker's name ("gw0", "gw1", ...), or "main" outside
xdist. A process outside xdist that finds WINEPREFIX set (a prefix made by
the caller) keeps it, with TARNWICK_TEST_DISPLAY as given.
"""

from __future__ import annotations

import ctypes
import os
import pathlib
import select
import signal
import subprocess
import time
from typing import Dict, Optional

import install_support as support
from paths import under_xdist, worker_dir

WINE_VARIABLES = {
    "WINEDEBUG": "-all",
    # No Mono or Gecko install prompts, no menu entries or file associations
    # on the host.
    "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
    "WINEARCH": "win64",
}
SCREEN = "1280x1024x24"


def _die_with_parent() -> None:
    # PR_SET_PDEATHSIG: a worker that is killed takes its display with it.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)


class Xvfb:
    """A virtual X display on a number that Xvfb chooses (-displayfd), so
    that processes starting displays at the same moment never race for
    one."""

    def __init__(self):
        self.process: Optional[subprocess.Popen] = None
        self.display = ""

    def start(self, timeout: float = 30.0) -> "Xvfb":
        read, write = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0", SCREEN, "-nolisten", "tcp"],
                pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
            os.close(write)
            write = -1
            number = self._read_number(read, timeout)
        finally:
            if write >= 0:
                os.close(write)
            os.close(read)
        self.display = f":{number}"
        return self

    def _read_number(self, read: int, timeout: float) -> str:
        text = b""
        while not text.endswith(b"\n"):
            ready, _, _ = select.select([read], [], [], timeout)
            chunk = os.read(read, 64) if ready else b""
            if not chunk:
                self.stop()
                raise RuntimeError("Xvfb did not tell its display number")
            text += chunk
        return text.decode().strip()

    def stop(self) -> None:
        if self.process is None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None


def _started_display(attempts: int = 3) -> Xvfb:
    """A display, tried again when Xvfb gives up before it names one: twelve
    workers starting displays in the same second on a loaded machine
    sometimes lose one to a passing fault, and a worker without a display
    would fail every test sent to it."""
    for attempt in range(attempts):
        try:
            return Xvfb().start()
        except RuntimeError:
            if attempt == attempts - 1:
                raise
            time.sleep(1.0)
    raise AssertionError("unreachable")


class WorkerEnvironment:
    """Starts this process's prefix and display and points os.environ at
    them (WINEPREFIX, the Wine variables, TARNWICK_TEST_DISPLAY), so that
    every Windows program a test runs lands there; `stop` ends them."""

    def __init__(self, build_dir):
        self.build_dir = pathlib.Path(build_dir)
        self.prefix: Optional[support.DisplayPrefix] = None
        self.xvfb: Optional[Xvfb] = None
        self._saved: Dict[str, Optional[str]] = {}

    @property
    def inherited(self) -> bool:
        return not under_xdist() and bool(os.environ.get("WINEPREFIX"))

    def start(self) -> "WorkerEnvironment":
        if self.inherited:
            return self
        self.xvfb = _started_display()
        self._set({**WINE_VARIABLES, "TARNWICK_TEST_DISPLAY": self.xvfb.display})
        os.environ.pop("DISPLAY", None)
        path = worker_dir(self.build_dir) / "wineprefix"
        self.prefix = support.DisplayPrefix(self.build_dir, path, None).start()
        self._set({"WINEPREFIX": str(path)})
        # The first program in a new prefix starts its services; the tests'
        # first run should not pay for that.
        setup = self.build_dir / "native" / "installer" / "TarnwickSetup.exe"
        subprocess.run(["wine", str(setup), "version"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=support.wine_environment(), timeout=120)
        return self

    def _set(self, values: Dict[str, str]) -> None:
        for name, value in values.items():
            self._saved.setdefault(name, os.environ.get(name))
            os.environ[name] = value

    def stop(self) -> None:
        if self.prefix is not None:
            self.prefix.stop()
            self.prefix = None
        if self.xvfb is not None:
            self.xvfb.stop()
            self.xvfb = None
        for name, value in self._saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        self._saved.clear()
