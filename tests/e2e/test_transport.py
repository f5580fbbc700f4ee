"""The setup's network side against a live release service on loopback:
the HTTPS client and its URL policy, the two-pass release query, and the
resumable download, driven through transportDriver.exe, which runs the
setup's own code under Wine."""

import json
import os
import pathlib
import shutil
import subprocess

import pytest

import signing
from paths import wine_path
from release_service import faults

LAUNCHER = b"MZ" + bytes(range(256)) * 4096  # about 1 MiB of package


@pytest.fixture(scope="session")
def driver_exe(build_dir):
    exe = build_dir / "tests" / "tools" / "transportDriver.exe"
    assert exe.is_file(), f"{exe} was not built"
    return exe


@pytest.fixture
def transport(driver_exe, trusted_ca):
    """Runs one driver command; returns its JSON outcome (with "exit")."""

    def run(*args, env=None, timeout=180):
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)
        for name in ("QUARRIX_URL", "TARNWICK_SETUP_API", "TARNWICK_QA_ALLOW_HTTP",
                     "TARNWICK_QA_RELEASE_PUBKEY"):
            environment.pop(name, None)
        environment.update(env or {})
        completed = subprocess.run(
            ["wine", str(driver_exe), *[str(a) for a in args]],
            stdin=subprocess.DEVNULL, capture_output=True, env=environment, timeout=timeout,
        )
        lines = completed.stdout.decode().strip().splitlines()
        assert lines, f"no outcome; stderr: {completed.stderr.decode(errors='replace')}"
        outcome = json.loads(lines[-1])
        outcome["exit"] = completed.returncode
        return outcome

    return run


@pytest.fixture
def fallback(second_service):
    """A second release API, as the fallback base URL."""
    return second_service


@pytest.fixture
def download_folder(transport):
    """The setup's download folder in the prefix, emptied for the test."""
    temp = transport("tempdir")["path"]
    unix = subprocess.run(["winepath", "-u", temp], capture_output=True, text=True,
                          check=True).stdout.strip()
    folder = pathlib.Path(unix) / "tarnwick-setup"
    shutil.rmtree(folder, ignore_errors=True)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def publish(service, data=LAUNCHER, version="1.4.0", name="launcher.zip", **overrides):
    service.add_package(name, data)
    record = signing.artifact(data, service.package_url(name), version=version, **overrides)
    service.set_metadata(signing.metadata(version, record))
    return record


def qa_env(*services, allow_http=False):
    env = {"QUARRIX_URL": services[0].base_url()}
    if len(services) > 1:
        env["TARNWICK_SETUP_API"] = services[1].base_url()
    if allow_http:
        env["TARNWICK_QA_ALLOW_HTTP"] = "1"
    return env


def metadata_requests(service):
    return [r for r in service.requests if r.path == "/updates/latest"]


def package_requests(service):
    return [r for r in service.requests if r.path.startswith("/packages/")]


# ---- The HTTPS client ------------------------------------------------------------------

def test_get_sends_the_accept_header_and_a_range_only_from_an_offset(transport, release_service):
    release_service.add_package("p.bin", bytes(2 * 1048576))
    url = release_service.package_url("p.bin")
    assert transport("get", url, 0, 0)["status"] == 200
    assert transport("get", url, 1048576, 0)["status"] == 206
    first, second = package_requests(release_service)
    assert first.headers["Accept"] == "application/json"
    assert "Range" not in first.headers
    assert second.headers["Accept"] == "application/json"
    assert second.headers["Range"] == "bytes=1048576-"


def test_read_body_takes_exactly_four_mib_and_not_one_byte_more(transport, release_service):
    release_service.add_package("exact.json", b"x" * 4194304)
    release_service.add_package("over.json", b"x" * 4194305)
    exact = transport("get", release_service.package_url("exact.json"), 0, 0, 4194304)
    assert exact["code"] == 0 and exact["bodyLength"] == 4194304
    over = transport("get", release_service.package_url("over.json"), 0, 0, 4194304)
    assert (over["code"], over["message"]) == (4, "metadata too large")


