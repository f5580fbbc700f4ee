"""Where things are, for the test harness and the tests: the source tree,
the test process's own folder in the build tree, and the Windows spelling
of a host path inside the Wine prefix."""

import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def wine_path(path):
    """The Windows spelling of a host path: Wine maps "/" to drive Z:."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def worker_name():
    """The pytest-xdist worker's name ("gw0", ...), "main" outside xdist."""
    return os.environ.get("PYTEST_XDIST_WORKER", "main")


def under_xdist():
    return "PYTEST_XDIST_WORKER" in os.environ


def worker_dir(build_dir):
    """The test process's own folder in the build tree, for what no other
    test process may touch at the same time (prefixes of a test's own); it
    exists."""
    folder = pathlib.Path(build_dir) / "workers" / worker_name()
    folder.mkdir(parents=True, exist_ok=True)
    return folder
