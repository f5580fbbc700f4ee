"""Proxies, proxy scripts, answers and redirects that misbehave, against the
whole setup in a silent QA run: the release service (QUARRIX_URL) and the
second one (TARNWICK_SETUP_API) on loopback, the user's proxy settings in
the prefix (proxy_support), tinyproxy where a real proxy is needed, and
loopback servers of the harness's own (RawServer) that serve proxy scripts,
play proxy or answer with headers that never end.

Each case records how long the run took and the peak resident memory of
the setup's process, and holds both against generous bounds: these are
bounds, not benchmarks."""

from __future__ import annotations

import contextlib
import datetime
import itertools
import json
import pathlib
import random
import socket
import subprocess
import time
from typing import Callable, Iterator, List

import pytest

import install_support as support
import reliability_support as rs
from proxy_support import (DIRECT, FIXED, SCRIPT, connection_settings, free_port,
                           publish_with_index, tinyproxy, user_proxy_settings)
from release_service import faults
from reliability_support import RawServer, tls_context

SECTION = "Proxies, proxy scripts and redirects"
LOOKUP_DEADLINE = 15.0  # seconds a proxy script or detection may take
FIRST_PASS = 8.0        # each time-out of the query's first pass
MARGIN = 25.0           # for everything else a run does, on a loaded machine
# The setup's own peak in an ordinary run is some tens of MiB; an answer's
# headers may take 64 MiB before the attempt is given up.
MEMORY_BOUND_MIB = 200.0


def setup_run(setup_exe, target, user_folders, env):
    log = rs.SetupLog(user_folders.download_folder)
    run, peak = rs.run_setup_measured(setup_exe, "/S", "/qa", *rs.directory_args(target),
                                      env={**rs.QA_QUIET, **env}, timeout=280)
    return run, peak, rs.read_result(target / rs.RESULT_NAME), log.lines()


def run_behind(setup_exe, target, user_folders, service, proxy: str):
    """A run whose user's settings name `proxy` as their fixed proxy."""
    with user_proxy_settings(connection_settings(DIRECT | FIXED, proxy)):
        return setup_run(setup_exe, target, user_folders, {"QUARRIX_URL": service.base_url()})


def went_direct(log: List[str], proxy: str, why: str) -> bool:
    return any(f"proxy {proxy} {why}: going direct" in line for line in log)


def observed(run, peak) -> str:
    return f"exit {run.code} after {run.seconds:.1f} s, peak {peak:.0f} MiB"


def ended_cleanly(log: List[str], code: int) -> bool:
    """The run's last line is its end, with the code it returned."""
    return bool(log) and f"end: exit code {code} after" in log[-1]


@pytest.fixture
def target(tmp_path) -> pathlib.Path:
    return tmp_path / "Tarnwick Launcher"


VERSIONS = itertools.count(1)


@pytest.fixture
def published(build_dir, release_service):
    """A release on the release service, of a version of the test's own (so
    that no package of an earlier test in the download folder is reused)."""

    def publish() -> str:
        version = f"1.7.{next(VERSIONS)}"
        support.publish_package(release_service, support.launcher_package(build_dir), version)
        return version

    return publish


@contextlib.contextmanager
def raw_server(serve: Callable[[socket.socket], None], tls=None) -> Iterator[RawServer]:
    server = RawServer(serve, tls)
    server.start()
    try:
        yield server
    finally:
        server.stop()


def read_request(connection: socket.socket) -> bytes:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


# ---- Proxy scripts ---------------------------------------------------------------------------

def script_answer(body: bytes) -> bytes:
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)


def serves_script(body: bytes) -> Callable[[socket.socket], None]:
    def serve(connection: socket.socket) -> None:
        read_request(connection)
        connection.sendall(script_answer(body))
    return serve


def never_answers(connection: socket.socket) -> None:
    while connection.recv(4096):
        pass