@pytest.mark.parametrize("fixture", ["untrusted_service", "wrong_host_service"])
def test_certificates_that_do_not_prove_the_host_fail(transport, request, fixture):
    service = request.getfixturevalue(fixture)
    service.add_package("p.bin", b"data")
    outcome = transport("get", service.package_url("p.bin"), 0, 0)
    assert (outcome["code"], outcome["message"]) == (3, "HTTP request failed")
    assert package_requests(service) == []


def test_nothing_listening_is_a_network_failure(transport, release_service):
    url = release_service.package_url("p.bin")
    release_service.stop()
    outcome = transport("get", url, 0, 0)
    assert (outcome["code"], outcome["message"]) == (3, "HTTP request failed")


def test_a_redirect_on_the_same_host_is_followed(transport, release_service):
    release_service.add_package("real.bin", b"the real thing")
    release_service.add_fault("/packages/moved", faults.redirect("/packages/real.bin"))
    outcome = transport("get", release_service.package_url("moved"), 0, 0, 1000)
    assert (outcome["code"], outcome["status"], outcome["bodyLength"]) == (0, 200, 14)
    assert [r.path for r in package_requests(release_service)] == [
        "/packages/moved", "/packages/real.bin"]


def test_a_redirect_to_another_port_is_followed(transport, release_service, fallback):
    fallback.add_package("elsewhere.bin", b"0123456789")
    release_service.add_fault("/packages/", faults.redirect(fallback.package_url("elsewhere.bin")))
    outcome = transport("get", release_service.package_url("p.bin"), 0, 0, 1000)
    assert (outcome["code"], outcome["status"], outcome["bodyLength"]) == (0, 200, 10)
    assert [r.path for r in package_requests(fallback)] == ["/packages/elsewhere.bin"]


def test_a_redirect_to_plain_http_is_not_followed(transport, release_service, http_service):
    http_service.add_package("p.bin", b"plain")
    release_service.add_fault("/packages/", faults.redirect(http_service.package_url("p.bin")))
    outcome = transport("get", release_service.package_url("p.bin"), 0, 0,
                        env={"TARNWICK_QA_ALLOW_HTTP": "1"})
    # Windows hands back the 3xx answer itself, which no caller accepts;
    # Wine fails the request instead. Either way the plain-HTTP server is
    # never asked and the outcome is a network failure or a 3xx.
    assert package_requests(http_service) == []
    assert (outcome["code"] == 0 and 300 <= outcome["status"] < 400) or \
        (outcome["code"], outcome["message"]) == (3, "HTTP request failed")


def test_plain_http_in_qa_mode_with_the_switch(transport, http_service):
    http_service.add_package("p.bin", b"plain")
    url = http_service.package_url("p.bin")
    allowed = transport("get", url, 0, 1, 100, env={"TARNWICK_QA_ALLOW_HTTP": "1"})
    assert (allowed["code"], allowed["status"], allowed["bodyLength"]) == (0, 200, 5)
    for qa, switch in [(1, "true"), (0, "1"), (1, None)]:
        env = {"TARNWICK_QA_ALLOW_HTTP": switch} if switch else {}
        refused = transport("get", url, 0, qa, env=env)
        assert (refused["code"], refused["message"]) == (4, "HTTP URL forbidden")


# ---- The release query ---------------------------------------------------------------------

def test_query_names_the_preferred_architecture_and_returns_the_signed_artifact(
        transport, release_service):
    record = publish(release_service, version="v1.4.0")
    outcome = transport("artifact", 1, "", "amd64", env=qa_env(release_service))
    assert outcome["code"] == 0
    assert {k: outcome[k] for k in ("version", "arch", "url", "sha256", "size")} == {
        "version": "1.4.0", "arch": "amd64", "url": record["url"],
        "sha256": record["sha256"], "size": record["size"]}
    (query,) = metadata_requests(release_service)
    assert query.query == {"platform": "windows", "architecture": "amd64"}
    assert query.headers["Accept"] == "application/json"


