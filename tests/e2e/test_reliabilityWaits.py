"""Every wait has an end: release services that accept a connection and then
never speak TLS, never answer, or answer a byte at a time, against the whole
setup. The query asks the stalled service first (QUARRIX_URL) and a good
one second (TARNWICK_SETUP_API), in a silent QA run; the first pass of the
query runs with 8-second time-outs."""

from __future__ import annotations

import socket
import time

import pytest

import install_support as support
import reliability_support as rs
from release_service import faults
from reliability_support import RawServer, tls_context

SECTION = "Stalled and trickled services"
FIRST_PASS = 8.0  # seconds: each time-out of the query's first pass
MARGIN = 12.0     # for everything else the run does


def never_speaks(connection: socket.socket) -> None:
    """Takes the connection and says nothing, not even a TLS handshake."""
    while connection.recv(4096):
        pass


def never_answers(connection: socket.socket) -> None:
    """Reads the request and never answers."""
    while connection.recv(4096):
        pass


def trickles_headers(connection: socket.socket) -> None:
    """Answers with headers that come a byte a second and never end."""
    connection.recv(65536)
    for byte in b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Slow: " + b"a" * 10000:
        connection.sendall(bytes([byte]))
        time.sleep(1)


@pytest.fixture
def previous(setup_exe, tmp_path):
    target = tmp_path / "Tarnwick Launcher"
    package = tmp_path / "previous.zip"
    package.write_bytes(support.zip_package({support.LAUNCHER_NAME: b"MZ previous launcher"}))
    run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(target), env={
        **rs.QA_QUIET, **support.handed_package_environment(package, "1.3.0")})
    assert run.code == 0, run
    return target


QUERY_CASES = [
    pytest.param("a service that takes the connection and never speaks TLS", never_speaks,
                 False, "1.6.10", id="no-tls"),
    pytest.param("a service that never answers the query", never_answers, True, "1.6.11",
                 id="no-answer"),
    pytest.param("a service whose headers come a byte a second", trickles_headers, True,
                 "1.6.12", id="trickled-headers"),
]


@pytest.mark.parametrize("case, serve, tls, version", QUERY_CASES)
def test_a_stalled_release_service_is_given_up_for_the_next_one(
        case, serve, tls, version, setup_exe, build_dir, release_service, trusted_ca, previous,
        reliability_report):
    support.publish_package(release_service, support.launcher_package(build_dir), version)
    stalled = RawServer(serve, tls_context(trusted_ca) if tls else None)
    stalled.start()
    # Sending, receiving and the connection each have the pass's time-out.
    bound = 3 * FIRST_PASS if serve is trickles_headers else FIRST_PASS
    expected = f"the query moves on to the second service within {bound:.0f} s (the first " \
               f"pass's time-outs) plus a small margin; exit 0"
    try:
        with reliability_report.case(SECTION, case, expected) as row:
            started = time.monotonic()
            run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(previous), env={
                **rs.QA_QUIET, "QUARRIX_URL": stalled.base_url(),
                "TARNWICK_SETUP_API": release_service.base_url()}, timeout=300)
            queries = [r for r in release_service.requests if r.path == "/updates/latest"]
            moved_on = queries[0].time - started if queries else None
            row.observed = f"exit {run.code}"
            assert stalled.connections >= 1
            assert run.code == 0, (run, rs.read_result(previous / rs.RESULT_NAME))
            assert moved_on is not None and moved_on < bound + MARGIN, moved_on
            row.observed += f"; the second service asked after {moved_on:.1f} s; run " \
                            f"{run.seconds:.1f} s in all"
    finally:
        stalled.stop()


def test_a_trickled_package_ends_the_attempt_and_the_next_resumes(
        setup_exe, build_dir, release_service, previous, user_folders, reliability_report):
    version = "1.6.13"
    package = support.launcher_package(build_dir, {"data/filler.bin": bytes(256 << 10)},
                                       compression=0)
    support.publish_package(release_service, package, version)
    # The first answer brings 100 bytes a second: below 16 KiB in 30 s.
    release_service.add_fault("/packages/", faults.slow_body(100), times=1)
    download = user_folders.download_folder
    expected = "the attempt ends within the 30-second window (\"package download too slow\"), " \
               "keeping what arrived; the next attempt asks for the rest with Range; exit 0"
    try:
        with reliability_report.case(SECTION, "a package that comes at 100 bytes a second",
                                     expected) as row:
            run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(previous),
                               env={**rs.QA_QUIET, "QUARRIX_URL": release_service.base_url()},
                               timeout=300)
            requests = [r for r in release_service.requests if r.path.startswith("/packages/")]
            row.observed = f"exit {run.code} after {run.seconds:.1f} s, {len(requests)} package " \
                           "requests"
            assert run.code == 0, (run, rs.read_result(previous / rs.RESULT_NAME))
            assert len(requests) == 2, requests
            first, second = requests
            assert not first.range
            assert second.range and second.range.startswith("bytes="), second.headers
            kept = int(second.range[len("bytes="):].rstrip("-"))
            assert 0 < kept < 16384, second.range
            # The first attempt ended once its window had passed, then the
            # download's 2-second pause.
            assert 30 <= second.time - first.time < 30 + 2 + MARGIN
            row.observed += f"; the second after {second.time - first.time:.1f} s with " \
                            f"\"Range: {second.range}\""
    finally:
        for leftover in download.glob(f"TarnwickLauncher-{version}-*"):
            leftover.unlink()


def test_trickled_metadata_ends_the_read_and_the_query_moves_on(
        setup_exe, build_dir, release_service, trusted_ca, previous, tmp_path,
        reliability_report):
    from release_service import ReleaseService
    version = "1.6.14"
    support.publish_package(release_service, support.launcher_package(build_dir), version)
    packages = tmp_path / "slow-packages"
    packages.mkdir()
    with ReleaseService(packages, tls=trusted_ca.server_tls) as slow:
        # A metadata document of 64 KiB that comes at 100 bytes a second.
        slow.set_metadata({"status": True, "version": "9.9.9", "artifacts": [],
                           "padding": "x" * (64 << 10)})
        slow.add_fault("/updates/latest", faults.slow_body(100))
        expected = "the metadata read ends within the 30-second window (\"HTTP read too slow\"); " \
                   "the query moves on to the second service; exit 0"
        with reliability_report.case(SECTION, "metadata that comes at 100 bytes a second",
                                     expected) as row:
            started = time.monotonic()
            run = rs.run_setup(setup_exe, "/S", "/qa", *rs.directory_args(previous), env={
                **rs.QA_QUIET, "QUARRIX_URL": slow.base_url(),
                "TARNWICK_SETUP_API": release_service.base_url()}, timeout=300)
            queries = [r for r in release_service.requests if r.path == "/updates/latest"]
            row.observed = f"exit {run.code}"
            assert run.code == 0, (run, rs.read_result(previous / rs.RESULT_NAME))
            moved_on = queries[0].time - started
            assert 30 <= moved_on < 30 + MARGIN, moved_on
            row.observed += f"; the second service asked after {moved_on:.1f} s"