def answers_after(seconds: float, body: bytes) -> Callable[[socket.socket], None]:
    def serve(connection: socket.socket) -> None:
        read_request(connection)
        time.sleep(seconds)
        connection.sendall(script_answer(body))
    return serve


def trickles(body: bytes) -> Callable[[socket.socket], None]:
    def serve(connection: socket.socket) -> None:
        read_request(connection)
        for byte in script_answer(body):
            connection.sendall(bytes([byte]))
            time.sleep(1)
    return serve


DIRECT_SCRIPT = b'function FindProxyForURL(url, host) { return "DIRECT"; }\n'

SCRIPT_CASES = [
    pytest.param("a script with an endless loop",
                 serves_script(b"function FindProxyForURL(url, host) { for (;;) {} }\n"),
                 id="endless-loop"),
    pytest.param("a script server that takes the connection and never answers", never_answers,
                 id="never-answers"),
    pytest.param("a script that comes after 200 s", answers_after(200, DIRECT_SCRIPT), id="slow"),
    pytest.param("a script that comes a byte a second", trickles(DIRECT_SCRIPT), id="trickle"),
    pytest.param("a script that returns 42",
                 serves_script(b"function FindProxyForURL(url, host) { return 42; }\n"),
                 id="returns-42"),
    pytest.param("a script that returns undefined",
                 serves_script(b"function FindProxyForURL(url, host) { return undefined; }\n"),
                 id="returns-undefined"),
    pytest.param("a script of 60 MB",
                 serves_script(b"/*" + b"x" * (60 << 20) + b"*/\n" + DIRECT_SCRIPT), id="60-mb"),
]
# A script of any size that answers is a script: its memory is the child's.
ANSWERING = {"60-mb"}


@pytest.mark.parametrize("case, serve", SCRIPT_CASES)
def test_a_proxy_script_that_misbehaves_costs_at_most_its_deadline_once(
        case, serve, setup_exe, release_service, published, target, user_folders,
        reliability_report, request):
    published()
    bound = LOOKUP_DEADLINE + MARGIN
    answers = request.node.callspec.id in ANSWERING
    outcome = "the child's look-up answers \"DIRECT\"" if answers else \
        f"the look-up fails within {LOOKUP_DEADLINE:.0f} s, once for the run (logged)"
    expected = f"{outcome}; the run goes direct and installs: exit 0 within {bound:.0f} s, peak " \
               f"of the setup under {MEMORY_BOUND_MIB:.0f} MiB"
    with raw_server(serve) as scripts, reliability_report.case(SECTION, case, expected) as row:
        script = f"http://127.0.0.1:{scripts.port}/proxy.pac"
        with user_proxy_settings(connection_settings(DIRECT | SCRIPT, script=script)):
            run, peak, result, log = setup_run(setup_exe, target, user_folders,
                                               {"QUARRIX_URL": release_service.base_url()})
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result, log)
        failed = [line for line in log if "proxy script gave no answer" in line]
        if answers:
            assert failed == [], failed
        else:
            assert len(failed) == 1, log
            assert "not asked again in this run" in failed[0], failed
            row.observed += "; " + failed[0].split("] ", 1)[1]
        assert any("/updates/latest?" in line and "direct: status 200" in line for line in log)
        assert ended_cleanly(log, 0), log[-3:]
        assert run.seconds < bound, run.seconds
        assert peak < MEMORY_BOUND_MIB, peak


class CountedScript:
    """Serves a proxy script and counts the times it was fetched."""

    def __init__(self, body: bytes):
        self.body = body
        self.fetched = 0

    def __call__(self, connection: socket.socket) -> None:
        read_request(connection)
        self.fetched += 1
        connection.sendall(script_answer(self.body))


def scattered_files(count: int) -> dict:
    """Files that do not compress: every tenth (from the sixth on) of 1 KiB,
    the others of 72 KiB, so that the small ones, when they change, are
    each a range of its own and together a small part of the package."""
    noise = random.Random(7)
    return {f"data/f{n:03d}.bin": noise.randbytes(1024 if n % 10 == 5 else 73728)
            for n in range(count)}