def test_query_asks_for_a_requested_version(transport, release_service):
    publish(release_service, version="1.3.0")
    outcome = transport("artifact", 1, "1.2.3", "arm64", "amd64", env=qa_env(release_service))
    assert outcome["code"] == 0 and outcome["version"] == "1.3.0"
    (query,) = metadata_requests(release_service)
    assert query.query == {"platform": "windows", "architecture": "arm64", "version": "1.2.3"}


def test_the_override_comes_before_the_built_in_urls_outside_qa_mode(transport, release_service):
    publish(release_service)
    outcome = transport("artifact", 0, "", "amd64",
                        env={"TARNWICK_SETUP_API": release_service.base_url() + "/"})
    assert outcome["code"] == 0
    assert len(metadata_requests(release_service)) == 1


def test_second_pass_after_a_two_second_pause(transport, release_service, fallback):
    publish(fallback)
    release_service.add_fault("/updates/", faults.status(503))
    fallback.add_fault("/updates/", faults.status(503), times=1)
    outcome = transport("artifact", 1, "", "amd64", env=qa_env(release_service, fallback))
    assert outcome["code"] == 0
    assert outcome["seconds"] >= 2.0
    primary_times = [r.time for r in metadata_requests(release_service)]
    fallback_times = [r.time for r in metadata_requests(fallback)]
    assert len(primary_times) == 2 and len(fallback_times) == 2
    # The second pass starts two seconds after the first one ended.
    assert primary_times[1] - fallback_times[0] >= 1.9


def test_every_url_failing_twice_raises_the_last_failure(transport, release_service, fallback):
    release_service.add_fault("/updates/", faults.status(503))
    fallback.add_fault("/updates/", faults.body(b"{not json"))
    outcome = transport("artifact", 1, "", "amd64", env=qa_env(release_service, fallback))
    assert (outcome["code"], outcome["message"]) == (3, "invalid release metadata JSON")
    assert len(metadata_requests(release_service)) == 2
    assert len(metadata_requests(fallback)) == 2


ONE_URL_FAILURES = [
    ("status 503", faults.status(503), "release metadata HTTP 503"),
    ("status 404", faults.status(404, b"{}"), "release metadata HTTP 404"),
    ("broken JSON", faults.body(b'{"status": true,'), "invalid release metadata JSON"),
    ("JSON with a comment", faults.body(b'{"status": true} // note'),
     "invalid release metadata JSON"),
    ("trailing value", faults.body(b'{"status": true} {}'), "invalid release metadata JSON"),
    ("not an object", faults.body(b"[]"), "no ready release"),
    ("status false", faults.body(json.dumps(signing.metadata("1.4.0", status=False)).encode()),
     "no ready release"),
    ("status as text", faults.body(b'{"status": "true", "version": "1.4.0", "artifacts": []}'),
     "no ready release"),
    ("version missing", faults.body(b'{"status": true, "artifacts": []}'), "no ready release"),
    ("artifacts not an array", faults.body(b'{"status": true, "version": "1.4.0", "artifacts": {}}'),
     "no ready release"),
    ("bad version", faults.body(b'{"status": true, "version": "1.4", "artifacts": []}'),
     "invalid release version"),
    ("no artifacts", faults.body(b'{"status": true, "version": "1.4.0", "artifacts": []}'),
     "no Windows launcher payload for this architecture"),
]


@pytest.mark.parametrize("fault,message", [c[1:] for c in ONE_URL_FAILURES],
                         ids=[c[0] for c in ONE_URL_FAILURES])
