"""The release service that the setup's network code is tested against,
checked from outside with Python's own HTTPS client over real TLS, so that
a failing setup test can be blamed on the setup and not on its server."""

import http.client
import json
import pathlib
import socket
import ssl
import subprocess
import threading
import time

import pytest

from release_service import faults, parse_range
from release_service.ranges import UNSATISFIABLE

ROOT = pathlib.Path(__file__).resolve().parents[2]

PACKAGE = bytes((i * 7 + i // 251) % 256 for i in range(300_000))
SIZE = len(PACKAGE)
METADATA = {"status": True, "version": "1.4.0", "artifacts": [{"kind": "payload"}]}
QUERY = "/updates/latest?platform=windows&architecture=amd64"


@pytest.fixture(scope="session")
def client_context(pki):
    # Only the test CA: the host's own roots must play no part.
    return ssl.create_default_context(cafile=str(pki.ca_cert))


@pytest.fixture
def service(release_service):
    release_service.add_package("p.zip", PACKAGE)
    release_service.set_metadata(METADATA)
    return release_service


class Answer:
    def __init__(self, response, body):
        self.status = response.status
        self.headers = response.headers
        self.body = body


def connect(service, context, hostname="localhost"):
    if service.scheme == "https":
        return http.client.HTTPSConnection(hostname, service.port, context=context, timeout=10)
    return http.client.HTTPConnection(hostname, service.port, timeout=10)


def fetch(service, context, path, headers=None, method="GET", hostname="localhost"):
    connection = connect(service, context, hostname)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        return Answer(response, response.read())
    finally:
        connection.close()


# --- metadata ------------------------------------------------------------------

def test_metadata_is_answered_as_json_and_the_query_is_logged(service, client_context):
    answer = fetch(service, client_context, QUERY + "&version=1.2.3",
                   headers={"Accept": "application/json"})
    assert answer.status == 200
    assert answer.headers["Content-Type"] == "application/json"
    assert json.loads(answer.body) == METADATA
    [request] = service.requests
    assert request.method == "GET"
    assert request.path == "/updates/latest"
    assert request.query == {"platform": "windows", "architecture": "amd64", "version": "1.2.3"}
    assert request.target == QUERY + "&version=1.2.3"
    assert request.headers["accept"] == "application/json"


def test_metadata_set_later_replaces_the_first_and_a_builder_sees_the_request(service, client_context):
    service.set_metadata(lambda request: {"asked": request.query["architecture"]})
    answer = fetch(service, client_context, "/updates/latest?platform=windows&architecture=arm64")
    assert json.loads(answer.body) == {"asked": "arm64"}


def test_metadata_document_is_taken_as_it_was_when_set(service, client_context):
    document = {"status": True}
    service.set_metadata(document)
    document["status"] = False
    assert json.loads(fetch(service, client_context, QUERY).body) == {"status": True}


def test_metadata_without_platform_or_architecture_is_a_bad_request(service, client_context):
    assert fetch(service, client_context, "/updates/latest?platform=windows").status == 400
    assert fetch(service, client_context, "/updates/latest?architecture=amd64").status == 400


def test_no_metadata_yet_is_not_found(release_service, client_context):
    answer = fetch(release_service, client_context, QUERY)
    assert answer.status == 404
    assert json.loads(answer.body)["status"] is False


# --- packages and ranges -------------------------------------------------------------

def test_package_without_range_is_sent_whole(service, client_context):
    answer = fetch(service, client_context, "/packages/p.zip")
    assert answer.status == 200
    assert answer.body == PACKAGE
    assert answer.headers["Content-Length"] == str(SIZE)
    assert answer.headers["Accept-Ranges"] == "bytes"
    assert answer.headers["Content-Range"] is None


def test_open_range_sends_the_rest_of_the_file(service, client_context):
    answer = fetch(service, client_context, "/packages/p.zip", {"Range": "bytes=1000-"})
    assert answer.status == 206
    assert answer.headers["Content-Range"] == f"bytes 1000-{SIZE - 1}/{SIZE}"
    assert answer.headers["Content-Length"] == str(SIZE - 1000)
    assert answer.body == PACKAGE[1000:]


def test_closed_range_sends_exactly_those_bytes(service, client_context):
    answer = fetch(service, client_context, "/packages/p.zip", {"Range": "bytes=70000-70009"})
    assert answer.status == 206
    assert answer.headers["Content-Range"] == f"bytes 70000-70009/{SIZE}"
    assert answer.body == PACKAGE[70000:70010]


def test_range_ending_beyond_the_file_is_cut_at_its_end(service, client_context):
    answer = fetch(service, client_context, "/packages/p.zip", {"Range": f"bytes={SIZE - 5}-{SIZE * 2}"})
    assert answer.status == 206
    assert answer.headers["Content-Range"] == f"bytes {SIZE - 5}-{SIZE - 1}/{SIZE}"
    assert answer.body == PACKAGE[-5:]


def test_last_byte_alone_is_a_range_of_one(service, client_context):
    answer = fetch(service, client_context, "/packages/p.zip", {"Range": f"bytes={SIZE - 1}-"})
    assert (answer.status, answer.body) == (206, PACKAGE[-1:])


@pytest.mark.parametrize("first", [SIZE, SIZE + 1, 10 * SIZE])
def test_range_from_the_end_or_beyond_is_unsatisfiable(service, client_context, first):
    answer = fetch(service, client_context, "/packages/p.zip", {"Range": f"bytes={first}-"})
    assert answer.status == 416
    assert answer.headers["Content-Range"] == f"bytes */{SIZE}"
    assert answer.body == b""


@pytest.mark.parametrize("header", [
    "bytes=20-10", "bytes=abc-", "bytes=-", "bytes=1-2,5-6", "items=0-5", "bytes 0-5", "bytes=+1-",
    "bytes=1 - 2", "",
])
def test_malformed_range_is_ignored_and_the_whole_file_sent(service, client_context, header):
    answer = fetch(service, client_context, "/packages/p.zip", {"Range": header})
    assert answer.status == 200
    assert answer.body == PACKAGE


@pytest.mark.parametrize("header, size, expected", [
    ("bytes=0-", 10, (0, 9)),
    ("BYTES=2-4", 10, (2, 4)),
    ("bytes=-3", 10, (7, 9)),
    ("bytes=-30", 10, (0, 9)),
    ("bytes=-0", 10, UNSATISFIABLE),
    ("bytes=0-", 0, UNSATISFIABLE),
    ("bytes=9-9", 10, (9, 9)),
    ("bytes=10-", 10, UNSATISFIABLE),
    ("bytes=5-4", 10, None),
    (None, 10, None),
])
def test_range_parsing(header, size, expected):
    assert parse_range(header, size) == expected


def test_head_answers_the_length_without_a_body(service, client_context):
    answer = fetch(service, client_context, "/packages/p.zip", method="HEAD")
    assert answer.status == 200
    assert answer.headers["Content-Length"] == str(SIZE)
    assert answer.body == b""


@pytest.mark.parametrize("path", [
    "/packages/missing.zip", "/packages/", "/packages/../secret", "/packages/..%2Fsecret",
    "/packages/%2E%2E", "/packages/sub/p.zip", "/packages/%ff", "/p.zip", "/updates/other",
])
def test_nothing_outside_the_package_folder_is_served(service, client_context, path):
    (service.package_dir.parent / "secret").write_bytes(b"secret")
    (service.package_dir / "sub").mkdir(exist_ok=True)
    (service.package_dir / "sub" / "p.zip").write_bytes(b"nested")
    answer = fetch(service, client_context, path)
    assert answer.status == 404
    assert b"secret" not in answer.body and b"nested" not in answer.body


def test_package_name_is_percent_decoded(service, client_context):
    service.add_package("Tarnwick Launcher 1.zip", b"spaced")
    assert fetch(service, client_context, "/packages/Tarnwick%20Launcher%201.zip").body == b"spaced"
    assert service.package_url("Tarnwick Launcher 1.zip").endswith("/packages/Tarnwick%20Launcher%201.zip")


# --- faults ------------------------------------------------------------------------

def test_status_fault_for_two_requests_then_the_normal_answer(service, client_context):
    service.add_fault("/updates/", faults.status(503, b"busy"), times=2)
    first = fetch(service, client_context, QUERY)
    second = fetch(service, client_context, QUERY)
    third = fetch(service, client_context, QUERY)
    assert (first.status, first.body) == (503, b"busy")
    assert second.status == 503
    assert third.status == 200 and json.loads(third.body) == METADATA


def test_fault_touches_only_its_own_prefix(service, client_context):
    service.add_fault("/packages/", faults.status(500))
    assert fetch(service, client_context, QUERY).status == 200
    assert fetch(service, client_context, "/packages/p.zip").status == 500
    assert fetch(service, client_context, "/packages/p.zip").status == 500


def test_first_live_fault_wins_in_the_order_added(service, client_context):
    service.add_fault("/updates/", faults.status(500), times=1)
    service.add_fault("/updates/", faults.status(503))
    statuses = [fetch(service, client_context, QUERY).status for _ in range(3)]
    assert statuses == [500, 503, 503]
    service.clear_faults()
    assert fetch(service, client_context, QUERY).status == 200


def test_body_fault_sends_broken_json_with_the_json_type(service, client_context):
    service.add_fault("/updates/", faults.body(b'{"status": tru'))
    answer = fetch(service, client_context, QUERY)
    assert answer.status == 200
    assert answer.headers["Content-Type"] == "application/json"
    assert answer.body == b'{"status": tru'


def test_body_fault_sends_a_document_one_byte_over_4_mib(service, client_context):
    big = b" " * (4 * 1024 * 1024) + b"1"
    service.add_fault("/updates/", faults.body(big, status=200), times=1)
    answer = fetch(service, client_context, QUERY)
    assert answer.headers["Content-Length"] == str(4 * 1024 * 1024 + 1)
    assert answer.body == big


def test_body_fault_replaces_a_range_answer_completely(service, client_context):
    service.add_fault("/packages/", faults.body(b"other", status=206))
    answer = fetch(service, client_context, "/packages/p.zip", {"Range": "bytes=10-"})
    assert (answer.status, answer.body) == (206, b"other")
    assert answer.headers["Content-Range"] is None


def test_drop_after_cuts_the_body_and_closes_the_connection(service, client_context):
    service.add_fault("/packages/", faults.drop_after(40_000), times=1)
    connection = connect(service, client_context)
    try:
        connection.request("GET", "/packages/p.zip")
        response = connection.getresponse()
        assert response.status == 200
        assert response.headers["Content-Length"] == str(SIZE)
        with pytest.raises(http.client.IncompleteRead) as cut:
            response.read()
        assert cut.value.partial == PACKAGE[:40_000]
        assert cut.value.expected == SIZE - 40_000
        # The server's end is gone: the same connection cannot carry another request.
        with pytest.raises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
            connection.request("GET", "/packages/p.zip")
            connection.getresponse()
    finally:
        connection.close()
    assert fetch(service, client_context, "/packages/p.zip").body == PACKAGE


def test_drop_after_applies_to_a_range_answer_too(service, client_context):
    service.add_fault("/packages/", faults.drop_after(10))
    connection = connect(service, client_context)
    try:
        connection.request("GET", "/packages/p.zip", headers={"Range": "bytes=100-"})
        response = connection.getresponse()
        assert response.status == 206
        with pytest.raises(http.client.IncompleteRead) as cut:
            response.read()
        assert cut.value.partial == PACKAGE[100:110]
    finally:
        connection.close()


def test_extra_bytes_follow_the_real_body_with_a_matching_length(service, client_context):
    service.add_fault("/packages/", faults.extra_bytes(3))
    answer = fetch(service, client_context, "/packages/p.zip")
    assert answer.status == 200
    assert answer.headers["Content-Length"] == str(SIZE + 3)
    assert answer.body == PACKAGE + b"\0\0\0"


@pytest.mark.parametrize("code", [302, 301, 307])
def test_redirect_to_another_path_is_answered_and_leads_there(service, client_context, code):
    service.add_package("q.zip", b"second package")
    service.add_fault("/packages/p.zip", faults.redirect("/packages/q.zip", code))
    answer = fetch(service, client_context, "/packages/p.zip")
    assert answer.status == code
    assert answer.headers["Location"] == "/packages/q.zip"
    assert fetch(service, client_context, answer.headers["Location"]).body == b"second package"


def test_redirect_downgrade_names_a_plain_http_service(service, http_service, client_context):
    http_service.add_package("p.zip", b"plain")
    target = http_service.package_url("p.zip")
    service.add_fault("/packages/", faults.redirect(target))
    answer = fetch(service, client_context, "/packages/p.zip")
    assert answer.status == 302
    assert answer.headers["Location"] == target
    assert target.startswith(f"http://localhost:{http_service.port}/")
    assert fetch(http_service, None, "/packages/p.zip").body == b"plain"


def test_ignore_range_answers_a_range_request_with_the_whole_file(service, client_context):
    service.add_fault("/packages/", faults.ignore_range(), times=1)
    # A request without Range does not spend the fault.
    assert fetch(service, client_context, "/packages/p.zip").status == 200
    ignored = fetch(service, client_context, "/packages/p.zip", {"Range": "bytes=5000-"})
    assert ignored.status == 200
    assert ignored.headers["Content-Range"] is None
    assert ignored.body == PACKAGE
    honoured = fetch(service, client_context, "/packages/p.zip", {"Range": "bytes=5000-"})
    assert (honoured.status, honoured.body) == (206, PACKAGE[5000:])


def test_partial_to_whole_answers_a_plain_request_with_206(service, client_context):
    service.add_fault("/packages/", faults.partial_to_whole(), times=1)
    ranged = fetch(service, client_context, "/packages/p.zip", {"Range": "bytes=5-"})
    assert (ranged.status, ranged.body) == (206, PACKAGE[5:])
    answer = fetch(service, client_context, "/packages/p.zip")
    assert answer.status == 206
    assert answer.headers["Content-Range"] == f"bytes 0-{SIZE - 1}/{SIZE}"
    assert answer.body == PACKAGE
    assert fetch(service, client_context, "/packages/p.zip").status == 200


# Bounds of a few tenths of a second: a busy machine would break them.
@pytest.mark.alone
def test_delay_holds_the_whole_answer_back(service, client_context):
    service.add_fault("/updates/", faults.delay(0.4), times=1)
    started = time.monotonic()
    answer = fetch(service, client_context, QUERY)
    assert time.monotonic() - started >= 0.4
    assert json.loads(answer.body) == METADATA
    started = time.monotonic()
    fetch(service, client_context, QUERY)
    assert time.monotonic() - started < 0.3


# Bounds of a few tenths of a second: a busy machine would break them.
@pytest.mark.alone
def test_slow_body_sends_headers_at_once_and_the_body_at_the_rate(service, client_context):
    service.add_package("small.zip", PACKAGE[:20_000])
    service.add_fault("/packages/", faults.slow_body(50_000))
    connection = connect(service, client_context)
    try:
        started = time.monotonic()
        connection.request("GET", "/packages/small.zip")
        response = connection.getresponse()
        headers_after = time.monotonic() - started
        body = response.read()
        body_after = time.monotonic() - started
    finally:
        connection.close()
    assert body == PACKAGE[:20_000]
    assert headers_after < 0.2
    # 20,000 bytes at 50,000 per second in pieces of 5,000, the first going
    # at once: the last piece leaves 0.3 s after the first.
    assert 0.28 <= body_after < 2.0


def test_faults_reject_nonsense():
    with pytest.raises(ValueError):
        faults.redirect("/x", code=200)
    with pytest.raises(ValueError):
        faults.slow_body(0)
    with pytest.raises(ValueError):
        faults.extra_bytes(0)


def test_add_fault_rejects_a_count_below_one(release_service):
    with pytest.raises(ValueError):
        release_service.add_fault("/updates/", faults.status(500), times=0)
    with pytest.raises(TypeError):
        release_service.add_fault("/updates/", 500)


# --- request log -----------------------------------------------------------------

def test_log_records_range_headers_in_order_and_clears(service, client_context):
    fetch(service, client_context, "/packages/p.zip")
    fetch(service, client_context, "/packages/p.zip", {"Range": "bytes=1048576-"})
    first, second = service.requests
    assert first.range is None and "Range" not in first.headers
    assert second.headers["Range"] == "bytes=1048576-"
    assert second.headers["range"] == second.headers["RANGE"] == second.range
    assert first.time <= second.time <= time.monotonic()
    service.clear_log()
    assert service.requests == []


def test_served_counts_the_body_bytes_each_answer_sent(service, client_context):
    fetch(service, client_context, "/packages/p.zip", {"Range": "bytes=100-299"})
    service.add_fault("/packages/", faults.drop_after(1000), times=1)
    connection = connect(service, client_context)
    try:
        connection.request("GET", "/packages/p.zip")
        response = connection.getresponse()
        with pytest.raises(http.client.IncompleteRead):
            response.read()
    finally:
        connection.close()
    fetch(service, client_context, "/packages/p.zip", method="HEAD")
    deadline = time.monotonic() + 10
    while len(service.served) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert [(a.request.range, a.status, a.body_bytes) for a in service.served] == [
        ("bytes=100-299", 206, 200), (None, 200, 1000), (None, 200, 0)]
    service.clear_log()
    assert service.served == []


def test_the_bytes_served_are_counted_per_path(service, client_context):
    fetch(service, client_context, "/packages/p.zip")
    fetch(service, client_context, "/packages/p.zip", {"Range": "bytes=100-199"})
    fetch(service, client_context, "/packages/p.zip", method="HEAD")
    metadata = len(fetch(service, client_context, QUERY).body)
    assert service.served_bytes("/packages/p.zip") == SIZE + 100
    assert service.served_bytes("/packages/other.zip") == 0
    assert service.served_bytes("/updates/latest") == metadata
    assert service.served_bytes() == SIZE + 100 + metadata
    # An answer cut short counts what was sent of it.
    service.add_fault("/packages/", faults.drop_after(1000), times=1)
    with pytest.raises(http.client.IncompleteRead):
        fetch(service, client_context, "/packages/p.zip")
    assert service.served_bytes("/packages/p.zip") == SIZE + 100 + 1000
    service.clear_log()
    assert service.served_bytes() == 0


def test_log_snapshot_is_not_changed_by_later_requests(service, client_context):
    fetch(service, client_context, QUERY)
    snapshot = service.requests
    fetch(service, client_context, QUERY)
    assert len(snapshot) == 1 and len(service.requests) == 2


def test_requests_on_one_kept_alive_connection_are_all_answered_and_logged(service, client_context):
    connection = connect(service, client_context)
    try:
        for offset in (0, 10, 20):
            connection.request("GET", "/packages/p.zip", headers={"Range": f"bytes={offset}-{offset + 1}"})
            response = connection.getresponse()
            assert response.read() == PACKAGE[offset:offset + 2]
    finally:
        connection.close()
    assert [r.range for r in service.requests] == ["bytes=0-1", "bytes=10-11", "bytes=20-21"]


def test_logging_from_parallel_connections_loses_nothing(service, client_context):
    def worker():
        for _ in range(5):
            fetch(service, client_context, QUERY)

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(service.requests) == 40


# --- TLS -------------------------------------------------------------------------

@pytest.mark.parametrize("hostname", ["localhost", "127.0.0.1"])
def test_trusted_certificate_is_accepted_for_localhost_names(service, client_context, hostname):
    assert service.base_url(hostname) == f"https://{hostname}:{service.port}"
    assert fetch(service, client_context, QUERY, hostname=hostname).status == 200


def test_untrusted_ca_is_rejected(untrusted_service, client_context):
    untrusted_service.set_metadata(METADATA)
    with pytest.raises(ssl.SSLCertVerificationError) as refused:
        fetch(untrusted_service, client_context, QUERY)
    assert refused.value.verify_code == 20  # unable to get local issuer certificate


def test_certificate_for_another_host_is_rejected_by_name_alone(wrong_host_service, client_context, pki):
    wrong_host_service.set_metadata(METADATA)
    with pytest.raises(ssl.SSLCertVerificationError) as refused:
        fetch(wrong_host_service, client_context, QUERY)
    assert refused.value.verify_code == 62  # hostname mismatch
    # Its chain is good: the host name is the only thing wrong with it.
    lenient = ssl.create_default_context(cafile=str(pki.ca_cert))
    lenient.check_hostname = False
    assert fetch(wrong_host_service, lenient, QUERY).status == 200


def test_plain_http_service(http_service):
    http_service.set_metadata(METADATA)
    assert http_service.base_url() == f"http://localhost:{http_service.port}"
    assert json.loads(fetch(http_service, None, QUERY).body) == METADATA


def test_tls_service_does_not_answer_plain_http(service):
    connection = http.client.HTTPConnection("localhost", service.port, timeout=10)
    try:
        with pytest.raises((http.client.HTTPException, ConnectionError)):
            connection.request("GET", QUERY)
            connection.getresponse()
    finally:
        connection.close()
    assert service.requests == []


# --- life cycle ------------------------------------------------------------------

# A bound on wall time that a busy machine could break.
@pytest.mark.alone
def test_stop_ends_waiting_answers_and_idle_connections_at_once(trusted_ca, tmp_path, client_context):
    from release_service import ReleaseService
    service = ReleaseService(tmp_path, tls=trusted_ca.server_tls).start()
    service.set_metadata(METADATA)
    idle = connect(service, client_context)
    idle.request("GET", QUERY)
    idle.getresponse().read()
    service.add_fault("/updates/", faults.delay(60))
    outcome = []

    def waiting_client():
        try:
            outcome.append(fetch(service, client_context, QUERY).status)
        except Exception as error:  # the connection ends without an answer
            outcome.append(type(error))

    client = threading.Thread(target=waiting_client)
    client.start()
    deadline = time.monotonic() + 5
    while len(service.requests) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    port = service.port
    started = time.monotonic()
    service.stop()
    assert time.monotonic() - started < 2
    client.join(5)
    assert outcome and outcome[0] != 200
    # The idle kept-alive connection was ended by the server, not left hanging.
    with pytest.raises((http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)):
        idle.request("GET", QUERY)
        idle.getresponse()
    idle.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=1)


def test_command_line_serves_until_terminated(pki, tmp_path, client_context):
    packages = tmp_path / "packages"
    packages.mkdir()
    (packages / "p.zip").write_bytes(b"package")
    metadata = tmp_path / "latest.json"
    metadata.write_text(json.dumps({"status": True, "version": "1.0.0"}))
    process = subprocess.Popen(
        ["/usr/bin/python3", "-m", "release_service", "--dir", str(packages), "--port", "0",
         "--cert", str(pki.server_cert), "--key", str(pki.server_key),
         "--metadata", str(metadata), "--quiet"],
        cwd=ROOT / "tools", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("serving https://localhost:"), line + process.stderr.read()
        port = int(line.rsplit(":", 1)[1])

        def get(path):
            connection = http.client.HTTPSConnection("localhost", port, context=client_context, timeout=10)
            try:
                connection.request("GET", path)
                response = connection.getresponse()
                return response.status, response.read()
            finally:
                connection.close()

        assert get(QUERY) == (200, b'{"status": true, "version": "1.0.0"}')
        metadata.write_text(json.dumps({"status": False}))
        assert get(QUERY) == (200, b'{"status": false}')
        assert get("/packages/p.zip") == (200, b"package")
        metadata.write_text("{broken")
        assert get(QUERY)[0] == 500
    finally:
        process.terminate()
        assert process.wait(10) == 0


class _RefusingWhileAnswered(faults.Fault):
    """The service refuses connections as this answer starts, and tries a
    connect then, from the answer's own thread."""

    def __init__(self, service, port):
        self.service, self.port = service, port
        self.connect_error = None

    def answer(self, exchange):
        self.service.refuse_connections()
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=10).close()
        except OSError as error:
            self.connect_error = error
        return exchange.normal()


def test_a_refusing_port_resets_new_connections_and_closes_the_idle_ones(
        trusted_ca, tmp_path, client_context):
    from release_service import ReleaseService
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with ReleaseService(tmp_path / "refusing", port=port, tls=trusted_ca.server_tls) as service:
        service.add_package("p.zip", PACKAGE)
        idle, answered = connect(service, client_context), connect(service, client_context)
        try:
            idle.request("GET", "/packages/p.zip", headers={"Range": "bytes=0-9"})
            assert idle.getresponse().read() == PACKAGE[:10]
            fault = _RefusingWhileAnswered(service, port)
            service.add_fault("/packages/", fault, times=1)
            # The answer under way as the refusals start goes on to its end.
            answered.request("GET", "/packages/p.zip")
            assert answered.getresponse().read() == PACKAGE
            assert isinstance(fault.connect_error, ConnectionRefusedError), fault.connect_error
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=10)
            # The connection that waited for a request was closed.
            with pytest.raises((ConnectionError, http.client.HTTPException, ssl.SSLError)):
                idle.request("GET", "/packages/p.zip", headers={"Range": "bytes=10-19"})
                idle.getresponse().read()
            service.accept_connections()
            assert service.port == port
            assert fetch(service, client_context, "/packages/p.zip").body == PACKAGE
        finally:
            idle.close()
            answered.close()


def test_only_a_service_on_a_given_port_refuses_connections(release_service):
    with pytest.raises(RuntimeError, match="port given"):
        release_service.refuse_connections()