def test_an_update_by_ranges_under_a_proxy_script_fetches_the_script_once(
        setup_exe, build_dir, release_service, target, user_folders, reliability_report):
    # Twenty small files changed, spread over a package of two hundred: the
    # update asks for the metadata, the index, the central directory and a
    # range for each, all of one host.
    old = scattered_files(200)
    new = {**old, **{name: data[::-1] for name, data in list(old.items())[5::10]}}
    publish_with_index(release_service, support.launcher_package(build_dir, old), "1.7.300")
    run, _, result, log = setup_run(setup_exe, target, user_folders,
                                    {"QUARRIX_URL": release_service.base_url()})
    assert run.code == 0, (run, result, log)
    publish_with_index(release_service, support.launcher_package(build_dir, new), "1.7.301")
    script = CountedScript(DIRECT_SCRIPT)
    expected = "the script is fetched once for the run's one host and every request takes " \
               "its route: exit 0, the 20 files updated"
    with raw_server(script) as scripts, \
            reliability_report.case(SECTION, "an update of 20 scattered files under a proxy "
                                    "script", expected) as row, \
            user_proxy_settings(connection_settings(
                DIRECT | SCRIPT, script=f"http://127.0.0.1:{scripts.port}/proxy.pac")):
        run, peak, result, log = setup_run(setup_exe, target, user_folders,
                                           {"QUARRIX_URL": release_service.base_url()})
        gets = [line for line in log if "] GET " in line]
        row.observed = observed(run, peak) + f"; {len(gets)} requests, the script fetched " \
                                              f"{script.fetched} time(s)"
        assert run.code == 0, (run, result, log)
        assert all((target / name).read_bytes() == data for name, data in new.items())
        assert len(gets) > 3 and all(" direct: status " in line for line in gets), gets
        assert script.fetched == 1, (script.fetched, gets)
        assert ended_cleanly(log, 0), log[-3:]


SETTINGS_CASES = [
    pytest.param("proxy settings whose bypass length reads 0x7FFFFFFF",
                 lambda: connection_settings(DIRECT | FIXED, "127.0.0.1:9")[:12 + 4 + 11]
                 + (0x7FFFFFFF).to_bytes(4, "little") + bytes(40), id="bypass-length"),
    pytest.param("proxy settings whose script length reads 0x10000000",
                 lambda: connection_settings(DIRECT | SCRIPT)[:12 + 8]
                 + (0x10000000).to_bytes(4, "little") + b"http://127.0.0.1:9/" + bytes(32),
                 id="script-length"),
]


@pytest.mark.parametrize("case, settings", SETTINGS_CASES)
def test_malformed_proxy_settings_are_ignored(case, settings, setup_exe, release_service,
                                              published, target, user_folders,
                                              reliability_report):
    published()
    bound = 2 * FIRST_PASS + MARGIN
    expected = f"the settings are ignored (logged) and the run goes direct: exit 0 within " \
               f"{bound:.0f} s"
    with reliability_report.case(SECTION, case, expected) as row, \
            user_proxy_settings(settings()):
        run, peak, result, log = setup_run(setup_exe, target, user_folders,
                                           {"QUARRIX_URL": release_service.base_url()})
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result, log)
        assert any("proxy settings malformed" in line for line in log), log
        assert any("proxy settings of the user: none" in line for line in log), log
        assert ended_cleanly(log, 0), log[-3:]
        assert run.seconds < bound, run.seconds


# ---- Answers whose headers never end -------------------------------------------------------

def floods_headers(status_line: bytes) -> Callable[[socket.socket], None]:
    """Answers with a status line and then header lines without end."""
    def serve(connection: socket.socket) -> None:
        read_request(connection)
        pour_headers(connection, status_line)
    return serve