def test_answers_that_send_the_query_on(transport, release_service, fault, message):
    release_service.add_fault("/updates/", fault)
    outcome = transport("artifact", 1, "", "amd64", env=qa_env(release_service))
    assert (outcome["code"], outcome["message"]) == (3, message)
    assert len(metadata_requests(release_service)) == 2  # once per pass


@pytest.mark.parametrize("requested,release,accepted", [
    ("1.2.3", "1.3.0", True),
    ("1.2.3", "1.2.3", True),
    ("1.2.3", "1.2.2", False),
    ("01.2.3", "1.2.3", False),   # same value, other text
    ("1.2.3", "1.10.0", True),    # numbers, not text
])
def test_a_requested_version_is_a_lower_bound(transport, release_service, requested, release,
                                              accepted):
    publish(release_service, version=release)
    outcome = transport("artifact", 1, requested, "amd64", env=qa_env(release_service))
    if accepted:
        assert outcome["code"] == 0 and outcome["version"] == release
    else:
        assert (outcome["code"], outcome["message"]) == (3, "requested version unavailable")


def test_architecture_preference_and_skipped_elements(transport, release_service):
    data = LAUNCHER
    release_service.add_package("x64.zip", data)
    release_service.add_package("arm.zip", data)
    good_x64 = signing.artifact(data, release_service.package_url("x64.zip"), architecture="x64")
    good_arm = signing.artifact(data, release_service.package_url("arm.zip"), architecture="ARM64")
    skipped = [
        dict(good_arm, size=0),
        dict(good_arm, size=2147483649),
        dict(good_arm, size=1048578.0),
        dict(good_arm, sha256=good_arm["sha256"][:63]),
        dict(good_arm, kind="installer"),
        dict(good_arm, platform="linux"),
        dict(good_arm, url=""),
        dict(good_arm, url=17),
        "not an object",
    ]
    release_service.set_metadata(signing.metadata("1.4.0", good_x64, *skipped, good_arm))
    arm = transport("artifact", 1, "", "arm64", "amd64", env=qa_env(release_service))
    assert (arm["code"], arm["arch"], arm["url"]) == (0, "arm64", good_arm["url"])
    x64 = transport("artifact", 1, "", "amd64", env=qa_env(release_service))
    assert (x64["code"], x64["arch"], x64["url"]) == (0, "amd64", good_x64["url"])


def test_kind_and_platform_are_compared_loosely(transport, release_service):
    data = LAUNCHER
    release_service.add_package("p.zip", data)
    record = signing.artifact(data, release_service.package_url("p.zip"), kind="  Payload ")
    del record["platform"]
    release_service.set_metadata(signing.metadata("1.4.0", record))
    assert transport("artifact", 1, "", "amd64", env=qa_env(release_service))["code"] == 0


@pytest.mark.parametrize("case", ["wrong signature", "no signature", "http download"])
def test_tampering_ends_the_query_at_once(transport, release_service, fallback, case):
    publish(fallback)
    data = LAUNCHER
    release_service.add_package("p.zip", data)
    record = signing.artifact(data, release_service.package_url("p.zip"))
    expected = "Ed25519 package signature mismatch"
    if case == "wrong signature":
        record["signature"] = signing.sign("1.4.1", record["sha256"], record["size"])
    elif case == "no signature":
        del record["signature"]
        expected = "missing or malformed Ed25519 signature"
    else:
        record["url"] = "http://localhost/p.zip"
        expected = "HTTP URL forbidden"
    release_service.set_metadata(signing.metadata("1.4.0", record))
    outcome = transport("artifact", 1, "", "amd64", env=qa_env(release_service, fallback))
    assert (outcome["code"], outcome["message"]) == (4, expected)
    assert metadata_requests(fallback) == []


