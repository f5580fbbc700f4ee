"""Where things are, for the test harness and the tests: the source tree,
and the Windows spelling of a host path inside the Wine prefix."""

import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]


def wine_path(path):
    """The Windows spelling of a host path: Wine maps "/" to drive Z:."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")