def pour_headers(connection: socket.socket, status_line: bytes) -> None:
    """A status line and then header lines without end."""
    connection.sendall(status_line)
    lines = b"".join(b"X-Flood-%d: %s\r\n" % (i, b"a" * 200) for i in range(1000))
    while True:
        connection.sendall(lines)


class HeaderFlood:
    """A server's treatment of each connection: header lines without end,
    noting when each flood ended (its connection was cut or closed)."""

    def __init__(self, status_line: bytes = b"HTTP/1.1 200 OK\r\n"):
        self.status_line = status_line
        self.ended: List[float] = []

    def __call__(self, connection: socket.socket) -> None:
        read_request(connection)
        self.pour(connection)

    def pour(self, connection: socket.socket) -> None:
        """The flood, the request already read."""
        try:
            pour_headers(connection, self.status_line)
        finally:
            self.ended.append(time.time())


def logged_at(line: str) -> float:
    """The moment of a setup log line ("2026-12-20T15:20:26.702Z [pid] ...")."""
    stamp = datetime.datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()


def test_a_service_whose_headers_never_end_is_given_up_within_a_memory_bound(
        setup_exe, release_service, second_service, build_dir, trusted_ca, target, user_folders,
        reliability_report):
    version = "1.7.100"
    support.publish_package(release_service, support.launcher_package(build_dir), version)
    bound = 2 * (3 * FIRST_PASS) + MARGIN
    expected = f"the attempt is given up and its connection cut; the query moves on to the " \
               f"second service: exit 0 within {bound:.0f} s, peak under " \
               f"{MEMORY_BOUND_MIB:.0f} MiB, the run ends as it returned"
    flood = floods_headers(b"HTTP/1.1 200 OK\r\n")
    with raw_server(flood, tls_context(trusted_ca)) as flooding, \
            reliability_report.case(SECTION, "a release service whose answer's header lines "
                                    "never end", expected) as row:
        run, peak, result, log = setup_run(setup_exe, target, user_folders, {
            "QUARRIX_URL": flooding.base_url(),
            "TARNWICK_SETUP_API": release_service.base_url()})
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result, log)
        assert flooding.connections >= 1
        given_up = [line for line in log if f"localhost:{flooding.port}" in line
                    and "failed after" in line]
        assert given_up and all("error 12182" in line for line in given_up), log  # header size
        assert ended_cleanly(log, 0), log[-3:]
        assert run.seconds < bound, run.seconds
        assert peak < MEMORY_BOUND_MIB, peak


def test_headers_without_end_behind_the_machine_wide_proxy_cut_the_requests_own_connection(
        setup_exe, release_service, build_dir, trusted_ca, tmp_path, target, user_folders,
        reliability_report):
    # Wine's WinHttpGetDefaultProxyConfiguration reads http_proxy as the
    # machine-wide proxy: the request's socket is connected to the proxy,
    # never to the server whose answer floods.
    support.publish_package(release_service, support.launcher_package(build_dir), "1.7.102")
    # The second service answers after a while: a flood whose connection
    # was cut has ended by then, one that was not goes on until the setup's
    # process does.
    release_service.add_fault("/updates/latest", faults.delay(3))
    bound = 2 * (3 * FIRST_PASS) + 3 + MARGIN
    expected = f"the attempt through the proxy is given up and its own connection cut (the " \
               f"flood's tunnel ends before the second service answers); the query moves on " \
               f"to the second service: exit 0 within {bound:.0f} s, peak under " \
               f"{MEMORY_BOUND_MIB:.0f} MiB"
    flood = HeaderFlood()
    with tinyproxy(tmp_path / "proxy") as proxy, \
            raw_server(flood, tls_context(trusted_ca)) as flooding, \
            reliability_report.case(SECTION, "a release service whose answer's header lines "
                                    "never end, behind the machine-wide proxy", expected) as row:
        run, peak, result, log = setup_run(setup_exe, target, user_folders, {
            "QUARRIX_URL": flooding.base_url(),
            "TARNWICK_SETUP_API": release_service.base_url(),
            "http_proxy": f"http://{proxy.address}"})
        tunnels = proxy.tunnels()
        row.observed = observed(run, peak)
        assert any("proxy: the machine-wide WinHTTP proxy" in line for line in log), log
        assert f"localhost:{flooding.port}" in tunnels, (tunnels, log)
        assert run.code == 0, (run, result, log)
        given_up = [line for line in log if f"localhost:{flooding.port}" in line
                    and "failed after" in line]
        assert given_up and all("error 12182" in line for line in given_up), log  # header size
        assert ended_cleanly(log, 0), log[-3:]
        # Each flood ended when the setup cut its connection, not when the
        # setup's process went.
        answered = [line for line in log if f"localhost:{release_service.port}/updates/latest"
                    in line and "status 200" in line]
        assert answered, log
        assert len(flood.ended) == flooding.connections, (flood.ended, flooding.connections)
        assert all(ended < logged_at(answered[0]) for ended in flood.ended), \
            (flood.ended, answered[0])
        row.observed += f"; {len(given_up)} attempt(s) given up, the last flood's tunnel ended " \
                        f"{logged_at(answered[0]) - max(flood.ended):.1f} s before the second " \
                        f"service answered"
        assert run.seconds < bound, run.seconds
        assert peak < MEMORY_BOUND_MIB, peak