def test_metadata_cut_off_in_the_middle_sends_the_query_on(transport, release_service):
    publish(release_service)
    release_service.add_fault("/updates/", faults.drop_after(20))
    outcome = transport("artifact", 1, "", "amd64", env=qa_env(release_service))
    # Windows reports the broken read; Wine ends the body early, which then
    # is no JSON document.
    assert outcome["code"] == 3
    assert outcome["message"] in ("HTTP read failed", "invalid release metadata JSON")
    assert len(metadata_requests(release_service)) == 2


def test_metadata_over_four_mib_ends_the_query(transport, release_service, fallback):
    publish(fallback)
    release_service.add_fault("/updates/", faults.body(b" " * 4194305))
    outcome = transport("artifact", 1, "", "amd64", env=qa_env(release_service, fallback))
    assert (outcome["code"], outcome["message"]) == (4, "metadata too large")
    assert metadata_requests(fallback) == []


# ---- One download attempt --------------------------------------------------------------------

@pytest.fixture
def attempt(transport, release_service, tmp_path):
    """One attempt of the download into a partial file of the test's own."""
    release_service.add_package("p.zip", LAUNCHER)
    partial = tmp_path / "p.zip.part"

    def run(size=len(LAUNCHER), existing=None):
        if existing is not None:
            partial.write_bytes(existing)
        outcome = transport("once", 1, release_service.package_url("p.zip"), size,
                            wine_path(partial))
        on_disk = partial.read_bytes() if partial.exists() else None
        return outcome, on_disk

    return run


def test_attempt_downloads_the_whole_package(attempt):
    outcome, on_disk = attempt()
    assert outcome["code"] == 0
    assert on_disk == LAUNCHER


def test_attempt_resumes_from_the_bytes_on_disk(attempt, release_service):
    outcome, on_disk = attempt(existing=LAUNCHER[:300000])
    assert outcome["code"] == 0 and on_disk == LAUNCHER
    (request,) = package_requests(release_service)
    assert request.headers["Range"] == "bytes=300000-"


def test_attempt_with_a_complete_partial_file_ends_on_416(attempt, release_service):
    outcome, on_disk = attempt(existing=LAUNCHER)
    assert outcome["code"] == 0 and on_disk == LAUNCHER
    (request,) = package_requests(release_service)
    assert request.headers["Range"] == f"bytes={len(LAUNCHER)}-"


def test_attempt_restarts_a_partial_file_longer_than_the_package(attempt, release_service):
    outcome, on_disk = attempt(existing=LAUNCHER + b"junk")
    assert outcome["code"] == 0 and on_disk == LAUNCHER
    (request,) = package_requests(release_service)
    assert "Range" not in request.headers


def test_attempt_takes_a_whole_answer_to_a_range_request(attempt, release_service):
    release_service.add_fault("/packages/", faults.ignore_range())
    outcome, on_disk = attempt(existing=b"garbage that must go")
    assert outcome["code"] == 0 and on_disk == LAUNCHER


def test_attempt_refuses_a_partial_answer_to_a_whole_request(attempt, release_service):
    release_service.add_fault("/packages/", faults.partial_to_whole())
    outcome, _ = attempt()
    assert (outcome["code"], outcome["message"]) == (3, "package HTTP 206")


def test_attempt_refuses_other_statuses(attempt, release_service):
    release_service.add_fault("/packages/", faults.status(404))
    outcome, on_disk = attempt(existing=b"kept")
    assert (outcome["code"], outcome["message"]) == (3, "package HTTP 404")
    assert on_disk == b"kept"
    # a 416 that does not match the bytes on disk
    release_service.clear_faults()
    release_service.add_fault("/packages/", faults.status(416))
    outcome, _ = attempt()
    assert (outcome["code"], outcome["message"]) == (3, "package HTTP 416")


def test_attempt_keeps_what_arrived_before_the_connection_dropped(attempt, release_service):
    release_service.add_fault("/packages/", faults.drop_after(400000))
    outcome, on_disk = attempt()
    assert outcome["code"] == 3
    assert outcome["message"] in ("package read failed", "package download truncated")
    assert on_disk == LAUNCHER[:len(on_disk)]
    assert 0 < len(on_disk) <= 400000


