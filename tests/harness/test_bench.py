"""The benchmark's own measuring (bench/run.py): that the peak memory it
reports belongs to the setup it started, and that the setup log's lines
land on the clock of the outside marks, step by step."""

import calendar
import collections
import importlib.util
import pathlib
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SPEC = importlib.util.spec_from_file_location("bench_run", ROOT / "bench" / "run.py")
bench = importlib.util.module_from_spec(SPEC)
sys.modules[SPEC.name] = bench   # its dataclasses look their module up
SPEC.loader.exec_module(bench)

IMAGE = "TarnwickSetup.exe"

# The benchmark's own clock and process tree, with nothing else running.
pytestmark = pytest.mark.alone


def named(argv0, *command):
    """A host process whose argv[0] reads as Wine shows a Windows image."""
    return ["bash", "-c", f'exec -a "{argv0}" {" ".join(command)}']


@pytest.fixture
def processes():
    started = []

    def start(command):
        process = subprocess.Popen(command)
        started.append(process)
        return process

    yield start
    for process in started:
        process.kill()
        process.wait()


def settle(process, image):
    # The shells take a moment to exec into their named children.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        found = bench.find_in_tree(process.pid, image)
        if found is not None:
            return found
        time.sleep(0.02)
    return None


def test_the_setup_is_found_in_the_tree_it_was_started_in_not_elsewhere(processes):
    # Another run's setup, started first and so first in /proc.
    other = processes(named(r"Z:\other\TarnwickSetup.exe", "sleep", "30"))
    ours = processes(["bash", "-c", "(" + " ".join(
        ["exec", "-a", r"'C:\Users\me\TarnwickSetup.exe'", "sleep", "30"]) + ") & wait"])
    found = settle(ours, IMAGE)
    assert found not in (None, other.pid, ours.pid)
    assert bench.image_of(found) == IMAGE.lower()
    assert settle(other, IMAGE) == other.pid


@pytest.mark.parametrize("argv0, image, found", [
    (r"Z:\build\TarnwickSetup.exe", "TarnwickSetup.exe", True),   # wine execs into the image
    (r"Z:\build\TARNWICKSETUP.EXE", "TarnwickSetup.exe", True),   # Windows names fold case
    (r"Z:\build\Tarnwick Launcher.exe", "TarnwickSetup.exe", False),
    (r"Z:\TarnwickSetup.exe\other.exe", "TarnwickSetup.exe", False),
])
def test_the_image_is_the_last_component_of_the_windows_path(processes, argv0, image, found):
    process = processes(named(argv0, "sleep", "30"))
    # Until the shell has exec'd, its name is "bash" (or, in the middle of
    # the exec, nothing at all).
    named_as = argv0.rsplit("\\", 1)[-1].lower()
    deadline = time.monotonic() + 10
    while bench.image_of(process.pid) != named_as and time.monotonic() < deadline:
        time.sleep(0.02)
    assert bench.find_in_tree(process.pid, image) == (process.pid if found else None)


def stamp(seconds):
    whole, millis = divmod(round(seconds * 1000), 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(whole)) + f".{millis:03}Z"


Request = collections.namedtuple("Request", "path time")
WALL = calendar.timegm((2026, 12, 20, 12, 0, 0)) - 1000.0   # time.time() - time.monotonic()


def log_of(lines):
    return "".join(f"{stamp(WALL + at)} [{pid}] {text}\n" for at, pid, text in lines)


FRESH = [
    (1000.300, 7, "start: setup 3, command line x"),
    (1000.301, 7, "mode silent, directory y"),
    (1000.302, 8, "lock taken in another run's directory"),
    (1000.310, 7, "lock taken in y"),
    (1000.350, 7, "no launcher runs from the directory"),
    (1000.360, 7, "proxy settings of the user: none"),
    (1000.700, 7, "GET https://localhost:47443/updates/latest direct: status 200 after 330 ms"),
    (1000.720, 7, "release 1.9.0 chosen: amd64; signature checked"),
    (1000.900, 7, "GET https://localhost:47443/packages/p.zip direct: status 200 after 150 ms"),
    (1001.500, 7, "download: status 200, 5 bytes in 600 ms"),
]
REQUESTS = [Request("/updates/latest?platform=windows", 1000.600),
            Request("/packages/p.zip", 1000.850)]


def test_log_lines_of_the_first_process_land_on_the_monotonic_clock():
    lines = bench.log_events(log_of(FRESH) + "a line without a stamp\n", WALL)
    assert [text for _, text in lines] == [text for _, pid, text in FRESH if pid == 7]
    assert lines[0][0] == pytest.approx(1000.300, abs=0.0005)


def test_each_fixed_step_runs_from_the_previous_mark_to_its_own():
    fixed = bench.fixed_costs(1000.0, bench.log_events(log_of(FRESH), WALL), REQUESTS, 1002.0)
    expected = [0.300, 0.010, 0.040, 0.010, 0.240, 0.100, 0.020, 0.130, 0.050]
    assert list(fixed["steps"].values())[:-1] == pytest.approx(expected, abs=0.0015)
    assert fixed["steps"]["whole: process start to the package's first byte"] == pytest.approx(
        0.900, abs=0.0015)
    assert fixed["request_seconds"] == [0.330, 0.150]


def test_a_run_without_a_package_request_has_no_first_byte():
    reuse = [line for line in FRESH if "/packages/" not in line[2]]
    fixed = bench.fixed_costs(1000.0, bench.log_events(log_of(reuse), WALL), REQUESTS[:1], 1002.0)
    assert fixed["steps"]["free space, connection, TLS and request to the package's arrival"] is None
    assert fixed["steps"]["the package's status line (first byte)"] is None
    assert fixed["steps"]["whole: process start to the package's first byte"] is None
    assert fixed["steps"]["the launcher check"] == pytest.approx(0.040, abs=0.0015)