def serves_a_body_beside_a_flood(flood: HeaderFlood,
                                 body: bytes) -> Callable[[socket.socket], None]:
    """/flood: header lines without end; any other path: `body`, its first
    64 KiB at once and the rest once a flood has ended."""
    def serve(connection: socket.socket) -> None:
        request = read_request(connection)
        if request.split(b" ", 2)[1:2] == [b"/flood"]:
            flood.pour(connection)
            return
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                           % len(body) + body[:65536])
        deadline = time.monotonic() + 120
        while not flood.ended and time.monotonic() < deadline:
            time.sleep(0.05)
        connection.sendall(body[65536:])
    return serve


def test_headers_without_end_cut_no_other_connection_to_the_same_server(
        build_dir, trusted_ca, reliability_report):
    # The setup's own client (the transport driver): one answer is being
    # read from a server while a second request to the same server gets
    # header lines without end on a connection of its own.
    driver = build_dir / "tests" / "tools" / "transportDriver.exe"
    body = bytes(range(256)) * 4096
    flood = HeaderFlood()
    bound = 3 * 60 + MARGIN  # the second request's three time-outs at most
    expected = f"the second request is given up (code 3, error 12182) and only its own " \
               f"connection is cut; the first answer's {len(body)} bytes all arrive after it: " \
               f"within {bound:.0f} s, peak under {MEMORY_BOUND_MIB:.0f} MiB"
    with raw_server(serves_a_body_beside_a_flood(flood, body), tls_context(trusted_ca)) as server, \
            reliability_report.case(SECTION, "header lines without end on one request while "
                                    "another answer from the same server is being read",
                                    expected) as row:
        completed = subprocess.run(
            ["wine", str(driver), "beside", "0", f"{server.base_url()}/body",
             f"{server.base_url()}/flood"], stdin=subprocess.DEVNULL, capture_output=True,
            env=support.wine_environment(), timeout=bound + 60)
        outcome = json.loads(completed.stdout.decode().strip().splitlines()[-1])
        row.observed = f"exit {completed.returncode} after {outcome['seconds']:.1f} s, peak " \
                       f"{outcome['peakMiB']:.0f} MiB; second request: {outcome['other']}; " \
                       f"first answer: {outcome.get('bodyLength')} bytes"
        assert server.connections == 2, server.connections
        assert outcome["other"] == {"code": 3, "message": "HTTP request failed",
                                    "error": 12182}, outcome
        assert flood.ended, "the flood's connection was never cut"
        assert (completed.returncode, outcome["code"]) == (0, 0), outcome
        assert (outcome["status"], outcome["bodyLength"]) == (200, len(body)), outcome
        assert outcome["seconds"] < bound, outcome
        assert outcome["peakMiB"] < MEMORY_BOUND_MIB, outcome


