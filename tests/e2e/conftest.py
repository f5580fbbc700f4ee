"""Shared fixtures of the end-to-end tests: the built setup, run under the
Wine prefix that the test harness prepared (scripts/test.sh)."""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def build_dir():
    build = os.environ.get("TARNWICK_BUILD")
    if not build:
        pytest.fail("TARNWICK_BUILD is not set: run the tests through scripts/test.sh")
    if not os.environ.get("WINEPREFIX"):
        pytest.fail("WINEPREFIX is not set: run the tests through scripts/test.sh")
    return pathlib.Path(build)


@pytest.fixture(scope="session")
def setup_exe(build_dir):
    exe = build_dir / "native" / "installer" / "TarnwickSetup.exe"
    assert exe.is_file(), f"{exe} was not built"
    return exe


class Run:
    def __init__(self, completed):
        self.code = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr


@pytest.fixture(scope="session")
def run_setup(setup_exe):
    """Runs the setup under Wine with the given arguments; without a display,
    a message box returns at once instead of waiting for a click."""

    def run(*args, env=None, timeout=120):
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)
        if env:
            environment.update(env)
        completed = subprocess.run(
            ["wine", str(setup_exe), *args],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            env=environment,
            timeout=timeout,
        )
        return Run(completed)

    return run