def test_attempt_refuses_bytes_beyond_the_signed_size(attempt, release_service):
    release_service.add_fault("/packages/", faults.extra_bytes(1))
    outcome, on_disk = attempt()
    assert (outcome["code"], outcome["message"]) == (4, "package exceeds signed size")
    assert on_disk == LAUNCHER[:len(on_disk)]  # the extra byte never reached the disk


def test_attempt_reports_a_partial_file_it_cannot_open(transport, release_service, tmp_path):
    release_service.add_package("p.zip", LAUNCHER)
    partial = tmp_path / "no such folder" / "p.zip.part"
    outcome = transport("once", 1, release_service.package_url("p.zip"), len(LAUNCHER),
                        wine_path(partial))
    assert (outcome["code"], outcome["message"]) == (3, "cannot open partial package")
    assert not partial.parent.exists()


def test_attempt_reports_a_short_body(attempt):
    outcome, on_disk = attempt(size=len(LAUNCHER) + 10)
    assert (outcome["code"], outcome["message"]) == (3, "package download truncated")
    assert on_disk == LAUNCHER


# ---- The verified download ---------------------------------------------------------------------

def download(transport, service, record, data_name="launcher.zip"):
    return transport("download", 1, record["url"], "1.4.0", "amd64", record["sha256"],
                     record["size"])


def test_download_verifies_and_then_reuses_without_a_request(transport, release_service,
                                                             download_folder):
    record = publish(release_service)
    first = download(transport, release_service, record)
    assert first["code"] == 0
    assert first["path"].endswith("\\tarnwick-setup\\TarnwickLauncher-1.4.0-windows-amd64.zip")
    package = download_folder / "TarnwickLauncher-1.4.0-windows-amd64.zip"
    assert package.read_bytes() == LAUNCHER
    assert not (download_folder / "TarnwickLauncher-1.4.0-windows-amd64.zip.part").exists()
    release_service.clear_log()
    again = download(transport, release_service, record)
    assert (again["code"], again["path"]) == (0, first["path"])
    assert release_service.requests == []


def test_download_resumes_after_a_dropped_connection(transport, release_service, download_folder):
    record = publish(release_service)
    release_service.add_fault("/packages/", faults.drop_after(500000), times=1)
    outcome = download(transport, release_service, record)
    assert outcome["code"] == 0
    first, second = package_requests(release_service)
    assert "Range" not in first.headers
    assert second.headers["Range"].startswith("bytes=")
    resumed_at = int(second.headers["Range"][len("bytes="):-1])
    assert 0 < resumed_at <= 500000
    assert (download_folder / "TarnwickLauncher-1.4.0-windows-amd64.zip").read_bytes() == LAUNCHER


@pytest.mark.parametrize("fault", [faults.extra_bytes(1), faults.body(b"\0" * len(LAUNCHER))],
                         ids=["one byte too many", "wrong digest"])
def test_download_starts_again_from_zero_after_an_integrity_failure(
        transport, release_service, download_folder, fault):
    record = publish(release_service)
    release_service.add_fault("/packages/", fault, times=1)
    outcome = download(transport, release_service, record)
    assert outcome["code"] == 0
    first, second = package_requests(release_service)
    assert "Range" not in second.headers
    assert 2.0 <= outcome["seconds"]


def test_six_failed_attempts_take_thirty_seconds_of_pauses(transport, release_service,
                                                           download_folder):
    record = publish(release_service)
    release_service.add_fault("/packages/", faults.partial_to_whole())
    outcome = download(transport, release_service, record)
    assert (outcome["code"], outcome["message"]) == (3, "package HTTP 206")
    assert len(package_requests(release_service)) == 6
    assert 30 <= outcome["seconds"] < 40
    assert not (download_folder / "TarnwickLauncher-1.4.0-windows-amd64.zip").exists()