def test_a_proxy_whose_tunnel_answer_never_ends_is_gone_around(
        setup_exe, release_service, published, target, user_folders, reliability_report):
    published()
    bound = 3 * FIRST_PASS + FIRST_PASS + MARGIN
    expected = f"the attempt through it is given up within the memory bound; the proxy does " \
               f"not answer as one and the run goes direct: exit 0 within {bound:.0f} s, peak " \
               f"under {MEMORY_BOUND_MIB:.0f} MiB"
    flood = floods_headers(b"HTTP/1.1 200 Connection established\r\n")
    with raw_server(flood) as proxy, \
            reliability_report.case(SECTION, "a proxy whose answer to CONNECT has header lines "
                                    "without end", expected) as row:
        address = f"127.0.0.1:{proxy.port}"
        run, peak, result, log = run_behind(setup_exe, target, user_folders, release_service,
                                            address)
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result, log)
        assert went_direct(log, address, "does not answer as a proxy"), log
        assert any(f"via proxy {address} failed" in line and "error 12182" in line
                   for line in log), log  # the header size, not the time-out
        assert ended_cleanly(log, 0), log[-3:]
        assert run.seconds < bound, run.seconds
        assert peak < MEMORY_BOUND_MIB, peak


# ---- Proxies that cannot be reached, or do not answer as proxies ----------------------------

@contextlib.contextmanager
def dropping_listener() -> Iterator[int]:
    """A port whose connection attempts go unanswered: a listener that never
    accepts, its queue filled, so that the kernel drops every further SYN."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    try:
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                filler.connect(("127.0.0.1", port))
            fillers.append(filler)
        time.sleep(0.5)
        probe = socket.socket()
        probe.settimeout(2)
        with pytest.raises(OSError):
            probe.connect(("127.0.0.1", port))
        probe.close()
        yield port
    finally:
        for filler in fillers:
            filler.close()
        listener.close()


def test_a_proxy_that_drops_connection_attempts_costs_about_the_connect_time_out(
        setup_exe, release_service, published, target, user_folders, reliability_report):
    published()
    bound = 2 * FIRST_PASS + MARGIN
    expected = f"WinHTTP's attempt and the probe each end at the connect time-out " \
               f"({FIRST_PASS:.0f} s); the run goes direct: exit 0 within {bound:.0f} s"
    with dropping_listener() as port, \
            reliability_report.case(SECTION, "a proxy whose connection attempts are dropped",
                                    expected) as row:
        run, peak, result, log = run_behind(setup_exe, target, user_folders, release_service,
                                            f"127.0.0.1:{port}")
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result, log)
        assert went_direct(log, f"127.0.0.1:{port}", "cannot be reached"), log
        assert run.seconds < bound, run.seconds


def accepts_and_says_nothing(connection: socket.socket) -> None:
    while connection.recv(4096):
        pass


def answers_garbage(connection: socket.socket) -> None:
    read_request(connection)
    connection.sendall(b"\x00\xffnot a proxy at all\r\n\r\n" * 10)


def closes_at_once(connection: socket.socket) -> None:
    connection.close()


def trickles_status(connection: socket.socket) -> None:
    read_request(connection)
    for byte in b"HTTP/1.1 200 Connection established\r\nX-Slow: " + b"a" * 1000:
        connection.sendall(bytes([byte]))
        time.sleep(1)


MISBEHAVING_PROXIES = [
    pytest.param("a proxy that takes the connection and never answers", accepts_and_says_nothing,
                 id="never-answers"),
    pytest.param("a proxy that answers garbage", answers_garbage, id="garbage"),
    pytest.param("a proxy that closes the connection at once", closes_at_once, id="closes"),
    pytest.param("a proxy whose answer comes a byte a second", trickles_status, id="trickle"),
]


@pytest.mark.parametrize("case, serve", MISBEHAVING_PROXIES)
def test_a_reachable_proxy_that_does_not_answer_as_one_gets_a_direct_attempt(
        case, serve, setup_exe, release_service, published, target, user_folders,
        reliability_report):
    published()
    # WinHTTP's attempt through it (at most its three time-outs), then the
    # probe (the connect time-out for the connection and again for the answer).
    bound = 3 * FIRST_PASS + 2 * FIRST_PASS + MARGIN
    expected = f"logged \"does not answer as a proxy: going direct\"; the run goes direct: " \
               f"exit 0 within {bound:.0f} s"
    with raw_server(serve) as proxy, reliability_report.case(SECTION, case, expected) as row:
        address = f"127.0.0.1:{proxy.port}"
        run, peak, result, log = run_behind(setup_exe, target, user_folders, release_service,
                                            address)
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result, log)
        assert proxy.connections >= 1
        assert went_direct(log, address, "does not answer as a proxy"), log
        assert any("/updates/latest?" in line and "direct: status 200" in line for line in log)
        assert run.seconds < bound, run.seconds


# ---- Every documented form of a proxy list ----------------------------------------------------

PROXY_FORMS = [
    pytest.param("https=http://{address}", id="per-scheme-with-scheme"),
    pytest.param("http://{address}", id="with-scheme"),
    pytest.param("http=127.0.0.1:9 https={address}", id="blank-separated"),
    pytest.param("player:secret@{address}", id="with-credentials"),
]


@pytest.mark.parametrize("form", PROXY_FORMS)
def test_every_documented_proxy_form_goes_through_the_proxy(
        form, setup_exe, release_service, published, tmp_path, target, user_folders,
        reliability_report):
    published()
    with tinyproxy(tmp_path / "proxy") as proxy:
        setting = form.format(address=proxy.address)
        shown = setting.replace("player:secret@", "***@")
        expected = "every request through tinyproxy (its log shows the tunnels); the password " \
                   "never in the log; exit 0"
        with reliability_report.case(SECTION, f"the proxy setting \"{shown}\"", expected) as row, \
                user_proxy_settings(connection_settings(DIRECT | FIXED, setting)):
            run, peak, result, log = setup_run(setup_exe, target, user_folders,
                                               {"QUARRIX_URL": release_service.base_url()})
            tunnels = proxy.tunnels()
            row.observed = observed(run, peak) + f"; {len(tunnels)} tunnels"
            assert run.code == 0, (run, result, log)
            assert tunnels and set(tunnels) == {f"localhost:{release_service.port}"}, (tunnels, log)
            assert any("/updates/latest?" in line and f"via proxy {proxy.address}: status 200"
                       in line for line in log), log
            assert not any("secret" in line for line in log), log


def test_an_ipv6_proxy_that_wines_winhttp_cannot_name_is_gone_around_with_a_word(
        setup_exe, release_service, published, tmp_path, target, user_folders,
        reliability_report):
    published()
    expected = "the address read as \"[::1]:port\"; Wine's WinHTTP cannot resolve it while " \
               "tinyproxy answers the probe: logged, the run goes direct; exit 0"
    with tinyproxy(tmp_path / "proxy", host="::1") as proxy, \
            reliability_report.case(SECTION, "the proxy setting \"[::1]:port\"", expected) as row:
        run, peak, result, log = run_behind(setup_exe, target, user_folders, release_service,
                                            proxy.address)
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result, log)
        assert any(f"via proxy {proxy.address} failed" in line for line in log), log
        assert went_direct(log, proxy.address, "answers, but WinHTTP cannot resolve its address")
        assert f"localhost:{release_service.port}" in proxy.tunnels()  # the probe's


# ---- Redirects under a proxy ---------------------------------------------------------------

BAD_REDIRECTS = [
    pytest.param("https://:1/updates/latest", id="no-host"),
    pytest.param("https://localhost:99999/updates/latest", id="port-99999"),
]


@pytest.mark.parametrize("location", BAD_REDIRECTS)
def test_a_malformed_redirect_under_a_proxy_is_a_server_fault_and_the_query_moves_on(
        location, setup_exe, build_dir, release_service, second_service, tmp_path, target,
        user_folders, reliability_report):
    support.publish_package(second_service, support.launcher_package(build_dir), "1.7.200")
    release_service.add_fault("/updates/latest", faults.redirect(location))
    expected = "code 3 at the first service (\"redirect ... not followed\"), the query moves " \
               "on to the second: exit 0"
    with tinyproxy(tmp_path / "proxy") as proxy, \
            reliability_report.case(SECTION, f"a redirect to {location} under a proxy",
                                    expected) as row, \
            user_proxy_settings(connection_settings(DIRECT | FIXED, proxy.address)):
        run, peak, result, log = setup_run(setup_exe, target, user_folders, {
            "QUARRIX_URL": release_service.base_url(),
            "TARNWICK_SETUP_API": second_service.base_url()})
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result, log)
        refused = [line for line in log if f"redirect to {location} not followed" in line]
        assert refused, log
        assert any("query pass 1 at" in line and "code 3" in line for line in log), log
        assert [r.path for r in second_service.requests][:1] == ["/updates/latest"]
        row.observed += "; " + refused[0].split("] ", 1)[1]


def test_an_upper_case_scheme_in_a_redirect_is_followed_under_a_proxy(
        setup_exe, build_dir, release_service, second_service, tmp_path, target, user_folders,
        reliability_report):
    support.publish_package(second_service, support.launcher_package(build_dir), "1.7.201")
    moved = second_service.base_url().replace("https://", "HTTPS://") + \
        "/updates/latest?platform=windows&architecture=amd64"
    release_service.add_fault("/updates/latest", faults.redirect(moved))
    expected = "the redirect is followed through the proxy (schemes compare without regard to " \
               "case): exit 0"
    with tinyproxy(tmp_path / "proxy") as proxy, \
            reliability_report.case(SECTION, "a redirect to HTTPS://… under a proxy",
                                    expected) as row, \
            user_proxy_settings(connection_settings(DIRECT | FIXED, proxy.address)):
        run, peak, result, log = setup_run(setup_exe, target, user_folders,
                                           {"QUARRIX_URL": release_service.base_url()})
        row.observed = observed(run, peak)
        assert run.code == 0, (run, result, log)
        assert any(f"redirected to {moved}" in line for line in log), log
        assert [r.path for r in second_service.requests][:1] == ["/updates/latest"]


# ---- What the log names ---------------------------------------------------------------------

def test_the_log_names_the_windows_error_of_the_call_that_failed_and_none_otherwise(
        setup_exe, release_service, target, user_folders, reliability_report):
    dead = f"https://localhost:{free_port()}"
    release_service.add_fault("/updates/latest", faults.status(500))
    expected = "the refused connection logged with WinHTTP's error 12029; the HTTP 500 with " \
               "no Windows error; exit 3"
    with reliability_report.case(SECTION, "a service that refuses the connection, then one "
                                 "that answers 500", expected) as row:
        run, peak, result, log = setup_run(setup_exe, target, user_folders, {
            "QUARRIX_URL": dead, "TARNWICK_SETUP_API": release_service.base_url()})
        row.observed = observed(run, peak)
        assert run.code == 3, (run, result, log)
        failures = [line for line in log if "query pass 1 at" in line]
        assert len(failures) == 2, log
        refused, answered = failures
        assert "HTTP request failed; last Windows error 12029" in refused, refused
        assert "release metadata HTTP 500" in answered, answered
        assert "last Windows error" not in answered, answered
        assert not any("error 1813" in line or "error 317:" in line for line in log), log
